/*
 * Builds the message for a failed HTTP request. The constructor only stores the parts; the text is
 * assembled on each render call from the kind's wording, the URLs and the proxy.
 */
#include "platform/http.hpp"

#include "platform/http_settings.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

std::string kindText(HttpFailure::Kind kind, const std::string& reason) {
  switch (kind) {
    // The reason already carries the code, so "404 Not Found" gives "status 404 Not Found".
    case HttpFailure::Kind::Status: return "status " + reason;
    case HttpFailure::Kind::Connection: return "cannot connect (" + reason + ")";
    case HttpFailure::Kind::Tls: return "TLS failure (" + reason + ")";
    case HttpFailure::Kind::Proxy: return "proxy failure (" + reason + ")";
    case HttpFailure::Kind::Timeout: return "timeout (" + reason + ")";
    case HttpFailure::Kind::Redirect: return "redirect refused (" + reason + ")";
    case HttpFailure::Kind::Body: return "body does not inflate (" + reason + ")";
    case HttpFailure::Kind::Transfer: return "transfer broken off (" + reason + ")";
    case HttpFailure::Kind::Response: return "invalid response (" + reason + ")";
    case HttpFailure::Kind::TooLarge: return "body too large (" + reason + ")";
    // Has no wording of its own, so the bare reason is returned below.
    case HttpFailure::Kind::Other: break;
  }
  return reason;
}

}  // namespace

HttpFailure::HttpFailure(Kind kind, std::string url, std::string reason, int status,
                         std::string finalUrl, std::string proxy)
    : kind_(kind),
      url_(std::move(url)),
      reason_(std::move(reason)),
      status_(status),
      finalUrl_(std::move(finalUrl)),
      proxy_(std::move(proxy)) {
  // Compares the members, since the parameters have been moved from. The match is exact text: URLs
  // that differ only in letter case still show as a redirect.
  if (finalUrl_ == url_) finalUrl_.clear();
}

// Reasons and redirect targets may hold what a server sent; the escapes keep
// its control characters from reaching the terminal.
std::string HttpFailure::render() const {
  std::string out = "HTTP request to " + displayUrl(url_) + " failed: " + kindText(kind_, reason_);
  if (!finalUrl_.empty()) out += " (redirected to " + displayUrl(finalUrl_) + ")";
  if (!proxy_.empty()) out += " via proxy " + displayProxy(proxy_);
  // Runs once over the finished text, so any new part must be appended before this.
  return renderEscaped(out);
}

}  // namespace quillane
