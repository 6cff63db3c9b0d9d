// The two interpreters against a recorder in place of the install steps:
// which steps run, with which paths and versions, in which order, and which
// line a rejection names.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/instructions.hpp"
#include "platform/failure.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/recording_steps.hpp"

namespace quillane {
namespace {

using Lines = std::vector<std::string>;
using Calls = std::vector<std::string>;

using test::RecordingSteps;

// One row of a table. The version and the lines go into the download, and the calls are compared
// as a whole sequence, so a missing, extra or reordered step fails the row.
struct Case {
  const char* what;
  std::string version;
  Lines lines;
  Calls calls;
  /// The rendering of the failure that ends the run; none when it succeeds.
  std::optional<std::string> failure;
};

// Copies the line in unchanged, so a trailing blank or carriage return in it has to appear in the
// failure as well. For example "echo hi" gives "user error (command not recognized: echo hi)".
std::string rejected(const std::string& line) {
  return "user error (command not recognized: " + line + ")";
}

// Runs the download through postDownload, as the setup driver does.
void runCase(const std::string& name, const Case& c, RecordingSteps& steps) {
  // The rows of a table share the expectations below, so without this trace a failing row could
  // not be told from its neighbours.
  SCOPED_TRACE(c.what);
  Download download{name, c.version, "http://example.invalid/a", "0", c.lines};
  // The failure is caught and turned into text so that both checks below still run after it. The
  // paths "dl" and "inst" differ so that the expected calls can tell which of the two a step was
  // given.
  const std::optional<std::string> failure = test::failureOf(
      [&] { postDownload(download, Path::fromText("dl"), Path::fromText("inst"), steps); });
  // Compared for failing runs too: this shows that the steps before a rejection were carried out
  // and that none followed it.
  EXPECT_EQ(steps.calls, c.calls);
  EXPECT_EQ(failure, c.failure);
}

// The same version is spelled out again in the block below and in many rows, so changing it here
// alone would turn matching blocks into rejected ones.
const std::string V = "7.8.4";
// The four lines count as one unit: together they yield a single ghcConfigureInstall call.
const Lines ghcBlock = {"cd ghc-7.8.4", "./configure --prefix=`pwd`", "make install", "cd .."};

// Both lists are taken by value, so the shared block is copied and stays unchanged. Passing the
// block itself as the first list gives eight lines, the block twice over, which the row with two
// configures relies on.
Lines withBlock(Lines before, Lines after = {}) {
  before.insert(before.end(), ghcBlock.begin(), ghcBlock.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// The rows fix how far matching goes. Unpack and skip lines are recognized by their prefix, and
// the rest of an unpack line is the path as it stands, blanks and carriage return included. Block
// lines must match exactly. When a block goes wrong at its second, third or fourth line, the
// rejection still names the cd line, because the block is refused from its start and no step of it
// has run.
TEST(GhcInstructions, TableOfLists) {
  const std::string cd = "cd ghc-7.8.4";
  const Case cases[] = {
      {"the real list",
       V,
       {"tar xJf ghc-7.8.4.tar.xz", "rm ghc-7.8.4.tar.xz", "cd ghc-7.8.4",
        "./configure --prefix=`pwd`", "make install", "cd .."},
       {"unzipXZ dl [ghc-7.8.4.tar.xz]", "ghcConfigureInstall inst"},
       std::nullopt},
      {"empty list does nothing", V, {}, {}, std::nullopt},
      {"empty line", V, {""}, {}, "user error (command not recognized: )"},
      {"any rm ghc- line is skipped", V, {"rm ghc-", "rm ghc-whatever -rf /"}, {}, std::nullopt},
      {"unpack rest with blanks is one path",
       V,
       {"tar xJf my ghc.tar.xz"},
       {"unzipXZ dl [my ghc.tar.xz]"},
       std::nullopt},
      {"empty unpack rest", V, {"tar xJf "}, {"unzipXZ dl []"}, std::nullopt},
      {"trailing carriage return joins the archive path",
       V,
       {"tar xJf a.tar.xz\r"},
       {"unzipXZ dl [a.tar.xz\r]"},
       std::nullopt},
      {"two unpack lines unpack twice in place",
       V,
       withBlock({"tar xJf a.tar.xz"}, {"tar xJf b.tar.xz"}),
       {"unzipXZ dl [a.tar.xz]", "ghcConfigureInstall inst", "unzipXZ dl [b.tar.xz]"},
       std::nullopt},
      {"block then more lines",
       V,
       withBlock({}, {"rm ghc-x", "tar xJf c"}),
       {"ghcConfigureInstall inst", "unzipXZ dl [c]"},
       std::nullopt},
      {"two blocks configure twice",
       V,
       withBlock(ghcBlock),
       {"ghcConfigureInstall inst", "ghcConfigureInstall inst"},
       std::nullopt},
      {"unpack of the other vocabulary", V, {"tar xzf a.tar.gz"}, {}, rejected("tar xzf a.tar.gz")},
      {"letter case of a prefix form", V, {"TAR xJf a"}, {}, rejected("TAR xJf a")},
      {"leading blank of a prefix form", V, {" tar xJf a"}, {}, rejected(" tar xJf a")},
      {"block of another version",
       V,
       {"cd ghc-7.8.3", "./configure --prefix=`pwd`", "make install", "cd .."},
       {},
       rejected("cd ghc-7.8.3")},
      {"trailing blank makes the version differ",
       V,
       {"cd ghc-7.8.4 ", "./configure --prefix=`pwd`", "make install", "cd .."},
       {},
       rejected("cd ghc-7.8.4 ")},
      {"block cut short after cd", V, {cd}, {}, rejected(cd)},
      {"block cut short after configure",
       V,
       {cd, "./configure --prefix=`pwd`", "make install"},
       {},
       rejected(cd)},
      {"block lines in another order",
       V,
       {cd, "make install", "./configure --prefix=`pwd`", "cd .."},
       {},
       rejected(cd)},
      {"letter case inside the block",
       V,
       {cd, "./configure --prefix=`pwd`", "Make install", "cd .."},
       {},
       rejected(cd)},
      {"trailing blank inside the block",
       V,
       {cd, "./configure --prefix=`pwd` ", "make install", "cd .."},
       {},
       rejected(cd)},
      {"trailing carriage return inside the block",
       V,
       {cd, "./configure --prefix=`pwd`", "make install", "cd ..\r"},
       {},
       rejected(cd)},
      {"configure line alone",
       V,
       {"./configure --prefix=`pwd`"},
       {},
       rejected("./configure --prefix=`pwd`")},
      {"cd .. alone", V, {"cd .."}, {}, rejected("cd ..")},
      {"earlier units stay carried out",
       V,
       {"tar xJf a.tar.xz", "echo hi", "tar xJf b.tar.xz"},
       {"unzipXZ dl [a.tar.xz]"},
       rejected("echo hi")},
  };
  for (const Case& c : cases) {
    // Each row gets a new recorder, because recorded calls would otherwise carry over into the
    // next comparison.
    RecordingSteps steps;
    runCase("ghc", c, steps);
  }
}

const std::string CV = "1.20.0.3";
const Lines bootBlock = {"cd cabal-install-1.20.0.3", "./bootstrap.sh", "cd ..",
                         "rm -r cabal-install-1.20.0.3"};
// The first line has to match in full, while the second is recognized by its beginning, so other
// text may follow "cabal-" there.
const Lines moveBlock = {"mkdir cabal-1.20.0.3", "mv $HOME/.cabal/bin/cabal cabal-1.20.0.3/"};

// Every cabal interpretation runs between moving the user's executable
// aside and back, whatever happens in between.
Calls remembered(Calls inner) {
  // The parameter is a copy, so both ends can be added in place. An empty list becomes "aside",
  // "back", which is also what a run rejected at its first line must record.
  inner.insert(inner.begin(), "aside");
  inner.push_back("back");
  return inner;
}

// Unlike in the ghc table, rejected rows here still expect calls, since the executable has to come
// back after a failure too. An archive rm is skipped only with the .tar.gz ending, so the same
// line without it is rejected, and lines of the ghc vocabulary are refused.
TEST(CabalInstructions, TableOfLists) {
  const std::string cd = "cd cabal-install-1.20.0.3";
  const std::string mkdir = "mkdir cabal-1.20.0.3";
  const Case cases[] = {
      {"the real list",
       CV,
       {"tar xzf cabal-install-1.20.0.3.tar.gz", "rm cabal-install-1.20.0.3.tar.gz",
        "cd cabal-install-1.20.0.3", "./bootstrap.sh", "cd ..", "rm -r cabal-install-1.20.0.3",
        "mkdir cabal-1.20.0.3", "mv $HOME/.cabal/bin/cabal cabal-1.20.0.3/"},
       remembered({"unzipGZ dl [cabal-install-1.20.0.3.tar.gz]", "cabalBootstrap dl [1.20.0.3]",
                   "cabalMoveExe inst"}),
       std::nullopt},
      {"empty list only moves aside and back", CV, {}, remembered({}), std::nullopt},
      {"empty line", CV, {""}, remembered({}), "user error (command not recognized: )"},
      {"rm of any .tar.gz is skipped",
       CV,
       {"rm cabal-install-x y.tar.gz"},
       remembered({}),
       std::nullopt},
      {"rm without the .tar.gz ending",
       CV,
       {"rm cabal-install-1.20.0.3"},
       remembered({}),
       rejected("rm cabal-install-1.20.0.3")},
      {"rm ghc- is not of this vocabulary",
       CV,
       {"rm ghc-7.8.4.tar.xz"},
       remembered({}),
       rejected("rm ghc-7.8.4.tar.xz")},
      {"unpack of the other vocabulary",
       CV,
       {"tar xJf a.tar.xz"},
       remembered({}),
       rejected("tar xJf a.tar.xz")},
      {"unpack rest with blanks is one path",
       CV,
       {"tar xzf a b.tar.gz"},
       remembered({"unzipGZ dl [a b.tar.gz]"}),
       std::nullopt},
      {"bootstrap block of another version",
       CV,
       {"cd cabal-install-1.20", "./bootstrap.sh", "cd ..", "rm -r cabal-install-1.20"},
       remembered({}),
       rejected("cd cabal-install-1.20")},
      {"rm -r names another version than cd",
       CV,
       {cd, "./bootstrap.sh", "cd ..", "rm -r cabal-install-1.20"},
       remembered({}),
       rejected(cd)},
      {"bootstrap block cut short",
       CV,
       {cd, "./bootstrap.sh", "cd .."},
       remembered({}),
       rejected(cd)},
      {"bootstrap block with a trailing blank",
       CV,
       {cd, "./bootstrap.sh ", "cd ..", bootBlock[3]},
       remembered({}),
       rejected(cd)},
      {"rm -r alone",
       CV,
       {"rm -r cabal-install-1.20.0.3"},
       remembered({}),
       rejected("rm -r cabal-install-1.20.0.3")},
      {"bootstrap line alone", CV, {"./bootstrap.sh"}, remembered({}), rejected("./bootstrap.sh")},
      {"cd .. alone", CV, {"cd .."}, remembered({}), rejected("cd ..")},
      {"move block takes anything after its second prefix",
       CV,
       {mkdir, "mv $HOME/.cabal/bin/cabal cabal-anything at all"},
       remembered({"cabalMoveExe inst"}),
       std::nullopt},
      {"mkdir as the last line", CV, {mkdir}, remembered({}), rejected(mkdir)},
      {"mkdir followed by another line",
       CV,
       {mkdir, "mv ~/.cabal/bin/cabal cabal-1.20.0.3/"},
       remembered({}),
       rejected(mkdir)},
      {"mkdir of another version",
       CV,
       {"mkdir cabal-1.20", "mv $HOME/.cabal/bin/cabal cabal-1.20/"},
       remembered({}),
       rejected("mkdir cabal-1.20")},
      {"blocks in any order, each carried out at its place",
       CV,
       {moveBlock[0], moveBlock[1], bootBlock[0], bootBlock[1], bootBlock[2], bootBlock[3]},
       remembered({"cabalMoveExe inst", "cabalBootstrap dl [1.20.0.3]"}),
       std::nullopt},
      {"rejection after an unpack keeps the unpack",
       CV,
       {"tar xzf a.tar.gz", "make install"},
       remembered({"unzipGZ dl [a.tar.gz]"}),
       rejected("make install")},
  };
  for (const Case& c : cases) {
    RecordingSteps steps;
    runCase("cabal", c, steps);
  }
}

// A step that fails leaves no entry of its own in the recorder. The first run therefore expects
// the unpack and then "back", with no bootstrap call and no move, although both blocks are in the
// list.
TEST(Instructions, StepFailurePassesThroughAndTheUserCabalComesBack) {
  RecordingSteps steps;
  steps.failOn = "cabalBootstrap";
  const Case c{"bootstrap fails",
               CV,
               {"tar xzf a.tar.gz", bootBlock[0], bootBlock[1], bootBlock[2], bootBlock[3],
                moveBlock[0], moveBlock[1]},
               remembered({"unzipGZ dl [a.tar.gz]"}),
               "user error (cabalBootstrap failed)"};
  runCase("cabal", c, steps);

  // The first recorder still holds its calls and its failOn, so the second run needs its own. No
  // calls are expected at all: the unpack fails first, the block behind it is not reached, and
  // this interpreter moves nothing aside.
  RecordingSteps ghcSteps;
  ghcSteps.failOn = "unzipXZ";
  runCase("ghc",
          Case{"unpack fails", V, withBlock({"tar xJf a"}), {}, "user error (unzipXZ failed)"},
          ghcSteps);
}

TEST(Instructions, OnlyTheExactNamesSelectAnInterpreter) {
  for (const std::string name : {"GHC", "Ghc", " ghc", "ghc ", "Cabal", "cabal\r", "", "docs"}) {
    SCOPED_TRACE(name);
    RecordingSteps steps;
    // The lookup is checked by itself and then through postDownload, which must fail before any
    // step, even "aside". The line is one the ghc interpreter accepts, so a name wrongly taken for
    // ghc would show up as an unpack call. The name is appended without a blank: "GHC" gives
    // "Unexpected downloadGHC".
    EXPECT_THROW(expectInstructions(name), ProgramError);
    runCase(name, Case{"other name", "1", {"tar xJf a"}, {}, "Unexpected download" + name}, steps);
  }
  // Comparing function addresses proves which interpreter was chosen without running it.
  EXPECT_EQ(expectInstructions("ghc"), &expectGhcInstructions);
  EXPECT_EQ(expectInstructions("cabal"), &expectCabalInstructions);
}

}  // namespace
}  // namespace quillane
