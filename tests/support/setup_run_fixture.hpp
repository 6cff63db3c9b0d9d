#pragma once
// The built quillane-setup run against the demonstration world on the test
// server, the way a user runs it: a scratch tree holding the root (its
// configuration file names the server), a home of its own (the user's real
// home is never touched) and the fixture archives. Shared by the download,
// setup driver and whole-run tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "main/setup.hpp"
#include "platform/files.hpp"
#include "tests/support/demo_world.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane::test {

class SetupRunTest : public ::testing::Test {
protected:
  static constexpr const char* kHeading = "setup for snapshot: durel-3.14\nSelecting ghc-7.8\n";

  SetupRunTest() {
    createDirectories(Path::fromText(home));
    test::writeFile(root + "/config.yaml", "quillane-host: " + server.baseUrl() + "\n");
  }

  /// Target `args`, the scratch root and home, no proxy, no fixture failure.
  test::ToolRun toolRun(std::vector<std::string> args = {}) const {
    test::ToolRun run;
    run.argv0 = "quillane-setup";
    run.args = std::move(args);
    run.setEnv = {{"QUILLANE_ROOT_DIR", root}, {"HOME", home}};
    run.unsetEnv = {"http_proxy",
                    "https_proxy",
                    "HTTP_PROXY",
                    "HTTPS_PROXY",
                    test::fixtureFailVariable,
                    test::fixtureJobVariable};
    return run;
  }
  test::ToolResult run(std::vector<std::string> args = {}) const {
    return test::runTool(toolRun(std::move(args)));
  }
  /// The run with one stage of the fixture archives failing as `how` says.
  test::ToolResult runFailing(const std::string& how) const {
    test::ToolRun run = toolRun();
    run.setEnv[test::fixtureFailVariable] = how;
    return test::runTool(run);
  }

  /// Removes the "environment" tree, as before a first run.
  void removeEnvironment() const {
    if (test::pathExists(env(""))) removeTree(Path::fromText(env("")));
  }

  /// A path under the root's "environment" directory.
  std::string env(const std::string& rel) const { return root + "/environment/" + rel; }
  /// The install marker of a name and version.
  std::string marker(const std::string& name, const std::string& version) const {
    return root + "/" + installMarker(name, version).text();
  }

  /// Sorted entry names of a directory; empty when it cannot be listed.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  /// Targets of the requests received for the archive routes.
  std::vector<std::string> archiveRequests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path.rfind("/archives/", 0) == 0) out.push_back(r.target);
    return out;
  }

  /// The progress lines of one download and its verification...
  static std::string verifiedLines(const test::FixtureArchive& archive) {
    return "downloading: " + archive.fileName + "\nVerified sha1: " + archive.sha1 + "\n";
  }
  /// ... up to the unpack of each fixture...
  std::string ghcUnpacked() const {
    return verifiedLines(world.ghc) + "Decompressing XZ archive\n";
  }
  std::string cabalUnpacked() const {
    return verifiedLines(world.cabal) + "Decompressing GZ archive\n";
  }
  /// ... and up to the end of its install, child output included.
  std::string ghcLines() const {
    return ghcUnpacked() + "configured ghc-7.8.4 for " + env("ghc/ghc-7.8.4") + "\n";
  }
  std::string cabalLines() const {
    return cabalUnpacked() + "bootstrapped cabal-install-1.20.0.3\n";
  }

  std::string ghcExe() const { return env("ghc/ghc-7.8.4/bin/ghc"); }
  std::string cabalExe() const { return env("cabal/cabal-1.20.0.3/bin/cabal"); }
  std::string userCabal() const { return home + "/.cabal/bin/cabal"; }
  void putUserCabal() const {
    createDirectories(Path::fromText(home + "/.cabal/bin"));
    test::writeFile(userCabal(), "#!/bin/sh\necho user cabal\n", 0755);
  }

  test::TestServer server;
  test::TempDir scratch;
  const std::string root = made(scratch / "root");
  const std::string home = scratch / "home";
  const std::string archives = made(scratch / "archives");
  test::DemoWorld world{server, archives};

private:
  static std::string made(const std::string& dir) {
    createDirectories(Path::fromText(dir));
    return dir;
  }
};

}  // namespace quillane::test
