#pragma once
// The run environment, and where the root directory and the server come from.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http.hpp"
#include "platform/path.hpp"
#include "platform/value.hpp"

namespace quillane {

/// The run configuration: root directory and the server's base URL.
struct Config {
  Path configQuillaneHome;
  std::string configQuillaneHost;
};

/// The run environment, built once at start-up and only read afterwards.
struct R {
  Config rConfig;
  std::shared_ptr<HttpManager> rManager;
};

/// Runs `computation` in the environment that `build` makes of `a` and
/// `b`, and gives its result. For callers of the setup library; start-up
/// builds its `R` itself.
template <class Build, class Computation, class A, class B>
decltype(auto) curryReaderT(Build&& build, Computation&& computation, A&& a, B&& b) {
  return std::forward<Computation>(computation)(
      std::forward<Build>(build)(std::forward<A>(a), std::forward<B>(b)));
}

inline const Path& getQuillaneHome(const R& r) { return r.rConfig.configQuillaneHome; }
inline const std::string& getQuillaneHost(const R& r) { return r.rConfig.configQuillaneHost; }

/// Base URL used when the configuration file names none.
extern const char* const quillaneHostDefault;

/// The decoded configuration file.
struct QuillaneConfig {
  std::string _quillaneHost;
};

/// Decodes a configuration document: a mapping whose optional key
/// "quillane-host" holds a string (absent or null gives the default). Raises
/// `DecodeError` for any other document.
QuillaneConfig decodeQuillaneConfig(const Value& document);

/// QUILLANE_ROOT_DIR (even empty), else $HOME/.quillane; raises the user
/// error "Couldn't find quillane root dir" when neither is set.
Path getQuillaneHomeIO();

/// The "quillane-host" of the first of config, config.yaml, config.yml in
/// the root that names a file; the default when none does or it does not
/// decode. An existing file that cannot be read is a failure.
std::string getQuillaneHostIO(const Path& root);

/// `getQuillaneHomeIO` then `getQuillaneHostIO` with its result, as one
/// `Config` (the same two calls, in the same order, that start-up makes).
Config getConfigIO();

/// Runs `action` with the `Config` of `getConfigIO` and returns its result.
/// For callers of the setup library; start-up builds its `R` itself.
template <class Action>
decltype(auto) withConfig(Action&& action) {
  return std::forward<Action>(action)(getConfigIO());
}

}  // namespace quillane
