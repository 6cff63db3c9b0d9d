#pragma once
// Scratch directories, shell-script members and environment guards shared by
// the registry's tests. Each test runs in a process of its own, but the
// guards restore what they change so the tests also run together.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files.hpp"
#include "platform/path.hpp"

namespace quillane::plugintest {

/// A fresh directory under /tmp, open to every user (so unprivileged runs
/// can search it), removed with its contents at the end of the scope.
class ScratchDir {
public:
  ScratchDir() {
    char tmpl[] = "/tmp/qplugins-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    ::chmod(tmpl, 0755);
    path_ = tmpl;
  }
  ~ScratchDir() {
    try {
      removeTree(Path::fromText(path_));
    } catch (...) {
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  /// A subdirectory with the given mode.
  std::string subdir(const std::string& name, mode_t mode = 0755) const {
    const std::string dir = *this / name;
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), mode);
    return dir;
  }

private:
  std::string path_;
};

/// Writes a /bin/sh script (builtins only, so it runs whatever PATH is).
inline void writeScript(const std::string& file, const std::string& body, mode_t mode = 0755) {
  writeFileBytes(Path::fromText(file), "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), mode);
}

/// Sets an environment variable (or unsets it) for the scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), old_(getEnv(name)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

/// The file's contents, or nothing when it does not exist.
inline std::optional<std::string> readIfExists(const std::string& file) {
  if (!statFollow(Path::fromText(file))) return std::nullopt;
  return readFileBytes(Path::fromText(file));
}

}  // namespace quillane::plugintest
