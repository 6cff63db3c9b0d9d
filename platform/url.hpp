#pragma once
// The URL check every request goes through before any connection is made,
// and the one place where URLs are made fit to be shown (proxy settings are
// shown by the HTTP client, as its transfers read them).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.hpp"

namespace quillane {

/// A URL that cannot make a request. Carries the URL (the text as given for
/// "Invalid URL", the percent-encoded text for the other reasons) and one
/// of the reasons "Invalid URL", "Invalid scheme", "URL must be absolute",
/// `kUserInfoReason`, "Invalid port". Renders as
/// `URL rejected (<reason>): "<url>"`, the URL without user information.
class InvalidUrlFailure : public Failure {
public:
  InvalidUrlFailure(std::string url, std::string reason)
      : url_(std::move(url)), reason_(std::move(reason)) {}
  const std::string& url() const { return url_; }
  const std::string& reason() const { return reason_; }
  std::string render() const override;

private:
  std::string url_;
  std::string reason_;
};

/// The reason given for a URL whose authority carries user information.
inline constexpr const char* kUserInfoReason = "URL must not carry user information";

/// Percent-encodes (upper-case hex) every byte that may not stand in a URI:
/// all but the unreserved and reserved characters and "%". A non-ASCII
/// character is thus encoded from its UTF-8 bytes.
std::string escapeUri(std::string_view text);

/// The longest URL the HTTP library takes, encoded.
constexpr std::size_t kMaxUrlBytes = 8'000'000;

/// The result of the check: the encoded URL and whether it is https.
struct CheckedUrl {
  std::string url;
  bool https = false;
};

/// Encodes the text (`escapeUri`) and checks that the whole parses as an
/// absolute URI with scheme http or https (letter case ignored), a
/// non-empty host, no user information and, when a port is given, a
/// decimal port up to 65535 (leading zeros allowed), no longer than
/// `kMaxUrlBytes` once encoded. Raises
/// `InvalidUrlFailure` with the first reason that applies in that order.
CheckedUrl checkUrl(std::string_view text);

/// The target of a reference (a Location field's value) resolved against
/// the URL it came with, as RFC 3986 section 5.2 does it, after the
/// reference has been encoded (`escapeUri`; when that does not parse, also
/// its brackets, each "%" that starts no escape and each "#" after the
/// first). An IPv6 address stays as written. Nothing when the reference
/// holds a control character or either text does not parse.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

/// The length of the `scheme://` the text begins with (a scheme as RFC 3986
/// spells it), 0 when it begins otherwise.
std::size_t schemePrefixLength(std::string_view text);

/// The URL as shown in any rendering: the user information of its authority
/// (user name and password, up to the last "@") is dropped. Only "//" opens
/// an authority, after a scheme or at the start of the text; any other text
/// is shown as it stands. Works on any text, also one that does not parse.
std::string displayUrl(std::string_view url);

}  // namespace quillane
