// Runs a program under a limit on the size of the files it writes, the way a
// disk that fills up would stop it. SIGXFSZ is left at its default, which
// kills a writer that goes past the limit: the program under test must
// ignore it itself to see the failed write (EFBIG) and report it.
//
//   file_size_limit BYTES PROGRAM [ARG...]

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: file_size_limit BYTES PROGRAM [ARG...]\n");
    return 2;
  }
  const rlim_t bytes = std::strtoull(argv[1], nullptr, 10);
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::perror("file_size_limit: setrlimit");
    return 2;
  }
  std::signal(SIGXFSZ, SIG_DFL);
  execv(argv[2], argv + 2);
  std::perror("file_size_limit: exec");
  return 127;
}
