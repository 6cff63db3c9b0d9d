// A host command of the family, as small as one can be: discovers the
// members for a prefix and runs one, under the top-level failure report.
// Usage: plugin_host PREFIX NAME [ARGUMENT...]

#include <string>
#include <vector>

#include "library/Plugins.hpp"
#include "library/Report.hpp"

int main(int argc, char** argv) {
  return quillane::runReported(argv[0], [&] {
    if (argc < 3) throw quillane::userError("usage: plugin_host PREFIX NAME [ARGUMENT...]");
    const std::vector<std::string> args(argv + 3, argv + argc);
    quillane::callPlugin(quillane::findPlugins(argv[1]), argv[2], args);
  });
}
