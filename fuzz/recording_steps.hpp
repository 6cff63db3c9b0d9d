#pragma once
// The fuzzers drive the interpreters' state machines against the recording
// install steps of the tests, from arbitrary bytes.

#include <cstddef>
#include <string>
#include <vector>

#include "main/instructions.hpp"
#include "tests/support/recording_steps.hpp"

namespace quillane::fuzz {

using test::RecordingSteps;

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
