// The "cabal" interpreter on arbitrary instruction lists: it must end, and
// end either quietly or with its own rejection.

#include <cstdlib>

#include "fuzz/recording_steps.hpp"
#include "platform/failure.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The interpreter refuses to start without a home directory.
  setenv("HOME", "/nonexistent-fuzz-home", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  using namespace quillane;
  const Download download = fuzz::downloadFromBytes("cabal", data, size);
  fuzz::RecordingSteps steps;
  try {
    postDownload(download, Path::fromText("dl"), Path::fromText("dl/cabal-x"), steps);
  } catch (const IoFailure&) {
    // "command not recognized: ..." is a user error.
  }
  return 0;
}
