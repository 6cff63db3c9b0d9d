// The links document from bytes to records, as the setup driver reads it.

#include <string_view>

#include "main/links.hpp"
#include "main/server.hpp"
#include "platform/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  try {
    const auto downloads = decodeYamlDocumentWith(std::string_view(data, size), decodeDownloads);
    // A decoded entry is used as text later; reading it must be sound.
    std::size_t total = 0;
    for (const Download& d : downloads)
      total += d.downloadName.size() + d.downloadInstructions.size();
    (void)total;
  } catch (const YamlParseException& e) {
    // Rendered the way the failure report shows it.
    (void)ParseLinksError(e).render();
  }
  return 0;
}
