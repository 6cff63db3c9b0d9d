// Faults that take the client's real time limit to show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/setup_run_fixture.hpp"

namespace quillane {
namespace {

using test::Response;
using test::ToolResult;

class SlowFaultInjection : public test::SetupRunTest {};

TEST_F(SlowFaultInjection, AnArchiveServerThatNeverAnswersFailsAfterTheTimeLimitWithNoFile) {
  Response silent;
  silent.neverRespond = true;
  server.route("/archives/silent.tar.xz", silent);
  world.serveLinks(server, {{"ghc", "7.8.4", server.url("/archives/silent.tar.xz"), world.ghc.sha1,
                             world.ghcEntry.instructions}});

  const ToolResult r = run();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err.rfind("quillane-setup: HTTP request to " + server.url("/archives/silent.tar.xz"), 0),
      0u)
      << r.err;
  EXPECT_NE(r.err.find("30 seconds"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, kHeading + std::string("downloading: silent.tar.xz\n"));
  // Only the marker of the unfinished install: the file is opened once an
  // answer has been accepted, and none came.
  EXPECT_EQ(entries(env("ghc")), std::vector<std::string>{});
  EXPECT_TRUE(test::pathExists(marker("ghc", "7.8.4")));
}

}  // namespace
}  // namespace quillane
