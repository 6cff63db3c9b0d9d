// The built tool from the command line to the installed trees, against the
// test server with the real fixture archives: what it prints, what it leaves
// on disk, what a later run does with that, and how an install that did not
// finish (a failure, a Ctrl-C, a move across file systems) is taken up again
// by the next run instead of being greeted as installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::Response;
using test::LinksEntry;
using test::pathExists;
using test::readFile;
using test::ToolResult;

using Names = std::vector<std::string>;

// What an installed executable prints when run without arguments.
std::string outputOf(const std::string& program) {
  test::ToolRun run;
  run.program = program;
  const ToolResult r = test::runTool(run);
  EXPECT_EQ(r.exitCode, 0) << program << ": " << r.err;
  return r.out;
}

class WholeRun : public SetupRunTest {
 protected:
  void expectGhcInstalled() {
    EXPECT_EQ(outputOf(ghcExe()), test::fixtureGhcBanner("7.8.4") + "\n");
    EXPECT_EQ(entries(env("ghc")), Names{"ghc-7.8.4"});
  }
  void expectCabalInstalled() {
    EXPECT_EQ(outputOf(cabalExe()), test::fixtureCabalBanner("1.20.0.3") + "\n");
    EXPECT_EQ(entries(env("cabal")), Names{"cabal-1.20.0.3"});
  }
  void expectUserCabalInPlace() {
    EXPECT_EQ(readFile(userCabal()), "#!/bin/sh\necho user cabal\n");
    EXPECT_EQ(entries(home + "/.cabal/bin"), Names{"cabal"});
  }
  std::string ghcMarker() const { return marker("ghc", "7.8.4"); }

  /// The run in a process group of its own, both streams in one, its
  /// bootstrap slow (it writes the built cabal half a second on).
  test::ToolRun slowBootstrapRun() const {
    test::ToolRun spec = toolRun();
    spec.mergeStreams = true;
    spec.newProcessGroup = true;
    spec.setEnv[test::fixtureFailVariable] = "bootstrap:slow";
    return spec;
  }
  /// Waits until the slow bootstrap has started.
  static void awaitSlowBootstrap(const test::RunningTool& tool) {
    auto inside = [&] { return tool.outputSoFar().find("bootstrap: slow") != std::string::npos; };
    for (int k = 0; k < 3000 && !inside(); ++k) ::usleep(10000);
    ASSERT_TRUE(inside()) << tool.outputSoFar();
  }
};

TEST_F(WholeRun, InstallsGhcThenCabalAndASecondRunOnlyReportsThem) {
  putUserCabal();

  const ToolResult first = run();

  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, kHeading + ghcLines() + cabalLines());
  EXPECT_EQ(entries(root), (Names{"config.yaml", "durel-snapshots.json", "environment",
                                  "ghc-7.8-links.yaml", "incomplete"}));
  EXPECT_EQ(entries(root + "/incomplete"), Names{});
  EXPECT_EQ(entries(env("")), (Names{"cabal", "ghc"}));
  expectGhcInstalled();
  expectCabalInstalled();
  expectUserCabalInPlace();
  EXPECT_EQ(readFile(root + "/durel-snapshots.json"),
            "{\"durel\": \"durel-3.14\", \"durel-3\": \"durel-3.14\"}\n");
  EXPECT_EQ(readFile(root + "/ghc-7.8-links.yaml"),
            test::linksDocument({world.ghcEntry, world.cabalEntry}));
  EXPECT_EQ(archiveRequests(),
            (Names{"/archives/" + world.ghc.fileName, "/archives/" + world.cabal.fileName}));

  server.clearRequests();
  const ToolResult second = run({"durel"});

  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out,
            kHeading + std::string("Already have: ghc-7.8.4\nAlready have: cabal-1.20.0.3\n"));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(archiveRequests(), Names{});
  expectGhcInstalled();
  expectCabalInstalled();
}

TEST_F(WholeRun, DownloadsAreInstalledInDocumentOrder) {
  world.serveLinks(server, {world.cabalEntry, world.ghcEntry});

  const ToolResult r = run();

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kHeading + cabalLines() + ghcLines());
  EXPECT_EQ(archiveRequests(),
            (Names{"/archives/" + world.cabal.fileName, "/archives/" + world.ghc.fileName}));
  expectGhcInstalled();
  expectCabalInstalled();
}

TEST_F(WholeRun, AnEmptyListEndsAfterTheMajorVersionWithNothingCreated) {
  world.serveLinks(server, {});

  const ToolResult r = run();

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kHeading);
  EXPECT_FALSE(pathExists(root + "/environment"));
  EXPECT_EQ(readFile(root + "/ghc-7.8-links.yaml"), "[]\n");
}

// Both versions share environment/ghc; each is tested by its own tree.
TEST_F(WholeRun, TwoVersionsOfOneNameAreTestedAndInstalledSeparately) {
  world.serveLinks(server, {world.ghcEntry});
  ASSERT_EQ(run().out, kHeading + ghcLines());

  const test::FixtureArchive older = test::buildGhcArchive(archives, "7.8.3");
  server.route("/archives/" + older.fileName,
               Response::ok(readFile(older.path), "application/x-xz"));
  const LinksEntry olderEntry{"ghc", "7.8.3", server.url("/archives/" + older.fileName), older.sha1,
                              test::ghcInstructions("7.8.3")};
  world.serveLinks(server, {world.ghcEntry, olderEntry});
  server.clearRequests();

  const ToolResult r = run();

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kHeading + std::string("Already have: ghc-7.8.4\n") + verifiedLines(older) +
                       "Decompressing XZ archive\nconfigured ghc-7.8.3 for " +
                       env("ghc/ghc-7.8.3") + "\n");
  EXPECT_EQ(archiveRequests(), Names{"/archives/" + older.fileName});
  EXPECT_EQ(entries(env("ghc")), (Names{"ghc-7.8.3", "ghc-7.8.4"}));
  EXPECT_EQ(outputOf(env("ghc/ghc-7.8.3/bin/ghc")), test::fixtureGhcBanner("7.8.3") + "\n");
  EXPECT_EQ(outputOf(ghcExe()), test::fixtureGhcBanner("7.8.4") + "\n");
}

// The unpack has made ghc-7.8.4 before the build fails or is stopped; the
// tree must not count as installed.
TEST_F(WholeRun, AGhcBuildStoppedAfterTheUnpackIsDoneAgainByTheNextRun) {
  struct Case {
    const char* how;
    int exitCode;
    int signal;
    std::string out;
    std::string err;
  };
  const std::string unpacked = kHeading + ghcUnpacked();
  const Case cases[] = {
      {"configure", 1, 0, unpacked,
       "configure: failing on request\nquillane-setup: callProcess: ./configure \"--prefix=" +
           env("ghc/ghc-7.8.4") + "\" (exit 1): failed\n"},
      {"configure:interrupt", -1, SIGINT, unpacked, ""},
      {"make:kill", 1, 0, kHeading + ghcLines(),
       "make: *** [Makefile:2: install] Killed\n"
       "quillane-setup: callProcess: make \"install\" (exit 2): failed\n"},
  };
  world.serveLinks(server, {world.ghcEntry});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    removeEnvironment();

    const ToolResult failed = runFailing(c.how);

    EXPECT_EQ(failed.exitCode, c.exitCode);
    EXPECT_EQ(failed.signal, c.signal);
    EXPECT_EQ(failed.out, c.out);
    EXPECT_EQ(failed.err, c.err);
    EXPECT_TRUE(isDirectory(Path::fromText(env("ghc/ghc-7.8.4"))));
    EXPECT_TRUE(pathExists(ghcMarker()));
    EXPECT_FALSE(pathExists(ghcExe()));

    const ToolResult again = run();

    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, kHeading + ghcLines());
    expectGhcInstalled();
  }
}

// The built cabal cannot be renamed from a home on another file system; the
// tree made for it before the rename must not count as installed.
TEST_F(WholeRun, ACabalMoveAcrossFileSystemsIsDoneAgainOnceHomeIsBeside) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << root;
  }
  char tmpl[] = "/dev/shm/quillane-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { removeTree(Path::fromText(dir)); }
  } cleanup{tmpl};
  createDirectories(Path::fromText(cleanup.dir + "/.cabal/bin"));
  test::writeFile(cleanup.dir + "/.cabal/bin/cabal", "user", 0755);
  world.serveLinks(server, {world.cabalEntry});
  test::ToolRun away = toolRun();
  away.setEnv["HOME"] = cleanup.dir;

  const ToolResult failed = test::runTool(away);

  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, kHeading + cabalLines());
  EXPECT_NE(failed.err.find("renamePath"), std::string::npos) << failed.err;
  EXPECT_EQ(readFile(cleanup.dir + "/.cabal/bin/cabal"), "user");
  EXPECT_TRUE(isDirectory(Path::fromText(env("cabal/cabal-1.20.0.3/bin"))));
  EXPECT_TRUE(pathExists(marker("cabal", "1.20.0.3")));

  const ToolResult again = run();

  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, kHeading + cabalLines());
  expectCabalInstalled();
}

// A cabal.old already there may be the user's own executable, left aside
// by a run that was killed: it is never replaced, and nothing is moved.
TEST_F(WholeRun, AnExistingCabalOldStopsTheCabalInstallBeforeAnythingIsMoved) {
  putUserCabal();
  const std::string aside = userCabal() + ".old";
  test::writeFile(aside, "#!/bin/sh\necho the cabal set aside earlier\n", 0755);

  const ToolResult r = run();

  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kHeading + ghcLines() + verifiedLines(world.cabal));
  EXPECT_EQ(r.err, "quillane-setup: user error (refusing to move your cabal executable aside: \"" +
                       aside +
                       "\" already exists (perhaps your own cabal executable, kept there by an "
                       "earlier run that was stopped); put it back as \"" +
                       userCabal() + "\" or remove it, then run again)\n");
  EXPECT_EQ(readFile(userCabal()), "#!/bin/sh\necho user cabal\n");
  EXPECT_EQ(readFile(aside), "#!/bin/sh\necho the cabal set aside earlier\n");
  EXPECT_EQ(entries(env("cabal")), Names{world.cabal.fileName});
  expectGhcInstalled();
}

// Ctrl-C on the terminal reaches the tool's whole group. Whatever it stops,
// the tool says nothing, dies by the signal with the user's cabal back, and
// the next run installs what was not finished.
TEST_F(WholeRun, CtrlCStopsTheRunSilentlyAndTheNextRunFinishesTheInstall) {
  struct Case {
    const char* what;
    const char* how;  // fixture failure; none for the download
    std::string out;  // both streams, up to the stop
    std::string again;
  };
  const Case cases[] = {
      {"during the download", "",
       kHeading + std::string("downloading: ") + world.ghc.fileName + "\n",
       kHeading + ghcLines() + cabalLines()},
      {"during ./configure", "configure:wait",
       kHeading + ghcUnpacked() + "configure: waiting for an interrupt\n",
       kHeading + ghcLines() + cabalLines()},
      {"during ./bootstrap.sh", "bootstrap:wait",
       kHeading + ghcLines() + cabalUnpacked() + "bootstrap: waiting for an interrupt\n",
       kHeading + std::string("Already have: ghc-7.8.4\n") + cabalLines()},
  };
  const std::string ghcRoute = "/archives/" + world.ghc.fileName;
  const std::string ghcBytes = readFile(world.ghc.path);
  const std::string partial = env("ghc/" + world.ghc.fileName);
  putUserCabal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    const bool inDownload = std::string(c.how).empty();
    Response archive = Response::ok(ghcBytes, "application/x-xz");
    if (inDownload) {
      archive.chunkSize = 64;
      archive.chunkDelay = std::chrono::milliseconds(200);
    }
    server.route(ghcRoute, archive);
    test::ToolRun runSpec = toolRun();
    runSpec.mergeStreams = true;
    runSpec.newProcessGroup = true;
    if (!inDownload) runSpec.setEnv[test::fixtureFailVariable] = c.how;
    test::RunningTool tool(runSpec);
    // Stop it only once it is inside the step: mid-body, or the child waiting.
    auto inside = [&] {
      return inDownload ? pathExists(partial)
                        : tool.outputSoFar().find("waiting for an interrupt") != std::string::npos;
    };
    for (int k = 0; k < 3000 && !inside(); ++k) ::usleep(10000);
    ASSERT_TRUE(inside()) << tool.outputSoFar();

    tool.interruptGroup();
    const ToolResult stopped = tool.wait();

    EXPECT_EQ(stopped.signal, SIGINT);
    EXPECT_EQ(stopped.out, c.out);
    expectUserCabalInPlace();
    if (inDownload) {
      EXPECT_LT(readFile(partial).size(), ghcBytes.size());
      EXPECT_FALSE(pathExists(env("ghc/ghc-7.8.4")));
    }

    server.route(ghcRoute, Response::ok(ghcBytes, "application/x-xz"));
    const ToolResult again = run();

    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, c.again);
    expectGhcInstalled();
    expectCabalInstalled();
    expectUserCabalInPlace();
  }
}

// The reader of standard output has gone: the run ends quietly with status
// 0 at its first write, and a download it had begun is not taken as done.
TEST_F(WholeRun, AClosedStandardOutputEndsTheRunWithStatusZeroAndNoMessage) {
  test::ToolRun closed = toolRun();
  closed.closedStdout = true;

  ToolResult r = test::runTool(closed);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);

  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kHeading + ghcLines() + cabalLines());

  r = test::runTool(closed);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

// Closing the terminal hangs up the whole group; `kill` reaches the tool
// alone, and the tool must then end the bootstrap itself before it puts the
// user's cabal back, or the bootstrap writes over it afterwards.
TEST_F(WholeRun, HangUpAndKillDuringTheBootstrapPutTheUserCabalBackForGood) {
  struct Case {
    const char* what;
    int signal;
    bool toGroup;
  };
  const Case cases[] = {
      {"terminal closed", SIGHUP, true},
      {"tool killed", SIGTERM, false},
  };
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    test::RunningTool tool(slowBootstrapRun());
    awaitSlowBootstrap(tool);
    if (HasFatalFailure()) return;

    c.toGroup ? tool.signalGroup(c.signal) : tool.signalTool(c.signal);
    const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(2));

    EXPECT_EQ(stopped.signal, c.signal);
    EXPECT_EQ(stopped.out, kHeading + cabalUnpacked() + "bootstrap: slow\n");
    expectUserCabalInPlace();
    // Past the moment the bootstrap would have written its cabal.
    ::usleep(800000);
    expectUserCabalInPlace();

    const ToolResult again = run();

    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, kHeading + cabalLines());
    expectCabalInstalled();
    expectUserCabalInPlace();
  }
}

// Under nohup (or a shell's trap) a hang-up was ignored before the tool
// started: closing the terminal must not end the install then.
TEST_F(WholeRun, AHangUpIgnoredByWhoeverStartedTheToolStaysIgnored) {
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  test::ToolRun runSpec = slowBootstrapRun();
  runSpec.program = "/bin/sh";
  runSpec.argv0 = "sh";
  runSpec.args = {"-c", "trap '' HUP; exec \"$0\"", QUILLANE_BINARY};
  test::RunningTool tool(runSpec);
  awaitSlowBootstrap(tool);
  if (HasFatalFailure()) return;

  tool.signalGroup(SIGHUP);
  const ToolResult finished = tool.waitAtMost(std::chrono::seconds(5));

  EXPECT_EQ(finished.exitCode, 0) << finished.out;
  EXPECT_EQ(finished.out, kHeading + cabalUnpacked() + "bootstrap: slow\n" +
                              "bootstrapped cabal-install-1.20.0.3\n");
  expectCabalInstalled();
  expectUserCabalInPlace();
}

// A FIFO nobody opens from the other end blocks the tool's open of it; a
// Ctrl-C must still end the run at once. The stored copy may instead be
// replaced by a new file, and the run then goes on.
TEST_F(WholeRun, CtrlCEndsARunBlockedOnAFifo) {
  struct Case {
    const char* what;
    std::string fifo;
    bool mayBeReplaced;
  };
  const Case cases[] = {
      {"configuration file", root + "/config", false},
      {"stored links document", root + "/ghc-7.8-links.yaml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0644), 0);
    test::ToolRun runSpec = toolRun();
    runSpec.newProcessGroup = true;
    test::RunningTool tool(runSpec);
    ::usleep(300000);

    tool.interruptGroup();
    const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(1));

    struct stat st {};
    const bool replaced = ::lstat(c.fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode);
    if (c.mayBeReplaced && replaced) {
      EXPECT_TRUE(stopped.signal == SIGINT || stopped.exitCode == 0) << stopped.signal;
    } else {
      EXPECT_EQ(stopped.signal, SIGINT);
      EXPECT_EQ(stopped.err, "");
    }
    ::unlink(c.fifo.c_str());
  }
}

}  // namespace
}  // namespace quillane
