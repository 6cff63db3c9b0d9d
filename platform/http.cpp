#include "platform/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/files.hpp"
#include "platform/http_head.hpp"
#include "platform/http_inflate.hpp"
#include "platform/http_settings.hpp"
#include "platform/interrupt.hpp"
#include "platform/owned.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr long kMaxConnections = 512;
constexpr long kMaxHostConnections = 10;
constexpr int kPollMilliseconds = 100;
constexpr size_t kMaxContentCodings = 5;
// What is not body is bounded too. Curl's own bound on a header block
// (300 KiB) gives no reason of ours and leaves out the trailer fields, which
// it keeps in memory however many come; this one is lower and counts them.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// Curl's own bound on one trailer line.
constexpr size_t kMaxTrailerLine = 4 * 1024;
// A redirect's body is only dropped: beyond this the connection goes.
constexpr size_t kMaxRedirectBody = 64 * 1024;
// Curl reads past a chunk extension without handing it on; a run of this
// many bytes with no body byte in it is taken for one that never ends. Curl
// reads 16 KiB at a time, so a run of sound chunks stays well below it.
constexpr size_t kMaxFramingRun = 64 * 1024;
// Chunks of a single byte cost five bytes of framing each; beyond this many
// per byte of body (past the run above and the trailer fields), extensions
// that each stay under the run's bound are taken for padding without end.
constexpr size_t kMaxFramingPerBodyByte = 8;

bool isHttpsUrl(std::string_view url) { return asciiLowercase(url.substr(0, 6)) == "https:"; }

bool isHttpOrHttpsUrl(std::string_view url) {
  return isHttpsUrl(url) || asciiLowercase(url.substr(0, 5)) == "http:";
}

/// False for an http or https target that names no host or a port that
/// cannot be (a redirect's user information is not shown, and is allowed);
/// any other scheme is refused as such by the redirect rule.
bool canBeRequested(const std::string& target) {
  if (!isHttpOrHttpsUrl(target)) return true;
  try {
    checkUrl(displayUrl(target));
    return true;
  } catch (const InvalidUrlFailure&) {
    return false;
  }
}

/// "30 seconds", or milliseconds for a limit that is not whole seconds.
std::string describeDuration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

/// "64 MiB" or "256 KiB", or bytes for a size that is neither whole.
std::string describeSize(size_t bytes) {
  constexpr size_t kibi = size_t{1} << 10;
  constexpr size_t mebi = size_t{1} << 20;
  if (bytes >= mebi && bytes % mebi == 0) return std::to_string(bytes / mebi) + " MiB";
  if (bytes >= kibi && bytes % kibi == 0) return std::to_string(bytes / kibi) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// ---------------------------------------------------------------------------
// Descriptors: none of ours may reach a child.

/// The descriptors open now; none when the system does not list them. The
/// listing's own descriptor is closed again by the time this returns, so it
/// is not among them.
std::set<int> openDescriptors() {
  std::set<int> open;
  try {
    for (const std::string& name : directoryContents("/proc/self/fd"))
      if (name[0] != '.') open.insert(std::atoi(name.c_str()));
  } catch (const IoFailure&) {
    return open;
  }
  std::erase_if(open, [](int fd) { return fcntl(fd, F_GETFD) == -1; });
  return open;
}

void markCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags != -1 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

/// Curl opens each connection's socket itself; it is marked before it connects.
int closeOnExecSocket(void*, curl_socket_t fd, curlsocktype) {
  markCloseOnExec(fd);
  return CURL_SOCKOPT_OK;
}

// Curl takes a TLS stream that ends with a bare TCP close for one that ended
// with close_notify. For a body that only the connection's end delimits
// that is the difference between whole and cut short (an attacker can drop
// the last record), so the alert is looked for here: each connection's
// context reports which TLS session received one, so that the alert of a
// proxy's session cannot pass for the server's.
void noteCloseNotify(int writing, int, int contentType, const void* message, size_t length,
                     SSL* session, void* seenOn) {
  const auto* bytes = static_cast<const unsigned char*>(message);
  if (!writing && contentType == SSL3_RT_ALERT && length >= 2 && bytes[1] == SSL_AD_CLOSE_NOTIFY)
    *static_cast<const SSL**>(seenOn) = session;
}

CURLcode watchForCloseNotify(CURL*, void* context, void* seen) {
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(context), &noteCloseNotify);
  SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(context), seen);
  return CURLE_OK;
}

// ---------------------------------------------------------------------------
// One transfer.

HttpFailure::Kind kindOf(CURLcode code) {
  using K = HttpFailure::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return K::Connection;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return K::Proxy;
    case CURLE_OPERATION_TIMEDOUT: return K::Timeout;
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
    case CURLE_USE_SSL_FAILED: return K::Tls;
    case CURLE_TOO_MANY_REDIRECTS: return K::Redirect;
    // Redirects are followed here, not by curl: an unsupported protocol is
    // what curl says of an answer without a status line or with one it
    // cannot read.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY: return K::Response;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return K::Transfer;
    default: return K::Other;
  }
}

/// The state of one hop of a request (one response) while curl runs it.
/// Callbacks never let an exception into curl: they record it here and
/// stop the transfer, and it is raised again once curl has returned.
struct Transfer {
  Transfer(CURL* handle, const HttpRequest& sent, std::string hopUrl, BodySink& to,
           std::string hopProxy, std::chrono::milliseconds timeLimit,
           std::optional<size_t> bodyLimit)
      : easy(handle),
        request(sent),
        url(std::move(hopUrl)),
        sink(to),
        proxy(std::move(hopProxy)),
        headerTimeLimit(timeLimit),
        deadline(Clock::now() + timeLimit),
        limit(bodyLimit) {}

  CURL* easy;
  const HttpRequest& request;
  std::string url;  // of this hop
  BodySink& sink;
  std::string proxy;
  std::chrono::milliseconds headerTimeLimit;
  Clock::time_point deadline;
  std::optional<size_t> limit;  // of the bytes handed to the sink
  char errorText[CURL_ERROR_SIZE] = {};

  // The response whose header block is being read.
  ResponseHead head;
  // Set once this response's headers have ended: it redirects there ...
  std::optional<std::string> redirectTo;
  // ... or it is the final one and has been accepted.
  bool accepted = false;
  size_t delivered = 0;
  // Every line the header callback has seen, trailer fields included.
  size_t headerBytes = 0;
  // Bytes of the body as framed on the wire since the last body byte.
  size_t framingRun = 0;
  // Of the one body a hop carries (a redirect's or the final response's):
  // the bytes as framed on the wire, trailer fields included, the bytes
  // they carried (as sent, before inflation), and the trailer fields.
  size_t framedBytes = 0;
  size_t bodyBytes = 0;
  size_t trailerBytes = 0;
  // One inflater per gzip layer, the outermost first.
  std::vector<std::unique_ptr<GzipInflater>> layers;
  // The TLS session with the server (not a proxy's), taken while it lives.
  const SSL* serverTls = nullptr;
  std::exception_ptr error;

  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  bool headEnded() const { return accepted || redirectTo.has_value(); }

  /// The accepted response's body ends where the connection ends.
  bool delimitedByClose() const { return !head.framed() && responseCode() != 204; }

  HttpFailure failure(HttpFailure::Kind kind, std::string reason) const {
    // The hop's URL as we asked for it, not curl's normalised spelling of it
    // (lower-case scheme, "/" for an empty path), which would pass for a
    // redirect that never happened.
    return HttpFailure(kind, request.url, std::move(reason), 0, url, proxy);
  }

  /// The final response's headers have ended: check its status and codings
  /// and start the body. Raises the status failure, or what the sink raises.
  void acceptFinalResponse(long code) {
    accepted = true;
    if (code < 200 || code > 299) {
      std::string reason = head.statusText().empty() ? std::to_string(code) : head.statusText();
      throw HttpFailure(HttpFailure::Kind::Status, request.url, reason, static_cast<int>(code), url,
                        proxy);
    }
    if (head.mediaType() != "application/x-tar") {
      // Each layer costs an inflater and a level of the inflating recursion.
      if (head.codings().size() > kMaxContentCodings)
        throw failure(HttpFailure::Kind::Response,
                      "more than " + std::to_string(kMaxContentCodings) + " content codings");
      for (const std::string& coding : head.codings()) {
        if (coding != "gzip" && coding != "x-gzip")
          throw failure(HttpFailure::Kind::Response,
                        "content coding " + coding + " was not asked for");
        layers.push_back(std::make_unique<GzipInflater>());
      }
    }
    sink.begin();
  }

  void onHeaderEnd() {
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL)
      serverTls = static_cast<const SSL*>(tls->internals);
    long code = responseCode();
    if (code < 100 || code > 599)
      throw failure(HttpFailure::Kind::Response,
                    "status code " + std::to_string(code) + " outside 100-599");
    std::string problem = head.end();
    if (!problem.empty()) throw failure(HttpFailure::Kind::Response, problem);
    // No upgrade is asked for, so a switch of protocols is no interim answer:
    // what follows it is not HTTP.
    if (code == 101)
      throw failure(HttpFailure::Kind::Response, "a switch of protocols that was not asked for");
    if (code < 200) {
      head = ResponseHead();  // an interim answer; the real one follows
      return;
    }
    if (code >= 300 && code < 400 && head.location()) {
      // Its body is read and dropped; the next hop follows.
      redirectTo = resolveReference(url, *head.location());
      if (!redirectTo || !canBeRequested(*redirectTo))
        throw failure(HttpFailure::Kind::Response, "unusable Location field " + *head.location());
      return;
    }
    acceptFinalResponse(code);
  }

  void onHeaderLine(std::string_view line) {
    headerBytes += line.size();
    if (headerBytes > kMaxHeaderBytes)
      throw failure(HttpFailure::Kind::Response,
                    "header and trailer fields of more than " + describeSize(kMaxHeaderBytes));
    if (headEnded()) {  // a trailer field of a chunked body
      framingRun = 0;
      trailerBytes += line.size();
      return;
    }
    if (!head.started()) {
      head.start(line);
      return;
    }
    // The transfer ends the block at a line that begins with CR or LF, so
    // ours ends there too; one that is not empty is a bare CR, which makes
    // the response invalid (RFC 9112). A line of blanks is a fold.
    if (!line.empty() && line.front() == '\r' && line != "\r\n")
      throw failure(HttpFailure::Kind::Response, "a header line begins with a bare CR");
    if (line.empty() || line.front() == '\r' || line.front() == '\n')
      onHeaderEnd();
    else
      head.addLine(line);
  }

  /// Hands inflated bytes to the sink, within the limit.
  void deliver(const char* data, size_t size) {
    if (limit && *limit - delivered < size)
      throw failure(HttpFailure::Kind::TooLarge, "more than " + describeSize(*limit) +
                                                     (layers.empty() ? "" : " after inflation"));
    delivered += size;
    sink.chunk(data, size);
  }

  void inflate(size_t layer, const char* data, size_t size) {
    if (layer == layers.size()) {
      deliver(data, size);
      return;
    }
    std::string problem = layers[layer]->feed(
        data, size, [this, layer](const char* out, size_t n) { inflate(layer + 1, out, n); });
    if (!problem.empty()) throw failure(HttpFailure::Kind::Body, problem);
  }

  void onBody(const char* data, size_t size) {
    framingRun = 0;
    bodyBytes += size;
    if (redirectTo) {
      if (bodyBytes > kMaxRedirectBody)
        throw failure(HttpFailure::Kind::TooLarge,
                      "a redirect's body of more than " + describeSize(kMaxRedirectBody));
      return;
    }
    if (!accepted)
      throw failure(HttpFailure::Kind::Response, "a body before the end of the header block");
    // Coded bytes that inflate to nothing (empty deflate blocks) would
    // otherwise be read for as long as the server sends them.
    if (limit && bodyBytes > *limit)
      throw failure(HttpFailure::Kind::TooLarge, "more than " + describeSize(*limit) + " as sent");
    inflate(0, data, size);
  }

  /// The final response ended without a curl error.
  void finish() {
    // An empty body stays empty whatever its codings: some servers label
    // every answer gzip, a 204 and a Content-Length of 0 too.
    if (bodyBytes > 0)
      for (const auto& layer : layers)
        if (!layer->complete())
          throw failure(HttpFailure::Kind::Body, "the gzip stream ends early");
    sink.end();
  }

  /// Between two rounds of the transfer: the body's framing must bring body
  /// bytes before long.
  void checkFraming() const {
    if (framingRun > kMaxFramingRun)
      throw failure(HttpFailure::Kind::Response,
                    "a chunk extension of more than " + describeSize(kMaxFramingRun));
    const size_t framing = framedBytes > bodyBytes ? framedBytes - bodyBytes : 0;
    if (framing > kMaxFramingPerBodyByte * bodyBytes + kMaxFramingRun + trailerBytes)
      throw failure(HttpFailure::Kind::Response, "chunk framing of more than " +
                                                     std::to_string(kMaxFramingPerBodyByte) +
                                                     " bytes for each byte of body");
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

  // Curl hands its debug function the body's bytes as they come off the
  // wire, before the chunked framing is taken off.
  static int debugCallback(CURL*, curl_infotype type, char*, size_t size, void* self) {
    if (type != CURLINFO_DATA_IN) return 0;
    auto* t = static_cast<Transfer*>(self);
    t->framingRun += size;
    t->framedBytes += size;
    return 0;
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

using HeaderList = Owned<curl_slist, curl_slist_free_all>;

/// Sets one option of a transfer; an option the library refuses (one this
/// build lacks, memory running out) is a failure, never a request sent
/// without it.
template <class Value>
void setEasyOption(CURL* easy, CURLoption option, Value value) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc == CURLE_OK) return;
  const curl_easyoption* known = curl_easy_option_by_id(option);
  throw ProgramError(std::string("HTTP client: libcurl refused the option ") +
                     (known ? known->name : std::to_string(option)) + ": " +
                     curl_easy_strerror(rc));
}

class CurlManager final : public HttpManager {
public:
  CurlManager(HttpSettings settings, std::string httpProxy, std::string httpsProxy,
              std::optional<std::string> trustedCertificates)
      : settings_(settings),
        httpProxy_(std::move(httpProxy)),
        httpsProxy_(std::move(httpsProxy)),
        trusted_(std::move(trustedCertificates)),
        multi_(curl_multi_init()),
        easy_(curl_easy_init()) {
    if (!multi_ || !easy_) throw ProgramError("HTTP client: libcurl could not be set up");
    setMultiOption(CURLMOPT_MAXCONNECTS, kMaxConnections, "CURLMOPT_MAXCONNECTS");
    setMultiOption(CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections,
                   "CURLMOPT_MAX_HOST_CONNECTIONS");
  }

  std::string fetchWhole(const HttpRequest& request, size_t limit) override {
    // The transfer stops a body before it passes the limit; the buffer grows
    // no further than that either.
    struct Collect : BodySink {
      explicit Collect(size_t bound) : limit(bound) {}
      size_t limit;
      std::string body;
      void begin() override {}
      void chunk(const char* data, size_t size) override {
        if (body.capacity() - body.size() < size)
          body.reserve(std::min(limit, std::max(body.size() + size, 2 * body.capacity())));
        body.append(data, size);
      }
      void end() override {}
    } collect(limit);
    fetch(request, collect, limit);
    return std::move(collect.body);
  }

  void fetchStream(const HttpRequest& request, BodySink& sink) override {
    fetch(request, sink, std::nullopt);
  }

private:
  void setMultiOption(CURLMoption option, long value, const char* name) {
    const CURLMcode rc = curl_multi_setopt(multi_.get(), option, value);
    if (rc != CURLM_OK)
      throw ProgramError(std::string("HTTP client: libcurl refused the option ") + name + ": " +
                         curl_multi_strerror(rc));
  }

  // Redirects are followed here rather than by curl, so that each hop goes
  // through the proxy of its own scheme and has its own header time limit.
  void fetch(const HttpRequest& request, BodySink& sink, std::optional<size_t> limit) {
    checkInterrupt();
    const HeaderList owned = headerList(request);
    curl_slist* headers = owned.get();
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
      const std::string& proxy = isHttpsUrl(url) ? httpsProxy_ : httpProxy_;
      std::optional<std::string> next = fetchHop(request, url, proxy, headers, sink, limit);
      if (!next) return;
      if (redirects == kMaxRedirects)
        throw HttpFailure(HttpFailure::Kind::Redirect, request.url,
                          "more than " + std::to_string(kMaxRedirects) + " redirects", 0, url,
                          proxy);
      if (!isHttpOrHttpsUrl(*next))
        throw HttpFailure(HttpFailure::Kind::Redirect, request.url,
                          "redirect to a scheme other than http and https", 0, *next, proxy);
      url = *next;
    }
  }

  /// Sends one hop and reads its response: the final one's body goes to the
  /// sink. Returns where a redirect points, nothing for the final response.
  std::optional<std::string> fetchHop(const HttpRequest& request, const std::string& url,
                                      const std::string& proxy, curl_slist* headers, BodySink& sink,
                                      std::optional<size_t> limit) {
    for (bool fresh = false;; fresh = true) {
      Transfer transfer(easy_.get(), request, url, sink, proxy, settings_.headerTimeLimit, limit);
      configure(transfer, headers, fresh);
      closeNotifyOn_ = nullptr;
      CURLcode result = run(transfer);
      if (transfer.error) std::rethrow_exception(transfer.error);
      // Curl takes a header block cut off by the connection's end for a
      // whole answer, or, after a Content-Length field, for a short body.
      // On a kept connection that is the connection dying under the
      // request, which earns one more try on a new one.
      bool cutInHead =
          !transfer.headEnded() && (result == CURLE_OK || result == CURLE_PARTIAL_FILE);
      if (cutInHead && !fresh && reusedConnection()) continue;
      if (cutInHead)
        throw transfer.failure(HttpFailure::Kind::Transfer,
                               "the connection closed before the end of the header block");
      // Curl counts the transfer codings of a header block as they come and
      // refuses a sixth before the field reaches us.
      if (result == CURLE_BAD_CONTENT_ENCODING && !transfer.headEnded())
        throw transfer.failure(HttpFailure::Kind::Response, "more than 5 transfer codings");
      // Curl holds a header line whole before handing it on, up to a bound
      // of its own, and names reaching it only as running out of memory.
      if (result == CURLE_OUT_OF_MEMORY && !transfer.headEnded())
        throw transfer.failure(HttpFailure::Kind::Response,
                               "a header line of more than " + describeSize(CURL_MAX_HTTP_HEADER));
      // A trailer line, it holds to 4 KiB; its reason is then its only word.
      if (transfer.headEnded() &&
          std::string_view(transfer.errorText) == "Out of memory in chunked-encoding")
        throw transfer.failure(HttpFailure::Kind::Response,
                               "a trailer line of more than " + describeSize(kMaxTrailerLine));
      if (result != CURLE_OK) {
        // Curl reports a tunnel the proxy refused as a broken transfer.
        if (long code = tunnelRefusal(); code != 0)
          throw transfer.failure(
              HttpFailure::Kind::Connection,
              "the proxy refused the tunnel with status " + std::to_string(code));
        std::string reason =
            transfer.errorText[0] != '\0' ? transfer.errorText : curl_easy_strerror(result);
        throw transfer.failure(kindOf(result), reason);
      }
      if (transfer.redirectTo) return transfer.redirectTo;
      if (isHttpsUrl(url) && transfer.delimitedByClose() &&
          (!closeNotifyOn_ || closeNotifyOn_ != transfer.serverTls))
        throw transfer.failure(HttpFailure::Kind::Transfer,
                               "the TLS stream ended without close_notify, so the body may be "
                               "cut short");
      transfer.finish();
      return std::nullopt;
    }
  }

  /// The status of the proxy's answer to this hop's CONNECT when that
  /// answer refused the tunnel, else 0.
  long tunnelRefusal() const {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &code);
    return code != 0 && (code < 200 || code > 299) ? code : 0;
  }

  bool reusedConnection() const {
    long connects = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_NUM_CONNECTS, &connects);
    return connects == 0;
  }

  static void append(HeaderList& list, const std::string& field) {
    // On failure the list is left as it was, and still ours to free.
    curl_slist* next = curl_slist_append(list.get(), field.c_str());
    if (next == nullptr) throw ProgramError("HTTP client: out of memory");
    list.release();
    list.reset(next);
  }

  static HeaderList headerList(const HttpRequest& request) {
    HeaderList list;
    bool namesEncoding = false;
    for (const auto& [name, value] : request.headers) {
      if (asciiLowercase(name) == "accept-encoding") namesEncoding = true;
      // "Name;" is curl's way to send a field with an empty value.
      append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!namesEncoding) append(list, "Accept-Encoding: gzip");
    append(list, "Accept:");  // curl's own "Accept: */*" is not ours to send
    return list;
  }

  void configure(Transfer& t, curl_slist* headers, bool freshConnection) {
    CURL* h = easy_.get();
    curl_easy_reset(h);  // keeps the connection cache, which lives in the multi handle
    setEasyOption(h, CURLOPT_URL, t.url.c_str());
    setEasyOption(h, CURLOPT_HTTPGET, 1L);
    setEasyOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setEasyOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setEasyOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    setEasyOption(h, CURLOPT_PATH_AS_IS, 1L);
    setEasyOption(h, CURLOPT_HTTPHEADER, headers);
    setEasyOption(h, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L);
    // Bodies are inflated here, so that x-tar bodies can be kept as sent.
    setEasyOption(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    setEasyOption(h, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(settings_.headerTimeLimit.count()));
    setEasyOption(h, CURLOPT_ERRORBUFFER, t.errorText);
    setEasyOption(h, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    setEasyOption(h, CURLOPT_HEADERDATA, &t);
    setEasyOption(h, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    setEasyOption(h, CURLOPT_WRITEDATA, &t);
    setEasyOption(h, CURLOPT_SOCKOPTFUNCTION, &closeOnExecSocket);
    // The only way to see the bytes of a chunked body's framing; nothing is
    // printed, the function takes what curl would have written.
    setEasyOption(h, CURLOPT_DEBUGFUNCTION, &Transfer::debugCallback);
    setEasyOption(h, CURLOPT_DEBUGDATA, &t);
    setEasyOption(h, CURLOPT_VERBOSE, 1L);

    // The proxy settings read at start-up, never the environment of now.
    setEasyOption(h, CURLOPT_PROXY, t.proxy.c_str());
    setEasyOption(h, CURLOPT_NOPROXY, "");
    setEasyOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    setEasyOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setEasyOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    setEasyOption(h, CURLOPT_SSL_CTX_FUNCTION, &watchForCloseNotify);
    setEasyOption(h, CURLOPT_SSL_CTX_DATA, &closeNotifyOn_);
    if (trusted_) {
      curl_blob blob{trusted_->data(), trusted_->size(), CURL_BLOB_NOCOPY};
      setEasyOption(h, CURLOPT_CAINFO, nullptr);
      setEasyOption(h, CURLOPT_CAPATH, nullptr);
      setEasyOption(h, CURLOPT_CAINFO_BLOB, &blob);
      setEasyOption(h, CURLOPT_PROXY_CAINFO, nullptr);
      setEasyOption(h, CURLOPT_PROXY_CAPATH, nullptr);
      setEasyOption(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
  }

  /// Drives the transfer, checking for an interrupt and the header time
  /// limit between rounds. Returns curl's result.
  CURLcode run(Transfer& t) {
    if (CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get()); mc != CURLM_OK)
      throw t.failure(HttpFailure::Kind::Other, curl_multi_strerror(mc));
    struct Detach {
      CURLM* multi;
      CURL* easy;
      ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi_.get(), easy_.get()};
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) throw t.failure(HttpFailure::Kind::Other, curl_multi_strerror(mc));
      if (running == 0) break;
      // Leaving through `Detach` closes the connection mid-transfer.
      checkInterrupt();
      t.checkFraming();
      if (!t.headEnded() && Clock::now() >= t.deadline)
        throw t.failure(HttpFailure::Kind::Timeout,
                        "no status line and headers within " + describeDuration(t.headerTimeLimit));
      mc = curl_multi_poll(multi_.get(), nullptr, 0, kPollMilliseconds, nullptr);
      if (mc != CURLM_OK) throw t.failure(HttpFailure::Kind::Other, curl_multi_strerror(mc));
    }
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &pending))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) return msg->data.result;
    return CURLE_OK;
  }

  HttpSettings settings_;
  std::string httpProxy_;
  std::string httpsProxy_;
  std::optional<std::string> trusted_;
  // The TLS session that received close_notify during the current hop.
  const SSL* closeNotifyOn_ = nullptr;
  // Released on every path, also when the constructor fails half-way.
  Owned<CURLM, curl_multi_cleanup> multi_;
  Owned<CURL, curl_easy_cleanup> easy_;
};

}  // namespace

std::shared_ptr<HttpManager> HttpManager::create(HttpSettings settings) {
  static std::once_flag initialised;
  static CURLcode initResult = CURLE_OK;
  std::call_once(initialised, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK)
    throw ProgramError(std::string("HTTP client: ") + curl_easy_strerror(initResult));
  std::string httpProxy = readProxy("http_proxy");
  std::string httpsProxy = readProxy("https_proxy");
  std::optional<std::string> trusted = readTrustedCertificates();
  // The multi handle makes a socket pair of its own without asking us; what
  // appeared while it was made is marked here.
  const std::set<int> before = openDescriptors();
  auto manager = std::make_shared<CurlManager>(settings, std::move(httpProxy),
                                               std::move(httpsProxy), std::move(trusted));
  for (int fd : openDescriptors())
    if (!before.contains(fd)) markCloseOnExec(fd);
  return manager;
}

}  // namespace quillane
