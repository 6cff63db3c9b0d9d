// The program run as a user runs it: which stream, which bytes, which status.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/demo_world.hpp"
#include "tests/support/setup_run_fixture.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::runTool;
using test::TempDir;
using test::ToolRun;

const std::string kHelp =
    "Retrieve ghc, cabal, etc, for use with quillane\n"
    "\n"
    "Usage: quillane-setup [--help] [--version] [--summary] [TARGET]\n"
    "  Retrieve ghc, cabal, etc, for use with quillane\n"
    "\n"
    "Available options:\n"
    "  --help                   Show this help text\n"
    "  --version                Show version\n"
    "  --summary                Show program summary\n";

// Compared with the end of standard error only. The first newline closes the parser's message and
// the second makes the blank line before the usage.
const std::string kUsage =
    "\n\nUsage: quillane-setup [--help] [--version] [--summary] [TARGET]\n"
    "  Retrieve ghc, cabal, etc, for use with quillane\n";

// No root variable and no proxy: whatever the tool does after parsing would
// show up as the root failure.
ToolRun bare(std::vector<std::string> args) {
  ToolRun run;
  run.args = std::move(args);
  run.unsetEnv = {"HOME", "QUILLANE_ROOT_DIR", "http_proxy", "https_proxy"};
  return run;
}

TEST(ProgramEntry, InformationalSwitchesAndUsageErrorsComeBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string errEnd;  // the error message is the parser's; its tail is ours
    int status;
  };
  // Neither a short form (-h) nor an abbreviation (--hel) is accepted, and a second positional
  // argument is an error. A single one beside --summary is not.
  const Case cases[] = {
      {{"--help"}, kHelp, "", 0},
      {{"--summary"}, "Retrieve ghc, cabal, etc, for use with quillane\n", "", 0},
      {{"one", "two"}, "", kUsage, 1},
      {{"--bogus"}, "", kUsage, 1},
      {{"-h"}, "", kUsage, 1},
      {{"--hel"}, "", kUsage, 1},
      {{"--summary", "x"}, "Retrieve ghc, cabal, etc, for use with quillane\n", "", 0},
  };
  for (const auto& c : cases) {
    const auto r = runTool(bare(c.args));
    // Only the first argument labels a failure, so the two --summary cases look alike in the
    // output.
    const std::string what = c.args[0];
    EXPECT_EQ(r.exitCode, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    // Every text ends with the empty string, so a tail check would prove nothing here. Success
    // requires standard error to be empty.
    if (c.errEnd.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      // Fatal, because with a shorter text the unsigned subtraction below would wrap and substr
      // would throw.
      ASSERT_GE(r.err.size(), c.errEnd.size()) << what;
      EXPECT_EQ(r.err.substr(r.err.size() - c.errEnd.size()), c.errEnd) << what << "\n" << r.err;
      // The root failure contains these words. Their absence shows that the run stopped at
      // parsing, although bare() leaves the root unset too.
      EXPECT_EQ(r.err.find("Couldn't find"), std::string::npos) << what;
    }
  }
}

TEST(ProgramEntry, VersionNamesTheRevisionItWasBuiltFrom) {
  const auto r = runTool(bare({"--version"}));
  EXPECT_EQ(r.exitCode, 0);
  // regex_match has to cover the whole output, so an extra line or a missing final newline fails.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Version 0\\.1, Git revision [0-9a-f]{40}( \\(dirty\\))?\n")))
      << r.out;
}

TEST(ProgramEntry, MissingRootIsOneLineNamedAfterTheInvokedProgram) {
  ToolRun run = bare({});
  run.argv0 = "/usr/local/bin/quillane-setup";
  auto r = runTool(run);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillane-setup: user error (Couldn't find quillane root dir)\n");

  // A second name shows that the prefix follows argv[0], cut to its last path component, and is
  // not a fixed text.
  run.argv0 = "some/dir/renamed-setup";
  r = runTool(run);
  EXPECT_EQ(r.err, "renamed-setup: user error (Couldn't find quillane root dir)\n");
}

TEST(ProgramEntry, MalformedProxyIsReportedBeforeTheMissingRoot) {
  for (const char* variable : {"http_proxy", "https_proxy"}) {
    // bare() leaves the root missing as well, so both errors are possible and the test fixes which
    // one wins.
    ToolRun run = bare({});
    // The same variable stands in unsetEnv from bare(), so this relies on setEnv taking precedence
    // in runTool.
    run.setEnv[variable] = "http://proxy.invalid:notaport";
    const auto r = runTool(run);
    EXPECT_EQ(r.exitCode, 1) << variable;
    EXPECT_NE(r.err.find(variable), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Couldn't find"), std::string::npos) << r.err;
  }
}

// Gives the tool a root directory holding only a config.yaml that names the test server as its
// host. Each test adds the routes it needs.
class RunAgainstServer : public ::testing::Test {
protected:
  void SetUp() override {
    root = tmp / "root";
    test::writeFile(tmp / "placeholder", "");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // root directory.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    test::writeFile(root + "/config.yaml", "quillane-host: " + server.baseUrl() + "\n");
  }
  ToolRun run(std::vector<std::string> args) {
    ToolRun r;
    r.args = std::move(args);
    r.setEnv = {{"QUILLANE_ROOT_DIR", root}, {"HOME", tmp / "home"}};
    // A proxy set on the machine running the tests could otherwise catch the requests meant for
    // the local server.
    r.unsetEnv = {"http_proxy", "https_proxy"};
    return r;
  }
  TempDir tmp;
  std::string root;
  test::TestServer server;
};

// No route is registered, so the tool's request is answered with 404 after the "Selecting" line
// has been printed.
TEST_F(RunAgainstServer, ProgressLinesPrecedeTheFailureLineInOneSharedFile) {
  ToolRun r = run({"ghc-7.8"});
  r.mergeStreams = true;
  const auto result = runTool(r);
  EXPECT_EQ(result.exitCode, 1);
  // rfind with position 0 tests for a prefix. With both streams in one file, this fails if the
  // progress line is still buffered when the error is written.
  ASSERT_EQ(result.out.rfind("Selecting ghc-7.8\nquillane-setup: ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("404"), std::string::npos) << result.out;
}

TEST_F(RunAgainstServer, ClosedStandardOutputEndsQuietlyWithStatusZero) {
  // An empty list of entries leaves nothing to install, so the closed output is the only thing
  // that could disturb this run.
  server.route("/static/setup/linux64/ghc-7.8-links.yaml", test::Response::text("[]\n"));
  ToolRun r = run({"ghc-7.8"});
  // Differs from listing descriptor 1 in closedDescriptors, as ClosedAtStart does below, where the
  // run ends with status 1 and an hFlush message.
  r.closedStdout = true;
  const auto result = runTool(r);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(RunAgainstServer, NoArgumentMeansTheDurelSeries) {
  // Each answer leads to the next request: the series name gives durel-9.9, that snapshot gives
  // 7.10, and 7.10 picks the links document, whose empty list ends the run.
  server.route("/download/durel-snapshots.json", test::Response::json(R"({"durel":"durel-9.9"})"));
  server.route("/snapshot/durel-9.9/ghc-major-version", test::Response::text("7.10"));
  server.route("/static/setup/linux64/ghc-7.10-links.yaml", test::Response::text("[]\n"));
  const auto result = runTool(run({}));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "setup for snapshot: durel-9.9\nSelecting ghc-7.10\n");
}

// A stream closed at start stays closed for the tool and its children: a
// file or connection the tool opens must not take its place. A `make` put in
// front of PATH records what its standard output and error are.
class ClosedAtStart : public test::SetupRunTest {};

TEST_F(ClosedAtStart, AStandardStreamClosedAtStartStaysClosed) {
  struct Case {
    int closed;
    int exitCode;
    std::string err;
    bool installed;
  };
  // With standard output closed the run fails and installs nothing. With standard error closed the
  // installation must complete.
  const Case cases[] = {
      {1, 1, "quillane-setup: <stdout>: hFlush: invalid argument (Bad file descriptor)\n", false},
      {2, 0, "", true},
  };
  world.serveLinks(server, {world.ghcEntry});
  const std::string wrappers = scratch / "wrappers";
  const std::string record = scratch / "make-streams";
  createDirectories(Path::fromText(wrappers));
  // $$ is the shell's own process, so readlink reports the streams make was given and not its own
  // redirected output. Dropping the first PATH entry before exec finds the real make; otherwise
  // the wrapper would start itself again.
  test::writeFile(wrappers + "/make",
                  "#!/bin/sh\nreadlink /proc/$$/fd/1 /proc/$$/fd/2 > '" + record +
                      "'\nPATH=${PATH#*:} exec make \"$@\"\n",
                  0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    // The first case must not leave anything that the second could take for its own installation.
    removeEnvironment();
    ::unlink(record.c_str());
    ToolRun run = toolRun({"ghc-7.8"});
    // The wrapper directory has to be the very first entry, since the script strips exactly one.
    run.setEnv["PATH"] = wrappers + ":" + getEnv("PATH").value_or("");
    run.closedDescriptors = {c.closed};

    const auto result = runTool(run);

    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(test::pathExists(ghcExe()), c.installed);
    if (c.installed) {
      // Read only after an installation, because the record exists only if make was started.
      const std::string streams = test::readFile(record);
      // The second line of the record is standard error. The child must see /dev/null there, not a
      // file or socket that took over the free descriptor number.
      EXPECT_EQ(streams.substr(streams.find('\n') + 1), "/dev/null\n") << streams;
    }
  }
}

}  // namespace
}  // namespace quillane
