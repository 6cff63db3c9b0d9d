// The real install steps on the fixture archives: what they install, what
// they remove, what they leave behind after a failure, and the two scoped
// changes (working directory, the user's cabal executable) on every way out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "main/instructions.hpp"
#include "main/scope.hpp"
#include "main/steps.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/plugins_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::failureOf;
using test::FixtureArchive;
using test::pathExists;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The failure text expected in TarOnTheOtherCompressionFailsKeepingTheArchive spells 7.8.4 out
// instead of using this constant, so a change of the fixture version must be made there as well.
const std::string GV = test::fixtureGhcVersion;
const std::string CV = test::fixtureCabalVersion;

Path P(const std::string& text) { return Path::fromText(text); }

// Runs the program without arguments. A non-zero exit is recorded by EXPECT rather than ASSERT,
// which would need a void function, so the caller still gets the output and can report its own
// mismatch too.
std::string runOutput(const std::string& program) {
  const ChildResult r = runChild(ChildSpec{.program = program, .args = {}, .captureOutput = true});
  EXPECT_EQ(r.code, 0) << program;
  return r.out;
}

// A download and install directory laid out as the setup driver makes them,
// HOME in the same scratch tree, and the working directory put back after
// each test.
class StepsTest : public ::testing::Test {
protected:
  // start is captured while the fixture is constructed, before SetUp runs. The ASSERT keeps a test
  // body from running in the wrong directory.
  void SetUp() override { ASSERT_EQ(::chdir(start.c_str()), 0); }
  // Runs before the members are destroyed, so the process no longer stands inside the scratch tree
  // when tmp goes away.
  void TearDown() override { EXPECT_EQ(::chdir(start.c_str()), 0); }

  std::string dirFor(const std::string& name) {
    const std::string dir = tmp / ("environment/" + name);
    createDirectories(P(dir));
    return dir;
  }
  std::string homeCabal() const { return home + "/.cabal/bin/cabal"; }
  // Writes below the fixture's own home, whatever HOME holds at the time. Tests that point HOME
  // elsewhere have to write their user executable themselves.
  void putUserCabal(const std::string& content) {
    createDirectories(P(home + "/.cabal/bin"));
    writeFile(homeCabal(), content, 0755);
  }
  std::string cwd() const { return currentDirectory().text(); }

  // The order of the members matters: C++ initialises them as declared, and inside, home and
  // homeEnv are built from tmp, as real is from inside. Destruction goes the other way, so the
  // environment changes end before the directory they name.
  TempDir tmp;
  const Confinement inside{P(tmp.path())};
  RealInstallSteps real{inside};
  const std::string start = currentDirectory().text();
  const std::string home = tmp / "home";
  ScopedEnv homeEnv{"HOME", home};
  // Clears the fail variable for the length of a test, so a value inherited from the shell cannot
  // make a fixture program fail. Tests that want a failure put their own ScopedEnv on top.
  ScopedEnv failEnv{test::fixtureFailVariable, std::nullopt};
};

Download ghcDownload() { return Download{"ghc", GV, "", "", test::ghcInstructions(GV)}; }
// Takes the instruction lines as a parameter so that a test can pass a shortened list; the default
// is the full one.
Download cabalDownload(std::vector<std::string> lines = test::cabalInstructions(CV)) {
  return Download{"cabal", CV, "", "", std::move(lines)};
}

TEST_F(StepsTest, GhcIsInstalledAndRunnableUnderTheInstallDirectory) {
  const std::string dl = dirFor("ghc");
  const FixtureArchive archive = test::buildGhcArchive(dl, GV);
  // The archive unpacks to this same path, so ./configure is run inside the directory that is also
  // its prefix.
  const std::string inst = dl + "/ghc-" + GV;

  postDownload(ghcDownload(), P(dl), P(inst), real);

  EXPECT_EQ(cwd(), start);
  EXPECT_FALSE(pathExists(archive.path));
  EXPECT_EQ(runOutput(inst + "/bin/ghc"), test::fixtureGhcBanner(GV) + "\n");
  // prefix.txt shows which prefix reached the fixture's configure: the full install path,
  // unaltered, plus a newline.
  EXPECT_EQ(readFile(inst + "/prefix.txt"), inst + "\n");
}

// The user's own executable in each of its shapes, and what the home cabal
// path holds after the interpretation.
struct UserCabalCase {
  const char* what;
  enum { None, File, Link } user;
  bool moveBlock;
  bool staleAside;
};

// In the plain case the user's file goes to cabal.old, bootstrap leaves the built executable at
// the home path, the move block takes that to bin under the install directory, and the user's file
// comes back. The other cases change one part each: no user file, a link in its place, no move
// block, or a cabal.old already there.
TEST_F(StepsTest, CabalIsBuiltAndMovedWhileTheUserCabalIsKeptAside) {
  const UserCabalCase cases[] = {
      {"no user cabal and a cabal.old: nothing moved or run", UserCabalCase::None, true, true},
      {"user file comes back", UserCabalCase::File, true, false},
      {"user file and a cabal.old: nothing moved or run", UserCabalCase::File, true, true},
      {"user symbolic link comes back as the link", UserCabalCase::Link, true, false},
      {"without a move block the user cabal replaces the built one", UserCabalCase::File, false,
       false},
      {"without a move block and no user cabal the built one stays", UserCabalCase::None, false,
       false},
  };
  for (const UserCabalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own scratch tree and HOME, so nothing one case leaves at the home cabal
    // path or beside it can decide the next.
    TempDir scratch;
    ScopedEnv caseHome("HOME", scratch / "home");
    const std::string homeCabal = scratch / "home/.cabal/bin/cabal";
    const std::string aside = homeCabal + ".old";
    const std::string dl = scratch / "environment/cabal";
    const std::string inst = dl + "/cabal-" + CV;
    createDirectories(P(scratch / "home/.cabal/bin"));
    createDirectories(P(dl));
    const FixtureArchive archive = test::buildCabalArchive(dl, CV);
    const std::string linkTarget = scratch / "user-cabal";
    if (c.user == UserCabalCase::File) writeFile(homeCabal, "user", 0755);
    if (c.user == UserCabalCase::Link) {
      writeFile(linkTarget, "linked", 0755);
      ASSERT_EQ(::symlink(linkTarget.c_str(), homeCabal.c_str()), 0);
    }
    if (c.staleAside) writeFile(aside, "stale");
    auto lines = test::cabalInstructions(CV);
    // The move block is the last two lines of the list. Without them the built executable stays at
    // the home cabal path, where the user's own, if there was one, is then put back over it.
    if (!c.moveBlock) lines.resize(lines.size() - 2);
    // The steps are confined to the download directory, as in a run: the
    // user's home, and the link it may hold, lie elsewhere.
    RealInstallSteps steps{Confinement(P(dl), "the download directory")};
    if (c.staleAside) {
      // A taken cabal.old must be noticed before the first instruction runs. The archive still
      // being there afterwards shows that nothing was unpacked, as a successful unpack deletes it.
      EXPECT_EQ(failureOf([&] { postDownload(cabalDownload(lines), P(dl), P(inst), steps); }),
                asideTaken(P(aside)).render());
      if (c.user == UserCabalCase::File)
        EXPECT_EQ(readFile(homeCabal), "user");
      else
        EXPECT_FALSE(pathExists(homeCabal));
      EXPECT_EQ(readFile(aside), "stale");
      EXPECT_TRUE(pathExists(archive.path));
      continue;
    }

    postDownload(cabalDownload(lines), P(dl), P(inst), steps);

    EXPECT_EQ(cwd(), start);
    EXPECT_FALSE(pathExists(archive.path));
    // Success clears the unpacked source as well. After a failed or interrupted bootstrap it
    // stays, which the interrupt test below checks.
    EXPECT_FALSE(pathExists(dl + "/cabal-install-" + CV));
    const std::string banner = test::fixtureCabalBanner(CV) + "\n";
    // The install directory is made by the move step, so a list without that step must leave no
    // trace of it.
    if (c.moveBlock)
      EXPECT_EQ(runOutput(inst + "/bin/cabal"), banner);
    else
      EXPECT_FALSE(pathExists(inst));
    switch (c.user) {
      case UserCabalCase::None:
        if (c.moveBlock)
          EXPECT_FALSE(pathExists(homeCabal));
        else
          EXPECT_EQ(runOutput(homeCabal), banner);
        break;
      case UserCabalCase::File: EXPECT_EQ(readFile(homeCabal), "user"); break;
      case UserCabalCase::Link: {
        char target[4096];
        // The link itself has to be back, not a copy of what it points to, hence readlink. It
        // writes no terminating null, so the string is built from the returned length.
        const ssize_t n = ::readlink(homeCabal.c_str(), target, sizeof target);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(target, static_cast<size_t>(n)), linkTarget);
        EXPECT_EQ(readFile(linkTarget), "linked");
        break;
      }
    }
    EXPECT_FALSE(pathExists(aside));
  }
}

TEST_F(StepsTest, TarOnTheOtherCompressionFailsKeepingTheArchive) {
  const std::string dl = dirFor("ghc");
  const FixtureArchive archive = test::buildGhcArchive(dl, GV);

  // The z flag asks tar for gzip while the file is xz, so tar exits with 2. The archive is deleted
  // only after tar has succeeded, which keeps it here for another attempt.
  EXPECT_EQ(failureOf([&] { unzipGZ(inside, P(dl), P(archive.fileName)); }),
            "callProcess: tar \"xzf\" \"ghc-7.8.4.tar.xz\" (exit 2): failed");
  EXPECT_EQ(cwd(), start);
  EXPECT_TRUE(pathExists(archive.path));
}

// Each failing stage of a real step, by the fixture's fail-on-demand modes.
TEST_F(StepsTest, ProgramFailuresNameTheProgramItsArgumentsAndTheCode) {
  const std::string dl = dirFor("ghc");
  const std::string inst = dl + "/ghc-" + GV;
  const std::string cabalDl = dirFor("cabal");
  const std::string source = cabalDl + "/cabal-install-" + CV;
  const std::string prefix = "callProcess: ./configure \"--prefix=" + inst + "\"";
  struct {
    const char* fail;
    bool ghc;
    std::string rendering;
  } const cases[] = {
      {"configure", true, prefix + " (exit 1): failed"},
      {"configure:kill", true, prefix + " (exit -9): failed"},
      {"make", true, "callProcess: make \"install\" (exit 2): failed"},
      {"bootstrap", false, "callProcess: ./bootstrap.sh (exit 1): failed"},
      {"bootstrap:trapped", false, "callProcess: ./bootstrap.sh (exit 2): failed"},
      {"bootstrap:kill", false, "callProcess: ./bootstrap.sh (exit -9): failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    removeTree(P(dl));
    removeTree(P(cabalDl));
    createDirectories(P(dl));
    createDirectories(P(cabalDl));
    // The variable starts out unset so that building and unpacking the archive succeed. The plain
    // setenv further down then switches the failure on for the one step under test, and this
    // object's destructor ends it before the next case.
    ScopedEnv fail(test::fixtureFailVariable, std::nullopt);
    if (c.ghc) {
      test::buildGhcArchive(dl, GV);
      unzipXZ(inside, P(dl), P("ghc-" + GV + ".tar.xz"));
      ::setenv(test::fixtureFailVariable, c.fail, 1);
      EXPECT_EQ(failureOf([&] { ghcConfigureInstall(inside, P(inst)); }), c.rendering);
      // Holds for the make case too: configure has passed by then, yet no executable may have
      // reached bin.
      EXPECT_FALSE(pathExists(inst + "/bin/ghc"));
    } else {
      test::buildCabalArchive(cabalDl, CV);
      unzipGZ(inside, P(cabalDl), P("cabal-install-" + CV + ".tar.gz"));
      ::setenv(test::fixtureFailVariable, c.fail, 1);
      EXPECT_EQ(failureOf([&] { cabalBootstrap(inside, P(cabalDl), CV); }), c.rendering);
      // The source tree survives a failed bootstrap, so the cleanup seen after a successful run
      // must not happen on this path.
      EXPECT_TRUE(pathExists(source + "/bootstrap.sh"));
    }
    EXPECT_EQ(cwd(), start);
  }
}

TEST_F(StepsTest, AnArgumentAbove127ShowsAsItsDecimalCodePoint) {
  // The character is U+00E9, decimal 233. In UTF-8 it takes two bytes, but the message must show
  // one code point, \233, and not \195\169.
  const std::string dl = dirFor("caf\u00e9/ghc");
  const std::string inst = dl + "/ghc-" + GV;
  test::buildGhcArchive(dl, GV);
  unzipXZ(inside, P(dl), P("ghc-" + GV + ".tar.xz"));
  ScopedEnv fail(test::fixtureFailVariable, "configure");

  const std::string shown = tmp.path() + "/environment/caf\\233/ghc/ghc-" + GV;
  EXPECT_EQ(failureOf([&] { ghcConfigureInstall(inside, P(inst)); }),
            "callProcess: ./configure \"--prefix=" + shown + "\" (exit 1): failed");
}

TEST_F(StepsTest, ARelativeInstallDirectoryIsThePrefixAsPassed) {
  const std::string dl = dirFor("ghc");
  test::buildGhcArchive(dl, GV);
  unzipXZ(inside, P(dl), P("ghc-" + GV + ".tar.xz"));
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);

  // configure runs inside the install directory, yet the prefix is neither made absolute nor
  // adjusted to that directory. Only the trailing slash goes: "environment/ghc/ghc-7.8.4/" is
  // recorded without it.
  ghcConfigureInstall(inside, P("environment/ghc/ghc-" + GV + "/"));

  EXPECT_EQ(cwd(), tmp.path());
  EXPECT_EQ(readFile(dl + "/ghc-" + GV + "/prefix.txt"), "environment/ghc/ghc-" + GV + "\n");
}

// An ending by SIGINT or SIGQUIT is not reported as a callProcess failure, unlike the SIGKILL
// cases above. It travels as Interrupted, and on its way out the working directory and the user's
// cabal are restored, while the unpacked source is left.
TEST_F(StepsTest, ChildEndedByInterruptOrQuitRaisesTheInterruptWithTheScopesUndone) {
  for (const char* how : {"bootstrap:interrupt", "bootstrap:quit"}) {
    SCOPED_TRACE(how);
    putUserCabal("user");
    const std::string dl = dirFor("cabal");
    test::buildCabalArchive(dl, CV);
    ScopedEnv fail(test::fixtureFailVariable, how);

    EXPECT_THROW(postDownload(cabalDownload(), P(dl), P(dl + "/cabal-" + CV), real), Interrupted);
    EXPECT_EQ(cwd(), start);
    EXPECT_EQ(readFile(homeCabal()), "user");
    EXPECT_FALSE(pathExists(homeCabal() + ".old"));
    EXPECT_TRUE(pathExists(dl + "/cabal-install-" + CV + "/bootstrap.sh"));
    // The second round builds its archive afresh, so the source tree left by the first must not be
    // there to satisfy the check above.
    removeTree(P(dl));
  }
}

TEST_F(StepsTest, AProgramThatCannotStartOrADirectoryThatCannotBeEnteredRunsNothingMore) {
  const std::string empty = tmp / "empty";
  createDirectories(P(empty));
  // The directory exists and can be entered but holds no configure, so the failure comes from
  // starting the program and carries no exit code.
  EXPECT_EQ(failureOf([&] { ghcConfigureInstall(inside, P(empty)); }),
            "./configure: exec: does not exist (No such file or directory)");
  EXPECT_EQ(cwd(), start);

  const std::string missing = tmp / "missing";
  EXPECT_EQ(failureOf([&] { cabalBootstrap(inside, P(tmp.path()), "0"); }),
            tmp / "cabal-install-0" +
                ": setCurrentDirectory: does not exist (No such file or directory)");
  // Neither the directory nor the archive exists. The directory is the one reported, since it is
  // entered before the archive is looked at.
  EXPECT_EQ(failureOf([&] { unzipXZ(inside, P(missing), P("a.tar.xz")); }),
            missing + ": setCurrentDirectory: does not exist (No such file or directory)");
  EXPECT_EQ(cwd(), start);
}

// Only when two file systems are at hand: the home directory on one, the
// install directory on the other.
TEST_F(StepsTest, MovingTheBuiltCabalAcrossFileSystemsFailsAndTheUserCabalComesBack) {
  struct stat shm {
  }, here{};
  // rename works only within one file system, so the test needs two different device numbers. If
  // either path cannot be examined, or both lie on the same device, it is skipped rather than
  // passed.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << tmp.path();
  }
  char tmpl[] = "/dev/shm/quillane-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string otherHome = tmpl;
  // Declared before caseHome and so destroyed after it: HOME is put back first, then the directory
  // it named is removed. Being a destructor, it also runs when an ASSERT leaves the test early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { removeTree(Path::fromText(dir)); }
  } cleanup{otherHome};
  ScopedEnv caseHome("HOME", otherHome);
  createDirectories(P(otherHome + "/.cabal/bin"));
  writeFile(otherHome + "/.cabal/bin/cabal", "user", 0755);
  const std::string dl = dirFor("cabal");
  const std::string inst = dl + "/cabal-" + CV;
  test::buildCabalArchive(dl, CV);

  const auto failure = failureOf([&] { postDownload(cabalDownload(), P(dl), P(inst), real); });

  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("renamePath"), std::string::npos) << *failure;
  // bin is made before the rename is tried, so a failed move leaves it behind, empty. The built
  // executable stays at the home path and is replaced there when the user's file comes back.
  EXPECT_TRUE(isDirectory(P(inst + "/bin")));
  EXPECT_FALSE(pathExists(inst + "/bin/cabal"));
  EXPECT_EQ(readFile(otherHome + "/.cabal/bin/cabal"), "user");
}

TEST_F(StepsTest, UnsetHomeStopsTheCabalListBeforeItsFirstLine) {
  const std::string dl = dirFor("cabal");
  const FixtureArchive archive = test::buildCabalArchive(dl, CV);
  ScopedEnv noHome("HOME", std::nullopt);

  // The home cabal path is worked out before the first instruction because the user's executable
  // has to be set aside by then. The archive and the absent source directory show that the unpack
  // line was not reached.
  EXPECT_EQ(failureOf([&] { postDownload(cabalDownload(), P(dl), P(dl + "/cabal-" + CV), real); }),
            "user error (Pattern match failure in do expression at main/QuillaneSetup:426:3-11)");
  EXPECT_TRUE(pathExists(archive.path));
  EXPECT_FALSE(pathExists(dl + "/cabal-install-" + CV));
}

// An empty HOME makes the home cabal path relative: both moves resolve
// against the tool's own working directory, which neither step switches.
TEST_F(StepsTest, AnEmptyHomeMovesTheCabalBesideTheWorkingDirectory) {
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ScopedEnv emptyHome("HOME", std::string());
  createDirectories(P(tmp / ".cabal/bin"));
  writeFile(tmp / ".cabal/bin/cabal", "user", 0755);

  rememberingOldCabal([&] {
    EXPECT_EQ(cwd(), tmp.path());
    EXPECT_EQ(readFile(tmp / ".cabal/bin/cabal.old"), "user");
    EXPECT_FALSE(pathExists(tmp / ".cabal/bin/cabal"));
    // Plays the part of bootstrap, which leaves its result at the home path. cabalMoveExe then
    // takes it away before the action returns, so the user's file comes back to a free name.
    writeFile(tmp / ".cabal/bin/cabal", "built", 0755);
    cabalMoveExe(inside, P("inst"));
  });

  EXPECT_EQ(cwd(), tmp.path());
  EXPECT_EQ(readFile(tmp / "inst/bin/cabal"), "built");
  EXPECT_EQ(readFile(tmp / ".cabal/bin/cabal"), "user");
  EXPECT_FALSE(pathExists(tmp / ".cabal/bin/cabal.old"));
}

TEST(GetHomeCabal, JoinsTheThreeComponentsToHomeAsGiven) {
  // HOME is joined as a path, not as text: a trailing or doubled slash is collapsed, "/" gains no
  // second slash, and an empty value gives a relative path instead of one starting at the root.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u", "/home/u/.cabal/bin/cabal"},
      {"/home/u/", "/home/u/.cabal/bin/cabal"},
      {"/", "/.cabal/bin/cabal"},
      {"", ".cabal/bin/cabal"},
      {"rel//dir", "rel/dir/.cabal/bin/cabal"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv home("HOME", std::string(value));
    EXPECT_EQ(getHomeCabal().text(), expected) << "HOME=" << value;
  }
}

TEST_F(StepsTest, UnpackPathsNamingAnythingButAFileOfTheDownloadDirectoryAreRefused) {
  const std::string dl = dirFor("ghc");
  // A real archive outside the download directory: were tar run on it, it
  // would be extracted and then deleted.
  const FixtureArchive outside = test::buildGhcArchive(tmp.path(), GV);
  // Each pair holds the argument and its form in the message. From environment/ghc, two steps up
  // reach the scratch root, and "sub/../../../" gets there as well although sub does not exist.
  // tar would take a name with a colon as a file on another host and "-" as standard input. The
  // last string needs its length of 10 because it contains a null character.
  const std::pair<std::string, std::string> cases[] = {
      {outside.path, outside.path},
      {"../../" + outside.fileName, "../../" + outside.fileName},
      {"sub/../../../" + outside.fileName, "sub/../../../" + outside.fileName},
      {"localhost:" + outside.path, "localhost:" + outside.path},
      {"user@localhost:a/b.tar.xz", "user@localhost:a/b.tar.xz"},
      {"h:a.tar.xz", "h:a.tar.xz"},
      {"-", "-"},
      {std::string("a\0b.tar.xz", 10), "a\\NULb.tar.xz"},
  };
  for (const auto& [rest, shown] : cases) {
    SCOPED_TRACE(shown);
    // The outside archive does lie under the root that inside allows, the whole scratch tree. The
    // refusal therefore has to come from the rule on archive paths, not from that root.
    const auto failure = failureOf([&] { unzipXZ(inside, P(dl), P(rest)); });
    EXPECT_EQ(failure, "user error (refusing to unpack \"" + shown +
                           "\": the archive path must stay inside the download directory)");
    EXPECT_TRUE(pathExists(outside.path));
    EXPECT_FALSE(pathExists(dl + "/ghc-" + GV));
    EXPECT_EQ(cwd(), start);
  }
}

// A name an earlier archive left as a FIFO or a directory: tar would wait
// on the one for ever and fail on the other.
TEST_F(StepsTest, AnUnpackOfAnythingButARegularFileIsRefusedBeforeTarRuns) {
  const std::string dl = dirFor("ghc");
  ASSERT_EQ(::mkfifo((dl + "/fifo.tar.xz").c_str(), 0644), 0);
  createDirectories(P(dl + "/dir.tar.xz"));
  for (const char* name : {"fifo.tar.xz", "dir.tar.xz"}) {
    SCOPED_TRACE(name);
    // The check must come before tar is started: without it the FIFO case would not fail but hang
    // the test.
    EXPECT_EQ(
        failureOf([&] { unzipXZ(inside, P(dl), P(name)); }),
        std::string("user error (refusing to unpack \"") + name + "\": it is not a regular file)");
    EXPECT_TRUE(pathExists(dl + "/" + name));
  }
}

TEST_F(StepsTest, RelativeUnpackPathsInsideTheDownloadDirectoryWork) {
  const std::string dl = dirFor("ghc");
  createDirectories(P(dl + "/sub dir"));
  const FixtureArchive archive = test::buildGhcArchive(dl + "/sub dir", GV);

  // Spaces and "." components are allowed as long as the path stays inside.
  unzipDownload(inside, P(dl), P("sub dir/./" + archive.fileName));

  EXPECT_FALSE(pathExists(archive.path));
  // The content lands in the download directory itself, not beside the archive in "sub dir", as
  // tar runs from the former.
  EXPECT_TRUE(pathExists(dl + "/ghc-" + GV + "/configure"));
}

TEST_F(StepsTest, UnzipDownloadRunsNothingForAnUnknownEnding) {
  const std::string dl = dirFor("ghc");
  // Endings are matched exactly and with regard to case, so the common short form .tgz is unknown
  // too.
  for (const std::string name : {"a.TAR.XZ", "a.tar.Gz", "a.tgz", "a.tar.bz2", "a"}) {
    SCOPED_TRACE(name);
    // The file exists, so the failure can only come from its ending and not from a missing
    // archive.
    writeFile(dl + "/" + name, "x");
    EXPECT_EQ(failureOf([&] { unzipDownload(inside, P(dl), P(name)); }),
              "user error (unzipDownload: unknown extension)");
    EXPECT_TRUE(pathExists(dl + "/" + name));
  }
}

TEST_F(StepsTest, CabalMoveExeReplacesATargetAndFailsWithoutMovingWhenBinCannotBeMade) {
  putUserCabal("built");
  const std::string inst = tmp / "inst";
  createDirectories(P(inst + "/bin"));
  writeFile(inst + "/bin/cabal", "older");
  cabalMoveExe(inside, P(inst));
  EXPECT_EQ(readFile(inst + "/bin/cabal"), "built");
  EXPECT_FALSE(pathExists(homeCabal()));

  // Nothing at the home cabal path: the rename fails, bin is there.
  const std::string second = tmp / "second";
  // The first move has emptied the home cabal path, so there is nothing to rename here.
  EXPECT_NE(failureOf([&] { cabalMoveExe(inside, P(second)); }), std::nullopt);
  EXPECT_TRUE(pathExists(second + "/bin"));

  // A file where the install directory should be: fails before the move.
  putUserCabal("built again");
  writeFile(tmp / "blocked", "");
  EXPECT_NE(failureOf([&] { cabalMoveExe(inside, P(tmp / "blocked")); }), std::nullopt);
  // bin cannot be made below a regular file. Because that is tried first, the built executable is
  // still in its place and a later attempt can find it.
  EXPECT_EQ(readFile(homeCabal()), "built again");
}

// An archive may have left bin itself as a link: the built executable is
// not moved out through it.
TEST_F(StepsTest, CabalMoveExeMovesNothingIntoABinThatLeadsOutsideTheRoot) {
  TempDir outside;
  putUserCabal("built");
  const std::string inst = tmp / "inst";
  createDirectories(P(inst));
  ASSERT_EQ(::symlink(outside.path().c_str(), (inst + "/bin").c_str()), 0);

  // As text, the target lies below the root; only resolving the bin link shows that it leads out.
  // A check on the unresolved path would let the executable through.
  EXPECT_EQ(failureOf([&] { cabalMoveExe(inside, P(inst)); }),
            "user error (refusing to move the built cabal executable to \"" + inst +
                "/bin/cabal\": it lies outside the root \"" + tmp.path() +
                "\" once symbolic links are resolved)");
  EXPECT_EQ(readFile(homeCabal()), "built");
  EXPECT_FALSE(pathExists(outside / "cabal"));
}

TEST_F(StepsTest, RememberingOldCabalFailuresOfTheMoves) {
  putUserCabal("user");
  const std::string aside = homeCabal() + ".old";

  // Anything at cabal.old, here a directory, stops it before the action.
  createDirectories(P(aside + "/x"));
  bool ran = false;
  EXPECT_NE(failureOf([&] { rememberingOldCabal([&] { ran = true; }); }), std::nullopt);
  EXPECT_FALSE(ran);
  EXPECT_EQ(readFile(homeCabal()), "user");
  removeTree(P(aside));

  // Moving back onto a directory fails, after a normal return and in place
  // of the action's own failure.
  for (const bool actionFails : {false, true}) {
    SCOPED_TRACE(actionFails);
    const auto failure = failureOf([&] {
      rememberingOldCabal([&] {
        // The name is free at this point because the user's file has been set aside. The directory
        // made here is what the move back runs into.
        createDirectories(P(homeCabal() + "/in-the-way"));
        if (actionFails) throw userError("action failed");
      });
    });
    ASSERT_TRUE(failure);
    // Also expected when the action itself threw: the failed restore is the one reported, since it
    // leaves the user's executable under another name.
    EXPECT_NE(failure->find("renamePath"), std::string::npos) << *failure;
    // Nothing is lost by the failed move back; the user's file can still be found at cabal.old.
    EXPECT_EQ(readFile(aside), "user");
    removeTree(P(homeCabal()));
    // Put back by hand, since the next round, and the check after the loop, start from a user file
    // in its normal place.
    renamePath(P(aside), P(homeCabal()));
  }
  EXPECT_EQ(rememberingOldCabal([] { return 42; }), 42);

  // A directory at the home cabal path is no executable of the user's: it
  // stays in place while the action runs, and nothing is set aside.
  removeFile(P(homeCabal()));
  createDirectories(P(homeCabal() + "/keep"));
  bool sawItInPlace = false;
  rememberingOldCabal(
      [&] { sawItInPlace = pathExists(homeCabal() + "/keep") && !pathExists(aside); });
  EXPECT_TRUE(sawItInPlace);
  EXPECT_TRUE(pathExists(homeCabal() + "/keep"));
}

TEST_F(StepsTest, InDirFailuresOfTheSwitches) {
  bool ran = false;
  // When the switch itself fails the action must not run, as it would work in the caller's
  // directory instead.
  EXPECT_NE(failureOf([&] { inDir(P(tmp / "missing"), [&] { ran = true; }); }), std::nullopt);
  EXPECT_FALSE(ran);
  EXPECT_EQ(cwd(), start);

  // The directory to go back to vanishes during the action.
  const std::string gone = tmp / "gone";
  createDirectories(P(gone));
  for (const bool actionFails : {false, true}) {
    SCOPED_TRACE(actionFails);
    // The action of the previous round removed this directory, so it has to be made again before
    // it can be entered.
    createDirectories(P(gone));
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    const auto failure = failureOf([&] {
      inDir(P(tmp.path()), [&] {
        // By now the process stands in the scratch root, so the removal succeeds and the failure
        // shows up when inDir tries to go back.
        removeTree(P(gone));
        if (actionFails) throw userError("action failed");
      });
    });
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("setCurrentDirectory"), std::string::npos) << *failure;
    // The failed return leaves the process in the scratch root, so the test goes back itself
    // before the next round.
    ASSERT_EQ(::chdir(start.c_str()), 0);
  }
  // The action's value is passed through, and it shows the switched directory while the action
  // runs.
  EXPECT_EQ(inDir(P(tmp.path()), [&] { return cwd(); }), tmp.path());
}

// The scope mechanism itself: the undo runs on every way out and is never
// cut short; an interrupt noted during the undo takes effect after it.
TEST(WithScopedChange, UndoesOnEveryWayOutAndRaisesAPendingInterruptAfterwards) {
  int undone = 0;
  auto undo = [&] { ++undone; };
  EXPECT_EQ(withScopedChange(undo, [] { return 7; }), 7);
  EXPECT_THROW(withScopedChange(undo, [] { throw userError("x"); }), IoFailure);
  EXPECT_THROW(withScopedChange(undo, [] { throw Interrupted{}; }), Interrupted);
  // One undo for each of the three ways out above: a return, a failure and an interrupt. A higher
  // count would mean that the undo ran twice for one of them.
  EXPECT_EQ(undone, 3);

  bool undoFinished = false;
  // The action succeeds, so the exception can only stem from the interrupt noted during the undo.
  EXPECT_THROW(withScopedChange(
                   [&] {
                     noteInterrupt();
                     undoFinished = true;
                   },
                   [] {}),
               Interrupted);
  EXPECT_TRUE(undoFinished);
  // Raising the interrupt also consumes it. Left pending, it could surface in a later test of the
  // same process.
  EXPECT_EQ(pendingSignal(), 0);

  // When both fail, the undo's failure takes the place of the action's, as in the
  // rememberingOldCabal test.
  EXPECT_THROW(withScopedChange([] { throw ProgramError("undo failed"); },
                                [] { throw userError("action failed"); }),
               ProgramError);
}

// End to end through the top-level report, as the tool itself ends.
class DriverTest : public StepsTest {
protected:
  // Runs the steps in a separate process, so that the exit status or the signal ending it can be
  // observed without ending the test program.
  test::ToolResult drive(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                         std::vector<std::string> unset = {}) {
    test::ToolRun run;
    run.program = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/install_step_driver";
    run.args = {cwdFile, tmp.path()};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.setEnv = std::move(env);
    // HOME is assigned after env has been taken over, so it replaces a HOME given there. To run
    // without it, a test has to name it in unset.
    if (std::find(unset.begin(), unset.end(), "HOME") == unset.end()) run.setEnv["HOME"] = home;
    run.unsetEnv = std::move(unset);
    run.cwd = tmp.path();
    // With both streams in one place the tests can compare the order of progress lines, child
    // output and the final report.
    run.mergeStreams = true;
    return test::runTool(run);
  }
  std::vector<std::string> cabalArgs(const std::string& dl) {
    std::vector<std::string> args = {"cabal", CV, dl, dl + "/cabal-" + CV};
    for (const auto& line : test::cabalInstructions(CV)) args.push_back(line);
    return args;
  }
  // Handed to the driver as its first argument and read after the run, to check that the tool was
  // back in the directory it started from.
  const std::string cwdFile = tmp / "cwd-after";
};

TEST_F(DriverTest, ChildEndedBySigintEndsTheToolBySigintSilentlyAfterTheUndo) {
  putUserCabal("user");
  const std::string dl = dirFor("cabal");
  test::buildCabalArchive(dl, CV);

  const auto r = drive(cabalArgs(dl), {{test::fixtureFailVariable, "bootstrap:interrupt"}});

  EXPECT_EQ(r.signal, SIGINT);
  // The progress line is the whole output: an end by interrupt prints no report line, unlike the
  // failures tested below.
  EXPECT_EQ(r.out, "Decompressing GZ archive\n");
  EXPECT_EQ(readFile(cwdFile), tmp.path());
  EXPECT_EQ(readFile(homeCabal()), "user");
  EXPECT_TRUE(pathExists(dl + "/cabal-install-" + CV + "/bootstrap.sh"));
}

// A Ctrl-C on the terminal reaches the whole foreground group: the tool
// leaves it to the child, and dies by it once the child has.
TEST_F(DriverTest, TerminalInterruptDuringBootstrapGoesToTheChildThenEndsTheTool) {
  putUserCabal("user");
  const std::string dl = dirFor("cabal");
  test::buildCabalArchive(dl, CV);
  test::ToolRun run;
  run.program = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/install_step_driver";
  run.args = {cwdFile, tmp.path()};
  for (const auto& a : cabalArgs(dl)) run.args.push_back(a);
  run.setEnv = {{"HOME", home}, {test::fixtureFailVariable, "bootstrap:wait"}};
  run.cwd = tmp.path();
  run.mergeStreams = true;
  // The interrupt is sent to a group, so the tool and its child need one of their own; otherwise
  // the test program would be hit as well.
  run.newProcessGroup = true;
  test::RunningTool tool(run);
  const std::string waiting = "bootstrap: waiting for an interrupt\n";
  // Waits for the child's own line, since an interrupt sent earlier could arrive before bootstrap
  // is running. At 3000 rounds of 10 ms it gives up after about 30 seconds, and the ASSERT then
  // shows what was printed.
  for (int k = 0; k < 3000 && tool.outputSoFar().find(waiting) == std::string::npos; ++k) {
    ::usleep(10000);
  }
  ASSERT_NE(tool.outputSoFar().find(waiting), std::string::npos) << tool.outputSoFar();

  tool.interruptGroup();
  const auto r = tool.wait();

  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.out, "Decompressing GZ archive\n" + waiting);
  EXPECT_EQ(readFile(cwdFile), tmp.path());
  EXPECT_EQ(readFile(homeCabal()), "user");
  EXPECT_TRUE(pathExists(dl + "/cabal-install-" + CV));
}

TEST_F(DriverTest, FailuresEndWithTheReportLineAndStatusOne) {
  const std::string dl = dirFor("cabal");
  test::buildCabalArchive(dl, CV);

  // Without HOME the run stops before any instruction, so the report line is the only output.
  auto r = drive(cabalArgs(dl), {}, {"HOME"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "install_step_driver: user error (Pattern match failure in do expression at "
            "main/QuillaneSetup:426:3-11)\n");

  test::buildCabalArchive(dl, CV);
  r = drive(cabalArgs(dl), {{test::fixtureFailVariable, "bootstrap"}});
  EXPECT_EQ(r.exitCode, 1);
  // Our progress line comes before the child's output in the shared file.
  EXPECT_EQ(r.out,
            "Decompressing GZ archive\n"
            "bootstrap: failing on request\n"
            "install_step_driver: callProcess: ./bootstrap.sh (exit 1): failed\n");
  EXPECT_EQ(readFile(cwdFile), tmp.path());

  // The progress line only comes once the directory has been entered.
  const std::string missing = tmp / "missing";
  r = drive({"ghc", GV, missing, missing + "/ghc-" + GV, "tar xJf ghc-" + GV + ".tar.xz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "install_step_driver: " + missing +
                       ": setCurrentDirectory: does not exist (No such file or directory)\n");

  // Names are matched with regard to case: "Cabal" is not "cabal" and ends in a report without the
  // "user error" wording.
  r = drive({"Cabal", CV, dl, dl});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "install_step_driver: Unexpected downloadCabal\n");
}

}  // namespace
}  // namespace quillane
