// The URL check every request goes through, and the file name a download
// takes from its URL.

#include <cstdlib>
#include <string>
#include <string_view>

#include "main/download.hpp"
#include "platform/failure.hpp"
#include "platform/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  const std::string url(data, size);
  try {
    const HttpRequest request = parseRequest(url);
    // What passed the check is sent as it is: it must be plain URI text.
    for (unsigned char c : request.url)
      if (c <= 0x20 || c >= 0x7f) std::abort();
  } catch (const InvalidUrlFailure& e) {
    (void)e.render();
  }
  try {
    (void)downloadFileName(url);
  } catch (const ProgramError&) {
  }
  return 0;
}
