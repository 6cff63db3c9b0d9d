// The "ghc" interpreter on arbitrary instruction lists: it must end, and end
// either quietly or with its own rejection.

#include "fuzz/recording_steps.hpp"
#include "platform/failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  const Download download = fuzz::downloadFromBytes("ghc", data, size);
  fuzz::RecordingSteps steps;
  try {
    postDownload(download, Path::fromText("dl"), Path::fromText("dl/ghc-x"), steps);
  } catch (const IoFailure&) {
    // "command not recognized: ..." is a user error.
  }
  return 0;
}
