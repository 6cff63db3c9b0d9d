// Broken and hostile responses, sent byte for byte by a raw server: the
// binary never takes one for a whole answer, names what happened without
// letting the server's control characters reach the terminal, and leaves
// every older stored copy and archive as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/sha1.hpp"
#include "platform/text.hpp"
#include "tests/support/demo_world.hpp"
#include "tests/support/failure_of.hpp"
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

struct BoundCase;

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

  /// Runs the binary; one still running after `limit`, or holding more than
  /// `residentKiB` of memory, is killed.
  ToolResult run(std::chrono::milliseconds limit = std::chrono::minutes(5), long residentKiB = 0) {
    for (const std::string& file : keptFiles()) test::writeFile(root / file, "older " + file);
    test::ToolRun tool;
    tool.argv0 = "quillane-setup";
    tool.setEnv = {{"QUILLANE_ROOT_DIR", root.path()}, {"HOME", root / "home"}};
    tool.setEnv.insert(env.begin(), env.end());
    if (!server.certificateFile().empty())
      tool.setEnv["SYSTEM_CERTIFICATE_PATH"] = server.certificateFile();
    test::RunningTool running(tool);
    return running.waitAtMost(limit, residentKiB);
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

  /// Serves `c` in the sound world: the run fails as the case says, soon,
  /// within bounded memory, and keeps what was stored.
  void expectRefused(const BoundCase& c);

  /// One line, no control character but its end.
  static void expectPrintable(const std::string& err) {
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    EXPECT_TRUE(std::none_of(err.begin(), err.end() - 1, isControl)) << err;
  }

  RawServer server;
  test::TempDir root;
  /// Further variables of the run (proxies).
  std::map<std::string, std::string> env;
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
    EXPECT_TRUE(r.err.starts_with("quillane-setup: HTTP request to " + server.url(c.path) +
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

/// A hostile answer that keeps coming for as long as the tool reads it.
RawAnswer endless(std::string bytes, const std::string& unit) {
  RawAnswer answer{std::move(bytes)};
  while (answer.endless.size() < 64 * 1024) answer.endless += unit;
  return answer;
}

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

/// A response the client must refuse, as the binary meets it: the path it
/// answers, the bytes, and what follows "failed: ".
struct BoundCase {
  std::string path;
  RawAnswer answer;
  std::string failure;
  // The body had begun: the archive holds what came of it (the download's
  // file is opened once the final status is accepted).
  std::optional<std::string> archiveAfter = std::nullopt;
};

std::vector<BoundCase> notBodyOrUnaskedCodingCases() {
  const std::string moved = "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string trailer = "X-Trailer: " + std::string(100, 't') + "\r\n";
  const std::string list = R"({"durel": "durel-3.14"})";
  auto codedAs = [](const std::string& codings, const std::string& body) {
    return RawAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + codings + "\r\n\r\n" +
                     chunked(test::gzipBytes(body))};
  };
  return {
      // A redirect's body that never ends, delimited by the connection's end
      // or chunked.
      {kList, endless(moved + "\r\n", "redirect body "),
       "body too large (a redirect's body of more than 64 KiB)"},
      {kVersion, endless(moved + "Transfer-Encoding: chunked\r\n\r\n", "6\r\nbody..\r\n"),
       "body too large (a redirect's body of more than 64 KiB)"},
      {kArchive, endless(moved + "Transfer-Encoding: chunked\r\n\r\n", "6\r\nbody..\r\n"),
       "body too large (a redirect's body of more than 64 KiB)"},
      // A header line that never ends.
      {kList, endless("HTTP/1.1 200 OK\r\nX-Long: ", "value "),
       "invalid response (a header line of more than 100 KiB)"},
      {kArchive, endless("HTTP/1.1 200 OK\r\nX-Long: ", "value "),
       "invalid response (a header line of more than 100 KiB)"},
      // Trailer fields that never end.
      {kLinks, endless(chunkedHead + "2\r\n[]\r\n0\r\n", trailer),
       "invalid response (header and trailer fields of more than 256 KiB)"},
      {kArchive, endless(chunkedHead + "3\r\nabc\r\n0\r\n", trailer),
       "invalid response (header and trailer fields of more than 256 KiB)", "abc"},
      // A trailer line that never ends, or just one past curl's bound.
      {kList, endless(chunkedHead + "2\r\n[]\r\n0\r\nX-Trailer: ", "value "),
       "invalid response (a trailer line of more than 4 KiB)"},
      {kList,
       RawAnswer{chunkedHead + "2\r\n[]\r\n0\r\nX-T: " + std::string(4200, 'a') + "\r\n\r\n"},
       "invalid response (a trailer line of more than 4 KiB)"},
      // Coded bytes that inflate to nothing, for ever.
      {kList,
       endless("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
                   std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10),
               std::string("\0\0\0\xff\xff", 5)),
       "body too large (more than 64 MiB as sent)"},
      // A chunk extension that never ends.
      {kList, endless(chunkedHead + "2;", "extension "),
       "invalid response (a chunk extension of more than 64 KiB)"},
      {kArchive, endless(chunkedHead + "3\r\nabc\r\n3;", "extension "),
       "invalid response (a chunk extension of more than 64 KiB)", "abc"},
      // Extensions each under that bound, around one body byte each.
      {kList, endless(chunkedHead, "1;" + std::string(60000, 'e') + "\r\n \r\n"),
       "invalid response (chunk framing of more than 8 bytes for each byte of body)"},
      {kVersion,
       endless(moved + "Transfer-Encoding: chunked\r\n\r\n",
               "1;" + std::string(60000, 'e') + "\r\nx\r\n"),
       "invalid response (chunk framing of more than 8 bytes for each byte of body)"},
      // No transfer coding but chunked was asked for (no TE field is sent).
      {kList, codedAs("gzip, chunked", list),
       "invalid response (transfer coding gzip was not asked for)"},
      {kVersion, codedAs("GZIP, chunked", "7.8"),
       "invalid response (transfer coding gzip was not asked for)"},
      {kArchive, codedAs("gzip, chunked", kArchiveBytes),
       "invalid response (transfer coding gzip was not asked for)"},
      {kLinks,
       RawAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: br, chunked\r\n\r\n" + chunked("[]")},
       "invalid response (transfer coding br was not asked for)"},
      {kArchive, codedAs("gzip, gzip, gzip, gzip, gzip, gzip, chunked", kArchiveBytes),
       "invalid response (more than 5 transfer codings)"},
      {kList,
       RawAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, identity, identity\r\n"
                 "Transfer-Encoding: identity, identity, identity, chunked\r\n\r\n" +
                 chunked(list)},
       "invalid response (more than 5 transfer codings)"},
      // A switch of protocols nobody asked for, followed by a whole answer.
      {kList,
       RawAnswer{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
       "invalid response (a switch of protocols that was not asked for)"},
      // A header line that begins with CR ends the transfer's header block.
      {kList, RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\rX-A: 1\r\n{}"},
       "invalid response (a header line begins with a bare CR)"},
      {kArchive, RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\r\nabc"},
       "invalid response (a header line begins with a bare CR)"},
  };
}

void HostileRun::expectRefused(const BoundCase& c) {
  SCOPED_TRACE(c.path + ": " + renderQuoted(c.answer.bytes));
  serveSoundWorld();
  server.route(c.path, c.answer);

  // Generous bounds: a sound run needs a fraction of a second and a few MiB.
  constexpr long kResidentKiB = 400 * 1024;
  const ToolResult r = run(std::chrono::seconds(60), kResidentKiB);

  EXPECT_EQ(r.signal, 0) << "still reading when time or memory ran out";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("quillane-setup: HTTP request to " + server.url(c.path) +
                                " failed: " + c.failure))
      << r.err;
  expectPrintable(r.err);
  EXPECT_LT(r.peakResidentKiB, kResidentKiB);
  if (c.archiveAfter)
    EXPECT_EQ(test::readFile(root / keptFor(kArchive)), *c.archiveAfter);
  else
    expectKept(keptFor(c.path));
}

TEST_F(HostileRun, WhatIsNotBodyIsBoundedAndNoTransferCodingButChunkedIsTaken) {
  for (const BoundCase& c : notBodyOrUnaskedCodingCases()) expectRefused(c);
}

TEST_F(HostileRun, AnEmptyBodyLabelledGzipIsEmpty) {
  const std::string emptyGzip = "Content-Encoding: gzip\r\nConnection: close\r\n\r\n";
  server.route(kVersion, RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + emptyGzip});
  const test::LinksEntry ghc{"ghc", "7.8.4", server.url(kArchive), sha1Hex(""), {}};
  server.route("/static/setup/linux64/ghc--links.yaml", RawAnswer::ok(test::linksDocument({ghc})));
  server.route(kArchive, RawAnswer{"HTTP/1.1 204 No Content\r\n" + emptyGzip});

  const ToolResult r = run();

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Selecting ghc-\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verified sha1: " + sha1Hex("") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::readFile(root / "environment/ghc/ghc.tar.xz"), "");
}

class HostileTlsRun : public HostileRun {
protected:
  HostileTlsRun() : HostileRun(RawServer::Options{.tls = true}) {}
};

TEST_F(HostileTlsRun, WhatIsNotBodyIsBoundedAndNoTransferCodingButChunkedIsTaken) {
  for (const BoundCase& c : notBodyOrUnaskedCodingCases()) expectRefused(c);
}

TEST_F(HostileTlsRun, ABodyThatEndsWithTheConnectionMustEndWithCloseNotify) {
  // No Content-Length, not chunked: only the TLS stream's end says the body
  // is whole. A relay that drops the last record turns "7.10" into "7.1".
  RawAnswer cut{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n7.1"};
  cut.closeNotify = false;
  server.route(kVersion, cut);

  const ToolResult r = run();

  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "setup for snapshot: durel-3.14\n");
  EXPECT_TRUE(r.err.starts_with("quillane-setup: HTTP request to " + server.url(kVersion) +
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

// A proxy shows as the one the transfer connected to, a redirect target as
// the server wrote it and a base URL as given, never with user information.
TEST_F(HostileRun, AFailureNamesTheProxyAndTheUrlsThatWereUsed) {
  const std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  const std::string tunnelTo = "https://127.0.0.1:1";  // reached only through the tunnel
  const std::string listFailed =
      "quillane-setup: HTTP request to " + server.url(kList) + " failed: cannot connect (";
  const std::string refused = "quillane-setup: HTTP request to " + tunnelTo + kList +
                              " failed: cannot connect (the proxy refused the tunnel with status ";
  const std::string badPort = "(Port number was not a decimal number between 0 and 65535): ";
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;           // the configured base URL, the server's when empty
    std::string connectAnswer;  // the proxy's answer to CONNECT
    std::string listAnswer;     // replaces the snapshot list's answer
    std::string begins;
    std::string ends;
  };
  const Case cases[] = {
      // The "://" belongs to the password, and the port is not one.
      {{{"http_proxy", "alice:S3C://RETPW@127.0.0.1:1"}},
       "",
       "",
       "",
       "quillane-setup: invalid proxy in http_proxy " + badPort + "127.0.0.1:1\n",
       ""},
      {{{"http_proxy", "http://alice:S3C://RETPW@127.0.0.1:1"}},
       "",
       "",
       "",
       "quillane-setup: invalid proxy in http_proxy " + badPort + "http://127.0.0.1:1\n",
       ""},
      {{{"https_proxy", "alice:S3C?RETPW@127.0.0.1:1"}},
       "",
       "",
       "",
       "quillane-setup: invalid proxy in https_proxy " + badPort + "127.0.0.1:1\n",
       ""},
      // The authority ends at the first "/": the proxy is 127.0.0.1:1, and
      // what follows is a path the transfer never uses.
      {{{"http_proxy", "http://bob@127.0.0.1:1/S3CRETPW@127.0.0.2:2"}},
       "",
       "",
       "",
       listFailed,
       ") via proxy http://127.0.0.1:1\n"},
      {{{"http_proxy", "alice:S3CRETPW@127.0.0.1:1"}},
       "",
       "",
       "",
       listFailed,
       ") via proxy http://127.0.0.1:1\n"},
      {{{"http_proxy", "http://alice:S3C%40RETPW@127.0.0.1:1/"}},
       "",
       "",
       "",
       listFailed,
       ") via proxy http://127.0.0.1:1\n"},
      // A tunnel the proxy refuses.
      {{{"https_proxy", "http://alice:S3CRETPW@" + proxy}},
       tunnelTo,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 0\r\n\r\n",
       "",
       refused + "407) via proxy http://" + proxy + "\n",
       ""},
      {{{"https_proxy", proxy}},
       tunnelTo,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden",
       "",
       refused + "403) via proxy http://" + proxy + "\n",
       ""},
      // An address in a redirect target, as written; nothing listens there.
      {{},
       "",
       "",
       "HTTP/1.1 301 Moved\r\nLocation: http://[0:0:0::1]:1/list\r\n\r\n",
       listFailed,
       ") (redirected to http://[0:0:0::1]:1/list)\n"},
      // No "//", so no user information to leave out.
      {{},
       "mailto:x@y",
       "",
       "",
       "quillane-setup: URL rejected (Invalid scheme): \"mailto:x@y" + kList + "\"\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? c.host : c.env.begin()->second);
    serveSoundWorld();
    if (!c.connectAnswer.empty()) server.route("127.0.0.1:1", RawAnswer{c.connectAnswer});
    if (!c.listAnswer.empty()) server.route(kList, RawAnswer{c.listAnswer});
    test::writeFile(root / "config",
                    "quillane-host: \"" + (c.host.empty() ? server.baseUrl() : c.host) + "\"\n");
    env = c.env;

    const ToolResult r = run();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.begins)) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.ends)) << r.err;
    expectPrintable(r.err);
    for (const char* secret : {"S3C", "RETPW", "alice", "bob"})
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    expectKept("durel-snapshots.json");
  }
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
  const auto kind = test::failureOf<HttpFailure>([&] { fetch(manager, url); }, &HttpFailure::kind);
  if (!kind) ADD_FAILURE() << "accepted";
  return kind.value_or(HttpFailure::Kind::Other);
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
    server.route("/doc", RawAnswer::okWith(c.fields, c.body));
    EXPECT_EQ(fetch(*manager, server.url("/doc")), text);
  }
  for (const char* coding :
       {"br", "deflate", "gzip, compress", "gzip, gzip, gzip, gzip, gzip, gzip"}) {
    SCOPED_TRACE(coding);
    const std::string field = "Content-Encoding: " + std::string(coding) + "\r\n";
    server.route("/doc", RawAnswer::okWith(field, once));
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
