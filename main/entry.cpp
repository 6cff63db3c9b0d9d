#include "main/entry.hpp"

#include <variant>

#include "build_version.hpp"
#include "library/Report.hpp"
#include "library/SimpleOptions.hpp"
#include "main/config.hpp"
#include "main/setup.hpp"
#include "platform/http.hpp"
#include "platform/locale.hpp"

namespace quillane {

const char* const header = "Retrieve ghc, cabal, etc, for use with quillane";
const char* const progDesc = header;
const char* const version =
    "Version " QUILLANE_VERSION ", Git revision " QUILLANE_GIT_REVISION QUILLANE_GIT_DIRTY;

OptionsParser<std::string> setupTargetParser() {
  return [](CLI::App& app) {
    // CLI11 keeps a reference to the string and fills it during parsing; the returned closure
    // shares ownership, so it is still alive when read.
    auto target = std::make_shared<std::string>("durel");
    // No help text: the argument has no entry in the option list.
    app.add_option("TARGET", *target)->type_name("TARGET");
    return [target] { return *target; };
  };
}

int setupMain(int argc, char** argv) {
  adoptLocaleEncoding();
  return runReported(argc > 0 ? argv[0] : "quillane-setup", [&] {
    const auto parsed = simpleOptions<std::string, std::monostate>(
        version, header, progDesc, setupTargetParser(), NoCommands<std::monostate>{{}}, argc, argv);
    const std::shared_ptr<HttpManager> manager = HttpManager::create();
    const R r{getConfigIO(), manager};
    setup(r, parsed.first);
  });
}

}  // namespace quillane
