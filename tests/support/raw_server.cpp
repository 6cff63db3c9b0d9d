/*
 * Serves scripted HTTP answers byte for byte over loopback, plain or TLS. The constructor prepares
 * TLS and the listening socket, then starts an acceptor thread, which gives each connection a
 * thread of its own to read request heads, look up a handler by path and write its bytes. One
 * mutex guards the routes, the request log, the open descriptors and the stop flag. Destruction
 * shuts the sockets down to wake blocked threads, then joins them.
 */
#include "tests/support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/tls_cert.hpp"

namespace quillane::test {

struct RawServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

namespace {

/// One accepted connection, plain or TLS.
class Channel {
public:
  // When SSL_new or the handshake fails, broken_ makes read and write return false, so a null ssl_
  // is not mistaken for a plain connection.
  Channel(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) broken_ = true;
  }
  // The descriptor stays open here, since SSL_set_fd does not take ownership; serve closes it.
  ~Channel() { SSL_free(ssl_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Reads more bytes; false at the connection's end.
  bool read(std::string& into) {
    if (broken_) return false;
    char buf[4096];
    long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool write(const std::string& bytes) {
    size_t done = 0;
    while (!broken_ && done < bytes.size()) {
      long n = ssl_ != nullptr
                   ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                   : ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      // One call may send only part of the bytes, so the next goes on from here.
      done += static_cast<size_t>(n);
    }
    return !broken_;
  }

  // Without closeNotify the client sees the TLS stream end with no closing alert.
  void endTls(bool closeNotify) {
    if (ssl_ != nullptr && closeNotify && !broken_) SSL_shutdown(ssl_);
  }

private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
};

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

namespace {

// The fields go in as they stand, so each must bring its own \r\n. The Connection header and
// keepOpen are set from the same flag, so what the client is told matches what serve does.
RawAnswer okAnswer(std::string_view fields, std::string_view body, bool keepOpen) {
  RawAnswer answer;
  answer.bytes = "HTTP/1.1 200 OK\r\n" + std::string(fields) +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                 (keepOpen ? "" : "Connection: close\r\n") + "\r\n" + std::string(body);
  answer.keepOpen = keepOpen;
  return answer;
}

}  // namespace

RawAnswer RawAnswer::ok(std::string_view body, bool keepOpen) {
  return okAnswer("", body, keepOpen);
}

RawAnswer RawAnswer::okWith(std::string_view fields, std::string_view body) {
  return okAnswer(fields, body, false);
}

RawServer::RawServer() : RawServer(Options{}) {}

RawServer::RawServer(Options options) : options_(options) {
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the
  // process; now the write just fails. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    Certificate made = makeSelfSignedCertificate();
    certificateFile_ = dir_ / "certificate.pem";
    writeFile(certificateFile_, made.certificatePem);
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(made.certificatePem.data(), -1);
    BIO* keyBio = BIO_new_mem_buf(made.privateKeyPem.data(), -1);
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    bool usable = tls_->context != nullptr && cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(tls_->context, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_->context, key) == 1;
    // The context keeps its own references, so these can be released before the check and a throw
    // leaks none of them.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!usable) throw std::runtime_error("raw server: TLS set-up failed");
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the acceptor either has registered a connection in time for the
    // shutdown below or sees the flag and closes it.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  ::close(listenFd_);
  // No thread is added once the acceptor has ended.
  for (std::thread& thread : threads_) thread.join();
}

void RawServer::route(const std::string& path, RawAnswer answer) {
  route(path, [answer](const RawRequest&) { return answer; });
}

void RawServer::route(const std::string& path, RawHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

std::string RawServer::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RawServer::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only after accept returns; holding it while blocked would keep the destructor from
    // stopping the server.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

RawAnswer RawServer::answer(const RawRequest& request) {
  RawHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    auto found = routes_.find(pathOf(request.target));
    if (found == routes_.end())
      return RawAnswer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    // Copied so that it runs without the lock: a slow handler holds up no other connection, and a
    // handler may itself call route or requests.
    handler = found->second;
  }
  return handler(request);
}

void RawServer::serve(int fd) {
  {
    Channel channel(fd, tls_ ? tls_->context : nullptr);
    std::string received;
    for (int onConnection = 0;; ++onConnection) {
      size_t end;
      // The whole buffer is searched after each read, so a blank line split across two reads is
      // still found.
      while ((end = received.find("\r\n\r\n")) == std::string::npos)
        if (!channel.read(received)) break;
      if (end == std::string::npos) break;
      std::string head = received.substr(0, end);
      // Bytes past the head stay for the next round, so pipelined requests are answered in order.
      received.erase(0, end + 4);
      size_t space = head.find(' ');
      // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from 4 give
      // "/a?b=1".
      RawRequest request{head.substr(space + 1, head.find(' ', space + 1) - space - 1),
                         onConnection};
      RawAnswer reply = answer(request);
      if (!channel.write(reply.bytes)) break;
      if (!reply.endless.empty()) {
        // Ends only when a write fails, as when the client leaves or the destructor shuts the
        // socket down.
        while (channel.write(reply.endless)) {
        }
        break;
      }
      if (!reply.keepOpen) {
        channel.endTls(reply.closeNotify);
        break;
      }
    }
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a number already
  // reused for another descriptor. The channel's scope has ended, so SSL_free ran before the
  // close.
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace quillane::test
