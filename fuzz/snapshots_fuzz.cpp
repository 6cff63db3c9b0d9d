// The snapshot list from bytes to a map, as target resolution reads it.

#include <string_view>

#include "main/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  try {
    const DurelSnapshots list = decodeDurelSnapshots(std::string_view(data, size));
    (void)list.count("durel");
  } catch (const ParseDurelSnapshotsError& e) {
    (void)e.render();
  }
  return 0;
}
