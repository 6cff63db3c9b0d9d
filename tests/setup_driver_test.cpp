// The per-download loop through the built tool: what counts as installed,
// where a name puts its download, which names and versions are refused
// before anything is made for them, and what a failure part-way through the
// list leaves for the next run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::LinksEntry;
using test::pathExists;
using test::ToolResult;

using Names = std::vector<std::string>;

class SetupDriver : public test::SetupRunTest {
protected:
  /// The ghc archive under another name, with no instructions to carry out.
  LinksEntry bare(const std::string& name, const std::string& version = "7.8.4") const {
    return {name, version, world.ghcEntry.url, world.ghc.sha1, {}};
  }
  std::string verifiedGhc() const { return verifiedLines(world.ghc); }
};

TEST_F(SetupDriver, PresenceOfTheInstallDirectoryDecidesWhatIsDone) {
  struct Case {
    const char* what;
    std::function<void(const std::string& installDir)> make;
    bool done;
  };
  const std::string elsewhere = scratch / "elsewhere";
  createDirectories(Path::fromText(elsewhere));
  const Case cases[] = {
      {"directory made by hand", [](const std::string& d) { createDirectories(Path::fromText(d)); },
       true},
      {"link to a directory",
       [&](const std::string& d) { ASSERT_EQ(::symlink(elsewhere.c_str(), d.c_str()), 0); }, true},
      {"dangling link",
       [&](const std::string& d) {
         ASSERT_EQ(::symlink((scratch / "gone").c_str(), d.c_str()), 0);
       },
       false},
      {"regular file", [](const std::string& d) { test::writeFile(d, "not a tree"); }, false},
      {"directory with its install marker",
       [&](const std::string& d) {
         createDirectories(Path::fromText(d));
         createDirectories(Path::fromText(marker("ghc", "7.8.4")).parent());
         test::writeFile(marker("ghc", "7.8.4"), "");
       },
       false},
  };
  world.serveLinks(server, {bare("ghc")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    createDirectories(Path::fromText(env("ghc")));
    c.make(env("ghc/ghc-7.8.4"));
    server.clearRequests();

    const ToolResult r = run();

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              kHeading + (c.done ? std::string("Already have: ghc-7.8.4\n") : verifiedGhc()));
    EXPECT_EQ(archiveRequests().size(), c.done ? 0u : 1u);
    EXPECT_EQ(pathExists(env("ghc/" + world.ghc.fileName)), !c.done);
  }
}

// Only "ghc" and "cabal" have interpreters, and the name is looked at only
// after the download: the archive is fetched and verified, then the run
// stops; the next run does all of it again.
TEST_F(SetupDriver, AnUnexpectedNameIsDownloadedIntoItsOwnDirectoryThenStops) {
  for (const std::string name : {"docs", "a/b"}) {
    SCOPED_TRACE(name);
    removeEnvironment();
    world.serveLinks(server, {bare(name, "1")});
    for (int pass = 0; pass < 2; ++pass) {
      server.clearRequests();

      const ToolResult r = run();

      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, kHeading + verifiedGhc());
      EXPECT_EQ(r.err, "quillane-setup: Unexpected download" + name + "\n");
      EXPECT_EQ(archiveRequests().size(), 1u);
      EXPECT_TRUE(pathExists(env(name + "/" + world.ghc.fileName)));
    }
  }
  EXPECT_EQ(entries(env("")), Names{"a"});
  EXPECT_EQ(entries(env("a")), Names{"b"});
}

// A links document from the server must not lead us to make, unpack or
// delete anything outside the environment directory.
TEST_F(SetupDriver, NamesAndVersionsLeadingOutOfTheEnvironmentAreRefused) {
  struct Case {
    std::string name;
    std::string version;
    std::string why = "it would be installed outside the environment directory";
  };
  const std::string noDirectory = "it names no directory inside the environment directory";
  const Case cases[] = {{"/abs", "1"},
                        {"../x", "1"},
                        {"a/../b", "1"},
                        {"ghc", "1/../../x"},
                        {".", "1", noDirectory},
                        {"", "1", noDirectory},
                        {"./.", "1", noDirectory}};
  world.serveLinks(server, {world.ghcEntry});
  ASSERT_EQ(run().out, kHeading + ghcLines());
  const Names rootBefore = entries(root);
  const Names scratchBefore = entries(scratch.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    world.serveLinks(server, {world.ghcEntry, bare(c.name, c.version)});
    server.clearRequests();

    const ToolResult r = run();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kHeading + std::string("Already have: ghc-7.8.4\n"));
    EXPECT_EQ(r.err, "quillane-setup: refusing the download \"" + c.name + "\" version \"" +
                         c.version + "\": " + c.why + "\n");
    EXPECT_EQ(archiveRequests(), Names{});
    EXPECT_EQ(entries(root), rootBefore);
    EXPECT_EQ(entries(scratch.path()), scratchBefore);
    EXPECT_EQ(entries(env("")), Names{"ghc"});
    EXPECT_EQ(entries(env("ghc")), Names{"ghc-7.8.4"});
  }
  EXPECT_FALSE(pathExists("/abs"));
}

// The marker of an unfinished install lies apart from every download
// directory, under a name no entry or archive can spell, so none of these
// can take it for an install directory or remove it.
TEST_F(SetupDriver, InstallMarkersMeetNoArchiveAndNoOtherEntry) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<LinksEntry> entries;
    const char* failFirst;  // the fixture stage that fails the first run; "" for none
    std::string first;      // output of the first run, after the heading
    std::string second;     // and of the next
  };
  const std::string have = "Already have: ghc-7.8.4\n";
  const std::string longVersion(246, 'v');  // "ghc-" and it make 250 bytes
  LinksEntry markerNamed = world.ghcEntry;
  markerNamed.url = server.url("/archives/ghc-7.8.4.incomplete");
  markerNamed.instructions[0] = "tar xJf ghc-7.8.4.incomplete";
  server.route("/archives/ghc-7.8.4.incomplete",
               test::Response::ok(test::readFile(world.ghc.path)));
  const std::string markerNamedLines =
      "downloading: ghc-7.8.4.incomplete\nVerified sha1: " + world.ghc.sha1 +
      "\nDecompressing XZ archive\n";
  const Case cases[] = {
      {"a version with \"/\" below another entry's install directory",
       [] {},
       {bare("ghc", "7.8.4/x"), world.ghcEntry},
       "",
       verifiedGhc() + ghcLines(),
       verifiedGhc() + have},
      {"an installed version ending in .incomplete",
       [&] { createDirectories(Path::fromText(env("ghc/ghc-7.8.4.incomplete"))); },
       {bare("ghc", "7.8.4.incomplete"), world.ghcEntry},
       "",
       "Already have: ghc-7.8.4.incomplete\n" + ghcLines(),
       "Already have: ghc-7.8.4.incomplete\n" + have},
      {"an archive named like the marker, unpacked before the build fails",
       [] {},
       {markerNamed},
       "configure",
       markerNamedLines,
       markerNamedLines + "configured ghc-7.8.4 for " + env("ghc/ghc-7.8.4") + "\n"},
      {"an install directory name of 250 bytes",
       [] {},
       {bare("ghc", longVersion)},
       "",
       verifiedGhc(),
       verifiedGhc()},
      {"a marker of the earlier layout beside an unfinished tree",
       [&] {
         createDirectories(Path::fromText(env("ghc/ghc-7.8.4")));
         test::writeFile(env("ghc/ghc-7.8.4.incomplete"), "");
       },
       {world.ghcEntry},
       "",
       ghcLines(),
       have},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeEnvironment();
    c.plant();
    world.serveLinks(server, c.entries);

    const ToolResult first = *c.failFirst ? runFailing(c.failFirst) : run();
    const ToolResult second = run();

    EXPECT_EQ(first.exitCode, *c.failFirst ? 1 : 0) << first.err;
    EXPECT_EQ(first.out, kHeading + c.first);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, kHeading + c.second);
    EXPECT_EQ(entries(root + "/incomplete"), Names{});
  }
}

TEST(InstallMarker, OneForEachInstallDirectory) {
  EXPECT_EQ(installMarker("ghc", "7.8.4/."), installMarker("ghc", "7.8.4"));
  EXPECT_EQ(installMarker("./ghc", "7.8.4"), installMarker("ghc", "7.8.4"));
  EXPECT_NE(installMarker("ghc", "7.8.4/x"), installMarker("ghc", "7.8.4"));
  EXPECT_NE(installMarker("ghc-7.8", "4"), installMarker("ghc", "7.8.4"));
  EXPECT_EQ(installMarker("ghc", "7.8.4").parent(), Path::fromText("incomplete"));
}

TEST_F(SetupDriver, AFailingSecondDownloadLeavesTheFirstInstalledForTheNextRun) {
  LinksEntry badCabal = world.cabalEntry;
  badCabal.sha1 = world.ghc.sha1;
  world.serveLinks(server, {world.ghcEntry, badCabal});

  const ToolResult failed = run();

  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, kHeading + ghcLines() + "downloading: " + world.cabal.fileName + "\n");
  EXPECT_EQ(failed.err, "quillane-setup: corrupted download\n");
  EXPECT_TRUE(pathExists(ghcExe()));

  world.serveLinks(server, {world.ghcEntry, world.cabalEntry});
  server.clearRequests();
  const ToolResult again = run();

  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, kHeading + std::string("Already have: ghc-7.8.4\n") + cabalLines());
  EXPECT_EQ(archiveRequests(), Names{"/archives/" + world.cabal.fileName});
  EXPECT_TRUE(pathExists(cabalExe()));
}

}  // namespace
}  // namespace quillane
