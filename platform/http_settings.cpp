#include "platform/http_settings.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/owned.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace quillane {
namespace {

/// True when OpenSSL reads the PEM block as a certificate.
bool isCertificate(std::string_view pem) {
  const Owned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  const Owned<X509, X509_free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return certificate != nullptr;
}

/// Appends each certificate block of the text that reads as one; a block
/// that does not would make curl refuse the whole bundle.
void appendCertificates(const std::string& text, std::string& bundle) {
  static const std::string_view beginMark = "-----BEGIN CERTIFICATE-----";
  static const std::string_view endMark = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(beginMark, pos)) != std::string::npos) {
    size_t end = text.find(endMark, pos);
    // A block cut short ends the search; those before it stay in the bundle.
    if (end == std::string::npos) break;
    end += endMark.size();
    std::string_view block(text.data() + pos, end - pos);
    if (isCertificate(block)) {
      bundle += block;
      bundle += '\n';
    }
    pos = end;
  }
}

/// A proxy setting read as the transfer reads it: curl's URL parser, which
/// takes a setting without a scheme for an http one. What a proxy failure
/// shows is worked out from the same reading, so that it names the proxy
/// the transfer used, however the setting was written.
struct ProxyUrl {
  explicit ProxyUrl(const std::string& text) : url(curl_url()) {
    if (url)
      status = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                            CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  }
  bool read() const { return status == CURLUE_OK; }
  /// The part as the parser holds it, "" when the setting has none.
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK) return {};
    const Owned<char, curl_free> owned(text);
    return owned.get();
  }

  Owned<CURLU, curl_url_cleanup> url;
  CURLUcode status = CURLUE_OUT_OF_MEMORY;
};

}  // namespace

std::string InvalidProxyFailure::render() const {
  return renderEscaped("invalid proxy in " + variable_ + " (" + reason_ +
                       "): " + displayProxy(value_));
}

std::string readProxy(const char* variable) {
  std::optional<std::string> value = getEnv(variable);
  if (!value || value->empty()) return {};
  const ProxyUrl parsed(*value);
  if (!parsed.read()) throw InvalidProxyFailure(variable, *value, curl_url_strerror(parsed.status));
  const std::string scheme = asciiLowercase(parsed.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    throw InvalidProxyFailure(variable, *value, "proxy scheme must be http or https");
  std::string url = parsed.part(CURLUPART_URL);
  if (url.empty()) throw InvalidProxyFailure(variable, *value, "cannot be read as a URL");
  return url;
}

std::string displayProxy(std::string_view proxy) {
  const ProxyUrl parsed{std::string(proxy)};
  if (parsed.read()) {
    const std::string scheme = asciiLowercase(parsed.part(CURLUPART_SCHEME));
    std::string host = parsed.part(CURLUPART_HOST);
    const std::string zone = parsed.part(CURLUPART_ZONEID);
    if (!zone.empty() && host.ends_with(']')) host.insert(host.size() - 1, "%25" + zone);
    std::string port = parsed.part(CURLUPART_PORT);
    // The ports the transfer connects to when the setting names none.
    if (port.empty()) port = scheme == "https" ? "443" : "1080";
    return scheme + "://" + host + ":" + port;
  }
  // A text the parser refuses names no proxy, and where its authority would
  // end is anyone's guess: all that stands before its last "@" goes.
  const size_t start = schemePrefixLength(proxy);
  const size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  return std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1));
}

std::optional<std::string> readTrustedCertificates() {
  std::optional<std::string> setting = getEnv("SYSTEM_CERTIFICATE_PATH");
  if (!setting || setting->empty()) return std::nullopt;
  Path path = Path::fromText(*setting);
  std::string bundle;
  if (!isDirectory(path)) {
    // A read failure here reaches the caller, unlike one in a directory.
    appendCertificates(readFileBytes(path), bundle);
  } else {
    std::vector<std::string> names = directoryContents(path.text());
    // Sorted names give the same bundle whatever order the directory lists them in.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      Path file = path / name;
      auto st = statFollow(file);
      if (!st || !S_ISREG(st->st_mode)) continue;
      try {
        appendCertificates(readFileBytes(file), bundle);
      } catch (const IoFailure&) {
        // One unreadable file takes nothing from the others.
      }
    }
  }
  if (bundle.empty())
    throw IoFailure(IoKind::InvalidArgument, "SYSTEM_CERTIFICATE_PATH",
                    "holds no PEM certificate that can be read", *setting);
  return bundle;
}

}  // namespace quillane
