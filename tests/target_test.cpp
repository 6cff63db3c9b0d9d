/*
 * Tests how a target string is sorted into a snapshot series, a compiler version or a plain
 * snapshot name, and how the compiler's major version is then found. The two table tests feed
 * strings to the readers directly. The fixture tests run getGhcMajorVersion against a scripted
 * manager that serves bodies by URL, and check the requests seen, their order, and what had been
 * printed before each. No real server is involved: the host name serves as the prefix of the
 * scripted URLs.
 */
#include "main/target.hpp"

#include <gtest/gtest.h>

#include "main/server.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/scripted_manager.hpp"

namespace quillane {
namespace {

using test::ScriptedManager;
using test::StdoutToFile;

// A result of nullopt means that the target does not have the form under test.
struct ReadCase {
  std::string target;
  std::optional<std::string> result;
};

// The slash form is turned into the dash form, and the number after the separator may be empty:
// "durel/" gives "durel-". Number characters beyond ASCII digits count and are kept as they are,
// while the lone byte \xff is not valid UTF-8 and makes the target no series.
TEST(ReadSeries, RecognisesTheSeriesForms) {
  const ReadCase cases[] = {
      {"durel", "durel"},
      {"durel-3", "durel-3"},
      {"durel/3", "durel-3"},
      {"durel-", "durel-"},
      {"durel/", "durel-"},
      {"durel-\xc2\xb3", "durel-\xc2\xb3"},                  // superscript three (No)
      {"durel/\xd9\xa3\xd9\xa4", "durel-\xd9\xa3\xd9\xa4"},  // Arabic-Indic digits (Nd)
      {"durel-\xe2\x85\xab", "durel-\xe2\x85\xab"},          // Roman numeral twelve (Nl)
      {"durel-3.5", std::nullopt},
      {"durel-3a", std::nullopt},
      {"Durel", std::nullopt},
      {"Durel-3", std::nullopt},
      {"durel3", std::nullopt},
      {"durel//3", std::nullopt},
      {"durel-\xff", std::nullopt},
      {"", std::nullopt},
      {"ghc-7.8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readSeries(c.target), c.result) << c.target;
}

// Either run may be empty, so "ghc-." yields ".". The dot itself is required and a second one is
// refused: "ghc-7" and "ghc-7.8.4" both give nullopt.
TEST(ReadGhcVersion, AcceptsTwoRunsOfNumberCharactersJoinedByOneDot) {
  const ReadCase cases[] = {
      {"ghc-7.8", "7.8"},
      {"ghc-7.10", "7.10"},
      {"ghc-.", "."},
      {"ghc-7.", "7."},
      {"ghc-.8", ".8"},
      {"ghc-\xd9\xa7.\xd9\xa8", "\xd9\xa7.\xd9\xa8"},  // Arabic-Indic 7.8
      {"ghc-\xc2\xb9.\xc2\xb2", "\xc2\xb9.\xc2\xb2"},  // superscript 1.2
      {"ghc-7.8.4", std::nullopt},
      {"ghc-7", std::nullopt},
      {"ghc-", std::nullopt},
      {"ghc-7.8a", std::nullopt},
      {"ghc-a.8", std::nullopt},
      {"GHC-7.8", std::nullopt},
      {"ghc7.8", std::nullopt},
      {"ghc-7.\xff", std::nullopt},
      {"durel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readGhcVersion(c.target), c.result) << c.target;
}

class GetGhcMajorVersion : public ::testing::Test {
protected:
  static constexpr const char* kHost = "http://server.test";
  static std::string url(const std::string& path) { return kHost + path; }

  // The manager holds a plain pointer to the fixture's output. It is declared after output, so the
  // fixture lets go of it first.
  void SetUp() override { manager->output = &output; }

  R run() const { return test::scriptedRun(root.path(), kHost, manager); }

  test::TempDir root;
  StdoutToFile output;
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
};

// The answer is taken from the target text itself, so there must be neither a request nor a line
// of output.
TEST_F(GetGhcMajorVersion, VersionTargetAsksNothingAndPrintsNothing) {
  EXPECT_EQ(getGhcMajorVersion(run(), "ghc-7.10"), "7.10");
  EXPECT_TRUE(manager->seen.empty());
  EXPECT_EQ(output.contents(), "");
}

TEST_F(GetGhcMajorVersion, SeriesListFirstThenLineThenMajorVersion) {
  // The target "durel/3" is looked up under the key "durel-3", and the value found there,
  // "durel-3.14", forms the path of the second request.
  manager->bodies[url("/download/durel-snapshots.json")] = R"({"durel-3":"durel-3.14"})";
  manager->bodies[url("/snapshot/durel-3.14/ghc-major-version")] = "7.8";
  EXPECT_EQ(getGhcMajorVersion(run(), "durel/3"), "7.8");
  ASSERT_EQ(manager->seen.size(), 2u);
  EXPECT_EQ(manager->seen[0].url, url("/download/durel-snapshots.json"));
  // Nothing is printed before the list is asked for, and the line is complete before the second
  // request: it is printed between the two.
  EXPECT_EQ(manager->seen[0].stdoutBefore, "");
  EXPECT_EQ(manager->seen[1].url, url("/snapshot/durel-3.14/ghc-major-version"));
  EXPECT_EQ(manager->seen[1].stdoutBefore, "setup for snapshot: durel-3.14\n");
}

TEST_F(GetGhcMajorVersion, MissingSeriesEndsBeforeAnyLineAndNamesTheDashForm) {
  // The list has "durel" but not "durel-3", so this also shows that a numbered series does not
  // fall back to the bare one.
  manager->bodies[url("/download/durel-snapshots.json")] = R"({"durel":"durel-9.9"})";
  const auto series = test::failureOf<SeriesNotFound>([&] { getGhcMajorVersion(run(), "durel/3"); },
                                                      &SeriesNotFound::series);
  EXPECT_EQ(series, "durel-3") << "expected SeriesNotFound";
  EXPECT_EQ(manager->seen.size(), 1u);
  EXPECT_EQ(output.contents(), "");
}

TEST_F(GetGhcMajorVersion, OtherTargetsAreSnapshotNamesAskedUnchanged) {
  // Near misses of the two special forms, such as "ghc-7.8.4" with its second dot or "Durel" with
  // its capital, are treated as snapshot names.
  for (const std::string target : {"ghc-7.8.4", "ghc-7", "durel-3.5", "Durel", "spring-2.22"}) {
    // The manager and the output file serve the whole loop. The requests are cleared for each
    // target, while the output grows and is compared from its earlier length on.
    manager->seen.clear();
    manager->bodies[url("/snapshot/" + target + "/ghc-major-version")] = "7.10\n";
    const std::string before = output.contents();
    // The newline at the end of the body is expected back: the answer is not trimmed.
    EXPECT_EQ(getGhcMajorVersion(run(), target), "7.10\n") << target;
    ASSERT_EQ(manager->seen.size(), 1u) << target;
    EXPECT_EQ(output.contents().substr(before.size()), "setup for snapshot: " + target + "\n");
    EXPECT_EQ(manager->seen[0].stdoutBefore, output.contents());
  }
}

TEST_F(GetGhcMajorVersion, MalformedNameBytesPrintAsReplacementCharactersButAreSentAsGiven) {
  // Bytes of an encoded surrogate (U+D800) and a stray byte: each shows as U+FFFD.
  const std::string target = "snap\xed\xa0\x80-\xff";
  // In the URL the malformed bytes are percent-encoded one by one, so the server would get exactly
  // the bytes given.
  manager->bodies[url("/snapshot/snap%ED%A0%80-%FF/ghc-major-version")] = "7.8";
  EXPECT_EQ(getGhcMajorVersion(run(), target), "7.8");
  // Four replacement characters are expected: one for each of the three surrogate bytes and one
  // for \xff.
  EXPECT_EQ(output.contents(),
            "setup for snapshot: snap\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd\n");
}

}  // namespace
}  // namespace quillane
