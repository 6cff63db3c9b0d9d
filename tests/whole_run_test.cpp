// The built tool from the command line to the installed trees, against the
// test server with the real fixture archives: what it prints, what it leaves
// on disk, what a later run does with that, and how an install that did not
// finish (a failure, a Ctrl-C, a move across file systems) is taken up again
// by the next run instead of being greeted as installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::LinksEntry;
using test::pathExists;
using test::readFile;
using test::Response;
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

class WholeRun : public test::SetupRunTest {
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
    awaitOutput(tool, "bootstrap: slow");
  }
  /// Waits until the run has written `text` (within 30 s).
  static void awaitOutput(const test::RunningTool& tool, const std::string& text) {
    auto seen = [&] { return tool.outputSoFar().find(text) != std::string::npos; };
    for (int k = 0; k < 3000 && !seen(); ++k) ::usleep(10000);
    ASSERT_TRUE(seen()) << tool.outputSoFar();
  }

  /// The run in a process group of its own, both streams in one, its
  /// `make install` recipe lingering for a minute.
  test::ToolRun lingeringMakeRun() const {
    test::ToolRun spec = toolRun();
    spec.mergeStreams = true;
    spec.newProcessGroup = true;
    spec.setEnv[test::fixtureFailVariable] = "make:linger";
    return spec;
  }
  /// Sends `signal` to the tool alone while its recipe lingers: the run
  /// ends by it within 5 s, GHC not installed.
  void expectRecipeEndedBy(const test::ToolRun& spec, int signal) const {
    test::RunningTool tool(spec);
    awaitOutput(tool, "make: lingering");
    if (::testing::Test::HasFatalFailure()) return;

    tool.signalTool(signal);
    const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(5));
    tool.signalGroup(SIGKILL);  // what outlived it, if anything did

    EXPECT_EQ(stopped.signal, signal) << stopped.out;
    EXPECT_FALSE(pathExists(ghcExe()));
  }

  /// The run with a fixture background job of `kind` started by the
  /// bootstrap, in a process group of its own, both streams in one.
  test::ToolRun bootstrapJobRun(const std::string& kind) const {
    test::ToolRun spec = toolRun();
    spec.mergeStreams = true;
    spec.newProcessGroup = true;
    spec.setEnv[test::fixtureJobVariable] = "bootstrap:" + kind;
    return spec;
  }
  std::string jobPids() const { return home + "/background-job.pids"; }
  /// Every background job recorded is gone, not only ended but collected;
  /// one that is not is killed, so it cannot write later.
  void expectJobsGone() const {
    ASSERT_TRUE(pathExists(jobPids()));
    std::istringstream pids(readFile(jobPids()));
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) {
      const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      EXPECT_TRUE(gone) << "background job " << pid << " is still there";
      if (!gone) ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(count, 1);
    ::unlink(jobPids().c_str());
  }
};

const char* const kJobKinds[] = {"plain", "trapping", "setsid", "doublefork"};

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
// by a run that was killed: it is never replaced, and nothing is moved,
// also when that run was killed so hard that no cabal came back beside it.
TEST_F(WholeRun, AnExistingCabalOldStopsTheCabalInstallBeforeAnythingIsMoved) {
  const std::string aside = userCabal() + ".old";
  const std::string asideContent = "#!/bin/sh\necho the cabal set aside earlier\n";
  for (const bool userCabalThere : {true, false}) {
    SCOPED_TRACE(userCabalThere ? "beside the user's cabal" : "alone");
    removeEnvironment();
    if (pathExists(home)) removeTree(Path::fromText(home));
    if (userCabalThere) putUserCabal();
    createDirectories(Path::fromText(home + "/.cabal/bin"));
    test::writeFile(aside, asideContent, 0755);

    const ToolResult r = run();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kHeading + ghcLines() + verifiedLines(world.cabal));
    EXPECT_EQ(r.err,
              "quillane-setup: user error (refusing to move your cabal executable aside: \"" +
                  aside +
                  "\" already exists (perhaps your own cabal executable, kept there by an "
                  "earlier run that was stopped); put it back as \"" +
                  userCabal() + "\" or remove it, then run again)\n");
    if (userCabalThere)
      EXPECT_EQ(readFile(userCabal()), "#!/bin/sh\necho user cabal\n");
    else
      EXPECT_FALSE(pathExists(userCabal()));
    EXPECT_EQ(readFile(aside), asideContent);
    EXPECT_EQ(entries(env("cabal")), Names{world.cabal.fileName});
    expectGhcInstalled();
  }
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

// A line longer than a pipe holds blocks its write while the reader takes
// nothing, or leaves its end in the buffer for a later flush that blocks; a
// kill must still end the run then, not wait for the reader.
TEST_F(WholeRun, AKillEndsARunWhoseLongLineWaitsForAReaderThatReadsNothing) {
  struct Case {
    const char* what;
    size_t targetSize;
    bool onStderr;       // the long line is a failure or usage error
    std::string prefix;  // before the long word: "--" makes it a switch
  };
  const Case cases[] = {
      {"blocked in the write", 120 * 1024, false, ""},
      {"its end left for the flush", 64 * 1024 - 20 + 100, false, ""},
      // A server that cannot be reached, asked for a long snapshot name.
      {"a failure line blocked in the write", 120 * 1024, true, ""},
      {"a usage error blocked in the write", 120 * 1024, true, "--"},
  };
  test::writeFile(root + "/config.yaml", "quillane-host: http://127.0.0.1:9\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ToolRun spec = toolRun({c.prefix + std::string(c.targetSize, 'a')});
    (c.onStderr ? spec.unreadStderr : spec.unreadStdout) = true;
    test::RunningTool tool(spec);
    for (int k = 0; k < 3000 && !tool.blockedOnFullPipe(); ++k) ::usleep(10000);
    ASSERT_TRUE(tool.blockedOnFullPipe());

    tool.signalTool(SIGTERM);
    const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(5));

    EXPECT_EQ(stopped.signal, SIGTERM);
    EXPECT_EQ(stopped.err, "");
  }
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

// A step's program may leave a job running when it exits well; the job
// must not outlive the step, or it writes over the user's cabal after it has
// been put back.
TEST_F(WholeRun, AJobLeftRunningByAStepThatEndsWellIsEndedWithTheStep) {
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  for (const char* kind : kJobKinds) {
    SCOPED_TRACE(kind);
    removeEnvironment();
    test::RunningTool tool(bootstrapJobRun(kind));

    const ToolResult r = tool.waitAtMost(std::chrono::seconds(20));

    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kHeading + cabalLines());
    expectJobsGone();
    expectCabalInstalled();
    expectUserCabalInPlace();
  }
}

// Ctrl-C reaches the step's whole group, but a background job of a shell
// script ignores it, and a job in a session of its own never gets it; a
// kill reaches the tool alone. Either way the job ends with the step.
TEST_F(WholeRun, AJobLeftRunningByAStoppedStepIsEndedBeforeTheUserCabalIsBack) {
  struct Case {
    const char* what;
    int signal;
    bool toGroup;
  };
  const Case cases[] = {
      {"Ctrl-C", SIGINT, true},
      {"kill", SIGTERM, false},
  };
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  for (const Case& c : cases) {
    for (const char* kind : kJobKinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind);
      removeEnvironment();
      test::ToolRun spec = bootstrapJobRun(kind);
      spec.setEnv[test::fixtureFailVariable] = "bootstrap:wait";
      test::RunningTool tool(spec);
      awaitOutput(tool, "bootstrap: waiting for an interrupt");
      if (HasFatalFailure()) return;

      c.toGroup ? tool.signalGroup(c.signal) : tool.signalTool(c.signal);
      const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(20));

      EXPECT_EQ(stopped.signal, c.signal);
      expectJobsGone();
      expectUserCabalInPlace();
    }
  }
}

// GNU make takes a hang-up by waiting for the recipe that runs: sent to
// make alone, it would hold the run for as long as the recipe takes.
TEST_F(WholeRun, AHangUpOrKillOfTheToolAloneEndsARecipeThatRuns) {
  world.serveLinks(server, {world.ghcEntry});
  for (int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    removeEnvironment();
    expectRecipeEndedBy(lingeringMakeRun(), signal);
  }
}

// The step's own program has ended and what it left is being ended: a
// Ctrl-C now is the run's again. Were it to land in the program itself
// instead, the run ends the same way.
TEST_F(WholeRun, CtrlCWhileWhatAStepLeftIsEndedEndsTheRun) {
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  test::RunningTool tool(bootstrapJobRun("trapping"));  // it outlives SIGTERM for 2 s
  for (int k = 0; k < 3000 && !pathExists(jobPids()); ++k) ::usleep(10000);
  ASSERT_TRUE(pathExists(jobPids())) << tool.outputSoFar();
  ::usleep(700 * 1000);

  tool.interruptGroup();
  const ToolResult r = tool.waitAtMost(std::chrono::seconds(20));

  EXPECT_EQ(r.signal, SIGINT) << r.out;
  expectJobsGone();
  expectUserCabalInPlace();
  EXPECT_FALSE(pathExists(cabalExe()));
}

// The Ctrl-C that ended the step's program is the run's first signal: a
// termination while what the program left is being ended changes nothing.
TEST_F(WholeRun, ACtrlCThatEndedTheStepsProgramDecidesOverALaterSignal) {
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  test::ToolRun spec = bootstrapJobRun("trapping");  // it outlives SIGINT and SIGTERM for 2 s
  spec.setEnv[test::fixtureFailVariable] = "bootstrap:wait";
  test::RunningTool tool(spec);
  awaitOutput(tool, "bootstrap: waiting for an interrupt");
  if (HasFatalFailure()) return;

  tool.interruptGroup();
  ::usleep(500 * 1000);
  tool.signalTool(SIGTERM);
  const ToolResult r = tool.waitAtMost(std::chrono::seconds(20));

  EXPECT_EQ(r.signal, SIGINT) << r.out;
  expectJobsGone();
  expectUserCabalInPlace();
}

// Where the process table cannot be read (no /proc in the tool's mount
// namespace here), the step's own program is still known and still ended.
TEST_F(WholeRun, ATerminationReachesTheStepsProgramWithoutAProcessTable) {
  if (std::system("/usr/bin/unshare -m --propagation private /bin/sh -c "
                  "'mount -t tmpfs none /proc' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs unshare and the right to mount";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
  world.serveLinks(server, {world.ghcEntry});
  test::ToolRun spec = lingeringMakeRun();
  // unshare and sh each take the process over in turn: the tool keeps the pid.
  spec.args.insert(spec.args.begin(),
                   {"-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs none /proc && exec \"$0\" \"$@\"", spec.program});
  spec.program = "/usr/bin/unshare";
  expectRecipeEndedBy(spec, SIGTERM);
}

// A step hands Ctrl-C to its program for as long as it runs, and takes it
// back after: a Ctrl-C during the next download ends the run there.
TEST_F(WholeRun, CtrlCAfterAStepStillEndsTheRunDuringTheNextDownload) {
  putUserCabal();
  Response slow = Response::ok(readFile(world.cabal.path), "application/gzip");
  slow.chunkSize = 64;
  slow.chunkDelay = std::chrono::milliseconds(300);
  server.route("/archives/" + world.cabal.fileName, slow);
  test::ToolRun spec = toolRun();
  spec.mergeStreams = true;
  spec.newProcessGroup = true;
  test::RunningTool tool(spec);
  const std::string partial = env("cabal/" + world.cabal.fileName);
  for (int k = 0; k < 3000 && !pathExists(partial); ++k) ::usleep(10000);
  ASSERT_TRUE(pathExists(partial)) << tool.outputSoFar();

  tool.interruptGroup();
  const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(5));

  EXPECT_EQ(stopped.signal, SIGINT);
  EXPECT_EQ(stopped.out, kHeading + ghcLines() + "downloading: " + world.cabal.fileName + "\n");
  expectGhcInstalled();
  expectUserCabalInPlace();
}

// A hang-up passed on to a program that takes it and exits 0 still ends the
// run, as soon as the program has ended: the step's later work (removing the
// unpacked archive, or the source tree built from) is not done.
TEST_F(WholeRun, AHangUpTheStepsProgramSurvivedEndsTheRunWhenTheProgramEnds) {
  const std::string tools = scratch / "tools";
  createDirectories(Path::fromText(tools));
  test::writeFile(tools + "/tar",
                  "#!/bin/sh\ntrap \"echo 'tar: hung up' >&2; exit 0\" HUP\n"
                  "echo 'tar: waiting for a hang-up' >&2\nsleep 600 & wait; exit 1\n",
                  0755);
  struct Case {
    const char* what;
    LinksEntry entry;
    std::map<std::string, std::string> setEnv;
    std::string program;  // the one that takes the hang-up
    std::string before;   // written before it starts waiting
    std::string kept;     // what the step would have removed next
  };
  const Case cases[] = {
      {"tar",
       world.ghcEntry,
       {{"PATH", tools + ":" + getEnv("PATH").value_or("")}},
       "tar",
       verifiedLines(world.ghc) + "Decompressing XZ archive\n",
       env("ghc/" + world.ghc.fileName)},
      {"./bootstrap.sh",
       world.cabalEntry,
       {{test::fixtureFailVariable, "bootstrap:hangup"}},
       "bootstrap",
       cabalUnpacked(),
       env("cabal/cabal-install-1.20.0.3")},
  };
  putUserCabal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    world.serveLinks(server, {c.entry});
    test::ToolRun spec = toolRun();
    spec.mergeStreams = true;
    spec.newProcessGroup = true;
    for (const auto& [name, value] : c.setEnv) spec.setEnv[name] = value;
    test::RunningTool tool(spec);
    awaitOutput(tool, c.program + ": waiting for a hang-up");
    if (HasFatalFailure()) return;

    tool.signalTool(SIGHUP);
    const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(5));

    EXPECT_EQ(stopped.signal, SIGHUP);
    EXPECT_EQ(stopped.out, kHeading + c.before + c.program + ": waiting for a hang-up\n" +
                               c.program + ": hung up\n");
    EXPECT_TRUE(pathExists(c.kept));
    expectUserCabalInPlace();
  }
}

// A second signal while the first is being passed on changes nothing: the
// run dies by the first, whichever has the lower number.
TEST_F(WholeRun, OfTwoSignalsTheFirstDecidesHowTheRunEnds) {
  struct Case {
    int first;
    int second;
    const char* seen;  // what the program writes when the first reaches it
  };
  const Case cases[] = {
      {SIGTERM, SIGHUP, "bootstrap: got TERM"},
      {SIGHUP, SIGTERM, "bootstrap: got HUP"},
  };
  world.serveLinks(server, {world.cabalEntry});
  putUserCabal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    removeEnvironment();
    test::ToolRun spec = toolRun();
    spec.mergeStreams = true;
    spec.newProcessGroup = true;
    spec.setEnv[test::fixtureFailVariable] = "bootstrap:stubborn";
    test::RunningTool tool(spec);
    awaitOutput(tool, "bootstrap: stubborn");
    if (HasFatalFailure()) return;

    tool.signalTool(c.first);
    awaitOutput(tool, c.seen);
    if (HasFatalFailure()) return;
    tool.signalTool(c.second);
    const ToolResult stopped = tool.waitAtMost(std::chrono::seconds(10));

    EXPECT_EQ(stopped.signal, c.first);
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

// Some service managers and wrappers start what they run with SIGCHLD
// ignored; inherited that way, it would have every step's end reaped unseen
// and every wait for it fail.
TEST_F(WholeRun, AParentThatIgnoresSigchldChangesNothing) {
  putUserCabal();
  test::ToolRun spec = toolRun();
  spec.ignoreChildSignal = true;

  const ToolResult r = test::runTool(spec);

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kHeading + ghcLines() + cabalLines());
  expectGhcInstalled();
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
