#include "platform/url.hpp"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/text.hpp"

namespace quillane {
namespace {

// The URI syntax is ASCII, whatever the locale's character type says of
// other bytes.
bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(unsigned char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }

bool mayStandInUri(unsigned char c) {
  if (isAsciiAlnum(c)) return true;
  return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

std::string_view rangeText(const UriTextRangeA& range) {
  // A null start marks an absent component. It comes out as empty text, so callers that must tell
  // absent from empty test `first` themselves.
  if (range.first == nullptr) return {};
  return std::string_view(range.first, static_cast<size_t>(range.afterLast - range.first));
}

// Leading zeros do not change a decimal number, however many there are.
bool isDecimalPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 65535 * 10 + 9 and cannot overflow,
    // however long the port is.
    if (value > 65535) return false;
  }
  return true;
}

/// A parsed URI that frees what the parser allocated.
struct OwnedUri {
  UriUriA uri{};
  // Set only when there is something to free, so a failed parse leaves the destructor nothing to
  // do.
  bool owned = false;
  OwnedUri() = default;
  OwnedUri(const OwnedUri&) = delete;
  OwnedUri& operator=(const OwnedUri&) = delete;
  ~OwnedUri() {
    if (owned) uriFreeUriMembersA(&uri);
  }
  /// Parses `text`, which must outlive this object; false when it is no URI.
  bool parse(std::string_view text) {
    const char* errorPos = nullptr;
    owned = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) ==
            URI_SUCCESS;
    return owned;
  }
};

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Servers write Location values that the URI syntax does not allow but that
// name a target all the same: brackets in a path, a "%" that starts no
// escape, a second "#". Those are encoded too when the reference does not
// parse as it stands.
std::string escapeStrayDelimiters(std::string_view encoded) {
  std::string out;
  bool inFragment = false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    bool startsEscape =
        i + 2 < encoded.size() && isHexDigit(encoded[i + 1]) && isHexDigit(encoded[i + 2]);
    if (c == '[')
      out += "%5B";
    else if (c == ']')
      out += "%5D";
    else if (c == '%' && !startsEscape)
      out += "%25";
    else if (c == '#' && inFragment)
      out += "%23";
    else
      out += c;
    if (c == '#') inFragment = true;
  }
  return out;
}

// The parser writes an IPv6 address back in full ("[0000:...:0001]"); a
// target must be shown as the server wrote it. Held as an IPvFuture
// literal, the address is written back from its text, which is the
// bracketed text of whichever URI the host came from. The resolved URI owns
// its address data but not its text ranges, so only the former is freed.
void keepAddressAsWritten(UriUriA& uri) {
  if (uri.hostData.ip6 == nullptr) return;
  std::free(uri.hostData.ip6);  // the parser's default memory manager is malloc's
  uri.hostData.ip6 = nullptr;
  uri.hostData.ipFuture = uri.hostText;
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
    // "%" passes unchanged, so an escape already in the text is not encoded twice.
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
  OwnedUri parsed;
  if (!parsed.parse(encoded)) throw InvalidUrlFailure(std::string(text), "Invalid URL");
  const UriUriA& uri = parsed.uri;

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
  // The HTTP library takes no longer text, and would name it a bad argument.
  if (encoded.size() > kMaxUrlBytes) throw InvalidUrlFailure(encoded, "URL too long");
  return CheckedUrl{encoded, https};
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  if (std::any_of(reference.begin(), reference.end(), isControl)) return std::nullopt;
  const std::string encoded = escapeUri(reference);
  const std::string lenient = escapeStrayDelimiters(encoded);
  OwnedUri baseUri;
  OwnedUri relative;
  if (!baseUri.parse(base) || (!relative.parse(encoded) && !relative.parse(lenient)))
    return std::nullopt;
  OwnedUri target;
  if (uriAddBaseUriA(&target.uri, &relative.uri, &baseUri.uri) != URI_SUCCESS) return std::nullopt;
  target.owned = true;
  keepAddressAsWritten(target.uri);
  int length = 0;
  if (uriToStringCharsRequiredA(&target.uri, &length) != URI_SUCCESS) return std::nullopt;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  if (uriToStringA(text.data(), &target.uri, length + 1, nullptr) != URI_SUCCESS)
    return std::nullopt;
  text.resize(static_cast<size_t>(length));
  return text;
}

std::size_t schemePrefixLength(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !isAsciiAlpha(static_cast<unsigned char>(text[0])))
    return 0;
  for (char c : text.substr(0, colon))
    if (!isAsciiAlnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  return text.substr(colon, 3) == "://" ? colon + 3 : 0;
}

std::string displayUrl(std::string_view url) {
  size_t start = schemePrefixLength(url);
  if (start == 0 && url.starts_with("//")) start = 2;
  if (start == 0) return std::string(url);  // no authority, so no user information
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace quillane
