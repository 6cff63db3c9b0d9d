#include "platform/http.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/files.hpp"
#include "platform/http_inflate.hpp"
#include "platform/interrupt.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHeaderTimeLimit = std::chrono::seconds(30);
constexpr long kMaxRedirects = 10;
constexpr long kMaxConnections = 512;
constexpr long kMaxHostConnections = 10;
constexpr int kPollMilliseconds = 100;

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

/// A content type's media type: before any parameter, trimmed, lower case.
std::string mediaType(std::string_view contentType) {
  return asciiLowercase(trim(contentType.substr(0, contentType.find(';'))));
}

bool isHttpsUrl(std::string_view url) { return asciiLowercase(url.substr(0, 6)) == "https:"; }

bool isHttpOrHttpsUrl(std::string_view url) {
  return isHttpsUrl(url) || asciiLowercase(url.substr(0, 5)) == "http:";
}

// ---------------------------------------------------------------------------
// Settings read once when the manager is created.

/// A proxy variable's value checked and made explicit ("" when none).
std::string readProxy(const char* variable) {
  std::optional<std::string> value = getEnv(variable);
  if (!value || value->empty()) return {};
  CURLU* parsed = curl_url();
  if (parsed == nullptr) throw InvalidProxyFailure(variable, *value, "out of memory");
  struct Release {
    CURLU* u;
    ~Release() { curl_url_cleanup(u); }
  } release{parsed};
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
  std::string result = url;
  curl_free(url);
  return result;
}

void appendCertificates(const std::string& text, std::string& bundle) {
  static const std::string_view beginMark = "-----BEGIN CERTIFICATE-----";
  static const std::string_view endMark = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(beginMark, pos)) != std::string::npos) {
    size_t end = text.find(endMark, pos);
    if (end == std::string::npos) break;
    end += endMark.size();
    bundle.append(text, pos, end - pos);
    bundle += '\n';
    pos = end;
  }
}

/// The PEM certificates named by SYSTEM_CERTIFICATE_PATH, read now: the
/// file itself, or every readable file of the directory (no hashed names
/// needed). Nothing when unset.
std::optional<std::string> readTrustedCertificates() {
  std::optional<std::string> setting = getEnv("SYSTEM_CERTIFICATE_PATH");
  if (!setting || setting->empty()) return std::nullopt;
  Path path = Path::fromText(*setting);
  std::string bundle;
  if (!isDirectory(path)) {
    appendCertificates(readFileBytes(path), bundle);
    return bundle;
  }
  std::vector<std::string> names = directoryContents(path.text());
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
  return bundle;
}

// ---------------------------------------------------------------------------
// One transfer.

HttpFailure::Kind kindOf(CURLcode code) {
  using K = HttpFailure::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return K::Connection;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return K::Proxy;
    case CURLE_OPERATION_TIMEDOUT:
      return K::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return K::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return K::Redirect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return K::Transfer;
    default:
      return K::Other;
  }
}

/// The state of one hop of a request (one response) while curl runs it.
/// Callbacks never let an exception into curl: they record it here and
/// stop the transfer, and it is raised again once curl has returned.
struct Transfer {
  Transfer(CURL* easy, const HttpRequest& request, std::string url, BodySink& sink,
           std::string proxy)
      : easy(easy), request(request), url(std::move(url)), sink(sink), proxy(std::move(proxy)) {}

  CURL* easy;
  const HttpRequest& request;
  std::string url;  // of this hop
  BodySink& sink;
  std::string proxy;
  char errorText[CURL_ERROR_SIZE] = {};

  Clock::time_point deadline = Clock::now() + kHeaderTimeLimit;
  // The response whose header block is being read.
  std::string statusLine;
  bool gzipCoded = false;
  std::string contentType;
  bool hasLocation = false;
  // Set once this response's headers have ended: it redirects ...
  bool redirects = false;
  // ... or it is the final one and has been accepted.
  bool accepted = false;
  bool bodySeen = false;
  std::optional<GzipInflater> inflater;
  std::exception_ptr error;

  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  HttpFailure failure(HttpFailure::Kind kind, std::string reason) const {
    // The hop's URL as we asked for it, not curl's normalised spelling of it
    // (lower-case scheme, "/" for an empty path), which would pass for a
    // redirect that never happened.
    return HttpFailure(kind, request.url, std::move(reason), 0, url, proxy);
  }

  /// The final response's headers have ended: check its status and start
  /// the body. Raises the status failure, or what the sink raises.
  void acceptFinalResponse() {
    accepted = true;
    long code = responseCode();
    if (code < 200 || code > 299) {
      std::string reason = std::to_string(code);
      size_t space = statusLine.find(' ');
      if (space != std::string::npos) reason = std::string(trim(statusLine.substr(space + 1)));
      throw HttpFailure(HttpFailure::Kind::Status, request.url, reason, static_cast<int>(code), url,
                        proxy);
    }
    if (gzipCoded && mediaType(contentType) != "application/x-tar") inflater.emplace();
    sink.begin();
  }

  void onHeaderLine(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      statusLine = std::string(trim(line));
      gzipCoded = false;
      contentType.clear();
      hasLocation = false;
      return;
    }
    if (trim(line).empty()) {
      if (accepted || redirects) return;  // the end of a chunked body's trailer
      long code = responseCode();
      if (code >= 100 && code < 200) return;  // an interim answer; the real one follows
      if (code >= 300 && code < 400 && hasLocation) {
        redirects = true;  // its body is read and dropped; the next hop follows
        return;
      }
      acceptFinalResponse();
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = asciiLowercase(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-encoding") gzipCoded = asciiLowercase(value) == "gzip";
    else if (name == "content-type") contentType = std::string(value);
    else if (name == "location") hasLocation = true;
  }

  void onBody(const char* data, size_t size) {
    if (redirects) return;
    if (!accepted) acceptFinalResponse();
    bodySeen = true;
    if (!inflater) {
      sink.chunk(data, size);
      return;
    }
    std::string problem =
        inflater->feed(data, size, [this](const char* out, size_t n) { sink.chunk(out, n); });
    if (!problem.empty()) throw failure(HttpFailure::Kind::Body, problem);
  }

  /// Where this response redirects to; nothing when it is the final one.
  std::optional<std::string> redirectTarget() const {
    if (!redirects) return std::nullopt;
    char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) throw failure(HttpFailure::Kind::Redirect, "unusable Location field");
    return std::string(target);
  }

  /// The final response ended without a curl error.
  void finish() {
    if (!accepted) acceptFinalResponse();
    if (inflater && !inflater->complete())
      throw failure(HttpFailure::Kind::Body,
                    bodySeen ? "the gzip stream ends early" : "the gzip-coded body is empty");
    sink.end();
  }

  static size_t headerCallback(char* buffer, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->onHeaderLine(std::string_view(buffer, size * count));
      return size * count;
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
  }

  static size_t writeCallback(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->onBody(data, size * count);
      return size * count;
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
  }
};

// ---------------------------------------------------------------------------

class CurlManager final : public HttpManager {
public:
  CurlManager(std::string httpProxy, std::string httpsProxy,
              std::optional<std::string> trustedCertificates)
      : httpProxy_(std::move(httpProxy)),
        httpsProxy_(std::move(httpsProxy)),
        trusted_(std::move(trustedCertificates)),
        multi_(curl_multi_init()),
        easy_(curl_easy_init()) {
    if (multi_ == nullptr || easy_ == nullptr)
      throw ProgramError("HTTP client: libcurl could not be set up");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  }

  ~CurlManager() override {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  std::string fetchWhole(const HttpRequest& request) override {
    struct Collect : BodySink {
      std::string body;
      void begin() override {}
      void chunk(const char* data, size_t size) override { body.append(data, size); }
      void end() override {}
    } collect;
    fetchStream(request, collect);
    return std::move(collect.body);
  }

  // Redirects are followed here rather than by curl, so that each hop goes
  // through the proxy of its own scheme and has its own header time limit.
  void fetchStream(const HttpRequest& request, BodySink& sink) override {
    checkInterrupt();
    curl_slist* headers = headerList(request);
    struct Release {
      curl_slist* list;
      ~Release() { curl_slist_free_all(list); }
    } release{headers};
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
      Transfer transfer(easy_, request, url, sink, isHttpsUrl(url) ? httpsProxy_ : httpProxy_);
      configure(transfer, headers);
      CURLcode result = run(transfer);
      if (transfer.error) std::rethrow_exception(transfer.error);
      if (result != CURLE_OK) {
        std::string reason = transfer.errorText[0] != '\0' ? transfer.errorText
                                                            : curl_easy_strerror(result);
        throw transfer.failure(kindOf(result), reason);
      }
      std::optional<std::string> next = transfer.redirectTarget();
      if (!next) {
        transfer.finish();
        return;
      }
      if (redirects == kMaxRedirects)
        throw transfer.failure(HttpFailure::Kind::Redirect,
                               "more than " + std::to_string(kMaxRedirects) + " redirects");
      if (!isHttpOrHttpsUrl(*next))
        throw HttpFailure(HttpFailure::Kind::Redirect, request.url,
                          "redirect to a scheme other than http and https", 0, *next,
                          transfer.proxy);
      url = *next;
    }
  }

private:
  static curl_slist* append(curl_slist* list, const std::string& field) {
    curl_slist* next = curl_slist_append(list, field.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      throw ProgramError("HTTP client: out of memory");
    }
    return next;
  }

  static curl_slist* headerList(const HttpRequest& request) {
    curl_slist* list = nullptr;
    bool namesEncoding = false;
    for (const auto& [name, value] : request.headers) {
      if (asciiLowercase(name) == "accept-encoding") namesEncoding = true;
      // "Name;" is curl's way to send a field with an empty value.
      list = append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!namesEncoding) list = append(list, "Accept-Encoding: gzip");
    list = append(list, "Accept:");  // curl's own "Accept: */*" is not ours to send
    return list;
  }

  void configure(Transfer& t, curl_slist* headers) {
    CURL* h = easy_;
    curl_easy_reset(h);  // keeps the connection cache, which lives in the multi handle
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Bodies are inflated here, so that x-tar bodies can be kept as sent.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kHeaderTimeLimit).count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    // The proxy settings read at start-up, never the environment of now.
    curl_easy_setopt(h, CURLOPT_PROXY, t.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trusted_) {
      curl_blob blob{trusted_->data(), trusted_->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
  }

  /// Drives the transfer, checking for an interrupt and the header time
  /// limit between rounds. Returns curl's result.
  CURLcode run(Transfer& t) {
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK)
      throw t.failure(HttpFailure::Kind::Other, curl_multi_strerror(mc));
    struct Detach {
      CURLM* multi;
      CURL* easy;
      ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi_, easy_};
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) throw t.failure(HttpFailure::Kind::Other, curl_multi_strerror(mc));
      if (running == 0) break;
      // Leaving through `Detach` closes the connection mid-transfer.
      checkInterrupt();
      if (!t.accepted && !t.redirects && Clock::now() >= t.deadline)
        throw t.failure(HttpFailure::Kind::Timeout,
                        "no status line and headers within " +
                            std::to_string(std::chrono::seconds(kHeaderTimeLimit).count()) +
                            " seconds");
      mc = curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
      if (mc != CURLM_OK) throw t.failure(HttpFailure::Kind::Other, curl_multi_strerror(mc));
    }
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
    return CURLE_OK;
  }

  std::string httpProxy_;
  std::string httpsProxy_;
  std::optional<std::string> trusted_;
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

std::shared_ptr<HttpManager> HttpManager::create() {
  static std::once_flag initialised;
  static CURLcode initResult = CURLE_OK;
  std::call_once(initialised, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK)
    throw ProgramError(std::string("HTTP client: ") + curl_easy_strerror(initResult));
  std::string httpProxy = readProxy("http_proxy");
  std::string httpsProxy = readProxy("https_proxy");
  return std::make_shared<CurlManager>(std::move(httpProxy), std::move(httpsProxy),
                                       readTrustedCertificates());
}

}  // namespace quillane
