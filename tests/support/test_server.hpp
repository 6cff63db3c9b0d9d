#pragma once
// An in-process HTTP and HTTPS server for tests and the demonstration program.
// It listens on 127.0.0.1 (an ephemeral port unless one is asked for), answers
// from a route table that the test fills, and records every request it
// receives so a test can assert what the client sent and over which
// connection.
//
//   TestServer server;                      // plain HTTP; {.tls = true} for HTTPS
//   server.route("/download/durel-snapshots.json",
//                Response::json(R"({"durel":"durel-3.1"})"));
//   run the tool with the base URL server.baseUrl() ...
//   EXPECT_EQ(server.requests().at(0).target, "/download/durel-snapshots.json");
//
// For HTTPS the server makes a self-signed certificate at start-up and writes
// it to certificateFile(); hand that path (or certificateDirectory()) to the
// tool through SYSTEM_CERTIFICATE_PATH.
//
// Constructing a server sets SIGPIPE to be ignored in the whole process, so a
// client that goes away mid-answer cannot end the test.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillane::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

/// One answer of a route. The body is sent exactly as given (never compressed
/// behind the test's back) with a Content-Length field, unless `gzip` asks
/// for the gzip content coding.
struct Response {
  int status = 200;
  /// The Content-Type field; empty sends none (httplib still adds
  /// "text/plain" to a non-empty body that has none).
  std::string contentType = "application/octet-stream";
  std::string body;
  /// Further header fields, sent as given (Location, Content-Encoding, ...).
  HeaderFields headers;
  /// Sends `body` gzip-coded with "Content-Encoding: gzip", whatever the
  /// content type. (To send bytes that only claim to be gzip, leave this
  /// false and add the Content-Encoding field to `headers` yourself.)
  bool gzip = false;
  /// When non-zero, the (coded) body goes out in pieces of this size ...
  size_t chunkSize = 0;
  /// ... with this pause before every piece but the first: a slow body.
  std::chrono::milliseconds chunkDelay{0};
  /// Announces the whole (coded) body in Content-Length but sends only this
  /// many bytes of it, then closes the connection. Must be below the size.
  std::optional<size_t> cutOffAfter;
  /// Reads the request and then sends nothing, not even a status line, until
  /// the server is destroyed (for header time limits).
  bool neverRespond = false;
  /// Reads the request and closes the connection without answering (what a
  /// client sees when a kept-alive connection has died under it).
  bool closeWithoutResponse = false;

  /// 200 with the given body and content type.
  static Response ok(std::string body, std::string contentType = "application/octet-stream");
  static Response text(std::string body) { return ok(std::move(body), "text/plain"); }
  static Response json(std::string body) { return ok(std::move(body), "application/json"); }
  /// A redirect to `location` (sent as given: absolute URL or path).
  static Response redirect(std::string location, int status = 302);
  /// An empty answer with the given status.
  static Response withStatus(int status);
};

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  /// The request target exactly as sent: path and query, escapes kept.
  std::string target;
  /// The target up to the first "?", escapes kept.
  std::string path;
  /// What follows the first "?" of the target; empty when there is none.
  std::string query;
  /// Every header field received (field names as sent; order by name).
  HeaderFields headers;
  /// The client's port of the connection: requests with the same port came
  /// over the same TCP connection.
  int remotePort = 0;

  /// Value of the first field of that name (compared without letter case);
  /// empty when absent.
  std::string header(std::string_view name) const;
  /// Number of fields of that name.
  size_t headerCount(std::string_view name) const;
};

/// Computes a route's answer from the request (for answers that change from
/// one request to the next). Called on a server thread.
using RouteHandler = std::function<Response(const RecordedRequest&)>;

/// The body gzip-coded (a single gzip member), as the server sends it for
/// `Response::gzip`.
std::string gzipBytes(std::string_view data);

class TestServer {
public:
  struct Options {
    /// HTTPS with a certificate made at start-up, else plain HTTP.
    bool tls = false;
    /// The names the certificate is made for; a name missing here makes
    /// host-name validation fail for a client that uses it.
    std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
    /// 0 for an ephemeral port.
    int port = 0;
  };

  /// Starts listening on 127.0.0.1 and serving on background threads.
  /// Raises std::runtime_error when the port cannot be bound.
  TestServer();
  explicit TestServer(Options options);
  /// Stops serving: releases answers held back (neverRespond, slow bodies),
  /// closes every open connection and removes the certificate files.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return options_.tls; }
  /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
  std::string baseUrl() const;
  /// The same with another host name for this machine (e.g. "localhost").
  std::string baseUrl(std::string_view host) const;
  /// baseUrl() followed directly by `path`.
  std::string url(std::string_view path) const { return baseUrl() + std::string(path); }

  /// PEM file holding the server's certificate (TLS servers; empty otherwise).
  const std::string& certificateFile() const { return certificateFile_; }
  /// A directory holding only that certificate, also under its hashed name.
  const std::string& certificateDirectory() const { return certificateDir_; }
  const std::string& certificatePem() const { return certificatePem_; }

  /// Answers requests whose path is `path` (any method, any query). The
  /// path is compared with the target's path as sent (escapes kept) and,
  /// when that matches no route, with its percent-decoded form. A later
  /// call for the same path replaces the route. Unrouted paths get 404.
  void route(const std::string& path, Response response);
  void route(const std::string& path, RouteHandler handler);
  /// Routes a chain of `hops` redirects that starts at `from` and ends at
  /// `to`: from -> from/1 -> ... -> from/(hops-1) -> to. Returns `from`.
  std::string redirectChain(const std::string& from, int hops, const std::string& to);

  /// Every request received so far, in arrival order (recorded when the
  /// request has been read, before it is answered).
  std::vector<RecordedRequest> requests() const;
  /// Number of distinct connections among the recorded requests.
  size_t connectionCount() const;
  void clearRequests();
  /// Waits until at least `count` requests have been recorded; false when
  /// `timeout` passes first.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

private:
  struct Impl;
  void start();
  Response answer(const RecordedRequest& request);
  void closeConnections();
  /// Waits for `delay` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds delay);

  Options options_;
  int port_ = 0;
  std::string certificatePem_;
  std::string certificateFile_;
  std::string certificateDir_;
  std::string tempDir_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, RouteHandler> routes_;
  std::vector<RecordedRequest> requests_;

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace quillane::test
