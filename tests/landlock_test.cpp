// A child that takes a setup step before it becomes its program: it gets
// the runner's usual settings, a failing setup runs nothing, and the write
// confinement holds for the child and every program it starts.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/landlock.hpp"
#include "platform/process.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane {
namespace {

using test::pathExists;
using test::TempDir;

// A setup that does nothing but answer as told.
class FixedSetup : public ChildSetup {
public:
  explicit FixedSetup(int answer) : answer_(answer) {}
  int apply() const noexcept override { return answer_; }
  const char* call() const noexcept override { return "fixedSetup"; }

private:
  int answer_;
};

TEST(ChildSetupStep, TheChildGetsTheRunnersSettings) {
  const FixedSetup none(0);
  const ChildResult captured = runChild(ChildSpec{
      .program = "sh",
      .args = {"-c", "cat; echo out; echo err >&2"},
      .captureOutput = true,
      .setup = &none,
  });
  EXPECT_EQ(captured.code, 0);
  EXPECT_EQ(captured.out, "out\n");
  EXPECT_EQ(captured.err, "err\n");

  // The caller ignores SIGINT while a delegated child runs; the child has
  // the default handling back.
  const ChildResult interrupted = runChild(ChildSpec{
      .program = "sh", .args = {"-c", "kill -INT $$"}, .delegateInterrupts = true, .setup = &none});
  EXPECT_EQ(interrupted.code, -SIGINT);
}

TEST(ChildSetupStep, AFailingSetupOrProgramRunsNothingAndSaysWhichFailed) {
  TempDir tmp;
  const std::string marker = tmp / "ran";
  struct Case {
    const char* what;
    std::string program;
    int setupAnswer;
    std::string location;
    int errnoValue;
  };
  const Case cases[] = {
      {"the setup", "sh", EPERM, "fixedSetup", EPERM},
      {"the exec", tmp / "missing-program", 0, "exec", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FixedSetup setup(c.setupAnswer);
    const auto failure = test::failureOf<IoFailure>([&] {
      runChild(
          ChildSpec{.program = c.program, .args = {"-c", ": > '" + marker + "'"}, .setup = &setup});
    });
    ASSERT_TRUE(failure) << "the child started";
    EXPECT_EQ(failure->location(), c.location);
    EXPECT_EQ(failure->errnoValue(), c.errnoValue);
    EXPECT_EQ(failure->fileName(), c.program);
    EXPECT_FALSE(pathExists(marker));
  }
}

TEST(WriteConfinement, TheChildAndWhatItStartsWriteOnlyBeneathTheDirectory) {
  if (landlockAbi() < 2) GTEST_SKIP() << "the kernel offers no Landlock ABI 2";
  TempDir tmp;
  const std::string inside = tmp / "inside";
  const std::string outside = tmp / "outside";
  createDirectories(Path::fromText(inside + "/sub"));
  createDirectories(Path::fromText(outside));
  test::writeFile(outside + "/kept", "kept");
  const auto confinement = WriteConfinement::beneath(inside);
  ASSERT_TRUE(confinement);

  // Each attempt is made by a grandchild, so the restriction is seen to
  // pass on; the shell reports which succeeded.
  const std::string script =
      "export in=\"$0\" out=\"$1\"\n"
      "try() {\n"
      "  if sh -c \"$1\" 2>/dev/null; then echo \"$2 done\"; else echo \"$2 refused\"; fi\n"
      "}\n"
      "try ': > \"$in/sub/new\"' 'create inside'\n"
      "try 'ln -s /tmp \"$in/link\"' 'link inside'\n"
      "try 'mv \"$in/sub/new\" \"$in/moved\"' 'rename inside'\n"
      "try ': > \"$out/new\"' 'create outside'\n"
      "try 'echo x >> \"$out/kept\"' 'append outside'\n"
      "try 'rm \"$out/kept\"' 'remove outside'\n"
      "try 'mkdir \"$out/dir\"' 'make a directory outside'\n"
      "try 'mv \"$in/moved\" \"$out/moved\"' 'rename out'\n"
      "try 'cat \"$out/kept\" >/dev/null' 'read outside'\n";
  const ChildResult r = runChild(ChildSpec{.program = "sh",
                                           .args = {"-c", script, inside, outside},
                                           .captureOutput = true,
                                           .setup = &*confinement});

  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "create inside done\nlink inside done\nrename inside done\n"
            "create outside refused\nappend outside refused\nremove outside refused\n"
            "make a directory outside refused\nrename out refused\nread outside done\n");
  EXPECT_EQ(test::readFile(outside + "/kept"), "kept");
  EXPECT_EQ(test::readFile(inside + "/moved"), "");
}

}  // namespace
}  // namespace quillane
