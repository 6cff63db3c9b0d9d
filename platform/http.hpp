#pragma once
// HTTP/HTTPS client over libcurl: one connection manager per run, the URL
// check, whole-body and streaming GET. (Contract; the implementation lives
// in http.cpp and url.cpp.)

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.hpp"

namespace quillane {

/// A request: the checked URL and the header fields of the caller's own.
struct HttpRequest {
  /// The URL as the caller gave it (shown in failures, user information removed).
  std::string originalUrl;
  /// The percent-encoded form that passed the check; what is sent.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Builds a GET request after the URL check. Raises `InvalidUrlFailure`
/// ("Invalid URL", "Invalid scheme", "URL must be absolute", user
/// information, "Invalid port") before any connection is made.
HttpRequest parseRequest(std::string_view url);

/// Receives a streamed body. `begin` runs once the final status has been
/// accepted (before the first chunk, also for an empty body); `chunk` for
/// each piece of the (inflated) body in order; `end` when the body is whole.
class BodySink {
public:
  virtual ~BodySink() = default;
  virtual void begin() = 0;
  virtual void chunk(const char* data, size_t size) = 0;
  virtual void end() = 0;
};

class HttpManager {
public:
  /// Reads http_proxy, https_proxy and SYSTEM_CERTIFICATE_PATH once; a
  /// malformed proxy value is a failure here.
  static std::shared_ptr<HttpManager> create();
  virtual ~HttpManager() = default;

  /// GET and read the whole body into memory.
  virtual std::string fetchWhole(const HttpRequest& request) = 0;
  /// GET and hand the body to `sink` chunk by chunk.
  virtual void fetchStream(const HttpRequest& request, BodySink& sink) = 0;
};

}  // namespace quillane
