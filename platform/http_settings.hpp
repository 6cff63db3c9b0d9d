#pragma once
// The HTTP client's settings from the environment, read once when the
// manager is made (internal to the HTTP client).

#include <optional>
#include <string>

namespace quillane {

/// A proxy variable's value checked and made explicit: the URL curl is to
/// use, "" when the variable is unset or empty. Raises `InvalidProxyFailure`
/// for a value that is no URL or whose scheme is not http or https.
std::string readProxy(const char* variable);

/// The PEM certificates named by SYSTEM_CERTIFICATE_PATH, read now: those of
/// the file itself, or of every regular file of the directory (no hashed
/// names needed). A certificate that does not read, or a file that cannot be
/// read, is skipped. Nothing when the variable is unset or empty. Raises the
/// file layer's failure when the path cannot be read, and an `IoFailure`
/// naming the path when it yields no certificate at all.
std::optional<std::string> readTrustedCertificates();

}  // namespace quillane
