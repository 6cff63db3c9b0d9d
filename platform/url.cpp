#include "platform/url.hpp"

#include <uriparser/Uri.h>

#include <cctype>
#include <cstring>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

bool mayStandInUri(unsigned char c) {
  if (std::isalnum(c) && c < 0x80) return true;
  return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr) return {};
  return std::string_view(range.first, static_cast<size_t>(range.afterLast - range.first));
}

bool isDecimalPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string InvalidUrlFailure::render() const {
  return "URL rejected (" + reason_ + "): " + renderQuoted(displayUrl(url_));
}

std::string escapeUri(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (mayStandInUri(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

CheckedUrl checkUrl(std::string_view text) {
  std::string encoded = escapeUri(text);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, encoded.data(), encoded.data() + encoded.size(), &errorPos) !=
      URI_SUCCESS)
    throw InvalidUrlFailure(std::string(text), "Invalid URL");
  struct Release {
    UriUriA* uri;
    ~Release() { uriFreeUriMembersA(uri); }
  } release{&uri};

  std::string_view scheme = rangeText(uri.scheme);
  if (uri.scheme.first == nullptr) throw InvalidUrlFailure(std::string(text), "Invalid URL");
  bool https = asciiLowercase(scheme) == "https";
  if (!https && asciiLowercase(scheme) != "http")
    throw InvalidUrlFailure(encoded, "Invalid scheme");
  // No authority, or one with an empty host, names no server to connect to.
  if (uri.hostText.first == nullptr || rangeText(uri.hostText).empty())
    throw InvalidUrlFailure(encoded, "URL must be absolute");
  if (uri.userInfo.first != nullptr) throw InvalidUrlFailure(encoded, kUserInfoReason);
  if (uri.portText.first != nullptr && !isDecimalPort(rangeText(uri.portText)))
    throw InvalidUrlFailure(encoded, "Invalid port");
  return CheckedUrl{encoded, https};
}

std::string displayUrl(std::string_view url) {
  size_t start = 0;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      url.find_first_of("/?#") > sep)  // the "://" ends a scheme, not a path
    start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

HttpRequest parseRequest(std::string_view url) {
  CheckedUrl checked = checkUrl(url);
  return HttpRequest{std::string(url), std::move(checked.url), {}};
}

}  // namespace quillane
