/*
 * Builds a small locale by running the system's localedef in a child shell, and supplies the
 * environment under which another child uses it. The two functions share only the directory and
 * the locale's name, so the build has to have succeeded before that environment is of use.
 */
#include "tests/support/test_locale.hpp"

#include <chrono>
#include <cstdlib>

#include "tests/support/tool_run.hpp"

namespace quillane::test {

std::optional<std::string> buildLatin1Locale(const std::string& dir) {
  ToolRun run;
  run.program = "/bin/sh";
  run.argv0 = "sh";
  // The shell finds localedef on PATH; 127 says it is not there.
  run.args = {"-c",
              "command -v localedef >/dev/null || exit 127\n"
              "exec localedef -i en_US -f ISO-8859-1 \"$1\"",
              "sh", dir + "/" + kLatin1Locale};
  RunningTool tool(run);
  const ToolResult result = tool.waitAtMost(std::chrono::seconds(60));
  if (result.exitCode == 127) return "localedef is not installed";
  // localedef exits 1 for warnings while still writing the locale.
  if (!pathExists(dir + "/" + kLatin1Locale + "/LC_CTYPE")) {
    return "localedef could not build en_US with ISO-8859-1 (are the locale sources installed?): " +
           result.err;
  }
  return std::nullopt;
}

std::map<std::string, std::string> latin1Environment(const std::string& dir) {
  const char* lsan = std::getenv("LSAN_OPTIONS");
  // Options already set are kept in front, joined by a colon; an empty variable counts as unset,
  // so the value never gains a leading colon from it.
  std::string options = lsan && *lsan ? std::string(lsan) + ":" : "";
  options += "print_suppressions=0:suppressions=" + std::string(QUILLANE_SOURCE_DIR) +
             "/tests/data/locale-leaks.supp";
  return {{"LOCPATH", dir}, {"LC_ALL", kLatin1Locale}, {"LSAN_OPTIONS", options}};
}

}  // namespace quillane::test
