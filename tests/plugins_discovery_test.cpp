#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "library/Plugins.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/plugins_fixture.hpp"
#include "tests/support/test_locale.hpp"

namespace quillane {
namespace {

using test::readIfExists;
using test::ScopedEnv;
using test::ScratchDir;
using test::writeScript;

using Summaries = std::map<std::string, std::string>;

// The registry as name -> summary, after checking the invariants discovery
// promises for every entry.
Summaries summariesOf(const Plugins& plugins, const std::string& prefix) {
  EXPECT_EQ(plugins._pluginsPrefix, prefix);
  Summaries out;
  for (const auto& [key, plugin] : plugins._pluginsMap) {
    EXPECT_EQ(plugin._pluginName, key);
    EXPECT_EQ(plugin._pluginPrefix, prefix);
    out[key] = plugin._pluginSummary;
  }
  return out;
}

Summaries discover(const std::string& searchPath) {
  ScopedEnv path("PATH", searchPath);
  return summariesOf(findPlugins("qtest"), "qtest");
}

// A member that answers its probe with one line and records each probe.
void writeMember(const std::string& file, const std::string& summary, const std::string& log) {
  writeScript(file, "printf 'probed\\n' >> '" + log + "'\nprintf '%s\\n' '" + summary + "'");
}

size_t probeCount(const std::string& log) {
  const auto text = readIfExists(log);
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

TEST(FindPlugins, UnsetPathFailsWithTheEnvironmentFailure) {
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(test::failureOf<IoFailure>([] { findPlugins("qtest"); }, &IoFailure::render),
            "PATH: getEnv: does not exist (no environment variable)");
}

TEST(FindPlugins, EmptyPathAndNoMatchesGiveAnEmptyRegistry) {
  ScratchDir dir;
  writeScript(dir / "other-tool", "printf 'x\\n'");
  for (const std::string& value : {std::string(), dir.path()}) {
    ScopedEnv path("PATH", value);
    const Plugins found = findPlugins("qtest");
    EXPECT_EQ(found, (Plugins{"qtest", {}})) << "PATH=" << value;
  }
}

TEST(FindPlugins, EmptyFieldsNeverStandForTheWorkingDirectory) {
  ScratchDir listed, cwd;
  const std::string log = listed / "log";
  writeMember(listed / "qtest-listed", "from path", log);
  writeMember(cwd / "qtest-here", "from cwd", log);
  const Path oldCwd = currentDirectory();
  changeDirectory(Path::fromText(cwd.path()));
  const Summaries viaEmpty = discover("::" + listed.path() + ":");
  const Summaries viaDot = discover(".");
  changeDirectory(oldCwd);
  EXPECT_EQ(viaEmpty, (Summaries{{"listed", "from path"}}));
  // A relative field is the working directory's business, though.
  EXPECT_EQ(viaDot, (Summaries{{"here", "from cwd"}}));
}

TEST(FindPlugins, FieldsThatAreNotDirectoriesAreIgnored) {
  ScratchDir dir;
  const std::string good = dir.subdir("good");
  writeScript(good + "/qtest-a", "printf 'alpha\\n'");
  const std::string file = dir / "plain-file";
  writeScript(file, "exit 0");
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  const Summaries found =
      discover(file + ":" + (dir / "missing") + ":" + (dir / "dangling") + ":" + good);
  EXPECT_EQ(found, (Summaries{{"a", "alpha"}}));
}

TEST(FindPlugins, RepeatedDirectoriesAreProbedOnce) {
  ScratchDir dir;
  const std::string log = dir / "log";
  const std::string bin = dir.subdir("bin");
  writeMember(bin + "/qtest-once", "one", log);
  // The same text twice is scanned once; with and without a trailing "/" it
  // is listed twice, but the second listing's names are already taken.
  for (const std::string& value : {bin + ":" + bin, bin + ":" + bin + "/", bin + "/:" + bin}) {
    ::unlink(log.c_str());
    EXPECT_EQ(discover(value), (Summaries{{"once", "one"}})) << value;
    EXPECT_EQ(probeCount(log), 1u) << value;
  }
}

TEST(FindPlugins, TheEarlierDirectoryWinsUnlessItsFileIsNotExecutable) {
  ScratchDir dir;
  const std::string first = dir.subdir("first"), second = dir.subdir("second");
  const std::string firstLog = dir / "first-probed", secondLog = dir / "second-probed";
  // Rejected in the first directory: the name is spent, nobody is asked again.
  writeScript(first + "/qtest-dup", "printf 'probed\\n' >> '" + firstLog + "'\nexit 1");
  writeMember(second + "/qtest-dup", "second", secondLog);
  // Not executable in the first directory: the second answers.
  writeScript(first + "/qtest-nx", "printf 'unreachable\\n'", 0644);
  writeScript(second + "/qtest-nx", "printf 'later\\n'");
  EXPECT_EQ(discover(first + ":" + second), (Summaries{{"nx", "later"}}));
  EXPECT_EQ(probeCount(firstLog), 1u);
  EXPECT_EQ(probeCount(secondLog), 0u);
}

TEST(FindPlugins, OnlyExecutableFilesNamedByTheFilterStringAreCandidates) {
  ScratchDir dir;
  const std::string bin = dir.subdir("bin"), elsewhere = dir.subdir("elsewhere");
  writeScript(bin + "/qtest-", "printf 'no name\\n'");
  writeScript(elsewhere + "/target", "printf 'via link\\n'");
  ::symlink((elsewhere + "/target").c_str(), (bin + "/qtest-link").c_str());
  ::symlink((bin + "/missing").c_str(), (bin + "/qtest-dangling").c_str());
  dir.subdir("bin/qtest-dir");
  writeScript(bin + "/qtest-plain", "printf 'plain\\n'", 0644);
  for (const char* stranger : {"qtest", "qtestx", "qtest_y", "QTEST-up", "Qtest-a", "xqtest-b"})
    writeScript(bin + "/" + stranger, "printf 'stranger\\n'");
  EXPECT_EQ(discover(bin), (Summaries{{"", "no name"}, {"link", "via link"}}));
}

// How a probe's output and status decide; text on standard error never
// matters, so every member also writes some.
TEST(FindPlugins, ProbeVerdicts) {
  struct Case {
    const char* output;  // printf format, so "\n" and "\r" are escapes
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"one line", "one line"},
      {"one line\\n", "one line"},
      {"one line\\r\\n", "one line\r"},
      {"\\n", ""},
      {"one\\ntwo\\n", std::nullopt},
      {"one\\ntwo", std::nullopt},
      {"one\\n\\n", std::nullopt},
      {"\\n\\n", std::nullopt},
  };
  ScratchDir dir;
  Summaries expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (int status : {0, 1}) {
      const std::string name = "v" + std::to_string(i) + "s" + std::to_string(status);
      writeScript(dir / ("qtest-" + name), std::string("printf 'noise\\n' >&2\nprintf '") +
                                               cases[i].output + "'\nexit " +
                                               std::to_string(status));
      if (status == 0 && cases[i].summary) expected[name] = *cases[i].summary;
    }
  }
  EXPECT_EQ(discover(dir.path()), expected);
}

TEST(FindPlugins, ProbesSeeEndOfInputAndCannotStallOnStandardError) {
  ScratchDir dir;
  writeScript(dir / "qtest-reader",
              "n=0\nwhile read -r line; do n=$((n+1)); done\nprintf 'read %s lines\\n' $n");
  // 1 MiB on standard error before the summary: far more than a pipe holds.
  writeScript(dir / "qtest-loud",
              "i=0\nwhile [ $i -lt 1024 ]; do printf '%1024s' x >&2; i=$((i+1)); done\n"
              "printf 'loud\\n'");
  EXPECT_EQ(discover(dir.path()), (Summaries{{"reader", "read 0 lines"}, {"loud", "loud"}}));
}

TEST(FindPlugins, UndecodableNamesAndOutputsEndTheDiscovery) {
  {
    ScratchDir dir;
    writeScript(dir / "qtest-\xff", "printf 'never asked\\n'");
    ScopedEnv path("PATH", dir.path());
    const auto failure = test::failureOf<IoFailure>([] { findPlugins("qtest"); });
    ASSERT_TRUE(failure) << "no failure";
    // The program asked for is the converted name, which nothing is called.
    EXPECT_EQ(failure->location(), "exec");
    EXPECT_EQ(failure->fileName(), "qtest-\xEF\xBF\xBD");
  }
  // The status is judged first: a failed probe is skipped whatever it printed.
  {
    ScratchDir dir;
    writeScript(dir / "qtest-bytes", "printf 'caf\\351\\n'");
    writeScript(dir / "qtest-failed", "printf 'caf\\351\\n'\nexit 1");
    ScopedEnv path("PATH", dir.path());
    EXPECT_THROW(findPlugins("qtest"), IoFailure);
    removeFile(Path::fromText(dir / "qtest-bytes"));
    EXPECT_EQ(summariesOf(findPlugins("qtest"), "qtest"), Summaries{});
  }
}

TEST(FindPlugins, ThePrefixIsUsedUnchanged) {
  ScratchDir dir;
  writeScript(dir / "-bare", "printf 'empty prefix\\n'");
  writeScript(dir / "a.b-c", "printf 'dotted\\n'");
  ScopedEnv path("PATH", dir.path());
  EXPECT_EQ(summariesOf(findPlugins(""), ""), (Summaries{{"bare", "empty prefix"}}));
  EXPECT_EQ(summariesOf(findPlugins("a.b"), "a.b"), (Summaries{{"c", "dotted"}}));
  EXPECT_EQ(summariesOf(findPlugins("a/b"), "a/b"), Summaries{});
}

// The reference member answers "--summary" through the options helper: the
// writer's and the reader's side of the summary convention together.
TEST(FindPlugins, ReadsTheSummaryOfAMemberBuiltOnTheOptionsHelper) {
  const std::string member = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/options_member";
  ScratchDir dir;
  ::symlink(member.c_str(), (dir / "qtest-member").c_str());
  ::symlink(member.c_str(), (dir / "qtest-two-lines").c_str());
  ::symlink(member.c_str(), (dir / "qtest-accented").c_str());
  {
    ScopedEnv header("OPTIONS_MEMBER_HEADER", std::nullopt);
    EXPECT_EQ(discover(dir.path()), (Summaries{{"member", "Member qtest-member"},
                                               {"two-lines", "Member qtest-two-lines"},
                                               {"accented", "Member qtest-accented"}}));
  }
  {
    ScopedEnv header("OPTIONS_MEMBER_HEADER", "caf\xC3\xA9 \"tools\"");
    EXPECT_EQ(discover(dir.path()).at("accented"), "caf\xC3\xA9 \"tools\"");
  }
  {
    // A header of two lines breaks the convention: nobody is registered.
    ScopedEnv header("OPTIONS_MEMBER_HEADER", "two\nlines");
    EXPECT_EQ(discover(dir.path()), Summaries{});
  }
}

// Names and probe output are decoded in the locale's encoding, each case
// from a directory of its own, by a driver started in that locale. "C"
// counts as UTF-8.
TEST(FindPlugins, DecodesNamesAndOutputInTheLocalesEncoding) {
  test::TempDir locales;
  if (const auto why = test::buildLatin1Locale(locales.path())) GTEST_SKIP() << *why;
  ScratchDir dir;
  const std::string latin1Name = dir.subdir("latin1-name");
  writeScript(latin1Name + "/qtest-caf\xE9", "printf 'ok\\n'");
  const std::string latin1Output = dir.subdir("latin1-output");
  writeScript(latin1Output + "/qtest-a", "printf 'caf\\351\\n'");
  const std::string utf8Output = dir.subdir("utf8-output");
  writeScript(utf8Output + "/qtest-b", "printf 'caf\\303\\251\\n'");
  // The prefix is text: it meets the names decoded, and the probe's name is
  // written in the locale's encoding again.
  const std::string latin1Prefix = dir.subdir("latin1-prefix");
  writeScript(latin1Prefix + "/q\xE9-x", "printf 'p\\n'");

  const auto one = [](const std::string& name, const std::string& summary,
                      const std::string& prefix = "qtest") {
    return renderPlugins(Plugins{prefix, {{name, Plugin{prefix, name, summary}}}}) + "\n";
  };
  const std::string accented = "q\u00e9";
  const std::string notFound = "failure: qtest-caf\xEF\xBF\xBD: exec: does not exist";
  const std::string notUtf8 =
      "failure: qtest-a: summaryProbe: invalid argument (output is not valid UTF-8)\n";
  struct Row {
    std::map<std::string, std::string> settings;
    std::string name, output, utf8, prefix;  // what each directory gives
  };
  const std::string noneAccented = renderPlugins({accented, {}}) + "\n";
  const Row rows[] = {
      {test::latin1Environment(locales.path()), one("caf\u00e9", "ok"), one("a", "caf\u00e9"),
       one("b", "caf\u00c3\u00a9"), one("x", "p", accented)},
      {{{"LC_ALL", "C"}}, notFound, notUtf8, one("b", "caf\u00e9"), noneAccented},
      {{{"LC_ALL", "C.UTF-8"}}, notFound, notUtf8, one("b", "caf\u00e9"), noneAccented},
  };
  const std::string driver = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/plugin_probe_driver";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings.at("LC_ALL"));
    const auto discover = [&](const std::string& searchPath, const std::string& prefix = "qtest") {
      test::ToolRun run;
      run.program = driver;
      run.args = {prefix, searchPath};
      run.setEnv = row.settings;
      return test::RunningTool(run).waitAtMost(std::chrono::seconds(60)).out;
    };
    EXPECT_TRUE(discover(latin1Name).starts_with(row.name)) << discover(latin1Name);
    EXPECT_EQ(discover(latin1Output), row.output);
    EXPECT_EQ(discover(utf8Output), row.utf8);
    EXPECT_EQ(discover(latin1Prefix, accented), row.prefix);
  }
}

// Permission cases only show from an unprivileged process: the driver runs
// one discovery there and prints what it got.
class UnprivilegedDiscovery : public ::testing::Test {
protected:
  std::string run(const std::string& searchPath) {
    const std::string driver = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/plugin_probe_driver";
    ChildSpec spec;
    if (::geteuid() == 0) {
      spec.program = "setpriv";
      spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", driver, "qtest", searchPath};
    } else {
      spec.program = driver;
      spec.args = {"qtest", searchPath};
    }
    spec.captureOutput = true;
    const ChildResult result = runChild(spec);
    if (result.code != 0 && result.code != 2) {
      skipReason_ = "cannot run the driver unprivileged (status " + std::to_string(result.code) +
                    "): " + result.err;
      return "";
    }
    return result.out;
  }
  std::string skipReason_;
};

TEST_F(UnprivilegedDiscovery, AnUnreadableDirectoryEndsTheDiscovery) {
  ScratchDir dir;
  const std::string locked = dir.subdir("locked", 0311);
  const std::string output = run(locked);
  if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  EXPECT_TRUE(
      output.starts_with("failure: " + locked + ": getDirectoryContents: permission denied"))
      << output;
}

TEST_F(UnprivilegedDiscovery, UnsearchableDirectoriesYieldNothing) {
  ScratchDir dir;
  const std::string good = dir.subdir("good");
  writeScript(good + "/qtest-ok", "printf 'fine\\n'");
  // Listed, but no file test inside can read a status.
  const std::string readOnly = dir.subdir("read-only", 0755);
  writeScript(readOnly + "/qtest-hidden", "printf 'hidden\\n'");
  ::chmod(readOnly.c_str(), 0744);
  // A directory above the field refuses search: the field's status is unknown.
  const std::string closed = dir.subdir("closed", 0755);
  dir.subdir("closed/inner");
  writeScript(closed + "/inner/qtest-inner", "printf 'inner\\n'");
  ::chmod(closed.c_str(), 0700);
  const std::string output = run(readOnly + ":" + closed + "/inner:" + good);
  if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  EXPECT_EQ(output,
            "Plugins {_pluginsPrefix = \"qtest\", _pluginsMap = fromList [(\"ok\",Plugin "
            "{_pluginPrefix = \"qtest\", _pluginName = \"ok\", _pluginSummary = \"fine\"})]}\n");
}

}  // namespace
}  // namespace quillane
