/*
 * Pins down the command-line behaviour shared by the tools: which text goes to which stream, with
 * which exit status, and how help is laid out. Most tests start a small program, options_member,
 * as a child process through runMember, shaping it with environment settings, because parsing may
 * end the process and both streams must be seen whole. A few run the setup tool through runTool to
 * check that it behaves alike. The last tests work in this process, calling simpleOptions under
 * death tests and then the layout functions directly. The expected texts are compared exactly, so
 * a change of wording or column shows up here.
 */
#include "library/SimpleOptions.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "library/help_format.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

const std::string kMember = std::string(QUILLANE_TEST_PROGRAMS_DIR) + "/options_member";

// Settings are "NAME=value" words handed to env(1), so each run carries its
// own and nothing leaks between the tests.
ChildResult runMember(const std::vector<std::string>& settings,
                      const std::vector<std::string>& args) {
  ChildSpec spec{"env", settings, false, true};
  // env takes the first word without an equals sign as the program to run, so the path has to
  // follow all the settings and precede the arguments.
  spec.args.push_back(kMember);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return runChild(spec);
}

// The usual settings for a run. A setting left out falls back to the member's own default, such as
// a header made from the invoked name.
const std::vector<std::string> kPlain = {"OPTIONS_MEMBER_HEADER=Tiny member",
                                         "OPTIONS_MEMBER_DESCRIPTION=Does tiny things.",
                                         "OPTIONS_MEMBER_VERSION=tiny 2.5"};

// The first line is exactly 80 columns wide, so [TARGET] moves to the next one, indented by 22 to
// stand under the first option. The text ends without a line feed, which lets the tests append
// what follows it in help and in errors.
const std::string kPlainUsage =
    "Usage: options_member [--help] [--version] [--summary] [--quiet] [--status CODE]\n"
    "                      [TARGET]\n"
    "  Does tiny things.";

// This must stay below kPlainUsage: objects at namespace scope are initialized in the order of
// their definitions within a file, and this one copies the other's text.
const std::string kPlainHelp =
    "Tiny member\n"
    "\n" +
    kPlainUsage +
    "\n"
    "\n"
    "Available options:\n"
    "  --help                   Show this help text\n"
    "  --version                Show version\n"
    "  --summary                Show program summary\n"
    "  --quiet                  Print nothing after parsing\n"
    "  --status CODE            Exit with this status after parsing\n";

// Takes the settings by value, so the shared kPlain stays as it is.
std::vector<std::string> with(std::vector<std::string> settings, const std::string& more) {
  settings.push_back(more);
  return settings;
}

TEST(SimpleOptions, OutcomesOnTheirStreamsWithTheirStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> settings;
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  // Two of these with a blank between make a line of 201 columns, far beyond the 80 at which help
  // would wrap.
  const std::string longHeader(100, 'h');
  // The summary and the version are printed as given plus one line feed, so breaks, blanks and
  // long lines survive, unlike in the help text. A switch that asks for a text also works after an
  // argument, but after "--" the same word is plain data. The exit status is 0 unless --status
  // sets it.
  const Case cases[] = {
      {"summary", kPlain, {"--summary"}, "Tiny member\n", 0},
      {"empty header", {"OPTIONS_MEMBER_HEADER="}, {"--summary"}, "\n", 0},
      {"two-line header",
       {"OPTIONS_MEMBER_HEADER=first line\nsecond line"},
       {"--summary"},
       "first line\nsecond line\n",
       0},
      {"blanks kept", {"OPTIONS_MEMBER_HEADER=  a  b \t"}, {"--summary"}, "  a  b \t\n", 0},
      {"long header unbroken",
       {"OPTIONS_MEMBER_HEADER=" + longHeader + " " + longHeader},
       {"--summary"},
       longHeader + " " + longHeader + "\n",
       0},
      {"header from the invoked name", {}, {"--summary"}, "Member options_member\n", 0},
      {"summary after an argument", kPlain, {"x", "--summary"}, "Tiny member\n", 0},
      {"version", kPlain, {"--version"}, "tiny 2.5\n", 0},
      {"version kept whole",
       {"OPTIONS_MEMBER_VERSION=v 1\n  built today"},
       {"--version"},
       "v 1\n  built today\n",
       0},
      {"help", kPlain, {"--help"}, kPlainHelp, 0},
      {"default argument", kPlain, {}, "argument=durel\n", 0},
      {"one argument as written", kPlain, {"durel/ 3"}, "argument=durel/ 3\n", 0},
      {"option after the argument", kPlain, {"x", "--status", "4"}, "argument=x\n", 4},
      {"options around the argument", kPlain, {"--status=5", "y", "--quiet"}, "", 5},
      {"dash dash ends options", kPlain, {"--", "--summary"}, "argument=--summary\n", 0},
  };
  for (const Case& c : cases) {
    const ChildResult r = runMember(c.settings, c.args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
}

TEST(SimpleOptions, UsageErrorsGoToStandardErrorWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string culprit;  // what the parser's message must name
  };
  // Long names must be written out in full and in the right case, and there are no one-letter
  // forms, so "--sum" and "-h" are errors. Once "a" has filled TARGET, the words left over are
  // reported together, as in "b --zz c".
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-h"}, "-h"},
      {{"-v"}, "-v"},
      {{"-s"}, "-s"},
      {{"--sum"}, "--sum"},
      {{"--vers"}, "--vers"},
      {{"--help-me"}, "--help-me"},
      {{"--Help"}, "--Help"},
      {{"a", "b"}, "b"},
      {{"a", "b", "--zz", "c"}, "b --zz c"},
      {{"--status", "abc"}, "abc"},
      {{"--status"}, "--status"},
      {{"--summary=no"}, "summary"},
      {{"--bash-completion-script", "x"}, "--bash-completion-script"},
      // Read from the left: what comes first decides, also before a switch
      // that would end parsing.
      {{"--bogus", "--help"}, "--bogus"},
      {{"a", "b", "--summary"}, "b"},
      {{"-z", "--version"}, "-z"},
  };
  for (const Case& c : cases) {
    const std::string what = c.args.front();
    const ChildResult r = runMember(kPlain, c.args);
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    // An error consists of a one-line message, an empty line and the usage, so the first empty
    // line separates the two parts. The usage must come without the list of options that help
    // adds.
    const std::size_t gap = r.err.find("\n\n");
    // This has to stop the test when no gap is found, since npos plus 2 wraps around to 1 and the
    // comparison below would make no sense.
    ASSERT_NE(gap, std::string::npos) << what << ": " << r.err;
    const std::string message = r.err.substr(0, gap);
    EXPECT_EQ(message.find('\n'), std::string::npos) << what << ": " << message;
    EXPECT_NE(message.find(c.culprit), std::string::npos) << what << ": " << message;
    EXPECT_EQ(r.err.substr(gap + 2), kPlainUsage + "\n") << what;
  }
}

// A word that looks like a switch is one, also where the option parser would
// take it for the argument; an ending switch takes no value. Only "-" alone,
// an option's value and the words after "--" are arguments.
TEST(SimpleOptions, WordsThatLookLikeSwitchesAreSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string culprit;  // the word the usage error names; empty: parsed
    std::string out;      // when parsed
    int code;
  };
  // The row with "-3" shows two things: the value of an option may look like a switch, and an exit
  // status keeps only its low eight bits, so -3 arrives as 256 - 3 = 253.
  const Case cases[] = {
      {{"---help"}, "---help", "", 1},
      {{"---"}, "---", "", 1},
      {{"-1"}, "-1", "", 1},
      {{"-9a"}, "-9a", "", 1},
      {{"--!x"}, "--!x", "", 1},
      {{"--help="}, "--help=", "", 1},
      {{"--help=true"}, "--help=true", "", 1},
      {{"--version=true"}, "--version=true", "", 1},
      {{"--summary="}, "--summary=", "", 1},
      {{"x", "-1"}, "-1", "", 1},
      // In its place on the command line: before a switch that ends parsing
      // it decides, after one it is never looked at.
      {{"---help", "--help"}, "---help", "", 1},
      {{"--summary=", "--summary"}, "--summary=", "", 1},
      {{"--summary", "---help"}, "", "Tiny member\n", 0},
      {{"-"}, "", "argument=-\n", 0},
      {{"--", "---help"}, "", "argument=---help\n", 0},
      {{"--", "-1"}, "", "argument=-1\n", 0},
      {{"--", "--help=true"}, "", "argument=--help=true\n", 0},
      {{"--status", "-3"}, "", "argument=durel\n", 253},
      {{"--status", "3", "--", "-"}, "", "argument=-\n", 3},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += " " + arg;
    SCOPED_TRACE(what);
    const ChildResult r = runMember(kPlain, c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.culprit.empty()) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // The empty line right after the culprit is part of the match, so the message must name the
      // word alone and in full, with "--help=true" not shortened to "--help".
      EXPECT_TRUE(
          r.err.starts_with("The following argument was not expected: " + c.culprit + "\n\n"))
          << r.err;
      EXPECT_TRUE(r.err.ends_with("\n\n" + kPlainUsage + "\n")) << r.err;
    }
  }
  // The setup command refuses them before anything else happens.
  for (const char* word : {"---help", "-1", "--help=true"}) {
    test::ToolRun tool;
    tool.args = {word};
    // With both variables gone, the complaint about the word must come without any need for a root
    // or home directory.
    tool.unsetEnv = {"QUILLANE_ROOT_DIR", "HOME"};
    const test::ToolResult r = test::runTool(tool);
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_NE(r.err.find(std::string("not expected: ") + word), std::string::npos) << r.err;
  }
}

TEST(SimpleOptions, RequiredArgumentMissingShowsHelpOnlyOnAnEmptyCommandLine) {
  // This setting turns the optional TARGET into a required FILE.
  const auto settings = with(kPlain, "OPTIONS_MEMBER_ARGUMENT=required");
  const ChildResult help = runMember(settings, {"--help"});
  const ChildResult empty = runMember(settings, {});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.err, "");
  // Help is asked for in one run and merely implied in the other, yet the text must be the same,
  // on standard output and with status 0.
  EXPECT_EQ(empty.out, help.out);
  EXPECT_NE(help.out.find("\n  FILE                     File to read\n"), std::string::npos)
      << help.out;

  // Two things are wrong here, the unknown switch and the missing FILE, and the message has to
  // name the switch.
  const ChildResult unknown = runMember(settings, {"--bogus"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);
  EXPECT_NE(unknown.err.find("\n\nUsage: options_member [--help] [--version] [--summary] [--quiet] "
                             "[--status CODE]\n                      FILE\n  Does tiny things.\n"),
            std::string::npos)
      << unknown.err;

  // A single valid switch makes the command line non-empty, so the missing argument is now an
  // error and not a request for help.
  const ChildResult quietOnly = runMember(settings, {"--quiet"});
  EXPECT_EQ(quietOnly.code, 1);
  EXPECT_EQ(quietOnly.out, "");
  EXPECT_NE(quietOnly.err.find("FILE"), std::string::npos) << quietOnly.err;
}

// The entries of the option list, by their first word, in help-text order.
std::vector<std::string> listedOptions(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help.substr(help.find("Available options:\n")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    names.push_back(first);
  }
  return names;
}

TEST(SimpleOptions, OptionListOrderAndWhatItLeavesOut) {
  const ChildResult optional = runMember(kPlain, {"--help"});
  EXPECT_EQ(listedOptions(optional.out),
            (std::vector<std::string>{"--help", "--version", "--summary", "--quiet", "--status"}));
  // A required argument is listed after the options with its help text, while the optional TARGET
  // appears only in the usage line.
  const ChildResult required =
      runMember(with(kPlain, "OPTIONS_MEMBER_ARGUMENT=required"), {"--help"});
  EXPECT_EQ(listedOptions(required.out),
            (std::vector<std::string>{"--help", "--version", "--summary", "--quiet", "--status",
                                      "FILE"}));
  EXPECT_EQ(optional.out.find("durel"), std::string::npos) << "the default is not shown";
}

// The help text up to the usage line: the header paragraph, refilled.
std::string helpHeader(const std::vector<std::string>& settings) {
  const std::string out = runMember(settings, {"--help"}).out;
  // Cuts at the first "Usage: ", so a header under test must not contain that text itself.
  return out.substr(0, out.find("Usage: "));
}

TEST(SimpleOptions, HelpRefillsTheHeaderAndDescriptionTo80Columns) {
  std::string nine;  // twenty words of nine letters: eight fit on a line of 80
  // The words are separated by line breaks and double blanks in turn, none of which may survive.
  // Eight words take 8 * 9 + 7 = 79 columns and a ninth would need 89, so twenty words fill lines
  // of 8, 8 and 4.
  for (int i = 0; i < 20; ++i) nine += (i % 3 == 0 ? "\n" : "  ") + std::string("abcdefghi");
  const std::string eightWords =
      "abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi";
  struct Case {
    const char* what;
    std::string header;
    std::string expected;
  };
  // The limit is inclusive: 39 + 1 + 40 = 80 stays on one line, 40 + 1 + 40 = 81 does not. The
  // accented row has 10 + 1 + 69 = 80 characters but 90 bytes, so counting bytes would wrap it. A
  // word wider than the line is never split, and a header without words leaves no empty line
  // before the usage.
  const Case cases[] = {
      {"line breaks and blanks do not survive", "alpha  beta\ngamma\t delta",
       "alpha beta gamma delta\n\n"},
      {"wrapped at 80", nine,
       eightWords + "\n" + eightWords + "\nabcdefghi abcdefghi abcdefghi abcdefghi\n\n"},
      {"exactly 80 fits", std::string(39, 'a') + " " + std::string(40, 'b'),
       std::string(39, 'a') + " " + std::string(40, 'b') + "\n\n"},
      {"81 wraps", std::string(40, 'a') + " " + std::string(40, 'b'),
       std::string(40, 'a') + "\n" + std::string(40, 'b') + "\n\n"},
      {"a long word stands alone", "a " + std::string(90, 'w') + " b",
       "a\n" + std::string(90, 'w') + "\nb\n\n"},
      {"columns are characters",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 " + std::string(69, 'c'),
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 " + std::string(69, 'c') +
           "\n\n"},
      {"empty header leaves no paragraph", "", ""},
      {"white space alone leaves no paragraph", " \n\t ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helpHeader({"OPTIONS_MEMBER_HEADER=" + c.header}), c.expected) << c.what;
  }

  std::string description;
  // The description is indented by two columns, so only seven words fit: 2 + 7 * 9 + 6 = 71, while
  // an eighth would reach 81. The other two go to a second line with the same indent.
  for (int i = 0; i < 9; ++i) description += "abcdefghi\n";
  const std::string help = runMember({"OPTIONS_MEMBER_DESCRIPTION=" + description}, {"--help"}).out;
  EXPECT_NE(help.find("\n  abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi\n"
                      "  abcdefghi abcdefghi\n\nAvailable options:\n"),
            std::string::npos)
      << help;
}

TEST(SimpleOptions, SubcommandsPassThrough) {
  const std::vector<std::string> settings = with(kPlain, "OPTIONS_MEMBER_COMMANDS=1");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  // The name of a command is recognized before it could be taken for TARGET, so "count 3" leaves
  // the argument at its default, while "x greet" sets both. The main program's options come before
  // the command, and a command's option may take a value such as "-1".
  const Case parsed[] = {
      {{"count", "3"}, "argument=durel\ncommand=count 3\n", 0},
      {{"x", "greet", "--name", "Bob"}, "argument=x\ncommand=greet Bob\n", 0},
      {{"--status", "2", "greet"}, "argument=durel\ncommand=greet world\n", 2},
      {{"greet", "--name", "-1"}, "argument=durel\ncommand=greet -1\n", 0},
  };
  for (const Case& c : parsed) {
    const ChildResult r = runMember(settings, c.args);
    EXPECT_EQ(r.out, c.out) << c.args.front();
    EXPECT_EQ(r.err, "") << c.args.front();
    EXPECT_EQ(r.code, c.code) << c.args.front();
  }

  // A command is required in this setup, so an empty command line shows help, here with the list
  // of commands at its end.
  const ChildResult empty = runMember(settings, {});
  EXPECT_EQ(empty.code, 0);
  EXPECT_NE(empty.out.find("[TARGET] COMMAND\n"), std::string::npos) << empty.out;
  EXPECT_NE(empty.out.find("\n\nAvailable commands:\n"
                           "  greet                    Print a greeting\n"
                           "  count                    Count up to a number\n"),
            std::string::npos)
      << empty.out;

  // Help for a command names the whole path to it in the usage, and offers neither --version nor
  // --summary.
  const ChildResult subHelp = runMember(settings, {"greet", "--help"});
  EXPECT_EQ(subHelp.code, 0);
  EXPECT_EQ(subHelp.out,
            "Usage: options_member greet [--help] [--name NAME]\n"
            "  Print a greeting\n"
            "\n"
            "Available options:\n"
            "  --help                   Show this help text\n"
            "  --name NAME              Whom to greet\n");

  // When the command is known but its own argument is missing, the usage shown is that of the
  // command, not of the whole program.
  const ChildResult missing = runMember(settings, {"count"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(
      missing.err.find("\n\nUsage: options_member count [--help] N\n  Count up to a number\n"),
      std::string::npos)
      << missing.err;

  // The word goes to TARGET, which leaves the required command missing; since the line is not
  // empty, that is an error.
  const ChildResult noWord = runMember(settings, {"x"});
  EXPECT_EQ(noWord.code, 1);
  EXPECT_EQ(noWord.out, "");
}

// The text asked for is the whole work of these switches: when it cannot be
// written, that is a failure, under a top-level report (the setup tool) or
// not (the member); a reader that has gone is not.
TEST(SimpleOptions, InformationalTextsThatCannotBeWrittenAreFailures) {
  const std::string tool = QUILLANE_BINARY;
  for (const std::string& program : {tool, kMember}) {
    const std::string name = Path::fromText(program).fileName();
    for (const char* option : {"--help", "--version", "--summary"}) {
      SCOPED_TRACE(name + " " + option);
      test::ToolRun full;
      full.program = program;
      full.args = {option};
      // Writes to /dev/full fail as if the disk were full. These texts are short enough to wait in
      // the output buffer, so the failure appears at the flush, which is the step the expected
      // message names.
      full.stdoutPath = "/dev/full";
      const test::ToolResult r = test::runTool(full);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, name + ": <stdout>: hFlush: resource exhausted (No space left on device)\n");
    }
  }
  test::ToolRun gone;
  gone.args = {"--help"};
  // A closed reader, as when help is piped to a pager that was quit, gives status 0 and no
  // message, in contrast to the full disk above.
  gone.closedStdout = true;
  const test::ToolResult r = test::runTool(gone);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

// A text longer than the standard output buffer meets the full disk while
// it is being written, not only at the final flush: still a failure.
TEST(SimpleOptions, ALongInformationalTextIntoAFullDiskIsAFailure) {
  const std::string header(64 * 1024, 'h');
  for (const char* option : {"--summary", "--help"}) {
    SCOPED_TRACE(option);
    test::ToolRun full;
    full.program = kMember;
    full.args = {option};
    full.setEnv = {{"OPTIONS_MEMBER_HEADER", header}};
    full.stdoutPath = "/dev/full";

    const test::ToolResult r = test::runTool(full);

    EXPECT_EQ(r.exitCode, 1);
    // Only the start and the cause are compared, since the failure may come from a write in the
    // middle of the text and need not name the final flush.
    EXPECT_TRUE(r.err.starts_with("options_member: <stdout>: ")) << r.err;
    EXPECT_NE(r.err.find("(No space left on device)\n"), std::string::npos) << r.err;
  }
}

// The helper ends the process itself, whoever calls it: no exception reaches
// a caller that catches failures at its top.
TEST(SimpleOptions, EndsTheProcessItselfOrReturnsThePair) {
  // The option is bound to the string by reference and filled in during parsing, after this
  // function has returned. The shared pointer held by the returned reader keeps the string alive
  // until then; a plain local would be gone.
  const OptionsParser<std::string> target = [](CLI::App& app) {
    auto value = std::make_shared<std::string>("durel");
    app.add_option("TARGET", *value);
    return [value] { return *value; };
  };
  const Commands<int> none = NoCommands<int>{7};
  // The count comes from the list itself, which has no null pointer at its end, so the parser must
  // go by argc.
  const auto parse = [&](std::vector<const char*> argv) {
    try {
      return simpleOptions<std::string, int>("v", "h", "d", target, none,
                                             static_cast<int>(argv.size()), argv.data());
    } catch (...) {
      // An exception that got this far would end the process by a signal, which the exit checks
      // below tell apart from an ordinary exit status.
      std::abort();
    }
  };
  // With no commands defined, the second half of the pair is the fixed value given to NoCommands.
  EXPECT_EQ(parse({"/bin/prog", "durel-9"}), (std::pair<std::string, int>{"durel-9", 7}));
  EXPECT_EQ(parse({"/bin/prog"}), (std::pair<std::string, int>{"durel", 7}));
  // In this style GoogleTest starts the test program afresh for each death check instead of only
  // forking, so the lines above run again in every such child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any error output, so only the exit status is checked here.
  EXPECT_EXIT(parse({"prog", "--summary"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse({"prog", "a", "b"}), ::testing::ExitedWithCode(1), "not expected");
}

TEST(HelpLayout, OptionEntriesAlignTheirHelpAndWrapIt) {
  CLI::App app;
  // Empty header and description leave no paragraphs of their own, so the expected help opens with
  // the usage line.
  prepareOptionsApp(app, OptionTexts{"v", "", ""}, "/usr/bin/tool");
  std::string level = "0";
  std::string where;
  app.add_option(
         "--level", level,
         "How much detail to show in every line that the tool writes about what it is doing now")
      ->type_name("N");
  app.add_option("--a-rather-long-option-name", where, "Where")->type_name("DIR");
  // Help texts start after 27 columns. The first line for --level ends at 27 + 51 = 78, and
  // "writes" would take it to 85, so it wraps to the same column. The long option needs 2 + 31 =
  // 33 columns, which runs past the start of the help, so its text begins on the next line.
  EXPECT_EQ(renderHelp(app, "tool", ""),
            "Usage: tool [--help] [--version] [--summary] [--level N]\n"
            "            [--a-rather-long-option-name DIR]\n"
            "\n"
            "Available options:\n"
            "  --help                   Show this help text\n"
            "  --version                Show version\n"
            "  --summary                Show program summary\n"
            "  --level N                How much detail to show in every line that the tool\n"
            "                           writes about what it is doing now\n"
            "  --a-rather-long-option-name DIR\n"
            "                           Where");
}

// The indent applies to the lines after the first and is independent of the prefix, which is put
// before the first line and counts towards its width.
TEST(HelpLayout, FillLinesKeepsWithinTheWidth) {
  struct Case {
    std::vector<std::string> words;
    std::string prefix;
    std::size_t indent;
    std::size_t width;
    std::string expected;
  };
  // In the third row "> ab cd" takes 7 of 8 columns and "ef" would make it 10, so it moves down
  // behind an indent of 4. A word too long for the width stays next to the prefix if it is the
  // first one, and otherwise gets its own line. With no words, the prefix comes back unchanged.
  const Case cases[] = {
      {{}, "Usage: p", 9, 20, "Usage: p"},
      {{"ab", "cd", "ef"}, "", 0, 5, "ab cd\nef"},
      {{"ab", "cd", "ef"}, "> ", 4, 8, "> ab cd\n    ef"},
      {{"abcdefghij"}, "> ", 2, 5, "> abcdefghij"},
      {{"a", "abcdefghij", "b"}, "", 0, 5, "a\nabcdefghij\nb"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fillLines(c.words, c.prefix, c.indent, c.width), c.expected) << c.expected;
  // Runs of mixed white space count as one separator, and those at either end give no empty words.
  EXPECT_EQ(splitWords(" a\n\tb  c\r\n"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace quillane
