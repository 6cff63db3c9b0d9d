// Faults injected into whole runs of the built tool against the test server:
// broken transfers, a connection that dies under a reused request, redirect
// loops, bodies that do not inflate, a disk that fills, and hostile
// documents. Each ends with one failure line and status 1 (or, where the
// client may mend it, with success), and leaves on disk exactly what the
// run had written before the fault.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha1.hpp"
#include "tests/support/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::pathExists;
using test::readFile;
using test::Response;
using test::ToolResult;

using Names = std::vector<std::string>;

const std::string kArchive = "/archives/big.tar.xz";

/// Bytes that no compressor shrinks, so every size is what goes over the wire.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

class FaultInjection : public test::SetupRunTest {
protected:
  static constexpr std::size_t kSize = 1 << 20;
  const std::string body = noise(kSize);

  /// Serves `body` from kArchive with `response`'s framing and names it in a
  /// links document of one "ghc" entry whose instructions unpack nothing, so
  /// a run that gets the archive ends right after its check.
  void serveArchive(Response response) {
    server.route(kArchive, std::move(response));
    world.serveLinks(server, {{"ghc", "7.8.4", server.url(kArchive), sha1Hex(body), {}}});
    server.clearRequests();
  }

  /// One failure line naming `fragment`, status 1, not a signal; what the
  /// run printed before stays printed.
  static void expectFailure(const ToolResult& r, const std::string& fragment) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("quillane-setup: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }

  /// The root holds the documents fetched before the download and nothing
  /// else; the download directory holds `names` (the marker and the file).
  void expectRootWithDownloadDir(const Names& names) {
    EXPECT_EQ(entries(root), (Names{"config.yaml", "durel-snapshots.json", "environment",
                                    "ghc-7.8-links.yaml", "incomplete"}));
    EXPECT_EQ(entries(env("")), Names{"ghc"});
    EXPECT_EQ(entries(env("ghc")), names);
    EXPECT_TRUE(pathExists(marker("ghc", "7.8.4")));
  }

  std::size_t archiveRequestCount() const { return archiveRequests().size(); }
};

struct TransferFault {
  const char* what;
  Response response;
  std::string failure;              // a fragment of the failure line
  std::optional<std::string> file;  // what the archive file holds; none: no file
  bool filePrefixOnly = false;      // `file` unknown: any prefix of the body
  std::size_t requests = 1;
};

TEST_F(FaultInjection, ArchiveTransferFaultsStopTheRunKeepingOnlyWhatArrived) {
  Response cut = Response::ok(body);
  // Past the writer's buffer, so some bytes were written and some buffered.
  cut.cutOffAfter = 600 * 1024;
  Response garbage = Response::ok(body, "application/x-xz");
  garbage.headers = {{"Content-Encoding", "gzip"}};
  Response shortGzip = Response::ok(test::gzipBytes(body).substr(0, kSize / 2), "application/x-xz");
  shortGzip.headers = {{"Content-Encoding", "gzip"}};

  const std::vector<TransferFault> cases = {
      {.what = "connection lost mid-body",
       .response = cut,
       .failure = "HTTP request to " + server.url(kArchive) + " failed",
       .file = body.substr(0, 600 * 1024)},
      {.what = "redirect loop",
       .response = Response::redirect(kArchive),
       .failure = "redirects",
       .file = std::nullopt,
       .requests = 11},
      {.what = "gzip-coded body that is not gzip",
       .response = garbage,
       .failure = "HTTP request to " + server.url(kArchive) + " failed",
       .file = ""},
      {.what = "gzip-coded body that ends early",
       .response = shortGzip,
       .failure = "gzip stream ends early",
       .file = body,
       .filePrefixOnly = true},
  };
  for (const TransferFault& c : cases) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    serveArchive(c.response);

    const ToolResult r = run();

    expectFailure(r, c.failure);
    EXPECT_EQ(r.out, kHeading + std::string("downloading: big.tar.xz\n"));
    EXPECT_EQ(archiveRequestCount(), c.requests);
    if (!c.file) {
      expectRootWithDownloadDir({});
      continue;
    }
    expectRootWithDownloadDir({"big.tar.xz"});
    const std::string kept = readFile(env("ghc/big.tar.xz"));
    if (c.filePrefixOnly) {
      EXPECT_LT(kept.size(), c.file->size());
      EXPECT_EQ(kept, c.file->substr(0, kept.size()));
    } else {
      EXPECT_EQ(kept.size(), c.file->size());
      EXPECT_TRUE(kept == *c.file) << "the file is not the bytes that arrived";
    }
  }
}

TEST_F(FaultInjection, AKeptAliveConnectionThatDiesUnderARequestIsLeftForANewOne) {
  // The first archive request reaches the server over the connection the
  // documents came by, which then closes without answering.
  auto first = std::make_shared<std::atomic<bool>>(true);
  const std::string bytes = body;
  server.route(kArchive, [first, bytes](const test::RecordedRequest&) {
    if (first->exchange(false)) {
      Response dead;
      dead.closeWithoutResponse = true;
      return dead;
    }
    return Response::ok(bytes);
  });
  world.serveLinks(server, {{"ghc", "7.8.4", server.url(kArchive), sha1Hex(body), {}}});
  server.clearRequests();

  const ToolResult r = run();

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kHeading) +
                       "downloading: big.tar.xz\nVerified sha1: " + sha1Hex(body) + "\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].target, kArchive);
  EXPECT_EQ(requests[4].target, kArchive);
  EXPECT_EQ(requests[3].remotePort, requests[2].remotePort) << "was not a kept-alive connection";
  EXPECT_NE(requests[4].remotePort, requests[3].remotePort) << "sent again on the dead one";
  EXPECT_TRUE(readFile(env("ghc/big.tar.xz")) == body);
}

TEST_F(FaultInjection, ADiskThatFillsStopsTheDownloadWithAWriteFailure) {
  serveArchive(Response::ok(body));
  constexpr std::size_t kLimit = 100 * 1024;
  test::ToolRun limited = toolRun();
  limited.program = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/file_size_limit";
  limited.args = {std::to_string(kLimit), QUILLANE_BINARY};

  const ToolResult r = test::runTool(limited);

  expectFailure(r, "big.tar.xz");
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, kHeading + std::string("downloading: big.tar.xz\n"));
  expectRootWithDownloadDir({"big.tar.xz"});
  const std::string kept = readFile(env("ghc/big.tar.xz"));
  EXPECT_EQ(kept.size(), kLimit);
  EXPECT_TRUE(kept == body.substr(0, kLimit)) << "the file is not what was written before";
  EXPECT_EQ(readFile(root + "/ghc-7.8-links.yaml"),
            test::linksDocument({{"ghc", "7.8.4", server.url(kArchive), sha1Hex(body), {}}}));
}

// Documents built to exhaust memory or the stack end as the documents'
// own failures, with the copy stored as received and nothing else made.
struct HostileDocument {
  const char* what;
  std::string body;
  std::string failure;
};

TEST_F(FaultInjection, HostileLinksDocumentsEndAsParseLinksError) {
  // Ten levels of ten aliases each: 10^10 nodes once expanded.
  std::string aliases =
      "- &a0 [\"x\", \"x\", \"x\", \"x\", \"x\", \"x\", \"x\", \"x\", \"x\", \"x\"]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    aliases += "- &a" + std::to_string(level) + " [" + repeat(prev + ", ", 9) + prev + "]\n";
  }
  const std::string entry = test::linksDocument({world.ghcEntry});
  const std::vector<HostileDocument> cases = {
      {"nested aliases", aliases, "more than 1000000 nodes"},
      {"sequences nested 100,000 levels", repeat("[", 100000) + repeat("]", 100000), "deeper than"},
      {"mappings nested 100,000 levels", repeat("{a: ", 100000) + "1" + repeat("}", 100000),
       "deeper than"},
      {"50 MiB of entries", repeat(entry, (std::size_t{50} << 20) / entry.size()),
       "more than 1000000 nodes"},
  };
  for (const HostileDocument& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/static/setup/linux64/ghc-7.8-links.yaml",
                 Response::ok(c.body, "application/x-yaml"));

    const ToolResult r = run();

    expectFailure(r, "ParseLinksError");
    EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, kHeading);
    EXPECT_EQ(entries(root), (Names{"config.yaml", "durel-snapshots.json", "ghc-7.8-links.yaml"}));
    EXPECT_TRUE(readFile(root + "/ghc-7.8-links.yaml") == c.body) << "stored copy differs";
  }
}

TEST_F(FaultInjection, A50MiBLinksDocumentOfOneEntryIsReadAndUsed) {
  // An ignored key carries the bulk; the document is still within the bounds.
  std::string document = test::linksDocument({world.ghcEntry});
  document += "  comment: \"" + std::string(std::size_t{50} << 20, 'c') + "\"\n";
  server.route("/static/setup/linux64/ghc-7.8-links.yaml",
               Response::ok(document, "application/x-yaml"));

  const ToolResult r = run();

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kHeading + ghcLines());
  EXPECT_EQ(entries(env("ghc")), Names{"ghc-7.8.4"});
  EXPECT_TRUE(readFile(root + "/ghc-7.8-links.yaml") == document) << "stored copy differs";
}

TEST_F(FaultInjection, ASnapshotListNested100000LevelsEndsAsParseDurelSnapshotsError) {
  const std::vector<HostileDocument> cases = {
      {"arrays", "{\"durel\": " + repeat("[", 100000) + repeat("]", 100000) + "}", "deeper"},
      {"objects", repeat("{\"durel\": ", 100000) + "\"x\"" + repeat("}", 100000), "deeper"},
      {"unclosed", repeat("[", 100000), "ParseDurelSnapshotsError"},
  };
  for (const HostileDocument& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/download/durel-snapshots.json", Response::json(c.body));

    const ToolResult r = run();

    expectFailure(r, "ParseDurelSnapshotsError");
    EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(root), (Names{"config.yaml", "durel-snapshots.json"}));
    EXPECT_TRUE(readFile(root + "/durel-snapshots.json") == c.body) << "stored copy differs";
  }
}

}  // namespace
}  // namespace quillane
