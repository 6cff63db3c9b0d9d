// The bundled local quillane server of the demonstration run: serves the
// demonstration world on 127.0.0.1 until it is told to stop.
//   demo_server ARCHIVE-DIR URL-FILE
// Writes its base URL to URL-FILE once it is serving; stops on SIGINT or
// SIGTERM, so a script can run it in the background.

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <exception>

#include "tests/support/demo_world.hpp"
#include "tests/support/tool_run.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: demo_server ARCHIVE-DIR URL-FILE\n");
    return 64;
  }
  try {
    quillane::test::TestServer server;
    quillane::test::DemoWorld world(server, argv[1]);
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    quillane::test::writeFile(argv[2], server.baseUrl() + "\n");
    while (!stopRequested) pause();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_server: %s\n", e.what());
    return 1;
  }
}
