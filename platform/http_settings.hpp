#pragma once
// The HTTP client's settings from the environment, read once when the
// manager is made (internal to the HTTP client, whose header passes their
// failure on).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/failure.hpp"

namespace quillane {

/// A proxy variable that does not name a usable proxy. Renders as
/// "invalid proxy in <variable> (<reason>): <value>", the value as any
/// proxy shows (`displayProxy`): never with its user name or password.
class InvalidProxyFailure : public Failure {
public:
  InvalidProxyFailure(std::string variable, std::string value, std::string reason)
      : variable_(std::move(variable)), value_(std::move(value)), reason_(std::move(reason)) {}
  const std::string& variable() const { return variable_; }
  std::string render() const override;

private:
  std::string variable_;
  std::string value_;
  std::string reason_;
};

/// A proxy variable's value checked and made explicit: the URL curl is to
/// use, "" when the variable is unset or empty. Raises `InvalidProxyFailure`
/// for a value that is no URL or whose scheme is not http or https.
std::string readProxy(const char* variable);

/// A proxy setting as any rendering shows it: for a setting the transfer
/// can read, the proxy it connects to, as scheme, host and port (the port
/// it takes when none is given included), which leaves out the user
/// information and any path, however the setting was written; for any
/// other text, the text without what stands before its last "@" (after a
/// leading `scheme://`).
std::string displayProxy(std::string_view proxy);

/// The PEM certificates named by SYSTEM_CERTIFICATE_PATH, read now: those of
/// the file itself, or of every regular file of the directory (no hashed
/// names needed). A certificate that does not read, or a file that cannot be
/// read, is skipped. Nothing when the variable is unset or empty. Raises the
/// file layer's failure when the path cannot be read, and an `IoFailure`
/// naming the path when it yields no certificate at all.
std::optional<std::string> readTrustedCertificates();

}  // namespace quillane
