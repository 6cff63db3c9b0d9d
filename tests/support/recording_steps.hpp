#pragma once
// Install steps that only record what the interpreters ask of them, so a
// table of instruction lists (or a fuzzer) drives the interpreters without
// touching the disk or running programs. Header only: the fuzz targets use
// it without the rest of the test support.

#include <functional>
#include <string>
#include <vector>

#include "main/instructions.hpp"
#include "platform/failure.hpp"

namespace quillane::test {

class RecordingSteps : public InstallSteps {
public:
  /// One entry per step in order: its name and, after a blank, its
  /// arguments; "aside" and "back" around the action of
  /// `rememberingOldCabal`.
  std::vector<std::string> calls;
  /// The step (by name) that raises a user error instead of recording.
  std::string failOn;

  void unzipXZ(const Path& dir, const Path& archive) override {
    step("unzipXZ", dir.text() + " [" + archive.text() + "]");
  }
  void unzipGZ(const Path& dir, const Path& archive) override {
    step("unzipGZ", dir.text() + " [" + archive.text() + "]");
  }
  void ghcConfigureInstall(const Path& dir) override { step("ghcConfigureInstall", dir.text()); }
  void cabalBootstrap(const Path& dir, const std::string& version) override {
    step("cabalBootstrap", dir.text() + " [" + version + "]");
  }
  void cabalMoveExe(const Path& dir) override { step("cabalMoveExe", dir.text()); }
  void rememberingOldCabal(const std::function<void()>& action) override {
    step("aside", "");
    try {
      action();
    } catch (...) {
      calls.push_back("back");
      throw;
    }
    calls.push_back("back");
  }

private:
  void step(const std::string& name, const std::string& args) {
    if (name == failOn) throw userError(name + " failed");
    calls.push_back(args.empty() ? name : name + " " + args);
  }
};

}  // namespace quillane::test
