#pragma once
// An HTTP manager for in-process tests of the server client: answers from a
// table keyed by URL, records every request with what standard output held
// at that moment, so a test can tell what was printed before which request.

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/config.hpp"
#include "platform/failure.hpp"
#include "platform/http.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane::test {

/// What an unscripted URL raises, standing in for the client's status failure.
class ScriptedStatusFailure : public Failure {
public:
  explicit ScriptedStatusFailure(std::string url) : url_(std::move(url)) {}
  std::string render() const override { return "404 for " + url_; }

private:
  std::string url_;
};

/// Sends standard output to a file for the object's lifetime.
class StdoutToFile {
public:
  StdoutToFile() : path_(dir_ / "stdout") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

  std::string contents() const {
    std::fflush(stdout);
    return test::readFile(path_);
  }

private:
  test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

class ScriptedManager : public HttpManager {
public:
  struct Seen {
    std::string url;
    std::string stdoutBefore;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  std::map<std::string, std::string> bodies;
  std::vector<Seen> seen;
  /// When set, each request notes what had been printed by then.
  const StdoutToFile* output = nullptr;

  std::string fetchWhole(const HttpRequest& request, size_t) override {
    seen.push_back({request.url, output ? output->contents() : "", request.headers});
    const auto found = bodies.find(request.url);
    if (found == bodies.end()) throw ScriptedStatusFailure(request.url);
    return found->second;
  }
  void fetchStream(const HttpRequest&, BodySink&) override {
    throw std::logic_error("no streaming in server requests");
  }
};

/// A run environment over a scripted manager.
inline R scriptedRun(const std::string& root, const std::string& host,
                     const std::shared_ptr<ScriptedManager>& manager) {
  return R{Config{Path::fromText(root), host}, manager};
}

}  // namespace quillane::test
