// Server text reaches the terminal through two writers only, the progress
// line and the failure report: whatever a hostile server names, no control
// character comes out raw, no line is cut short, and ordinary lines come out
// byte for byte as they always did.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/sha1.hpp"
#include "platform/text.hpp"
#include "tests/support/test_locale.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::Response;
using test::ToolResult;

const std::string kArchiveBytes = "an archive";

// A JSON string holding `text` (control characters as \u escapes).
std::string jsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A YAML double-quoted scalar holding `text`: YAML takes no control
// character raw, so each is written as its \x escape.
std::string yamlQuoted(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (char32_t c : decodeUtf8Lenient(text)) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      appendUtf8(out, c);
    }
  }
  return out + "\"";
}

// What the server of one run says. Every text is as the server means it.
struct World {
  std::string snapshot = "durel-3.14";
  std::string versionBody = "7.8";
  std::string name = "ghc";
  std::string archiveFile = "a.tar.xz";
  std::vector<std::string> instructions = {};
};

struct Outcome {
  ToolResult result;
  std::string baseUrl;
  std::string root;
};

// `settings` are variables for the tool's environment (the locale's).
Outcome runAgainst(const World& world, const std::map<std::string, std::string>& settings = {}) {
  test::TestServer server;
  test::TempDir root;
  test::writeFile(root / "config", "quillane-host: " + server.baseUrl() + "\n");
  server.route("/download/durel-snapshots.json",
               Response::json("{\"durel\": " + jsonQuoted(world.snapshot) + "}"));
  server.route("/snapshot/" + world.snapshot + "/ghc-major-version",
               Response::text(world.versionBody));
  std::string links = "- name: " + yamlQuoted(world.name) + "\n  version: \"7.8.4\"\n" +
                      "  url: " + yamlQuoted(server.url("/archives/" + world.archiveFile)) +
                      "\n  sha1: \"" + sha1Hex(kArchiveBytes) + "\"\n  instructions:";
  if (world.instructions.empty()) links += " []";
  links += "\n";
  for (const std::string& line : world.instructions) links += "    - " + yamlQuoted(line) + "\n";
  server.route("/static/setup/linux64/ghc-7.8-links.yaml",
               Response::ok(links, "application/x-yaml"));
  server.route("/archives/" + world.archiveFile, Response::ok(kArchiveBytes));

  test::ToolRun tool;
  tool.argv0 = "quillane-setup";
  tool.setEnv = settings;
  tool.setEnv["QUILLANE_ROOT_DIR"] = root.path();
  tool.setEnv["HOME"] = root / "home";
  return {test::runTool(tool), server.baseUrl(), root.path()};
}

// Line ends aside, no C0 or C1 control character and no DEL.
void expectNoControls(const std::string& stream, const char* which) {
  for (char32_t c : decodeUtf8Lenient(stream)) {
    const bool control = (c < 0x20 && c != U'\n') || (c >= 0x7f && c <= 0x9f);
    EXPECT_FALSE(control) << which << " holds " << static_cast<unsigned>(c) << ": "
                          << renderQuoted(stream);
  }
}

std::string heading(const std::string& snapshotLine) {
  return "setup for snapshot: " + snapshotLine + "\nSelecting ghc-7.8\n";
}

std::string downloaded(const std::string& fileLine) {
  return "downloading: " + fileLine + "\nVerified sha1: " + sha1Hex(kArchiveBytes) + "\n";
}

TEST(TerminalLines, HostileNamesAndLinesAreEscapedAndWrittenWhole) {
  struct Row {
    const char* what;
    World world;
    int code;
    std::string out;
    // Standard error as a whole; `{base}` and `{root}` stand for the run's
    // base URL and root. With `errPrefix` only its beginning is given.
    std::string err;
    bool errPrefix = false;
  };
  const std::string title = "\x1b]0;owned\a\x1b[2Jx";
  const std::string titleShown = "\\ESC]0;owned\\a\\ESC[2Jx";
  const std::string base = heading("durel-3.14") + downloaded("a.tar.xz");
  const Row rows[] = {
      {"instruction retitles the terminal",
       {.instructions = {title}},
       1,
       base,
       "quillane-setup: user error (command not recognized: " + titleShown + ")\n"},
      {"instruction holding NUL",
       {.instructions = {std::string("x\0y", 3)}},
       1,
       base,
       "quillane-setup: user error (command not recognized: x\\NULy)\n"},
      {"instruction with C1, DEL and digits",
       {.instructions = {"\u009b31m\x7f"
                         "2"}},
       1,
       base,
       "quillane-setup: user error (command not recognized: \\155\\&31m\\DEL2)\n"},
      {"download name",
       {.name = "do\x1b[2Jcs"},
       1,
       base,
       "quillane-setup: Unexpected downloaddo\\ESC[2Jcs\n"},
      {"archive file name",
       {.archiveFile = "x\x1b[31m.tar.xz"},
       1,
       heading("durel-3.14") + "downloading: x\\ESC[31m.tar.xz\n",
       "quillane-setup: URL rejected (Invalid URL): \"{base}/archives/x\\ESC[31m.tar.xz\"\n"},
      {"snapshot name",
       {.snapshot = title},
       1,
       "setup for snapshot: " + titleShown + "\n",
       "quillane-setup: URL rejected (Invalid URL): \"{base}/snapshot/" + titleShown +
           "/ghc-major-version\"\n"},
      {"snapshot name holding NUL",
       {.snapshot = std::string("a\0b", 3)},
       0,
       heading("a\\NULb") + downloaded("a.tar.xz"),
       ""},
      {"URL of an undecodable response",
       {.snapshot = std::string("v\0w", 3), .versionBody = "7.\xff"},
       1,
       "setup for snapshot: v\\NULw\n",
       "quillane-setup: invalid UTF-8 in the response of {base}/snapshot/v\\NULw/"
       "ghc-major-version\n"},
      {"path too long for the file system",
       {.name = "\x1b[2J" + std::string(300, 'n')},
       1,
       heading("durel-3.14"),
       "quillane-setup: {root}/environment/\\ESC[2J" + std::string(300, 'n'),
       true},
      {"major version ending in a line break",
       {.versionBody = "7.8\n"},
       1,
       "setup for snapshot: durel-3.14\nSelecting ghc-7.8\\n\n",
       "quillane-setup: ",
       true},
      // Ordinary text, non-ASCII, quotes and backslashes included, is unchanged.
      {"ordinary snapshot name",
       {.snapshot = "durel-\u00e9 \"q\" \\x \u7248\u672c"},
       0,
       heading("durel-\u00e9 \"q\" \\x \u7248\u672c") + downloaded("a.tar.xz"),
       ""},
      {"ordinary world", {}, 0, base, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome run = runAgainst(row.world);
    std::string err = row.err;
    for (const auto& [word, value] :
         {std::pair<std::string, std::string>{"{base}", run.baseUrl}, {"{root}", run.root}}) {
      const size_t at = err.find(word);
      if (at != std::string::npos) err.replace(at, word.size(), value);
    }
    EXPECT_EQ(run.result.exitCode, row.code) << run.result.err;
    EXPECT_EQ(run.result.out, row.out);
    if (row.errPrefix) {
      EXPECT_TRUE(run.result.err.starts_with(err)) << renderQuoted(run.result.err);
      EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1);
      EXPECT_TRUE(run.result.err.ends_with("\n"));
    } else {
      EXPECT_EQ(run.result.err, err);
    }
    expectNoControls(run.result.out, "standard output");
    expectNoControls(run.result.err, "standard error");
  }
}

// Progress lines and failure lines are written in the locale's encoding,
// after their control characters are escaped (so a C1 character never
// becomes the byte a terminal in that encoding obeys). "C" counts as UTF-8.
TEST(TerminalLines, AreWrittenInTheLocalesEncoding) {
  test::TempDir locales;
  if (const auto why = test::buildLatin1Locale(locales.path())) GTEST_SKIP() << *why;
  World world;
  world.snapshot = "durel-\u00e9 \u7248\x1b\u0091";
  world.name = "doc\u00e9\u7248";
  const std::string verified = "Verified sha1: " + sha1Hex(kArchiveBytes) + "\n";
  const std::map<std::string, std::string> latin1 = test::latin1Environment(locales.path());
  // Only the character type is taken: LANG names it when nothing else does.
  std::map<std::string, std::string> latin1ByLang = latin1;
  latin1ByLang["LANG"] = test::kLatin1Locale;
  latin1ByLang["LC_ALL"] = "";
  latin1ByLang["LC_CTYPE"] = "";
  struct Row {
    std::map<std::string, std::string> settings;
    std::string snapshotLine;
    std::string failure;
  };
  const Row rows[] = {
      {latin1, "durel-\xE9 ?\\ESC\\145", "doc\xE9?"},
      {{{"LC_ALL", "C"}}, "durel-\u00e9 \u7248\\ESC\\145", "doc\u00e9\u7248"},
      {{{"LC_ALL", "POSIX"}}, "durel-\u00e9 \u7248\\ESC\\145", "doc\u00e9\u7248"},
      {{{"LC_ALL", "C.UTF-8"}}, "durel-\u00e9 \u7248\\ESC\\145", "doc\u00e9\u7248"},
      {latin1ByLang, "durel-\xE9 ?\\ESC\\145", "doc\xE9?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("LC_ALL=" + row.settings.at("LC_ALL") +
                 (row.settings.count("LANG") ? " LANG=" + row.settings.at("LANG") : ""));
    const Outcome run = runAgainst(world, row.settings);
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.result.out, "setup for snapshot: " + row.snapshotLine +
                                  "\nSelecting ghc-7.8\ndownloading: a.tar.xz\n" + verified);
    EXPECT_EQ(run.result.err, "quillane-setup: Unexpected download" + row.failure + "\n");
  }
}

// Nothing but the lines written depends on the locale: the process itself
// stays in "C", so no library reads a text in the user's encoding. A host
// name with a non-ASCII letter fails alike under every locale, instead of
// being converted to another host's name under one of them.
TEST(TerminalLines, TheLocaleDecidesNothingButTheLines) {
  test::TempDir locales;
  if (const auto why = test::buildLatin1Locale(locales.path())) GTEST_SKIP() << *why;
  test::TempDir root;
  test::writeFile(root / "config", "quillane-host: http://b\u00fccher.invalid\n");
  std::map<std::string, std::string> runs;
  for (auto settings : {test::latin1Environment(locales.path()),
                        std::map<std::string, std::string>{{"LC_ALL", "C.UTF-8"}},
                        std::map<std::string, std::string>{{"LC_ALL", "C"}}}) {
    test::ToolRun tool;
    tool.argv0 = "quillane-setup";
    tool.setEnv = settings;
    tool.setEnv["QUILLANE_ROOT_DIR"] = root.path();
    tool.setEnv["HOME"] = root / "home";
    const ToolResult r = test::runTool(tool);
    EXPECT_EQ(r.exitCode, 1);
    runs[settings.at("LC_ALL")] = r.err;
  }
  EXPECT_EQ(runs.at(test::kLatin1Locale), runs.at("C"));
  EXPECT_EQ(runs.at("C.UTF-8"), runs.at("C"));
  EXPECT_NE(runs.at("C").find("http://b%C3%BCcher.invalid/"), std::string::npos) << runs.at("C");
}

}  // namespace
}  // namespace quillane
