// The header time limit waits on real time, so these run apart (label "slow").
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "tests/support/test_server.hpp"

namespace quillane {
namespace {

using test::Response;
using test::TestServer;

constexpr size_t kAnySize = SIZE_MAX;

std::shared_ptr<HttpManager> managerWithoutProxy() {
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("SYSTEM_CERTIFICATE_PATH");
  return HttpManager::create();
}

/// Sends `path` and expects the time-limit failure about 30 s later.
void expectTimeLimit(const TestServer& server, const std::string& path) {
  auto manager = managerWithoutProxy();
  auto start = std::chrono::steady_clock::now();
  try {
    manager->fetchWhole(parseRequest(server.url(path)), kAnySize);
    ADD_FAILURE() << "no failure";
  } catch (const HttpFailure& failure) {
    EXPECT_EQ(failure.kind(), HttpFailure::Kind::Timeout) << failure.render();
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(45));
}

Response silent() {
  Response r;
  r.neverRespond = true;
  return r;
}

TEST(HttpTimeLimit, ResponseWithoutHeadersFailsAfterThirtySeconds) {
  TestServer server;
  server.route("/silent", silent());
  expectTimeLimit(server, "/silent");
}

TEST(HttpTimeLimit, EachResponseOfARedirectChainHasItsOwnLimit) {
  TestServer server;
  server.route("/silent", silent());
  server.route("/moved", Response::redirect("/silent"));
  expectTimeLimit(server, "/moved");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpTimeLimit, ReadingTheBodyHasNoLimit) {
  TestServer server;
  Response slow = Response::ok(std::string(80, 'b'));
  slow.chunkSize = 10;
  slow.chunkDelay = std::chrono::milliseconds(5000);  // headers at once, body over 35 s
  server.route("/slow-body", slow);
  auto manager = managerWithoutProxy();
  EXPECT_EQ(manager->fetchWhole(parseRequest(server.url("/slow-body")), kAnySize), std::string(80, 'b'));
}

}  // namespace
}  // namespace quillane
