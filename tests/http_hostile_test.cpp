// Broken and hostile responses, sent byte for byte by a raw server: the
// binary never takes one for a whole answer, names what happened without
// letting the server's control characters reach the terminal, and leaves
// every older stored copy and archive as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/sha1.hpp"
#include "platform/text.hpp"
#include "tests/support/demo_world.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::RawAnswer;
using test::RawRequest;
using test::RawServer;
using test::ToolResult;

const std::string kList = "/download/durel-snapshots.json";
const std::string kVersion = "/snapshot/durel-3.14/ghc-major-version";
const std::string kLinks = "/static/setup/linux64/ghc-7.8-links.yaml";
const std::string kArchive = "/archives/ghc.tar.xz";
const std::string kArchiveBytes = "the archive as the server has it";

/// Serves a world whose run ends once the archive is verified, writes older
/// copies of what a run stores and runs the binary against it.
class HostileRun : public ::testing::Test {
protected:
  explicit HostileRun(RawServer::Options options = {}) : server(options) {
    serveSoundWorld();
    std::filesystem::create_directories(root / "environment/ghc");
    test::writeFile(root / "config", "quillane-host: " + server.baseUrl() + "\n");
  }

  void serveSoundWorld() {
    server.route(kList, RawAnswer::ok(R"({"durel": "durel-3.14"})"));
    server.route(kVersion, RawAnswer::ok("7.8"));
    const test::LinksEntry ghc{"ghc", "7.8.4", server.url(kArchive), sha1Hex(kArchiveBytes), {}};
    server.route(kLinks, RawAnswer::ok(test::linksDocument({ghc})));
    server.route(kArchive, RawAnswer::ok(kArchiveBytes));
  }

  ToolResult run() {
    for (const std::string& file : keptFiles()) test::writeFile(root / file, "older " + file);
    test::ToolRun tool;
    tool.argv0 = "quillane-setup";
    tool.setEnv = {{"QUILLANE_ROOT_DIR", root.path()}, {"HOME", root / "home"}};
    if (!server.certificateFile().empty())
      tool.setEnv["SYSTEM_CERTIFICATE_PATH"] = server.certificateFile();
    return test::runTool(tool);
  }

  static std::vector<std::string> keptFiles() {
    return {"durel-snapshots.json", "ghc-7.8-links.yaml", "environment/ghc/ghc.tar.xz"};
  }

  /// The older copy of `file` is untouched and no other links document was
  /// stored (the install markers' directory may have come).
  void expectKept(const std::string& file) {
    EXPECT_EQ(test::readFile(root / file), "older " + file);
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "config" || name == "environment" || name == "incomplete" ||
                  name == "durel-snapshots.json" || name == "ghc-7.8-links.yaml")
          << "stored " << name;
    }
  }

  /// One line, no control character but its end.
  static void expectPrintable(const std::string& err) {
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    EXPECT_TRUE(std::none_of(err.begin(), err.end() - 1, isControl)) << err;
  }

  RawServer server;
  test::TempDir root;
};

std::string keptFor(const std::string& path) {
  if (path == kList) return "durel-snapshots.json";
  if (path == kArchive) return "environment/ghc/ghc.tar.xz";
  return "ghc-7.8-links.yaml";  // the links document, also what a major version selects
}

TEST_F(HostileRun, AResponseThatIsNotWholeAndValidFailsAndKeepsWhatWasStored) {
  const std::string cutHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  struct Case {
    std::string path;
    std::string bytes;
    std::string failure;  // what follows "failed: "
  };
  const Case cases[] = {
      // The header block never ends.
      {kList, cutHead,
       "transfer broken off (the connection closed before the end of the header block)"},
      {kVersion, cutHead, "transfer broken off ("},
      {kLinks, cutHead, "transfer broken off ("},
      {kArchive, cutHead, "transfer broken off ("},
      // Only an empty line ends the block; one of blanks does not.
      {kList, cutHead + " \r\n",
       "transfer broken off (the connection closed before the end of the header block)"},
      {kArchive,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\t\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabc",
       "invalid response (Content-Length 5, 3 is not one decimal number)"},
      // Content-Length is not one decimal number.
      {kList, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\n{\"a\":1}",
       "invalid response (Content-Length 5, 3 is not one decimal number)"},
      {kLinks, "HTTP/1.1 200 OK\r\nContent-Length: 3000, 6000\r\n\r\n[]", "invalid response ("},
      {kArchive, "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc", "invalid response ("},
      // No status line, one that does not parse, a code outside 100-599.
      {kVersion, "7.8\n", "invalid response ("},
      {kList, "HTTP/1.1 abc xyz\r\n\r\n", "invalid response ("},
      {kLinks, "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n", "invalid response ("},
      {kVersion, "HTTP/1.1 700 High\r\nContent-Length: 0\r\n\r\n",
       "invalid response (status code 700 outside 100-599)"},
      // Server text with terminal escapes.
      {kLinks, "HTTP/1.1 404 \x1b]0;title\x07\x1b[31mRED\r\nContent-Length: 0\r\n\r\n",
       "status 404 \\ESC]0;title\\a\\ESC[31mRED"},
      {kArchive, "HTTP/1.1 302 Found\r\nLocation: x\x1b[31m\r\nContent-Length: 0\r\n\r\n",
       "invalid response (unusable Location field x\\ESC[31m)"},
      // A content coding that was never asked for.
      {kArchive, "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nabc",
       "invalid response (content coding br was not asked for)"},
      {kList, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, deflate\r\nContent-Length: 3\r\n\r\nabc",
       "invalid response (content coding deflate was not asked for)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + ": " + renderQuoted(c.bytes));
    serveSoundWorld();
    server.route(c.path, RawAnswer{c.bytes});

    const ToolResult r = run();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(startsWith(r.err, "quillane-setup: HTTP request to " + server.url(c.path) +
                                      " failed: " + c.failure))
        << r.err;
    expectPrintable(r.err);
    expectKept(keptFor(c.path));
  }
  // The world itself is sound: the same run without a hostile answer passes.
  serveSoundWorld();
  const ToolResult sound = run();
  EXPECT_EQ(sound.exitCode, 0) << sound.err;
  EXPECT_EQ(test::readFile(root / "environment/ghc/ghc.tar.xz"), kArchiveBytes);
}

class HostileTlsRun : public HostileRun {
protected:
  HostileTlsRun() : HostileRun(RawServer::Options{.tls = true}) {}
};

TEST_F(HostileTlsRun, ABodyThatEndsWithTheConnectionMustEndWithCloseNotify) {
  // No Content-Length, not chunked: only the TLS stream's end says the body
  // is whole. A relay that drops the last record turns "7.10" into "7.1".
  RawAnswer cut{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n7.1"};
  cut.closeNotify = false;
  server.route(kVersion, cut);

  const ToolResult r = run();

  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "setup for snapshot: durel-3.14\n");
  EXPECT_TRUE(startsWith(r.err, "quillane-setup: HTTP request to " + server.url(kVersion) +
                                    " failed: transfer broken off (the TLS stream ended without "
                                    "close_notify"))
      << r.err;
  expectKept("ghc-7.8-links.yaml");

  // The same body ended with close_notify is whole.
  server.route(kVersion, RawAnswer{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n7.10"});
  server.route("/static/setup/linux64/ghc-7.10-links.yaml", RawAnswer::ok("[]"));
  const ToolResult whole = run();
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out, "setup for snapshot: durel-3.14\nSelecting ghc-7.10\n");
}

// ---------------------------------------------------------------------------
// The client itself against the raw server.

std::shared_ptr<HttpManager> managerWithoutProxy() {
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("SYSTEM_CERTIFICATE_PATH");
  return HttpManager::create();
}

std::string fetch(HttpManager& manager, const std::string& url) {
  return manager.fetchWhole(parseRequest(url), SIZE_MAX);
}

HttpFailure::Kind failureKind(HttpManager& manager, const std::string& url) {
  try {
    fetch(manager, url);
  } catch (const HttpFailure& failure) {
    return failure.kind();
  }
  ADD_FAILURE() << "accepted";
  return HttpFailure::Kind::Other;
}

std::string answerWith(const std::string& fields, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpResponseFields, ContentCodingsAreAListOfGzipLayers) {
  const std::string text = "the document";
  const std::string once = test::gzipBytes(text);
  const std::string twice = test::gzipBytes(once);
  struct Case {
    std::string fields;
    std::string body;
  };
  const Case inflated[] = {
      {"Content-Encoding: x-gzip\r\n", once},
      {"Content-Encoding: GZIP\r\n", once},
      {"Content-Encoding: gzip, gzip\r\n", twice},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", twice},
      {"Content-Encoding: identity, gzip\r\n", once},
      // A folded line continues the field before it; it is no field of its own.
      {"X-Note: plain\r\n Content-Encoding: gzip\r\n", text},
      {"Content-Type: application/x-tar\r\nContent-Encoding: br\r\n", text},
  };
  RawServer server;
  auto manager = managerWithoutProxy();
  for (const Case& c : inflated) {
    SCOPED_TRACE(renderQuoted(c.fields));
    server.route("/doc", RawAnswer{answerWith(c.fields, c.body)});
    EXPECT_EQ(fetch(*manager, server.url("/doc")), text);
  }
  for (const char* coding : {"br", "deflate", "gzip, compress",
                             "gzip, gzip, gzip, gzip, gzip, gzip"}) {
    SCOPED_TRACE(coding);
    const std::string field = "Content-Encoding: " + std::string(coding) + "\r\n";
    server.route("/doc", RawAnswer{answerWith(field, once)});
    EXPECT_EQ(failureKind(*manager, server.url("/doc")), HttpFailure::Kind::Response);
  }
}

TEST(HttpResponseFields, ContentLengthIsOneDecimalNumber) {
  RawServer server;
  auto manager = managerWithoutProxy();
  auto withLengths = [](const std::string& fields) {
    return RawAnswer{"HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\nabcdefgh"};
  };
  for (const char* same : {"Content-Length: 5\r\n", "Content-Length: 5, 5\r\n",
                           "Content-Length: 5\r\nContent-Length: 005\r\n"}) {
    SCOPED_TRACE(renderQuoted(same));
    server.route("/doc", withLengths(same));
    EXPECT_EQ(fetch(*manager, server.url("/doc")), "abcde");
  }
  for (const char* differing :
       {"Content-Length: 5, 6\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n",
        "Content-Length: 5x\r\n", "Content-Length: -5\r\n", "Content-Length: 5,\r\n",
        "Content-Length:\r\n", "Content-Length: 5\r\n 6\r\n",
        "Content-Length: 99999999999999999999999\r\n"}) {
    SCOPED_TRACE(renderQuoted(differing));
    server.route("/doc", withLengths(differing));
    EXPECT_EQ(failureKind(*manager, server.url("/doc")), HttpFailure::Kind::Response);
  }
}

// A blank before the colon makes another name, for the transfer as for us:
// the body is then framed by the connection's end alone, which over TLS
// must come with close_notify.
TEST(HttpResponseFields, ANameWithABlankBeforeTheColonIsNoContentLength) {
  RawServer server(RawServer::Options{.tls = true});
  test::ScopedEnv env({{"http_proxy", std::nullopt},
                       {"https_proxy", std::nullopt},
                       {"SYSTEM_CERTIFICATE_PATH", server.certificateFile()}});
  auto manager = HttpManager::create();
  RawAnswer cut{"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc"};
  cut.closeNotify = false;
  server.route("/doc", cut);
  EXPECT_EQ(failureKind(*manager, server.url("/doc")), HttpFailure::Kind::Transfer);
}

TEST(HttpResponseFields, ARedirectToNoHostOrAnImpossiblePortIsAnInvalidResponse) {
  RawServer server;
  auto manager = managerWithoutProxy();
  for (const char* location : {"http:foo", "//", "http://127.0.0.1:99999/x", "https://"}) {
    SCOPED_TRACE(location);
    server.route("/doc", RawAnswer{"HTTP/1.1 302 Found\r\nLocation: " + std::string(location) +
                                   "\r\nContent-Length: 0\r\n\r\n"});
    EXPECT_EQ(failureKind(*manager, server.url("/doc")), HttpFailure::Kind::Response);
  }
}

TEST(HttpResponseFields, AHeaderBlockCutOffOnAKeptConnectionIsSentOnceMoreOnANewOne) {
  RawServer server;
  server.route("/first", RawAnswer::ok("one", true));
  server.route("/second", [](const RawRequest& request) {
    if (request.onConnection > 0) return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"};
    return RawAnswer::ok("two");
  });
  auto manager = managerWithoutProxy();

  EXPECT_EQ(fetch(*manager, server.url("/first")), "one");
  EXPECT_EQ(fetch(*manager, server.url("/second")), "two");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/second");
  EXPECT_EQ(requests[1].onConnection, 1);  // on the kept connection, cut off there
  EXPECT_EQ(requests[2].target, "/second");
  EXPECT_EQ(requests[2].onConnection, 0);  // once more, on a new one

  // On a new connection the cut is the failure, sent once.
  server.route("/cut", RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"});
  auto fresh = managerWithoutProxy();
  EXPECT_EQ(failureKind(*fresh, server.url("/cut")), HttpFailure::Kind::Transfer);
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace quillane
