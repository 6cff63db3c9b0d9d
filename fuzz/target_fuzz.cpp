// The two readers of the command's argument: a target is at most one of a
// series and a major version.

#include <cstdlib>
#include <string>

#include "main/target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  const std::string target(data, size);
  const auto series = readSeries(target);
  const auto version = readGhcVersion(target);
  if (series && version) std::abort();
  if (series && series->rfind("durel", 0) != 0) std::abort();
  if (version && target.compare(0, 4, "ghc-") != 0) std::abort();
  return 0;
}
