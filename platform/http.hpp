#pragma once
// HTTP/HTTPS client over libcurl: one connection manager per run, the URL
// check, whole-body and streaming GET.
//
// What every request does, whoever sends it:
// - HTTP/1.1 GET with "Accept-Encoding: gzip" (unless the request names that
//   field itself) and no other field of the client's own; a gzip-coded body
//   is inflated before the caller sees it, except when the response's media
//   type is "application/x-tar"; a body that does not inflate is a failure,
//   while an empty body stays empty whatever its codings;
//   "x-gzip" is gzip, each gzip layer of a list is inflated, and any other
//   coding is a failure (an x-tar body is taken as sent, whatever its codings);
// - no TE field is sent, so no transfer coding but chunked is taken: another
//   one (identity aside, which changes nothing), or more than five, makes the
//   response invalid before any body byte reaches the caller;
// - redirects followed (at most 10, only to http and https, each hop through
//   the proxy of its own scheme); a final status outside 200-299 is a failure;
// - connecting and receiving the status line and headers may take 30 seconds
//   (the manager's setting; for each response of a redirect chain); reading
//   the body has no limit;
// - a response is whole only when its header block has ended, a status code
//   from 100 to 599 has been read, its Content-Length fields agree on one
//   decimal number and, over https, a body that the connection's end
//   delimits has ended with the TLS close_notify;
// - what is not body is bounded as well: a response's header fields and the
//   trailer fields of its chunked body to 256 KiB together, a redirect's
//   body (read to be dropped) to 64 KiB, a chunk extension to 64 KiB; past
//   a bound the connection is dropped and the request fails;
// - a pending terminal interrupt aborts the transfer within a fraction of a
//   second and is raised as `Interrupted`;
// - finished connections stay open for the next request of the run; a
//   request that fails on a reused connection before any answer arrives, or
//   whose answer breaks off within its header block, is sent once more on a
//   new one;
// - every socket it opens is closed on exec, so no child inherits one.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/http_settings.hpp"
#include "platform/url.hpp"

namespace quillane {

/// A request: the checked URL and the header fields of the caller's own.
struct HttpRequest {
  /// The URL as the caller gave it.
  std::string originalUrl;
  /// The percent-encoded form that passed the check; what is sent and what
  /// an `HttpFailure` names.
  std::string url;
  /// Header fields sent besides the client's own (Host, and Accept-Encoding
  /// unless named here).
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Builds a GET request after the URL check (`checkUrl`). Raises
/// `InvalidUrlFailure` ("Invalid URL", "Invalid scheme", "URL must be
/// absolute", `kUserInfoReason`, "Invalid port") before any connection.
HttpRequest parseRequest(std::string_view url);

/// Receives a streamed body. `begin` runs once the final status has been
/// accepted (before the first chunk, also for an empty body); `chunk` for
/// each piece of the (inflated) body in order; `end` when the body is whole.
/// A failure before the final status is accepted calls none of them; a
/// failure after `begin` does not call `end`. Whatever a method raises ends
/// the transfer and reaches the caller of `fetchStream` unchanged.
class BodySink {
public:
  virtual ~BodySink() = default;
  virtual void begin() = 0;
  virtual void chunk(const char* data, size_t size) = 0;
  virtual void end() = 0;
};

/// A request that did not bring a whole, accepted body. Renders as
/// "HTTP request to <url> failed: <what>", the URL without user information,
/// followed by " (redirected to <url>)" when the failing response came from
/// another URL and " via proxy <proxy>" when a proxy was used (the proxy
/// the transfer connects to, as scheme, host and port). Text the server
/// chose (reason phrase, field values, redirect targets) shows with its
/// control characters escaped as in the quoted form; a redirect target
/// shows as the server wrote it.
class HttpFailure : public Failure {
public:
  enum class Kind {
    Status,      ///< final status outside 200-299; `status()` holds it
    Connection,  ///< name lookup or connect failed, or the proxy refused the
                 ///< tunnel (answered CONNECT with a status outside 200-299)
    Tls,         ///< handshake or certificate validation failed
    Proxy,       ///< the proxy could not be resolved or used
    Timeout,     ///< no status line and headers within the time limit
    Redirect,    ///< too many redirects, or one to a refused scheme
    Body,        ///< a gzip-coded body does not inflate
    Transfer,    ///< the connection broke, also within the header block or
                 ///< before a TLS close_notify that had to end the body
    Response,    ///< not a valid response: no status line or one that does
                 ///< not parse, a status outside 100-599, Content-Length
                 ///< not one decimal number, an unusable Location field, a
                 ///< content or transfer coding that was not asked for
                 ///< (or more than five transfer codings), header and
                 ///< trailer fields or a chunk extension past its bound, a
                 ///< header line that begins with a bare CR
    TooLarge,    ///< a whole body longer than the caller's limit, or a
                 ///< redirect's body longer than its bound
    Other,
  };

  HttpFailure(Kind kind, std::string url, std::string reason, int status = 0,
              std::string finalUrl = {}, std::string proxy = {});

  Kind kind() const { return kind_; }
  /// The URL of the request (as sent).
  const std::string& url() const { return url_; }
  /// The reason text (for `Status`, the status code and reason phrase).
  const std::string& reason() const { return reason_; }
  /// The final status for `Status`, else 0.
  int status() const { return status_; }
  /// The URL of the failing response after redirects; empty when the same.
  const std::string& finalUrl() const { return finalUrl_; }
  std::string render() const override;

private:
  Kind kind_;
  std::string url_;
  std::string reason_;
  int status_;
  std::string finalUrl_;
  std::string proxy_;
};

/// What a manager is made with besides the environment.
struct HttpSettings {
  /// How long connecting and receiving one response's status line and
  /// headers may take together.
  std::chrono::milliseconds headerTimeLimit = std::chrono::seconds(30);
};

class HttpManager {
public:
  /// Initialises libcurl (once per process) and reads the settings once:
  /// `http_proxy` (for http URLs) and `https_proxy` (for https URLs), empty
  /// or unset meaning none; `SYSTEM_CERTIFICATE_PATH`, a PEM file or a
  /// directory whose files' PEM certificates are then the only trusted
  /// ones (unset: the system's certificates). Raises `InvalidProxyFailure`
  /// for a malformed proxy value (or a scheme other than http and https) and
  /// the file layer's failure when the certificate path cannot be read or
  /// yields no certificate (a file of the directory that cannot be read or
  /// holds no usable certificate is skipped).
  static std::shared_ptr<HttpManager> create(HttpSettings settings = {});
  virtual ~HttpManager() = default;

  /// GET and read the whole body into memory, holding at most `limit` bytes
  /// (after inflation): a longer body fails with `Kind::TooLarge` as soon as
  /// it passes the limit. Raises `HttpFailure`, or `Interrupted` for a
  /// terminal interrupt.
  virtual std::string fetchWhole(const HttpRequest& request, std::size_t limit) = 0;
  /// GET and hand the body to `sink` chunk by chunk. Raises like
  /// `fetchWhole`, and passes on whatever the sink raises.
  virtual void fetchStream(const HttpRequest& request, BodySink& sink) = 0;
};

}  // namespace quillane
