// What a child of the binary inherits: no socket of the HTTP client, neither
// the connection it keeps open for the next request nor its own socket pair.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/setup_run_fixture.hpp"

namespace quillane {
namespace {

class ChildDescriptors : public test::SetupRunTest {};

TEST_F(ChildDescriptors, NoSocketOfTheHttpClientReachesAChild) {
  test::ToolRun tool = toolRun();
  const std::string list = scratch / "configure-descriptors.txt";
  tool.setEnv[test::fixtureDescriptorsVariable] = list;

  const test::ToolResult r = test::runTool(tool);

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(server.connectionCount(), 1u) << "the connection was not kept for reuse";
  const std::string descriptors = test::readFile(list);
  EXPECT_NE(descriptors.find(" 0 -> "), std::string::npos) << descriptors;
  EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
}

}  // namespace
}  // namespace quillane
