#pragma once
// Environment variables set (or removed) for one scope and put back as they
// were when it ends, for tests that call the tool's code in this process.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quillane::test {

class ScopedEnv {
public:
  using Values = std::map<std::string, std::optional<std::string>>;

  /// Sets each variable to its value; nothing removes it.
  explicit ScopedEnv(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ScopedEnv(const std::string& name, std::optional<std::string> value)
      : ScopedEnv(Values{{name, std::move(value)}}) {}
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  Values saved_;
};

}  // namespace quillane::test
