#pragma once
// Install steps that only count what the interpreters ask of them, so the
// fuzzers drive the state machines without touching the disk or running
// programs.

#include <cstddef>
#include <string>
#include <vector>

#include "main/instructions.hpp"

namespace quillane::fuzz {

class RecordingSteps : public InstallSteps {
public:
  std::size_t calls = 0;

  void unzipXZ(const Path&, const Path& archive) override { note(archive.text()); }
  void unzipGZ(const Path&, const Path& archive) override { note(archive.text()); }
  void ghcConfigureInstall(const Path& dir) override { note(dir.text()); }
  void cabalBootstrap(const Path& dir, const std::string& version) override {
    note(dir.text() + version);
  }
  void cabalMoveExe(const Path& dir) override { note(dir.text()); }
  void rememberingOldCabal(const std::function<void()>& action) override { action(); }

private:
  // Touches the argument so a dangling reference shows under the sanitizer.
  void note(const std::string& argument) { calls += argument.size() + 1; }
};

/// The fuzzer's bytes as a download: the first line is the version, every
/// later line one instruction.
inline Download downloadFromBytes(const std::string& name, const char* data, std::size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += data[i];
    }
  }
  lines.push_back(std::move(line));
  Download download{name, lines.front(), "http://127.0.0.1/a", "0", {}};
  download.downloadInstructions.assign(lines.begin() + 1, lines.end());
  return download;
}

}  // namespace quillane::fuzz
