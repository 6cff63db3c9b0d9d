// The binary run against the in-process server for each form of target, up
// to the links document (an empty list ends the run right after it).

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_server.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::Response;
using test::TempDir;
using test::TestServer;
using test::ToolResult;

// Requested when the target is absent or names a series such as durel/3. A snapshot name or a ghc
// major version goes without it.
constexpr const char* kSnapshotsPath = "/download/durel-snapshots.json";

// A test sets the server's answers with route(), runs the tool and then compares its output, the
// server's request log and the files left in the root. Server and root are new for each test but
// shared by the runs inside one, so a second run sees the earlier files and, unless
// clearRequests() is called, the earlier requests.
class ServerRun : public ::testing::Test {
protected:
  /// Runs the tool with the root and, in its configuration file, the base URL.
  ToolResult run(std::vector<std::string> args, const std::string& host) {
    // Rewritten on every run, so a test can change the base URL between runs. The host is placed
    // in double quotes unescaped and must not contain a quote or a backslash. The file also counts
    // as an entry of the root.
    test::writeFile(root / "config", "quillane-host: \"" + host + "\"\n");
    test::ToolRun tool;
    // The expected error lines begin with this name.
    tool.argv0 = "quillane-setup";
    tool.args = std::move(args);
    tool.setEnv["QUILLANE_ROOT_DIR"] = root.path();
    // An inherited proxy setting could send the requests somewhere other than the in-process
    // server.
    tool.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
    tool.stackLimit = stackLimit;
    return test::runTool(tool);
  }
  ToolResult run(std::vector<std::string> args) { return run(std::move(args), server.baseUrl()); }

  // Targets are returned as the tool sent them, percent-encoded, whereas route() takes the decoded
  // path: a route with a space is logged with %20.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  std::string stored(const std::string& name) const { return test::readFile(root / name); }
  bool storedExists(const std::string& name) const { return test::pathExists(root / name); }

  TestServer server;
  TempDir root;
  /// The run's stack limit in bytes; 0 for this process's.
  std::size_t stackLimit = 0;
};

TEST_F(ServerRun, DefaultSeriesGoesThroughListSnapshotAndLinks) {
  // Starts with a vertical tab, which standard JSON does not count as white space; the list must
  // still parse and be stored byte for byte. Without a target the plain "durel" key is the one
  // used, giving durel-3.14 and not durel-2.22.
  const std::string list = "\x0b {\"durel\": \"durel-3.14\", \"durel-2\": \"durel-2.22\"}\n";
  server.route(kSnapshotsPath, Response::json(list));
  server.route("/snapshot/durel-3.14/ghc-major-version", Response::text("7.10"));
  // An empty list with a comment. The comment must turn up in the stored file, which shows that
  // the body is saved as received and not written back from the parsed value.
  server.route("/static/setup/linux64/ghc-7.10-links.yaml", Response::text("[] # none\n"));

  const ToolResult result = run({});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "setup for snapshot: durel-3.14\nSelecting ghc-7.10\n");
  // Compares the complete log, so an extra, repeated or reordered request fails the test.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{kSnapshotsPath, "/snapshot/durel-3.14/ghc-major-version",
                                      "/static/setup/linux64/ghc-7.10-links.yaml"}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headerCount("User-Agent"), 0u) << r.target;
  }
  EXPECT_EQ(stored("durel-snapshots.json"), list);
  EXPECT_EQ(stored("ghc-7.10-links.yaml"), "[] # none\n");
}

// The list and the links travel compressed while the version does not. The files must hold the
// plain text, not the bytes from the wire.
TEST_F(ServerRun, GzipCodedBodiesAreStoredInflated) {
  const std::string list = R"({"durel": "durel-3.14"})";
  const std::string links = "[]\n";
  Response listResponse = Response::json(list);
  listResponse.gzip = true;
  Response linksResponse = Response::ok(links, "application/x-yaml");
  linksResponse.gzip = true;
  server.route(kSnapshotsPath, listResponse);
  server.route("/snapshot/durel-3.14/ghc-major-version", Response::text("7.10"));
  server.route("/static/setup/linux64/ghc-7.10-links.yaml", linksResponse);
  const ToolResult result = run({});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(stored("durel-snapshots.json"), list);
  EXPECT_EQ(stored("ghc-7.10-links.yaml"), links);
}

TEST_F(ServerRun, SlashSeriesIsLookedUpAndReportedWithADash) {
  server.route(kSnapshotsPath, Response::json(R"({"durel-3": "durel-3.22"})"));
  server.route("/snapshot/durel-3.22/ghc-major-version", Response::text("7.8"));
  server.route("/static/setup/linux64/ghc-7.8-links.yaml", Response::text("[]"));
  const ToolResult found = run({"durel/3"});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, "setup for snapshot: durel-3.22\nSelecting ghc-7.8\n");

  // Drops the first run's requests, so that the log checked below belongs to the second run.
  server.clearRequests();
  // The new list has "durel" but no "durel-3": a missing series is an error and does not fall back
  // to the default one.
  server.route(kSnapshotsPath, Response::json(R"({"durel": "durel-9.1"})"));
  const ToolResult missing = run({"durel/3"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "quillane-setup: SeriesNotFound \"durel-3\"\n");
  EXPECT_EQ(paths(), std::vector<std::string>{kSnapshotsPath});
  // The new list has replaced the first run's file although the series was not in it.
  EXPECT_EQ(stored("durel-snapshots.json"), R"({"durel": "durel-9.1"})");
}

TEST_F(ServerRun, SnapshotNameIsAskedDirectlyAndItsVersionUsedVerbatim) {
  // With three parts, ghc-7.8.4 is taken as a snapshot name, unlike the two-part ghc-7.10. The
  // newline after 7.10 is not trimmed: it becomes %0A in the next request and a real line break in
  // the stored file's name.
  server.route("/snapshot/ghc-7.8.4/ghc-major-version", Response::text("7.10\n"));
  server.route("/static/setup/linux64/ghc-7.10\n-links.yaml", Response::text("[]"));
  const ToolResult result = run({"ghc-7.8.4"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The line break is the server's text: it shows as its escape.
  EXPECT_EQ(result.out, "setup for snapshot: ghc-7.8.4\nSelecting ghc-7.10\\n\n");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/snapshot/ghc-7.8.4/ghc-major-version",
                                               "/static/setup/linux64/ghc-7.10%0A-links.yaml"}));
  EXPECT_EQ(stored("ghc-7.10\n-links.yaml"), "[]");
  EXPECT_FALSE(storedExists("durel-snapshots.json"));
}

TEST_F(ServerRun, MajorVersionTargetWithOtherDigitsAsksOnlyForLinks) {
  // Arabic-Indic seven and eight.
  const std::string version = "\xd9\xa7.\xd9\xa8";
  server.route("/static/setup/linux64/ghc-" + version + "-links.yaml", Response::text("[]\n"));
  const ToolResult result = run({"ghc-" + version});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Selecting ghc-" + version + "\n");
  EXPECT_EQ(paths(),
            std::vector<std::string>{"/static/setup/linux64/ghc-%D9%A7.%D9%A8-links.yaml"});
  EXPECT_EQ(stored("ghc-" + version + "-links.yaml"), "[]\n");
}

TEST_F(ServerRun, DecodeFailuresReportTheWholeLineAndKeepTheBody) {
  struct Case {
    std::string list;
    std::string links;
    std::string err;
  };
  // The first two cases fail on the list, so their links are not reached. The third entry lacks a
  // url, and the quotes in its message are escaped because the message is itself shown as a
  // string. The fourth document is empty, so the parser meets the end of the stream where a
  // document should begin.
  const Case cases[] = {
      {"[\"durel\"]", "",
       "quillane-setup: ParseDurelSnapshotsError \"when expecting a HashMap Text a, encountered "
       "Array instead\"\n"},
      {"{\"durel\": 3.14}", "",
       "quillane-setup: ParseDurelSnapshotsError \"when expecting a String, encountered Number "
       "instead\"\n"},
      {"{\"durel\": \"durel-3.14\"}", "- name: ghc\n  version: '7.10'\n  sha1: s\n",
       "quillane-setup: ParseLinksError (DecoderFailure \"key \\\"url\\\" not present\")\n"},
      {"{\"durel\": \"durel-3.14\"}", "",
       "quillane-setup: ParseLinksError (UnexpectedEvent {received = stream end, expected = "
       "document start})\n"},
  };
  server.route("/snapshot/durel-3.14/ghc-major-version", Response::text("7.10"));
  for (const auto& c : cases) {
    server.route(kSnapshotsPath, Response::json(c.list));
    server.route("/static/setup/linux64/ghc-7.10-links.yaml", Response::text(c.links));
    const ToolResult result = run({"durel"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.err);
    // The body is on disk although decoding failed, in the list cases and the links cases alike.
    EXPECT_EQ(stored("durel-snapshots.json"), c.list);
    // A list that fails to decode yields no snapshot, so nothing has been printed. When the links
    // fail, both progress lines are already out.
    if (c.err.starts_with("quillane-setup: ParseLinksError")) {
      EXPECT_EQ(result.out, "setup for snapshot: durel-3.14\nSelecting ghc-7.10\n");
      EXPECT_EQ(stored("ghc-7.10-links.yaml"), c.links);
    } else {
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST_F(ServerRun, BaseUrlIsUsedAsWritten) {
  server.route("//download/durel-snapshots.json", Response::json(R"({"durel": "s"})"));
  server.route("//snapshot/s/ghc-major-version", Response::text("7.8"));
  server.route("//static/setup/linux64/ghc-7.8-links.yaml", Response::text("[]"));
  // The trailing slash is kept and the paths begin with one of their own, hence the double slash
  // in the routes and in the log.
  const ToolResult slash = run({}, server.baseUrl() + "/");
  EXPECT_EQ(slash.exitCode, 0) << slash.err;
  EXPECT_EQ(paths(), (std::vector<std::string>{"//download/durel-snapshots.json",
                                               "//snapshot/s/ghc-major-version",
                                               "//static/setup/linux64/ghc-7.8-links.yaml"}));

  server.clearRequests();
  server.route("/mirror/q/snapshot/my snap/ghc-major-version", Response::text("7.8"));
  server.route("/mirror/q/static/setup/linux64/ghc-7.8-links.yaml", Response::text("[]"));
  // A path in the base URL is kept as a prefix of each request, and the space in the snapshot name
  // is sent as %20.
  const ToolResult path = run({"my snap"}, server.baseUrl() + "/mirror/q");
  EXPECT_EQ(path.exitCode, 0) << path.err;
  EXPECT_EQ(path.out, "setup for snapshot: my snap\nSelecting ghc-7.8\n");
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/mirror/q/snapshot/my%20snap/ghc-major-version",
                                      "/mirror/q/static/setup/linux64/ghc-7.8-links.yaml"}));
}

TEST_F(ServerRun, UnusableBaseUrlMakesNoContactAndWritesNothing) {
  // The route would answer, so a request made despite the bad URL would show up in the log and in
  // the root.
  server.route(kSnapshotsPath, Response::json(R"({"durel": "s"})"));
  // Cuts off the scheme and leaves host and port, which the first case uses bare and the second
  // puts behind ftp.
  const std::string hostPort = server.baseUrl().substr(std::string("http://").size());
  struct Case {
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {hostPort, "Invalid URL"},
      {"ftp://" + hostPort, "Invalid scheme"},
  };
  for (const auto& c : cases) {
    const ToolResult result = run({}, c.host);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("quillane-setup: ")) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(storedExists("durel-snapshots.json"));
}

TEST_F(ServerRun, ADocumentThatInflatesPastTheBoundFailsWhileReadAndStoresNothing) {
  const std::string list = R"({"durel": "durel-3.14"})";
  const std::string version = "/snapshot/durel-3.14/ghc-major-version";
  const std::string links = "/static/setup/linux64/ghc-7.8-links.yaml";
  server.route(kSnapshotsPath, Response::json(list));
  server.route(version, Response::text("7.8"));
  server.route(links, Response::text("[]\n"));
  // A good run first fills the root, so the loop can tell that a failed run leaves the earlier
  // files as they were.
  ASSERT_EQ(run({}).exitCode, 0);

  // 256 gzip members of 1 MiB of zeros each: about 260 KB on the wire.
  const std::string member = test::gzipBytes(std::string(std::size_t{1} << 20, '\0'));
  std::string bomb;
  // Gzip members may simply follow one another and inflate to their joined contents. Here that is
  // 256 MiB, four times the 64 MiB bound, from a small body.
  for (int i = 0; i < 256; ++i) bomb += member;
  Response inflating = Response::ok(bomb, "text/plain");
  // The body is compressed already, so the coding is declared by hand instead of through the gzip
  // flag used for plain bodies.
  inflating.headers = {{"Content-Encoding", "gzip"}};
  // Puts the oversized body in the place of each of the three documents in turn.
  for (const std::string& path : {std::string(kSnapshotsPath), version, links}) {
    SCOPED_TRACE(path);
    server.route(path, inflating);

    const ToolResult result = run({});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "quillane-setup: HTTP request to " + server.url(path) +
                              " failed: body too large (more than 64 MiB after inflation)\n");
    EXPECT_EQ(stored("durel-snapshots.json"), list);
    EXPECT_EQ(stored("ghc-7.8-links.yaml"), "[]\n");
    // The three entries are config, the snapshot list and the links; a partial or temporary file
    // would make a fourth.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 3);
    // Restores the good answer, since the next round has to get past this document to reach its
    // own.
    server.route(path, path == version ? Response::text("7.8")
                                       : Response::text(path == links ? "[]\n" : list));
  }
}

// Repeats open and close around inner: nested(2, "[", "x", "]") gives [[x]], and with "{a: ", "1"
// and "}" it gives {a: {a: 1}}.
std::string nested(std::size_t levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// The reader's bounds are what a small stack surely holds: a links document
// within them reads (and then fails to decode as downloads), one beyond them
// is refused, and neither ends the run with a signal.
TEST_F(ServerRun, ADocumentAsDeepAsTheBoundsAllowReadsUnderASmallStack) {
  const std::string links = "/static/setup/linux64/ghc-7.10-links.yaml";
  // Ends right after "instructions: ", so the nested text becomes that field's value. The
  // surrounding list and mapping add two levels, which makes 9,992 with the 9,990 inside.
  const std::string entry =
      "- name: ghc\n  version: '7.8.4'\n  url: http://h/a.tar\n  sha1: x\n  instructions: ";
  const auto decoderFailure = [](const std::string& message) {
    return "quillane-setup: ParseLinksError (DecoderFailure \"" + message + "\")\n";
  };
  // The outermost list is accepted as the list of downloads; its first element is another list
  // where a download should be.
  const std::string notADownload =
      decoderFailure("when expecting a Download, encountered Array instead");
  struct Case {
    std::string document;
    int exitCode;
    std::string err;
  };
  // The last two cases sit on either side of the bound: 10,000 levels are read and then fail to
  // decode, 10,001 are refused by the reader. The alias case shows that the depth counts where an
  // alias is used, not just where its node is written.
  const Case cases[] = {
      {"[]\n", 0, ""},
      {nested(9'990, "[", "", "]"), 1, notADownload},
      {nested(9'990, "{a: ", "1", "}"), 1,
       decoderFailure("when expecting a [a], encountered Object instead")},
      {entry + nested(9'990, "[", "x", "]") + "\n", 1,
       decoderFailure("when expecting a Text, encountered Array instead")},
      // An alias puts a deep node 5,001 levels down: 9,991 in all.
      {"- &deep " + nested(4'990, "[", "", "]") + "\n- " + nested(5'000, "[", "*deep", "]") + "\n",
       1, notADownload},
      {nested(10'000, "[", "", "]"), 1, notADownload},
      {nested(10'001, "[", "", "]"), 1,
       "quillane-setup: ParseLinksError (OtherFailure \"document nests deeper than 10000 "
       "levels\")\n"},
  };
  // 512 KiB over 10,000 levels is about 52 bytes each, so a step that needed a larger stack frame
  // per level would overflow.
  stackLimit = 512 * 1024;
  for (const Case& c : cases) {
    // The documents run to tens of thousands of characters; the first 40 are enough to tell the
    // cases apart.
    SCOPED_TRACE(c.document.substr(0, 40));
    server.route(links, Response::text(c.document));

    // A major version as target goes straight to the links, so no other route is needed.
    const ToolResult result = run({"ghc-7.10"});

    // A stack overflow would end the tool by a signal, so this is checked apart from the exit
    // status.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, "Selecting ghc-7.10\n");
    EXPECT_EQ(result.err, c.err);
    // The document is stored even when the reader refuses it.
    EXPECT_EQ(stored("ghc-7.10-links.yaml"), c.document);
  }
}

TEST_F(ServerRun, MalformedMajorVersionBodyStopsBeforeTheLinks) {
  // The byte FF cannot occur in UTF-8. The snapshot line is already printed by then, but no
  // "Selecting" line follows and no links are requested, so the log holds one entry.
  server.route("/snapshot/s/ghc-major-version", Response::text("7.\xff"));
  const ToolResult result = run({"s"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "setup for snapshot: s\n");
  EXPECT_EQ(result.err, "quillane-setup: invalid UTF-8 in the response of " + server.baseUrl() +
                            "/snapshot/s/ghc-major-version\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quillane
