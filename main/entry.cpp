#include "main/entry.hpp"

#include "main/report.hpp"
#include "platform/failure.hpp"

namespace quillane {
int setupMain(int argc, char** argv) {
  (void)argc;
  return runReported(argv[0], [] { throw ProgramError("the setup run is not available yet"); });
}
}  // namespace quillane
