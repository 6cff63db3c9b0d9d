/*
 * Turns environment variables into values curl can use: a proxy URL with its scheme spelled out,
 * and one text of PEM certificates. Both readers take an unset or empty variable as no setting and
 * throw on a value that yields nothing usable. Certificates are cut from each file block by block
 * and parsed with OpenSSL, and those that parse are joined into the bundle.
 */
#include "platform/http_settings.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

/// True when OpenSSL reads the PEM block as a certificate.
bool isCertificate(std::string_view pem) {
  // The BIO reads the block in place, so the text must outlive it; no terminator is needed as the
  // length is given.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return false;
  X509_free(certificate);
  return true;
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

}  // namespace

std::string readProxy(const char* variable) {
  std::optional<std::string> value = getEnv(variable);
  if (!value || value->empty()) return {};
  CURLU* parsed = curl_url();
  if (parsed == nullptr) throw InvalidProxyFailure(variable, *value, "out of memory");
  // Frees the handle on each throw below as well as on return.
  struct Release {
    CURLU* u;
    ~Release() { curl_url_cleanup(u); }
  } release{parsed};
  // Guessing lets "host:3128" pass as http, and allowing unknown schemes leaves their refusal to
  // the check below, with its own message.
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, value->c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw InvalidProxyFailure(variable, *value, curl_url_strerror(rc));
  char* scheme = nullptr;
  char* url = nullptr;
  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme != nullptr ? asciiLowercase(scheme) : "";
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https")
    throw InvalidProxyFailure(variable, *value, "proxy scheme must be http or https");
  if (curl_url_get(parsed, CURLUPART_URL, &url, 0) != CURLUE_OK)
    throw InvalidProxyFailure(variable, *value, "cannot be read as a URL");
  // curl allocated the text, so it is copied before being freed.
  std::string result = url;
  curl_free(url);
  return result;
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
