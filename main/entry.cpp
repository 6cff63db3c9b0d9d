#include "main/entry.hpp"

#include <cstdio>

namespace quillane {
int setupMain(int, char**) {
  std::puts("quillane-setup: not yet available");
  return 1;
}
}  // namespace quillane
