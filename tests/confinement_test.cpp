// Through the built tool: what a hostile links document or an earlier
// archive's links can make the tool itself touch. Unpack lines name a file
// of the download directory and nothing else; every write, rename and
// removal stays inside the root once symbolic links are resolved; the
// install markers cannot be met by an archive or another entry.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/landlock.hpp"
#include "platform/process.hpp"
#include "platform/sha1.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/setup_run_fixture.hpp"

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

// The line the recording tar writes on standard error before its calls:
// that descriptor is inherited, so it stays writable when tar may write
// only beneath the download directory.
const std::string kTarCall = "recorded tar call: ";

class Confined : public test::SetupRunTest {
protected:
  Confined() {
    createDirectories(Path::fromText(bin));
    test::writeFile(
        bin + "/tar",
        "#!/bin/sh\nprintf '" + kTarCall + "%s\\n' \"$*\" >&2\nexec '" + realTar() + "' \"$@\"\n",
        0755);
    createDirectories(Path::fromText(outside));
    test::writeFile(notes, kNotes);
  }

  /// A run with the recording tar first on PATH; its calls are taken out of
  /// standard error.
  ToolResult runRecorded() {
    test::ToolRun r = toolRun();
    r.setEnv["PATH"] = bin + ":" + getEnv("PATH").value_or("/usr/bin:/bin");
    ToolResult result = test::runTool(r);
    std::string err;
    for (size_t at = 0; at < result.err.size();) {
      const size_t end = std::min(result.err.find('\n', at), result.err.size() - 1) + 1;
      const std::string line = result.err.substr(at, end - at);
      if (line.rfind(kTarCall, 0) == 0)
        tarCalls_ += line.substr(kTarCall.size());
      else
        err += line;
      at = end;
    }
    result.err = err;
    return result;
  }
  /// What the recording tar was asked to do; empty when it never started.
  std::string tarCalls() const { return tarCalls_; }

  /// Back to a root with no environment and no markers, and tar unused.
  void reset() {
    removeEnvironment();
    if (pathExists(root + "/incomplete")) removeTree(Path::fromText(root + "/incomplete"));
    tarCalls_.clear();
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
  /// The refusal of a path that leads outside the download directory of
  /// `name`.
  std::string outsideDownloads(const std::string& action, const std::string& path,
                               const std::string& name) const {
    return "quillane-setup: user error (refusing to " + action + " \"" + path +
           "\": it lies outside the download directory \"" + env(name) +
           "\" once symbolic links are resolved)\n";
  }
  /// The refusal of an unpack with a link that leads outside the download
  /// directory of `name`.
  std::string linkLeadsOut(const std::string& archive, const std::string& name,
                           const std::string& link) const {
    return "quillane-setup: user error (refusing to unpack \"" + archive +
           "\": the symbolic link \"" + env(name + "/" + link) +
           "\" leads outside the download directory \"" + env(name) + "\")\n";
  }

  /// Packs what `fill` puts in a staging directory into dir/fileName (gzip
  /// for a ".gz" name, else xz): the `members` named, or each top-level
  /// entry.
  static void pack(const std::string& dir, const std::string& fileName,
                   const std::function<void(const std::string&)>& fill,
                   std::vector<std::string> members = {}) {
    test::TempDir stage;
    fill(stage.path());
    std::vector<std::string> args = {
        "-C", stage.path(), fileName.ends_with(".gz") ? "-czf" : "-cJf", dir + "/" + fileName};
    if (members.empty()) members = entries(stage.path());
    args.insert(args.end(), members.begin(), members.end());
    const ChildResult tar =
        runChild(ChildSpec{.program = "tar", .args = args, .captureOutput = true});
    ASSERT_EQ(tar.code, 0) << tar.err;
  }
  /// Serves the archive packed into `archives`; the entry that downloads it.
  LinksEntry serve(const std::string& fileName, const std::string& name, const std::string& version,
                   Lines lines) {
    const std::string bytes = readFile(archives + "/" + fileName);
    server.route("/archives/" + fileName, Response::ok(bytes));
    return {name, version, server.url("/archives/" + fileName), sha1Hex(bytes), std::move(lines)};
  }
  /// Back to an outside directory that holds only the user's notes.
  void resetOutside() const {
    if (pathExists(outside)) removeTree(Path::fromText(outside));
    createDirectories(Path::fromText(outside));
    test::writeFile(notes, kNotes);
  }

  const std::string bin = scratch / "bin";
  std::string tarCalls_;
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
      {"-ghc.tar.xz", "-ghc.tar.xz"},      // tar takes it as the argument of "f"
      {"h:ghc.tar.xz", "./h:ghc.tar.xz"},  // the "/" comes before the ":"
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
       outsideDownloads("unpack", env("ghc/lnk/" + world.ghc.fileName), "ghc")},
      {"a symbolic link named like the archive",
       [&] { link(notes, ghcArchive); },
       {world.ghcEntry},
       ""},
      {"a hard link named like the archive",
       [&] {
         createDirectories(Path::fromText(env("ghc")));
         ASSERT_EQ(::link(notes.c_str(), ghcArchive.c_str()), 0);
       },
       {world.ghcEntry},
       ""},
      {"a symbolic link named like the install marker",
       [&] { link(notes, marker("ghc", "7.8.4")); },
       {world.ghcEntry},
       ""},
      {"a hard link named like the install marker",
       [&] {
         createDirectories(Path::fromText(marker("ghc", "7.8.4")).parent());
         ASSERT_EQ(::link(notes.c_str(), marker("ghc", "7.8.4").c_str()), 0);
       },
       {world.ghcEntry},
       ""},
      {"a download name through a link to a directory outside",
       [&] { link(outside, env("ghc/sub")); },
       {{"ghc/sub", "7.8.4", world.ghcEntry.url, world.ghc.sha1, {}}},
       outsideDownloads("download into", env("ghc/sub"), "ghc")},
      {"a deeper download name through a link to a directory outside",
       [&] { link(outside, env("ghc/sub")); },
       {{"ghc/sub/deeper", "7.8.4", world.ghcEntry.url, world.ghc.sha1, {}}},
       outsideDownloads("create the directory", env("ghc/sub/deeper"), "ghc")},
      {"a source tree through a link: not bootstrapped, not removed",
       [&] {
         createDirectories(Path::fromText(outside + "/x"));
         test::writeFile(outside + "/x/bootstrap.sh", "#!/bin/sh\n: > ran\n", 0755);
         link(outside, cabalSource);
       },
       {bootstrapDeeper},
       outsideDownloads("bootstrap in", cabalSource + "/x", "cabal")},
      {"an install directory through a link, made for the built cabal",
       [&] { link(outside, cabalInstall); },
       {moveDeeper},
       outsideDownloads("create the directory", cabalInstall + "/x", "cabal")},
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

// tar holds back the links of the archive it extracts, but follows those an
// earlier unpack left: such a link must not carry a later unpack out, be it
// the next line of the same entry or another entry in the same directory.
TEST_F(Confined, ALinkOneUnpackLeftNeverCarriesALaterUnpackOut) {
  struct Case {
    const char* what;
    std::string target;  // of the link "esc" (or "sub") the first archive leaves
    bool sameEntry;
    bool userDisk;  // "environment" is the user's link to another disk
    bool refused;
  };
  const Case cases[] = {
      {"the next line of the same entry", outside, true, false, true},
      {"another entry sharing the download directory", outside, false, false, true},
      {"a dangling link into a directory outside", outside + "/new", true, false, true},
      {"with the download directory on the user's other disk", outside, true, true, true},
      {"a link that stays inside is followed", ".", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    resetOutside();
    const std::string disk = scratch / "disk";
    if (pathExists(disk)) removeTree(Path::fromText(disk));
    if (c.userDisk) {
      createDirectories(Path::fromText(disk));
      link(disk, root + "/environment");
    }
    const std::string through = c.refused ? "esc" : "sub";
    const std::string inner = c.sameEntry ? "inner.tar.xz" : "b.tar.xz";
    pack(archives, inner,
         [&](const std::string& stage) {
           createDirectories(Path::fromText(stage + "/" + through));
           test::writeFile(stage + "/" + through + "/pwned", "written through the link\n");
         },
         {through + "/pwned"});
    pack(archives, "a.tar.xz", [&](const std::string& stage) {
      ASSERT_EQ(::symlink(c.target.c_str(), (stage + "/" + through).c_str()), 0);
      if (c.sameEntry) test::writeFile(stage + "/" + inner, readFile(archives + "/" + inner));
    });
    std::vector<LinksEntry> served;
    if (c.sameEntry) {
      served = {serve("a.tar.xz", "ghc", "1", {"tar xJf a.tar.xz", "tar xJf " + inner})};
    } else {
      served = {serve("a.tar.xz", "ghc", "1", {"tar xJf a.tar.xz"}),
                serve(inner, "ghc", "2", {"tar xJf " + inner})};
    }
    world.serveLinks(server, served);

    const ToolResult r = run();

    EXPECT_EQ(r.err, c.refused ? linkLeadsOut(inner, "ghc", through) : "");
    EXPECT_EQ(r.exitCode, c.refused ? 1 : 0);
    std::string out = std::string(kHeading) +
                      "downloading: a.tar.xz\nVerified sha1: " + served[0].sha1 +
                      "\nDecompressing XZ archive\n";
    if (!c.sameEntry) out += "downloading: " + inner + "\nVerified sha1: " + served[1].sha1 + "\n";
    if (!c.refused) out += "Decompressing XZ archive\n";
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(entries(outside), Names{"notes"});
    EXPECT_EQ(readFile(notes), kNotes);
    if (c.refused) {
      EXPECT_TRUE(pathExists(env("ghc/" + inner)));
    } else {
      EXPECT_EQ(readFile(env("ghc/pwned")), "written through the link\n");
    }
    if (c.userDisk) {
      EXPECT_TRUE(pathExists(disk + "/ghc/" + inner));
      removeFile(Path::fromText(root + "/environment"));
    }
  }
}

// tar may replace a link on the archive's own path while it reads it: the
// removal of the archive afterwards goes through the link as it is then.
TEST_F(Confined, TheArchiveIsRemovedOnlyWhereItStillLiesInsideOnceTarHasRun) {
  const std::string victim = outside + "/x.tar.xz";
  test::writeFile(victim, "the victim's own file\n");
  pack(archives, "x.tar.xz", [&](const std::string& stage) {
    ASSERT_EQ(::symlink(outside.c_str(), (stage + "/sub").c_str()), 0);
  });
  pack(archives, "a.tar.xz", [&](const std::string& stage) {
    ASSERT_EQ(::symlink(".", (stage + "/sub").c_str()), 0);
    test::writeFile(stage + "/x.tar.xz", readFile(archives + "/x.tar.xz"));
  });
  const LinksEntry entry =
      serve("a.tar.xz", "ghc", "1", {"tar xJf a.tar.xz", "tar xJf sub/x.tar.xz"});
  world.serveLinks(server, {entry});

  const ToolResult r = run();

  EXPECT_EQ(r.err, outsideDownloads("remove", "sub/x.tar.xz", "ghc"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, std::string(kHeading) + "downloading: a.tar.xz\nVerified sha1: " + entry.sha1 +
                       "\nDecompressing XZ archive\nDecompressing XZ archive\n");
  EXPECT_EQ(readFile(victim), "the victim's own file\n");
  EXPECT_TRUE(pathExists(env("ghc/x.tar.xz")));
}

// An archive whose tree is a link: its configure or bootstrap.sh, wherever
// the link leads, is never run.
TEST_F(Confined, ABuildDirectoryLeftAsALinkIsNeverEntered) {
  struct Case {
    const char* what;
    std::string name;
    std::string archive;
    std::string tree;
    std::string program;
    Lines lines;
    std::string action;
  };
  const Case cases[] = {
      {"the GHC tree", "ghc", "ghc-7.8.4.tar.xz", "ghc-7.8.4", "configure",
       test::ghcInstructions("7.8.4"), "configure and install in"},
      {"the cabal source tree", "cabal", "cabal-install-1.20.0.3.tar.gz", "cabal-install-1.20.0.3",
       "bootstrap.sh", test::cabalInstructions("1.20.0.3"), "bootstrap in"},
  };
  putUserCabal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    resetOutside();
    const std::string project = outside + "/project";
    createDirectories(Path::fromText(project));
    test::writeFile(project + "/" + c.program, "#!/bin/sh\n: > ran\nexit 0\n", 0755);
    pack(archives, c.archive, [&](const std::string& stage) {
      ASSERT_EQ(::symlink(project.c_str(), (stage + "/" + c.tree).c_str()), 0);
    });
    const LinksEntry entry =
        serve(c.archive, c.name, c.name == "ghc" ? "7.8.4" : "1.20.0.3", c.lines);
    world.serveLinks(server, {entry});

    const ToolResult r = run();

    EXPECT_EQ(r.err, outsideDownloads(c.action, env(c.name + "/" + c.tree), c.name));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(entries(project), Names{c.program});
    EXPECT_EQ(readFile(userCabal()), "#!/bin/sh\necho user cabal\n");
  }
}

// What the set-aside step leaves in place at ~/.cabal/bin/cabal is the
// user's: the move block moves only a built file.
TEST_F(Confined, OnlyAFileIsMovedFromTheHomeCabalPath) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::string keep = outside + "/dir";
  const Case cases[] = {
      {"a directory",
       [&] {
         createDirectories(Path::fromText(userCabal()));
         test::writeFile(userCabal() + "/own", "the user's\n");
       }},
      {"a link to a directory",
       [&] {
         createDirectories(Path::fromText(keep));
         link(keep, userCabal());
       }},
      {"a dangling link", [&] { link(outside + "/missing", userCabal()); }},
  };
  LinksEntry entry = world.cabalEntry;
  entry.instructions = {"mkdir cabal-1.20.0.3", "mv $HOME/.cabal/bin/cabal cabal-1.20.0.3/"};
  world.serveLinks(server, {entry});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    resetOutside();
    if (pathExists(home)) removeTree(Path::fromText(home));
    c.plant();
    const auto before = statNoFollow(Path::fromText(userCabal()));
    ASSERT_TRUE(before);

    const ToolResult r = run();

    EXPECT_EQ(r.err, "quillane-setup: user error (refusing to move \"" + userCabal() +
                         "\" into the install directory: it is neither a file nor a symbolic "
                         "link to one)\n");
    EXPECT_EQ(r.exitCode, 1);
    const auto after = statNoFollow(Path::fromText(userCabal()));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->st_ino, before->st_ino);
    EXPECT_EQ(entries(env("cabal/cabal-1.20.0.3/bin")), Names{});
    if (S_ISDIR(after->st_mode)) {
      EXPECT_EQ(readFile(userCabal() + "/own"), "the user's\n");
    }
  }
}

// Large trees kept on another disk: the user's links at "environment" and
// at "environment/<name>" are followed, and the next run finds the trees.
TEST_F(Confined, TheUsersLinksAtTheEnvironmentAreFollowed) {
  const std::string disk = scratch / "disk";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"environment",
       [&] {
         createDirectories(Path::fromText(disk));
         link(disk, root + "/environment");
       }},
      {"environment/ghc and environment/cabal",
       [&] {
         link(disk + "/ghc", env("ghc"));
         link(disk + "/cabal", env("cabal"));
         createDirectories(Path::fromText(disk + "/ghc"));
         createDirectories(Path::fromText(disk + "/cabal"));
       }},
  };
  world.serveLinks(server, {world.ghcEntry, world.cabalEntry});
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    reset();
    if (pathExists(disk)) removeTree(Path::fromText(disk));
    plant();

    const ToolResult r = run();

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kHeading + ghcLines() + cabalLines());
    EXPECT_TRUE(pathExists(disk + "/ghc/ghc-7.8.4/bin/ghc"));
    EXPECT_TRUE(pathExists(disk + "/cabal/cabal-1.20.0.3/bin/cabal"));
    EXPECT_EQ(run().out,
              std::string(kHeading) + "Already have: ghc-7.8.4\nAlready have: cabal-1.20.0.3\n");
  }
}

// Where the kernel has Landlock, tar and what it starts cannot write
// outside the download directory at all; the build programs can (a
// bootstrap leaves the built cabal in the home directory).
TEST_F(Confined, TarAloneWritesOnlyBeneathTheDownloadDirectory) {
  if (landlockAbi() < 2) GTEST_SKIP() << "the kernel offers no Landlock ABI 2";
  const std::string wrapper = scratch / "writing-bin";
  const std::string attempt = outside + "/written-by-tar";
  createDirectories(Path::fromText(wrapper));
  test::writeFile(wrapper + "/tar",
                  "#!/bin/sh\n(: > '" + attempt + "') 2>/dev/null\n: > tar-was-here\nexec '" +
                      realTar() + "' \"$@\"\n",
                  0755);
  world.serveLinks(server, {world.ghcEntry, world.cabalEntry});
  test::ToolRun spec = toolRun();
  spec.setEnv["PATH"] = wrapper + ":" + getEnv("PATH").value_or("/usr/bin:/bin");

  const ToolResult r = test::runTool(spec);

  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(pathExists(attempt));
  EXPECT_TRUE(pathExists(env("ghc/tar-was-here")));
  EXPECT_TRUE(pathExists(cabalExe()));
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
      {root + "/file", true},         {root + "/sub/file", true},
      {root + "/out", true},           // the link itself, not what it points to
      {root + "/missing/file", true},  // nothing to resolve: the operation fails alone
      {tmp / "in/file", true},        {root + "/out/file", false},
      {tmp / "root2/file", false},  // a sibling whose name begins like the root's
      {root + "/sub/.", true},        {root + "/sub/..", false},  // the root itself
      {root + "/..", false},          {tmp / "file", false},
  };
  for (const auto& [path, allowed] : cases) {
    SCOPED_TRACE(path);
    const auto refusal =
        test::failureOf<IoFailure>([&] { inside.require("write", Path::fromText(path)); });
    EXPECT_EQ(refusal.has_value(), !allowed);
  }
}

// A directory used whole (a step's program runs in it): resolved with every
// link followed, the directory itself included.
TEST(ConfinementCheck, ADirectoryUsedWholeMustResolveInside) {
  test::TempDir tmp;
  const std::string dl = tmp / "dl";
  createDirectories(Path::fromText(dl + "/tree"));
  createDirectories(Path::fromText(tmp / "dl2"));
  ASSERT_EQ(::symlink("tree", (dl + "/in").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dl + "/self").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "dl2").c_str(), (dl + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dl + "/up").c_str()), 0);
  const quillane::Confinement inside(Path::fromText(dl), "the download directory");
  const std::pair<std::string, bool> cases[] = {
      {dl + "/tree", true},    {dl + "/in", true},  {dl + "/self", true},
      {dl + "/missing", true},  // entering it fails by itself
      {dl + "/out", false},    {dl + "/up", false}, {dl + "/tree/../..", false},
  };
  for (const auto& [dir, allowed] : cases) {
    SCOPED_TRACE(dir);
    const auto failure =
        test::failureOf([&] { inside.requireInside("build in", Path::fromText(dir)); });
    if (allowed)
      EXPECT_EQ(failure, std::nullopt);
    else
      EXPECT_EQ(failure, "user error (refusing to build in \"" + dir +
                             "\": it lies outside the download directory \"" + dl +
                             "\" once symbolic links are resolved)");
  }
}

// The check before tar starts, on each shape a link in the tree can take;
// one link at a time, since the first that is refused is the one named. A
// link that climbs is judged by what tar could put on its way, not only by
// where it leads now.
TEST(ConfinementCheck, FindsALinkAnywhereInTheTreeThatLeadsOutOrCouldBeTurnedOut) {
  enum Verdict { kInside, kOut, kCouldTurnOut };
  struct Case {
    const char* what;
    std::string at;      // below the directory
    std::string target;  // "@" stands for the scratch directory around it
    Verdict verdict;
  };
  const Case cases[] = {
      {"absolute, outside", "esc", "@/outside", kOut},
      {"absolute, to a sibling named like it", "esc", "@/dl2", kOut},
      {"relative, climbing out", "a/b/esc", "../../..", kOut},
      {"to the directory itself", "sub", ".", kInside},
      {"to a tree inside", "a/esc", "b/c", kInside},
      {"dangling, into a missing directory outside", "esc", "@/outside/missing/dir", kOut},
      {"dangling, through a missing directory and out", "esc", "missing/../../outside", kOut},
      {"dangling, inside", "esc", "missing/deeper", kInside},
      {"to the parent", "esc", "..", kOut},
      // Each of these leads inside now, but a link that tar makes at once
      // where a ".." climbs, or a hard link that copies it higher up, would
      // carry it out.
      {"climbing out of missing directories", "esc", "m1/m2/../..", kCouldTurnOut},
      {"climbing out of a real directory", "a/esc", "../b", kCouldTurnOut},
      {"absolute, deep inside", "a/b/c/esc", "@/dl/a", kCouldTurnOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const std::string dl = tmp / "dl";
    createDirectories(Path::fromText(dl + "/a/b/c"));
    createDirectories(Path::fromText(tmp / "outside"));
    createDirectories(Path::fromText(tmp / "dl2"));
    std::string target = c.target;
    if (target.rfind("@", 0) == 0) target = tmp.path() + target.substr(1);
    ASSERT_EQ(::symlink(target.c_str(), (dl + "/" + c.at).c_str()), 0);
    const quillane::Confinement inside(Path::fromText(dl), "the download directory");
    const auto failure = test::failureOf(
        [&] { inside.requireNoLinkLeadingOut("unpack", Path::fromText("x.tar.xz")); });
    const std::string refusal =
        "user error (refusing to unpack \"x.tar.xz\": the symbolic link \"" + dl + "/" + c.at +
        "\" ";
    const std::string where = " the download directory \"" + dl + "\")";
    if (c.verdict == kInside)
      EXPECT_EQ(failure, std::nullopt);
    else if (c.verdict == kOut)
      EXPECT_EQ(failure, refusal + "leads outside" + where);
    else
      EXPECT_EQ(failure, refusal +
                             "has a target that starts at \"/\" or climbs with \"..\", which "
                             "later links can turn outside" +
                             where);
  }
}

// An archive chooses how deep the tree is: the walk holds no frame of its
// own per level, and a link at the bottom is still found.
TEST(ConfinementCheck, ATreeAsDeepAsAPathCanSpellIsWalked) {
  test::TempDir tmp;
  const std::string dl = tmp / "dl";
  std::string deep = dl;
  while (deep.size() + 2 < PATH_MAX - 16) deep += "/a";
  createDirectories(Path::fromText(deep));
  ASSERT_EQ(::symlink("/", (deep + "/esc").c_str()), 0);
  const quillane::Confinement inside(Path::fromText(dl), "the download directory");
  const auto failure = test::failureOf(
      [&] { inside.requireNoLinkLeadingOut("unpack", Path::fromText("x.tar.xz")); });
  EXPECT_EQ(failure, "user error (refusing to unpack \"x.tar.xz\": the symbolic link \"" + deep +
                         "/esc\" leads outside the download directory \"" + dl + "\")");
}

// Links that cannot be followed lead nowhere anything can be written.
TEST(ConfinementCheck, ALoopOfLinksIsLetThrough) {
  test::TempDir tmp;
  const std::string dl = tmp / "dl";
  createDirectories(Path::fromText(dl));
  ASSERT_EQ(::symlink("loop2", (dl + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (dl + "/loop2").c_str()), 0);
  const quillane::Confinement inside(Path::fromText(dl), "the download directory");
  EXPECT_NO_THROW(inside.requireNoLinkLeadingOut("unpack", Path::fromText("x.tar.xz")));
}

// A directory the walk cannot list or search cannot be judged, whatever
// its mode: tar, as its owner, may change the mode and go through. Root
// reads every directory, so there the check runs as another user.
TEST(ConfinementCheck, ADirectoryThatCannotBeReadOrSearchedIsRefused) {
  struct Case {
    mode_t mode;
    const char* why;
  };
  const Case cases[] = {
      {0111, "cannot be read"},
      {0000, "cannot be read"},
      {0600, "cannot be searched"},
      {0444, "cannot be searched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir tmp;
    const std::string dl = tmp / "dl";
    createDirectories(Path::fromText(dl + "/d"));
    ASSERT_EQ(::symlink("/", (dl + "/d/esc").c_str()), 0);
    ASSERT_EQ(::chmod((dl + "/d").c_str(), c.mode), 0);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
      for (const std::string& p : {tmp.path(), dl, dl + "/d"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
      // Root keeps its real and saved ids, so it can take them back.
      ASSERT_EQ(::setegid(65534), 0);
      ASSERT_EQ(::seteuid(65534), 0);
    }
    const quillane::Confinement inside(Path::fromText(dl), "the download directory");
    const auto failure = test::failureOf(
        [&] { inside.requireNoLinkLeadingOut("unpack", Path::fromText("x.tar.xz")); });
    if (asRoot) {
      ASSERT_EQ(::seteuid(0), 0);
      ASSERT_EQ(::setegid(0), 0);
    }
    EXPECT_EQ(failure, "user error (refusing to unpack \"x.tar.xz\": the directory \"" + dl +
                           "/d\" " + c.why + ", so the links in it cannot be checked)");
    ::chmod((dl + "/d").c_str(), 0755);
  }
}

}  // namespace
}  // namespace quillane
