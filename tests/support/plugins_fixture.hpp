#pragma once
// Scratch directories, shell-script members and environment guards shared by
// the registry's tests. Each test runs in a process of its own, but the
// guards restore what they change so the tests also run together.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane::test {

/// A scratch directory (open to every user, so unprivileged runs can
/// search it) with subdirectories of a chosen mode.
class ScratchDir : public test::TempDir {
public:
  /// A subdirectory with the given mode.
  std::string subdir(const std::string& name, mode_t mode = 0755) const {
    const std::string dir = *this / name;
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), mode);
    return dir;
  }
};

/// Writes a /bin/sh script (builtins only, so it runs whatever PATH is).
inline void writeScript(const std::string& file, const std::string& body, mode_t mode = 0755) {
  writeFileBytes(Path::fromText(file), "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), mode);
}

/// The file's contents, or nothing when it does not exist.
inline std::optional<std::string> readIfExists(const std::string& file) {
  if (!statFollow(Path::fromText(file))) return std::nullopt;
  return readFileBytes(Path::fromText(file));
}

}  // namespace quillane::test
