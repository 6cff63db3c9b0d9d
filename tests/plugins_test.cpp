/*
 * Checks plugin rendering, lookup and calling at three levels: on registries built by hand,
 * through callPlugin with real shell scripts, and through a separate host program whose exit
 * status and error output are read. The CallPlugin fixture puts a scratch directory at the front
 * of PATH, member() writes qtest- scripts into it, and findPlugins turns them into a registry.
 * Scripts have to exist before discovery, since a registry does not follow later changes in the
 * directory. Members run as other processes, so the tests learn what they did from marker files,
 * statuses and captured output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <type_traits>

#include "library/Plugins.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/plugins_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::readIfExists;
using test::ScopedEnv;
using test::ScratchDir;
using test::writeScript;

const Plugin abc{"a", "b", "c"};
const std::string abcText =
    R"(Plugin {_pluginPrefix = "a", _pluginName = "b", _pluginSummary = "c"})";

TEST(PluginRendering, RecordsAtPrecedenceZeroAndEleven) {
  const Plugins empty{"p", {}};
  const Plugins one{"p", {{"k", Plugin{"p", "n", "s"}}}};
  const std::string emptyText = R"(Plugins {_pluginsPrefix = "p", _pluginsMap = fromList []})";
  const std::string oneText =
      R"(Plugins {_pluginsPrefix = "p", _pluginsMap = fromList [("k",Plugin {_pluginPrefix = "p", _pluginName = "n", _pluginSummary = "s"})]})";
  struct Case {
    std::string rendered;
    std::string expected;
  };
  const Case cases[] = {
      {renderPlugin(abc), abcText},
      {renderPlugin(abc, 10), abcText},
      {renderPlugin(abc, 11), "(" + abcText + ")"},
      {renderPlugin(Plugin{"", "", ""}),
       R"(Plugin {_pluginPrefix = "", _pluginName = "", _pluginSummary = ""})"},
      {renderPlugin(Plugin{"p", "n",
                           "q\"\\\t\xC3\xA9\xC3\xA9"
                           "1\x0EH\x0EI"}),
       R"(Plugin {_pluginPrefix = "p", _pluginName = "n", _pluginSummary = "q\"\\\t\233\233\&1\SO\&H\SOI"})"},
      {renderPlugins(empty), emptyText},
      {renderPlugins(empty, 11), "(" + emptyText + ")"},
      {renderPlugins(one), oneText},
      {renderPluginList({}), "[]"},
      {renderPluginList({abc, Plugin{"", "", ""}}),
       "[" + abcText + R"(,Plugin {_pluginPrefix = "", _pluginName = "", _pluginSummary = ""}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rendered, c.expected);
}

TEST(PluginRendering, Failures) {
  const Plugins one{"p", {{"k", Plugin{"p", "n", "s"}}}};
  struct Case {
    // A reference keeps the exception's own type, where a PluginException held by value would
    // slice it. The exceptions are therefore locals declared ahead of the table.
    const PluginException& failure;
    std::string expected;
  };
  const PluginNotFound notFound(one, "K");
  const PluginNotFound emptyName(Plugins{"", {}}, "");
  // A negative code is a death by that signal number. It is rendered in parentheses, as in (-9),
  // while 3 and 255 stand bare.
  const PluginExitFailure three(abc, 3), top(abc, 255), killed(abc, -9), terminated(abc, -15);
  const Case cases[] = {
      {notFound,
       R"(PluginNotFound (Plugins {_pluginsPrefix = "p", _pluginsMap = fromList [("k",Plugin {_pluginPrefix = "p", _pluginName = "n", _pluginSummary = "s"})]}) "K")"},
      {emptyName,
       R"(PluginNotFound (Plugins {_pluginsPrefix = "", _pluginsMap = fromList []}) "")"},
      {three, "PluginExitFailure (" + abcText + ") 3"},
      {top, "PluginExitFailure (" + abcText + ") 255"},
      {killed, "PluginExitFailure (" + abcText + ") (-9)"},
      {terminated, "PluginExitFailure (" + abcText + ") (-15)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.render(), c.expected);
    EXPECT_EQ(c.failure.renderAt(11), "(" + c.expected + ")");
    // what() has to carry the full rendering too, because a handler for std::exception sees
    // nothing else.
    EXPECT_EQ(std::string(c.failure.what()), c.expected);
  }
}

TEST(PluginRendering, TheMapRendersInTheOrderListPluginsGives) {
  Plugins many{"p", {}};
  for (const char* name : {"one", "two", "three", "four", "five", "six", "seven"})
    many._pluginsMap[name] = Plugin{"p", name, std::string("about ") + name};
  // The expected text is assembled from listPlugins, so the test demands that both orders agree
  // without fixing which order that is. Agreement alone would also hold if both dropped the same
  // entry, hence the size check.
  std::string entries;
  for (const Plugin& plugin : listPlugins(many)) {
    if (!entries.empty()) entries += ",";
    entries += "(\"" + plugin._pluginName + "\"," + renderPlugin(plugin) + ")";
  }
  EXPECT_EQ(listPlugins(many).size(), 7u);
  EXPECT_EQ(renderPlugins(many),
            R"(Plugins {_pluginsPrefix = "p", _pluginsMap = fromList [)" + entries + "]}");
  EXPECT_TRUE(listPlugins(Plugins{"p", {}}).empty());
}

TEST(PluginException, IsCaughtByItsOwnHandlerAndByTheAnyFailureHandler) {
  // Checked at compile time: a plugin failure is a Failure, but handlers written for IoFailure or
  // ProgramError do not catch it.
  static_assert(std::is_base_of_v<Failure, PluginException>);
  static_assert(!std::is_base_of_v<IoFailure, PluginException>);
  static_assert(!std::is_base_of_v<ProgramError, PluginException>);
  static_assert(std::is_base_of_v<PluginException, PluginNotFound>);
  static_assert(std::is_base_of_v<PluginException, PluginExitFailure>);
  // The narrower handler has to come first. Failure is a base of PluginException, so in the other
  // order it would take the plugin failures as well and label them "other".
  const auto caughtAs = [](auto raise) {
    try {
      raise();
    } catch (const PluginException& e) {
      return std::string("plugin: ") + e.render();
    } catch (const Failure& e) {
      return std::string("other: ") + e.render();
    }
    return std::string("none");
  };
  EXPECT_EQ(caughtAs([] { throw PluginExitFailure(abc, 1); }),
            "plugin: PluginExitFailure (" + abcText + ") 1");
  EXPECT_EQ(
      caughtAs([] {
        throw PluginNotFound(Plugins{"a", {}}, "x");
      }),
      R"(plugin: PluginNotFound (Plugins {_pluginsPrefix = "a", _pluginsMap = fromList []}) "x")");
  EXPECT_EQ(caughtAs([] { throw userError("boom"); }), "other: user error (boom)");
  EXPECT_EQ(test::failureOf([] { throw PluginExitFailure(abc, -15); }),
            "PluginExitFailure (" + abcText + ") (-15)");
}

TEST(PluginQueries, LookupIsExact) {
  // One member is registered under the empty name, to show that "" is looked up like any other
  // key: found here, absent from the empty registry at the end.
  const Plugins registry{"qtest",
                         {{"run", Plugin{"qtest", "run", "r"}}, {"", Plugin{"qtest", "", "e"}}}};
  EXPECT_EQ(lookupPlugin(registry, "run"), (Plugin{"qtest", "run", "r"}));
  EXPECT_EQ(lookupPlugin(registry, ""), (Plugin{"qtest", "", "e"}));
  // Near misses: other case, a shortened name, a stray space on either side, and the full program
  // name in place of the member's name.
  for (const char* near : {"Run", "RUN", "ru", "run ", " run", "qtest-run"})
    EXPECT_EQ(lookupPlugin(registry, near), std::nullopt) << near;
  EXPECT_EQ(lookupPlugin(Plugins{"qtest", {}}, ""), std::nullopt);
}

TEST(PluginQueries, ProcessNameAndChildDescription) {
  EXPECT_EQ(pluginProcessName(abc), "a-b");
  EXPECT_EQ(pluginProcessName(Plugin{"a", "", "c"}), "a-");
  EXPECT_EQ(pluginProcessName(Plugin{"", "", ""}), "-");
  // The program is the bare process name, not a path. The arguments keep their spaces and empty
  // strings, and --summary is passed along like the rest.
  const ChildSpec spec = pluginProc(abc, {"x y", "", "--summary"});
  EXPECT_EQ(spec.program, "a-b");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"x y", "", "--summary"}));
  EXPECT_FALSE(spec.delegateInterrupts);
  EXPECT_FALSE(spec.captureOutput);
}

// Members in a scratch directory put in front of the host's PATH.
class CallPlugin : public ::testing::Test {
protected:
  CallPlugin() : path_("PATH", dir_.path() + ":" + getEnv("PATH").value_or("")) {}

  // The script answers --summary with "NAME member" and exits before the body, so discovery gets
  // its summary without running the body. The name lands inside a single-quoted printf format, so
  // it must hold no quote, percent sign or backslash.
  void member(const std::string& name, const std::string& body) {
    writeScript(dir_ / ("qtest-" + name), "if [ \"$1\" = --summary ]; then printf '" + name +
                                              " member\\n'; exit 0; fi\n" + body);
  }

  // Declared before path_, whose initializer reads dir_.path(): members are initialized in
  // declaration order, whatever the constructor's list says. Destruction runs the other way, so
  // path_ goes while the directory object still exists.
  ScratchDir dir_;
  ScopedEnv path_;
};

TEST_F(CallPlugin, ArgumentsArriveUnchanged) {
  const std::string record = dir_ / "argv";
  // Arguments are recorded with a NUL after each one, because one of them contains a newline. An
  // empty argument still shows, as a NUL with nothing before it.
  member("echo", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record + "'");
  // Holds what a shell would split, expand or run if the call went through one. --summary stands
  // last because the script tests $1 alone; in first place it would take the summary branch and
  // record nothing.
  const std::vector<std::string> args = {"two words", "\"double\"", "'single'", "$HOME",
                                         "*",         "a;b|c&d",    "",         "back\\slash",
                                         "new\nline", "$(false)",   "`x`",      " lead",
                                         "trail ",    "-x",         "--summary"};
  callPlugin(findPlugins("qtest"), "echo", args);
  std::string expected;
  // The character '\0' is appended, not the string "\0", which would count as empty and add
  // nothing.
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(readIfExists(record), expected);
}

TEST_F(CallPlugin, ExitStatusDecides) {
  // Output on stderr does not make a failure; the exit status of 0 decides.
  member("complains", "printf 'error: but fine\\n' >&2\nexit 0");
  member("fails", "exit 1");
  member("high", "exit 255");
  // The shell signals itself, so the host sees a death by SIGTERM, signal 15, and reports it as
  // -15.
  member("terminated", "kill -TERM $$");
  const Plugins registry = findPlugins("qtest");
  EXPECT_NO_THROW(callPlugin(registry, "complains", {}));
  struct Case {
    const char* name;
    std::int64_t code;
  };
  // 255 is the highest exit status and has to stay 255, distinct from the negative codes that mean
  // a signal.
  for (const Case c : {Case{"fails", 1}, Case{"high", 255}, Case{"terminated", -15}}) {
    const auto failure =
        test::failureOf<PluginExitFailure>([&] { callPlugin(registry, c.name, {}); });
    EXPECT_TRUE(failure) << c.name << ": no failure";
    // Skips the checks that would dereference an empty result, yet lets the remaining cases run,
    // which an ASSERT would not.
    if (!failure) continue;
    EXPECT_EQ(failure->plugin(), (Plugin{"qtest", c.name, std::string(c.name) + " member"}));
    EXPECT_EQ(failure->exitCode(), c.code);
  }
}

TEST_F(CallPlugin, AnUnknownNameStartsNothing) {
  const std::string marker = dir_ / "started";
  // The marker is written by the body, past the --summary branch, so discovery leaves no trace and
  // the file would prove a real start.
  member("run", "printf x > '" + marker + "'");
  const Plugins registry = findPlugins("qtest");
  for (const char* name : {"Run", "RUN", "", "ru"}) {
    const auto failure = test::failureOf<PluginNotFound>([&] { callPlugin(registry, name, {}); });
    EXPECT_TRUE(failure) << name << ": no failure";
    if (!failure) continue;
    EXPECT_EQ(failure->plugins(), registry);
    EXPECT_EQ(failure->name(), name);
  }
  EXPECT_EQ(readIfExists(marker), std::nullopt);
  // The empty name is a member only if one is registered under it.
  member("", "printf empty > '" + marker + "'");
  // Discovers again, because the registry above was built before the script with the empty name
  // existed.
  callPlugin(findPlugins("qtest"), "", {});
  EXPECT_EQ(readIfExists(marker), "empty");
}

TEST_F(CallPlugin, RunsTheReferenceMemberWithTheHostsArguments) {
  // The link's name matters: options_member builds its default header from the name it was invoked
  // under, which gives the summary "Member qtest-ref".
  const std::string member = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/options_member";
  ::symlink(member.c_str(), (dir_ / "qtest-ref").c_str());
  // A value inherited from the environment would replace that default header, and the summary
  // expected below would no longer match.
  ScopedEnv header("OPTIONS_MEMBER_HEADER", std::nullopt);
  const Plugins registry = findPlugins("qtest");
  ASSERT_EQ(lookupPlugin(registry, "ref"), (Plugin{"qtest", "ref", "Member qtest-ref"}));
  EXPECT_NO_THROW(callPlugin(registry, "ref", {"--quiet"}));
  EXPECT_EQ(
      test::failureOf<PluginExitFailure>(
          [&] {
            // --status makes the member exit with 3 after it has parsed its command line, so the
            // failure reports a code chosen by the arguments passed through.
            callPlugin(registry, "ref", {"--quiet", "--status", "3", "some target"});
          },
          &PluginExitFailure::render),
      R"(PluginExitFailure (Plugin {_pluginPrefix = "qtest", _pluginName = "ref", _pluginSummary = "Member qtest-ref"}) 3)");
}

TEST_F(CallPlugin, AMemberDeletedSinceDiscoveryFailsToStart) {
  member("gone", "exit 0");
  const Plugins registry = findPlugins("qtest");
  ASSERT_TRUE(lookupPlugin(registry, "gone"));
  // The order is the point: the registry still lists the member when its file goes, so the lookup
  // succeeds and the start is what fails.
  removeFile(Path::fromText(dir_ / "qtest-gone"));
  // A registry failure instead of the start failure escapes and fails the test.
  const auto failure = test::failureOf<IoFailure>([&] { callPlugin(registry, "gone", {}); });
  ASSERT_TRUE(failure) << "no failure";
  // The failure names the program as it was asked for, without a directory.
  EXPECT_EQ(failure->fileName(), "qtest-gone");
}

// Through a host's top-level report: registry failures print like any other,
// and a member's death by the interrupt is only its status to the host.
TEST_F(CallPlugin, AHostReportsTheRegistryFailures) {
  member("interrupted", "kill -INT $$");
  member("fine", "exit 0");
  const std::string host = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/plugin_host";
  const auto run = [&](const std::string& name) {
    ChildSpec spec{host, {"qtest", name}};
    // Without capture there would be no error text to compare.
    spec.captureOutput = true;
    return runChild(spec);
  };
  const std::string registry = R"(Plugins {_pluginsPrefix = "qtest", _pluginsMap = fromList [)";
  // SIGINT is signal 2, so the member's death shows as -2 in the report, while the host itself
  // ends normally with status 1.
  const ChildResult interrupted = run("interrupted");
  EXPECT_EQ(interrupted.code, 1);
  EXPECT_EQ(interrupted.err,
            "plugin_host: PluginExitFailure (Plugin {_pluginPrefix = \"qtest\", _pluginName = "
            "\"interrupted\", _pluginSummary = \"interrupted member\"}) (-2)\n");
  const ChildResult missing = run("Fine");
  EXPECT_EQ(missing.code, 1);
  // Just the start and end of the line are compared, which leaves the order of the two registered
  // members open.
  EXPECT_TRUE(missing.err.starts_with("plugin_host: PluginNotFound (" + registry)) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("]}) \"Fine\"\n")) << missing.err;
  EXPECT_EQ(run("fine").code, 0);
}

// Started by a parent that ignores SIGCHLD, a host must still see every
// probe's answer and the member's status: an ignored SIGCHLD would have the
// kernel reap them unseen.
TEST_F(CallPlugin, AHostStartedWithSigchldIgnoredStillSeesItsChildrenEnd) {
  member("fails", "exit 3");
  member("fine", "exit 0");
  struct Case {
    const char* name;
    int exitCode;
    std::string err;
  };
  // The member's status 3 appears in the report text; the host's own exit status is 1 for a failed
  // call.
  const Case cases[] = {
      {"fails", 1,
       "plugin_host: PluginExitFailure (Plugin {_pluginPrefix = \"qtest\", _pluginName = "
       "\"fails\", _pluginSummary = \"fails member\"}) 3\n"},
      {"fine", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ToolRun host;
    host.program = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/plugin_host";
    host.args = {"qtest", c.name};
    host.setEnv["PATH"] = dir_.path() + ":" + getEnv("PATH").value_or("");
    // An ignored signal stays ignored across exec, so the host begins its run in that state.
    host.ignoreChildSignal = true;

    const test::ToolResult r = test::runTool(host);

    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
  }
}

// Ctrl-C reaches the host and its child together. The host ends by it at
// once, even when the child ignores it, and starts nothing after it: not the
// member after a probe, not a later probe.
TEST_F(CallPlugin, AHostEndsAtOnceOnCtrlCWhateverItsChildDoes) {
  struct Case {
    const char* what;
    std::string name;     // the member the host is asked to run
    std::string body;     // its script
    std::string waitFor;  // written once the child ignores the interrupt
    std::vector<std::string> neverWritten;
  };
  // Comes after the scratch directory in PATH, so qtest-late stands for a probe that is due after
  // the one being interrupted.
  const std::string later = dir_.subdir("later");
  // The trap is set before the marker is written, so once the marker exists the interrupt is
  // already ignored. An ignored signal is inherited, which lets sleep survive it too, and its 5
  // seconds outlast the 1 second the host is given.
  const auto ignoring = [&](const std::string& marker) {
    return "trap '' INT\nprintf x > '" + (dir_ / marker) + "'\nsleep 5";
  };
  writeScript(later + "/qtest-late",
              "printf x > '" + (dir_ / "late-probed") + "'\nprintf 'late\\n'");
  // These scripts are written whole instead of through member(), since the second must hang inside
  // its --summary branch. The first case does not list late-probed: its discovery completes before
  // the member starts, so that marker is written rightly.
  const Case cases[] = {
      {"member ignoring it",
       "stubborn",
       "if [ \"$1\" = --summary ]; then printf 'stubborn\\n'; exit 0; fi\n" +
           ignoring("member-running"),
       dir_ / "member-running",
       {}},
      {"probe ignoring it",
       "slow",
       "if [ \"$1\" = --summary ]; then " + ignoring("probe-running") +
           "; printf 'slow\\n'; exit 0; fi\nprintf x > '" + (dir_ / "slow-started") + "'",
       dir_ / "probe-running",
       {dir_ / "slow-started", dir_ / "late-probed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share the directory, and the first leaves late-probed behind, which would fail
    // the second.
    for (const char* marker : {"member-running", "probe-running", "slow-started", "late-probed"})
      ::unlink((dir_ / marker).c_str());
    const std::string script = dir_ / ("qtest-" + c.name);
    writeScript(script, c.body);
    test::ToolRun host;
    host.program = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/plugin_host";
    host.args = {"qtest", c.name};
    host.setEnv["PATH"] = dir_.path() + ":" + later + ":" + getEnv("PATH").value_or("");
    // The signals below go to a whole group, so the host needs one of its own to keep them away
    // from the test process.
    host.newProcessGroup = true;
    test::RunningTool tool(host);
    // Polls about once a millisecond, for 3000 tries or some three seconds, until the child is
    // known to ignore the interrupt.
    for (int k = 0; k < 3000 && !readIfExists(c.waitFor); ++k) ::usleep(1000);
    ASSERT_TRUE(readIfExists(c.waitFor));

    tool.interruptGroup();
    const test::ToolResult stopped = tool.waitAtMost(std::chrono::seconds(1));
    // The child ignores SIGINT and may still be sleeping; SIGKILL cannot be ignored.
    tool.signalGroup(SIGKILL);  // the child that outlived it

    // The host has to die by the signal itself, not exit with a status, and print no report.
    EXPECT_EQ(stopped.signal, SIGINT);
    EXPECT_EQ(stopped.err, "");
    for (const std::string& marker : c.neverWritten) EXPECT_FALSE(readIfExists(marker)) << marker;
    removeFile(Path::fromText(script));
  }
}

}  // namespace
}  // namespace quillane
