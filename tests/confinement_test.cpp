// Through the built tool: what a hostile links document or an earlier
// archive's links can make the tool itself touch. Unpack lines name a file
// of the download directory and nothing else; every write, rename and
// removal stays inside the root once symbolic links are resolved; the
// install markers cannot be met by an archive or another entry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::LinksEntry;
using test::pathExists;
using test::readFile;
using test::Response;
using test::ToolResult;

using Names = std::vector<std::string>;
using Lines = std::vector<std::string>;

const std::string kNotes = "the user's notes, kept outside the root\n";

// The first "tar" on PATH, other than ours.
std::string realTar() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string candidate = std::string(dir) + "/tar";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "tar";
}

class Confined : public SetupRunTest {
 protected:
  Confined() {
    createDirectories(Path::fromText(bin));
    test::writeFile(bin + "/tar",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tarLog + "'\nexec '" + realTar() +
                        "' \"$@\"\n",
                    0755);
    createDirectories(Path::fromText(outside));
    test::writeFile(notes, kNotes);
  }

  /// A run with the recording tar first on PATH.
  ToolResult runRecorded() const {
    test::ToolRun r = toolRun();
    r.setEnv["PATH"] = bin + ":" + getEnv("PATH").value_or("/usr/bin:/bin");
    return test::runTool(r);
  }
  /// What the recording tar was asked to do; empty when it never started.
  std::string tarCalls() const { return pathExists(tarLog) ? readFile(tarLog) : ""; }

  /// Back to a root with no environment and no markers, and tar unused.
  void reset() const {
    removeEnvironment();
    if (pathExists(root + "/incomplete")) removeTree(Path::fromText(root + "/incomplete"));
    if (pathExists(tarLog)) removeFile(Path::fromText(tarLog));
  }

  LinksEntry ghcWith(Lines lines, const std::string& version = "7.8.4") const {
    return {"ghc", version, world.ghcEntry.url, world.ghc.sha1, std::move(lines)};
  }
  /// The ghc archive served under another file name.
  std::string serveGhcAs(const std::string& fileName) {
    server.route("/archives/" + fileName, Response::ok(readFile(world.ghc.path)));
    return server.url("/archives/" + fileName);
  }
  static void link(const std::string& target, const std::string& name) {
    createDirectories(Path::fromText(name).parent());
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
  }
  static std::string refusal(const std::string& rest) {
    return "quillane-setup: user error (refusing to unpack " + rest +
           ": the archive path must stay inside the download directory)\n";
  }
  std::string outsideRoot(const std::string& action, const std::string& path) const {
    return "quillane-setup: user error (refusing to " + action + " \"" + path +
           "\": it lies outside the root \"" + root +
           "\" once symbolic links are resolved)\n";
  }

  const std::string bin = scratch / "bin";
  const std::string tarLog = scratch / "tar-calls";
  const std::string outside = scratch / "outside";
  const std::string notes = outside + "/notes";
};

// tar reads "host:file" as a file of another host (it starts the remote
// shell for it) and "-" as its standard input; a NUL would cut the name
// short on its way to the system.
TEST_F(Confined, UnpackLinesNamingAnythingButALocalFileAreRefusedBeforeTarRuns) {
  struct Case {
    std::string rest;   // as the links document gives it (YAML escapes allowed)
    std::string shown;  // as the failure quotes it
  };
  const Case cases[] = {
      {"somehost:ghc-7.8.4.tar.xz", "\"somehost:ghc-7.8.4.tar.xz\""},
      {"user@somehost:dir/ghc-7.8.4.tar.xz", "\"user@somehost:dir/ghc-7.8.4.tar.xz\""},
      {"-", "\"-\""},
      {"ghc-7.8.4.tar.xz\\0.other", "\"ghc-7.8.4.tar.xz\\NUL.other\""},
      {"../ghc/ghc-7.8.4.tar.xz", "\"../ghc/ghc-7.8.4.tar.xz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    reset();
    // linksDocument quotes every text; this puts the YAML escape back.
    std::string document = test::linksDocument({ghcWith({"tar xJf @REST@"})});
    document.replace(document.find("@REST@"), 6, c.rest);
    server.route("/static/setup/linux64/ghc-7.8-links.yaml", Response::ok(document));

    const ToolResult r = runRecorded();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, refusal(c.shown));
    EXPECT_EQ(r.out, kHeading + verifiedLines(world.ghc));
    EXPECT_EQ(tarCalls(), "");
    EXPECT_EQ(entries(env("ghc")), Names{world.ghc.fileName});
  }
}

TEST_F(Confined, UnusualButLocalUnpackNamesStillWork) {
  struct Case {
    std::string fileName;  // as the URL ends
    std::string rest;
  };
  const Case cases[] = {
      {"-ghc.tar.xz", "-ghc.tar.xz"},         // tar takes it as the argument of "f"
      {"h:ghc.tar.xz", "./h:ghc.tar.xz"},     // the "/" comes before the ":"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    reset();
    LinksEntry entry = ghcWith(test::ghcInstructions("7.8.4"));
    entry.url = serveGhcAs(c.fileName);
    entry.instructions[0] = "tar xJf " + c.rest;
    world.serveLinks(server, {entry});

    const ToolResult r = runRecorded();

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(tarCalls(), "xJf " + c.rest + "\n");
    EXPECT_EQ(entries(env("ghc")), Names{"ghc-7.8.4"});
    EXPECT_TRUE(pathExists(ghcExe()));
  }
}

// Each way an earlier archive (here: the test, by hand) can leave a link in
// the download directory, and the one file outside the root that the tool
// must not touch through it.
TEST_F(Confined, LinksLeftInTheTreeNeverLeadTheToolOutsideTheRoot) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<LinksEntry> entries;
    std::string err;  // empty: the run succeeds
  };
  const std::string cabalSource = env("cabal/cabal-install-1.20.0.3");
  const std::string cabalInstall = env("cabal/cabal-1.20.0.3");
  const LinksEntry cabalDeeper{"cabal", "1.20.0.3/x", world.cabalEntry.url, world.cabal.sha1, {}};
  LinksEntry bootstrapDeeper = cabalDeeper;
  bootstrapDeeper.instructions = {"cd cabal-install-1.20.0.3/x", "./bootstrap.sh", "cd ..",
                                  "rm -r cabal-install-1.20.0.3/x"};
  LinksEntry moveDeeper = cabalDeeper;
  moveDeeper.instructions = {"mkdir cabal-1.20.0.3/x",
                             "mv $HOME/.cabal/bin/cabal cabal-1.20.0.3/x/"};
  const std::string ghcArchive = env("ghc/" + world.ghc.fileName);
  const Case cases[] = {
      {"an unpack line through a link to a directory outside",
       [&] {
         test::writeFile(outside + "/" + world.ghc.fileName, readFile(world.ghc.path));
         link(outside, env("ghc/lnk"));
       },
       {ghcWith({"tar xJf lnk/" + world.ghc.fileName})},
       outsideRoot("unpack", env("ghc/lnk/" + world.ghc.fileName))},
      {"a symbolic link named like the archive", [&] { link(notes, ghcArchive); },
       {world.ghcEntry}, ""},
      {"a hard link named like the archive",
       [&] {
         createDirectories(Path::fromText(env("ghc")));
         ASSERT_EQ(::link(notes.c_str(), ghcArchive.c_str()), 0);
       },
       {world.ghcEntry}, ""},
      {"a symbolic link named like the install marker",
       [&] { link(notes, marker("ghc", "7.8.4")); }, {world.ghcEntry}, ""},
      {"a hard link named like the install marker",
       [&] {
         createDirectories(Path::fromText(marker("ghc", "7.8.4")).parent());
         ASSERT_EQ(::link(notes.c_str(), marker("ghc", "7.8.4").c_str()), 0);
       },
       {world.ghcEntry}, ""},
      {"a download name through a link to a directory outside",
       [&] { link(outside, env("ghc/sub")); },
       {{"ghc/sub", "7.8.4", world.ghcEntry.url, world.ghc.sha1, {}}},
       outsideRoot("write", env("ghc/sub/" + world.ghc.fileName))},
      {"a deeper download name through a link to a directory outside",
       [&] { link(outside, env("ghc/sub")); },
       {{"ghc/sub/deeper", "7.8.4", world.ghcEntry.url, world.ghc.sha1, {}}},
       outsideRoot("create the directory", env("ghc/sub/deeper"))},
      {"a source tree through a link, removed after the bootstrap",
       [&] {
         createDirectories(Path::fromText(outside + "/x"));
         test::writeFile(outside + "/x/bootstrap.sh", "#!/bin/sh\nexit 0\n", 0755);
         link(outside, cabalSource);
       },
       {bootstrapDeeper}, outsideRoot("remove", cabalSource + "/x")},
      {"an install directory through a link, made for the built cabal",
       [&] { link(outside, cabalInstall); }, {moveDeeper},
       outsideRoot("create the directory", cabalInstall + "/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    if (pathExists(outside)) removeTree(Path::fromText(outside));
    createDirectories(Path::fromText(outside));
    test::writeFile(notes, kNotes);
    c.plant();
    const Names outsideBefore = entries(outside);
    world.serveLinks(server, c.entries);

    const ToolResult r = run();

    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
    EXPECT_EQ(readFile(notes), kNotes);
    EXPECT_EQ(entries(outside), outsideBefore);
    if (pathExists(outside + "/x")) {
      EXPECT_EQ(entries(outside + "/x"), Names{"bootstrap.sh"});
    }
    if (c.err.empty()) {
      EXPECT_TRUE(pathExists(ghcExe()));
    }
  }
}

// The check itself, on the cases a text comparison gets wrong.
TEST(ConfinementCheck, ResolvesTheDirectoryAndComparesWholeComponents) {
  test::TempDir tmp;
  const std::string root = tmp / "root";
  createDirectories(Path::fromText(root + "/sub"));
  createDirectories(Path::fromText(tmp / "root2"));
  ASSERT_EQ(::symlink((tmp / "root2").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (tmp / "in").c_str()), 0);
  const quillane::Confinement inside(Path::fromText(root));
  const std::pair<std::string, bool> cases[] = {
      {root + "/file", true},
      {root + "/sub/file", true},
      {root + "/out", true},  // the link itself, not what it points to
      {root + "/missing/file", true},  // nothing to resolve: the operation fails alone
      {tmp / "in/file", true},
      {root + "/out/file", false},
      {tmp / "root2/file", false},  // a sibling whose name begins like the root's
      {root + "/sub/.", true},
      {root + "/sub/..", false},  // the root itself
      {root + "/..", false},
      {tmp / "file", false},
  };
  for (const auto& [path, allowed] : cases) {
    SCOPED_TRACE(path);
    bool refused = false;
    try {
      inside.require("write", Path::fromText(path));
    } catch (const IoFailure&) {
      refused = true;
    }
    EXPECT_EQ(refused, !allowed);
  }
}

}  // namespace
}  // namespace quillane
