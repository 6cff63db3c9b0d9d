// Runs one discovery for the tests that must see it from an unprivileged
// process: sets PATH to its second argument, discovers members for the
// prefix in its first, and prints the registry or the failure's rendering.
// Exit status 0 with the registry, 2 with a failure, 64 on a usage error.

#include <cstdio>
#include <cstdlib>

#include "library/Plugins.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plugin_probe_driver PREFIX SEARCH-PATH\n");
    return 64;
  }
  ::setenv("PATH", argv[2], 1);
  try {
    std::printf("%s\n", quillane::renderPlugins(quillane::findPlugins(argv[1])).c_str());
    return 0;
  } catch (const quillane::Failure& failure) {
    std::printf("failure: %s\n", failure.render().c_str());
    return 2;
  }
}
