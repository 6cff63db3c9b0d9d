// Where the root directory and the server's base URL come from.

#include "main/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/failure.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::TempDir;
using test::writeFile;

// A set root variable is taken as it stands, even when empty: {"", "/home/u"} gives "" and not a
// path under the home directory. Only when it is unset does HOME count, with ".quillane" joined to
// it by exactly one slash, so "/home/u" and "/home/u/" give the same path and an empty HOME gives
// the relative ".quillane".
TEST(RootDirectory, ComesFromTheRootVariableThenHome) {
  struct Case {
    const char* root;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/q", "/home/u", "/srv/q"},           {"", "/home/u", ""},
      {"rel/dir", nullptr, "rel/dir"},           {nullptr, "/home/u/", "/home/u/.quillane"},
      {nullptr, "/home/u", "/home/u/.quillane"}, {nullptr, "", ".quillane"},
  };
  for (const auto& c : cases) {
    // Unset and empty are different inputs here, so a null pointer must remove the variable. The
    // final 1 overwrites what the previous case left behind.
    c.root ? setenv("QUILLANE_ROOT_DIR", c.root, 1) : unsetenv("QUILLANE_ROOT_DIR");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(getQuillaneHomeIO().text(), c.expected)
        << (c.root ? c.root : "-") << " " << (c.home ? c.home : "-");
  }
  // The last case leaves HOME set to "", which still yields a path; the failure below needs both
  // variables gone.
  unsetenv("QUILLANE_ROOT_DIR");
  unsetenv("HOME");
  EXPECT_EQ(test::failureOf<IoFailure>([] { getQuillaneHomeIO(); }, &IoFailure::render),
            "user error (Couldn't find quillane root dir)")
      << "no failure without either variable";
}

// Each case lays out the root, then asks which base URL it gives.
struct HostCase {
  const char* what;
  // A plain function pointer takes only lambdas without captures, so a layout can reach the root
  // only through its parameter.
  void (*lay)(const std::string& root);
  std::string expected;
};

void hostFile(const std::string& path, const std::string& host) {
  writeFile(path, "quillane-host: " + host + "\n");
}

TEST(ConfigurationFile, FirstFileThatExistsDecidesTheBaseUrl) {
  const std::string dflt = quillaneHostDefault;
  // The value must read as a string to be used: ~ is null, 12 an integer and [a] a list, so each
  // of these gives the default.
  const HostCase cases[] = {
      {"no file", [](const std::string&) {}, dflt},
      {"config", [](const std::string& r) { hostFile(r + "/config", "http://a"); }, "http://a"},
      {"config.yml last", [](const std::string& r) { hostFile(r + "/config.yml", "http://c"); },
       "http://c"},
      {"config wins over config.yaml",
       [](const std::string& r) {
         hostFile(r + "/config", "http://a");
         hostFile(r + "/config.yaml", "http://b");
       },
       "http://a"},
      {"config is a directory",
       [](const std::string& r) {
         // Existing under the right name is not enough: a directory is passed over and the search
         // goes on to config.yaml.
         mkdir((r + "/config").c_str(), 0755);
         hostFile(r + "/config.yaml", "http://b");
       },
       "http://b"},
      {"config is a link to a file",
       [](const std::string& r) {
         hostFile(r + "/real", "http://linked");
         // The relative target resolves from the link's own directory, so it reaches the "real"
         // file written just before.
         symlink("real", (r + "/config").c_str());
       },
       "http://linked"},
      {"config is a dangling link",
       [](const std::string& r) {
         symlink("missing", (r + "/config").c_str());
         hostFile(r + "/config.yaml", "http://b");
       },
       "http://b"},
      {"invalid YAML in config, valid config.yaml",
       [](const std::string& r) {
         // The file is chosen before it is parsed, so broken YAML leads to the default and not to
         // the valid config.yaml beside it.
         writeFile(r + "/config", "quillane-host: [unclosed\n");
         hostFile(r + "/config.yaml", "http://b");
       },
       dflt},
      {"empty file", [](const std::string& r) { writeFile(r + "/config", ""); }, dflt},
      {"list at the top", [](const std::string& r) { writeFile(r + "/config", "- a\n- b\n"); },
       dflt},
      {"mapping without the key",
       [](const std::string& r) { writeFile(r + "/config", "other: x\n"); }, dflt},
      {"null value", [](const std::string& r) { writeFile(r + "/config", "quillane-host: ~\n"); },
       dflt},
      {"list value", [](const std::string& r) { writeFile(r + "/config", "quillane-host: [a]\n"); },
       dflt},
      {"number value",
       [](const std::string& r) { writeFile(r + "/config", "quillane-host: 12\n"); }, dflt},
      {"key in another case",
       [](const std::string& r) { writeFile(r + "/config", "Quillane-Host: http://x\n"); }, dflt},
      {"other keys ignored",
       [](const std::string& r) {
         writeFile(r + "/config", "a: 1\nquillane-host: \"http://q/\"\nb: [2]\n");
       },
       "http://q/"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps files of an earlier layout from deciding a later one.
    TempDir root;
    c.lay(root.path());
    EXPECT_EQ(getQuillaneHostIO(Path::fromText(root.path())), c.expected) << c.what;
  }
}

TEST(RunEnvironment, CurryReaderTRunsTheComputationInTheBuiltEnvironment) {
  const auto makeConfig = [](const char* root, const char* host) {
    return Config{Path::fromText(root), host};
  };
  const auto describe = [](const Config& c) {
    return c.configQuillaneHome.text() + " " + c.configQuillaneHost;
  };
  // The trailing arguments go to makeConfig, and the Config it builds goes to describe.
  EXPECT_EQ(curryReaderT(makeConfig, describe, "/r", "http://h"), "/r http://h");
}

TEST(ConfigurationFile, EmptyRootLooksInTheWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  hostFile(dir / "config.yaml", "http://here");
  EXPECT_EQ(getQuillaneHostIO(Path()), "http://here");
}

TEST(ConfigurationFile, AFifoCountsAsAFile) {
  TempDir root;
  ASSERT_EQ(mkfifo((root / "config").c_str(), 0644), 0);
  // Nobody writes to it: opening for reading would block, so give it a
  // writer that sends a host and closes.
  const pid_t writer = fork();
  if (writer == 0) {
    // This open blocks until the parent opens the FIFO for reading, so it does not matter which
    // process gets there first.
    FILE* f = fopen((root / "config").c_str(), "w");
    if (f) {
      fputs("quillane-host: http://fifo\n", f);
      fclose(f);
    }
    // Leaving with _exit keeps the child from running the rest of the tests or the destructor of
    // its copy of root.
    _exit(0);
  }
  EXPECT_EQ(getQuillaneHostIO(Path::fromText(root.path())), "http://fifo");
  // The wait must follow the read: the child cannot finish until a reader has opened the FIFO.
  waitpid(writer, nullptr, 0);
}

TEST(ConfigurationFile, AnUnreadableFileStopsTheRunAtStartUp) {
  // Root is not stopped by mode bits, so a root run needs setpriv to start the tool as another
  // user.
  if (geteuid() != 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  TempDir tmp;
  const std::string root = tmp / "root";
  mkdir(root.c_str(), 0755);
  hostFile(root + "/config", "http://a");
  // With mode 0 the file still exists but cannot be opened. The run must stop there, without
  // falling back to config.yaml or the default.
  chmod((root + "/config").c_str(), 0);
  hostFile(root + "/config.yaml", "http://b");

  test::ToolRun run;
  run.setEnv = {{"QUILLANE_ROOT_DIR", root}};
  if (geteuid() == 0) run.runAsUid = 65534;
  const auto r = test::runTool(run);
  if (r.exitCode == 127) GTEST_SKIP() << "cannot run unprivileged here";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillane-setup: " + root +
                       "/config: openBinaryFile: permission denied (Permission denied)\n");
}

}  // namespace
}  // namespace quillane
