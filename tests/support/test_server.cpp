#include "tests/support/test_server.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

#include "tests/support/tls_cert.hpp"

namespace quillane::test {
namespace {

// Gives the port in host byte order, or -1 for a family other than IPv4 and IPv6, which equals no
// real port.
int socketPort(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

/// The open sockets of this process that were accepted on `localPort`
/// (optionally only the one whose peer uses `remotePort`). httplib keeps
/// its connection sockets to itself, so they are found through the
/// process's descriptor table.
std::vector<int> acceptedSockets(int localPort, int remotePort = -1) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Drops "." and "..", which do not parse as numbers, and the descriptor opendir holds for this
    // very listing.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // A listening socket has no peer, so getpeername fails and the listener is left out although
    // its local port matches.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
      continue;
    // A client in the same process has the server's port as its peer's, not as its own, so its end
    // of the connection is not picked.
    if (socketPort(local) != localPort) continue;
    if (remotePort >= 0 && socketPort(peer) != remotePort) continue;
    found.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return found;
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings out a write error that the stream's destructor would swallow. A file that
  // could not be opened ends up here too, as the stream has already failed.
  if (!out.flush()) throw std::runtime_error("test server: cannot write " + path);
}

// Carries the OpenSSL free function in the type, so the unique_ptrs below need no deleter
// argument.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

}  // namespace

Response Response::ok(std::string body, std::string contentType) {
  Response r;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  // With an empty type the request handler sends no Content-Type field.
  r.contentType.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response Response::withStatus(int status) {
  Response r;
  r.status = status;
  r.contentType.clear();
  return r;
}

std::string RecordedRequest::header(std::string_view name) const {
  // The first match wins, ignoring case. A missing field and one with an empty value both give an
  // empty string; `headerCount` tells them apart. Lengths are compared first because a string_view
  // need not end in a null byte.
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return {};
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& field : headers)
    if (field.first.size() == name.size() &&
        strncasecmp(field.first.data(), name.data(), name.size()) == 0)
      ++n;
  return n;
}

std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    char buf[16384];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // All input is supplied at once, so Z_OK means only that the 16384-byte buffer filled up and
    // another round is needed; Z_STREAM_END leaves the loop.
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  return out;
}

struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
};

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : options_(std::move(options)), impl_(new Impl) {
  // A write to a connection the client has closed then returns an error instead of ending the
  // process. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  start();
}

void TestServer::start() {
  if (options_.tls) {
    Certificate cert = makeSelfSignedCertificate(options_.certificateNames);
    certificatePem_ = cert.certificatePem;
    char dirTemplate[] = "/tmp/quillane-test-server-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("test server: mkdtemp failed");
    tempDir_ = dirTemplate;
    certificateFile_ = tempDir_ + "/server-cert.pem";
    certificateDir_ = tempDir_ + "/certs";
    writeTextFile(certificateFile_, cert.certificatePem);
    mkdir(certificateDir_.c_str(), 0700);
    // OpenSSL looks up a certificate in a directory by its subject's hash, with ".0" for the first
    // one having that hash.
    writeTextFile(certificateDir_ + "/" + subjectHashName(cert.certificatePem) + ".0",
                  cert.certificatePem);

    // A memory BIO reads straight from the string it is given, so `cert` has to outlive both BIOs.
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> certBio(
        BIO_new_mem_buf(cert.certificatePem.data(), static_cast<int>(cert.certificatePem.size())));
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> keyBio(
        BIO_new_mem_buf(cert.privateKeyPem.data(), static_cast<int>(cert.privateKeyPem.size())));
    std::unique_ptr<X509, Deleter<X509, X509_free>> x509(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!x509 || !key) throw std::runtime_error("test server: certificate unreadable");
    impl_->server = std::make_unique<httplib::SSLServer>(x509.get(), key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("test server: server setup failed");

  // Connections stay open as long as the client keeps them: tests count them.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(120);

  // Runs on httplib's worker threads, several possibly at once, so shared members are touched only
  // under the mutex.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.target = req.target;
    auto q = record.target.find('?');
    // "/a?b=1" gives path "/a" and query "b=1". Without a "?" the length is npos, so the path is
    // the whole target and the query stays empty.
    record.path = record.target.substr(0, q);
    if (q != std::string::npos) record.query = record.target.substr(q + 1);
    for (const auto& field : req.headers) {
      // httplib adds fields of its own to what it read; they were not sent.
      if (field.first == "REMOTE_ADDR" || field.first == "REMOTE_PORT" ||
          field.first == "LOCAL_ADDR" || field.first == "LOCAL_PORT")
        continue;
      record.headers.push_back(field);
    }
    record.remotePort = req.remote_port;
    {
      // The request is recorded before it is answered, so a test can wait for one that never gets
      // a response. The lock must end before `answer`, which takes the same mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(record);
    }
    changed_.notify_all();

    Response answer = this->answer(record);
    if (answer.neverRespond) {
      std::unique_lock<std::mutex> lock(mutex_);
      // New requests signal this condition too, so the flag decides: the worker stays here until
      // the destructor runs.
      changed_.wait(lock, [this] { return stopping_; });
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (answer.closeWithoutResponse) {
      // The client's port singles out this one connection. The socket is shut down, not closed,
      // because httplib still owns the descriptor and closes it itself.
      for (int fd : acceptedSockets(port_, req.remote_port)) shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return httplib::Server::HandlerResponse::Handled;
    }

    res.status = answer.status;
    for (const auto& [key, value] : answer.headers) res.headers.emplace(key, value);
    // The content provider runs after this handler has returned, so it shares ownership of the
    // bytes.
    auto wire = std::make_shared<std::string>(answer.gzip ? gzipBytes(answer.body) : answer.body);
    if (answer.gzip) res.set_header("Content-Encoding", "gzip");
    // Gzip output has a header and trailer even for an empty body, so only an uncompressed empty
    // body comes here.
    if (wire->empty()) {
      if (!answer.contentType.empty()) res.set_header("Content-Type", answer.contentType);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The full size is still announced as the length. A 10-byte body with a cut-off of 4 and
    // pieces of 3 sends 3 bytes, then 1, and at offset 4 the provider gives up.
    size_t limit = answer.cutOffAfter ? std::min(*answer.cutOffAfter, wire->size()) : wire->size();
    size_t piece = answer.chunkSize ? answer.chunkSize : wire->size();
    auto delay = answer.chunkDelay;
    // A provider with a length keeps httplib from compressing the body itself.
    res.set_content_provider(
        wire->size(), answer.contentType,
        [this, wire, limit, piece, delay](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= limit) return false;  // cut off: httplib drops the connection
          // The first piece goes out without delay; a shutdown during a later pause ends the
          // transfer.
          if (offset > 0 && delay.count() > 0 && !pause(delay)) return false;
          return sink.write(wire->data() + offset, std::min(piece, limit - offset));
        });
    // Setting the provider also stored a Content-Type field, even for an empty type, so it is
    // taken out again.
    if (answer.contentType.empty()) res.headers.erase("Content-Type");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Either way of binding yields a non-positive port on failure, which the check below catches.
  port_ = options_.port == 0
              ? server.bind_to_any_port("127.0.0.1")
              : (server.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  // The port is already bound, so it is known before the thread starts. The thread uses the
  // httplib object until it is joined, so that object must not be freed earlier.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    // Setting the flag under the lock keeps a waiter from missing the signal between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (impl_->server) impl_->server->stop();
  // Idle kept-alive connections would hold the worker threads until their
  // keep-alive time ran out; closing them lets the server finish now.
  closeConnections();
  if (thread_.joinable()) thread_.join();
  impl_->server.reset();
  // Empty unless TLS was set up. rmdir removes only empty directories, so the files go first and
  // the outer directory last.
  if (!tempDir_.empty()) {
    std::remove((certificateDir_ + "/" + subjectHashName(certificatePem_) + ".0").c_str());
    rmdir(certificateDir_.c_str());
    std::remove(certificateFile_.c_str());
    rmdir(tempDir_.c_str());
  }
}

void TestServer::closeConnections() {
  for (int fd : acceptedSockets(port_)) shutdown(fd, SHUT_RDWR);
}

bool TestServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the whole delay passed, false as soon as the server is stopping; other signals do
  // not cut the delay short.
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

std::string TestServer::baseUrl() const { return baseUrl("127.0.0.1"); }

std::string TestServer::baseUrl(std::string_view host) const {
  return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

void TestServer::route(const std::string& path, Response response) {
  route(path, [response](const RecordedRequest&) { return response; });
}

void TestServer::route(const std::string& path, RouteHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

std::string TestServer::redirectChain(const std::string& from, int hops, const std::string& to) {
  // From "/a" with 3 hops to "/z", the routes are "/a" to "/a/1", "/a/1" to "/a/2" and "/a/2" to
  // "/z". With 0 hops no route is added.
  for (int i = 0; i < hops; ++i) {
    std::string here = i == 0 ? from : from + "/" + std::to_string(i);
    std::string next = i + 1 == hops ? to : from + "/" + std::to_string(i + 1);
    route(here, Response::redirect(next));
  }
  return from;
}

Response TestServer::answer(const RecordedRequest& request) {
  // The handler is copied under the lock and called outside it, so it may itself call `route` or
  // `requests`, and replacing its route meanwhile does not disturb it.
  RouteHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(request.path);
    // The target as sent is tried first, then its percent-decoded form: "/a%20b" also finds a
    // route for "/a b". The false leaves "+" as it is.
    if (it == routes_.end()) it = routes_.find(httplib::detail::decode_url(request.path, false));
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    Response notFound = Response::text("not found");
    notFound.status = 404;
    return notFound;
  }
  return handler(request);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t TestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Connections are told apart by client port, so one that has sent no request, or whose requests
  // were cleared, does not count.
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.remotePort);
  return ports.size();
}

void TestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool TestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the requests currently held, so after `clearRequests` the count starts again from zero.
  // Returns false if the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace quillane::test
