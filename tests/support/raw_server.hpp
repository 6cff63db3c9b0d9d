#pragma once
// A loopback server that answers each request with bytes a test wrote by
// hand, for the responses no HTTP library sends: a header block cut off, two
// Content-Length fields, no status line, a folded field, a TLS stream that
// ends without close_notify.
//
//   RawServer server;
//   server.route("/x", RawAnswer{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"});
//   a client of server.url("/x") reads those bytes, then the connection's end.
//
// Constructing a server sets SIGPIPE to be ignored in the whole process.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/tool_run.hpp"

namespace quillane::test {

struct RawAnswer {
  /// Sent exactly as given.
  std::string bytes;
  /// Then sent over and over, for an answer that never ends, until the
  /// client stops reading (the connection closes then).
  std::string endless{};
  /// The connection waits for another request instead of closing.
  bool keepOpen = false;
  /// Over TLS, the stream ends with close_notify before the connection closes.
  bool closeNotify = true;

  /// A well-formed 200 with Content-Length and, unless the connection is
  /// kept open, "Connection: close".
  static RawAnswer ok(std::string_view body, bool keepOpen = false);
  /// The same, closing the connection, with `fields` (whole lines, each
  /// ending in CRLF) first in its header block.
  static RawAnswer okWith(std::string_view fields, std::string_view body);
};

struct RawRequest {
  /// The request target as sent.
  std::string target;
  /// 0 for the first request of its connection, 1 for the next, ...
  int onConnection = 0;
};

using RawHandler = std::function<RawAnswer(const RawRequest&)>;

class RawServer {
public:
  struct Options {
    /// TLS with a certificate made at start-up for 127.0.0.1 and localhost.
    bool tls = false;
  };

  /// Listens on an ephemeral port of 127.0.0.1 and serves each connection on
  /// a thread of its own. Raises std::runtime_error when it cannot listen.
  RawServer();
  explicit RawServer(Options options);
  /// Closes every connection and waits for the threads.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  /// Answers requests whose target, up to any "?", is `path`; a later call
  /// replaces the route. Unrouted paths get an empty 404.
  void route(const std::string& path, RawAnswer answer);
  void route(const std::string& path, RawHandler handler);

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT", or https for a TLS server.
  std::string baseUrl() const;
  std::string url(std::string_view path) const { return baseUrl() + std::string(path); }
  /// The PEM file of the certificate (TLS servers; empty otherwise).
  const std::string& certificateFile() const { return certificateFile_; }
  /// Every request read so far, in arrival order.
  std::vector<RawRequest> requests() const;

private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);
  RawAnswer answer(const RawRequest& request);

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  TempDir dir_;
  std::string certificateFile_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::string, RawHandler> routes_;
  std::vector<RawRequest> requests_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quillane::test
