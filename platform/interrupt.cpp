#include "platform/interrupt.hpp"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "platform/failure.hpp"

namespace quillane {
namespace {

volatile std::sig_atomic_t pending = 0;

void onInterrupt(int) { pending = 1; }

}  // namespace

void installInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls must return to notice it
  sigaction(SIGINT, &sa, nullptr);
}

bool interruptPending() { return pending != 0; }

void checkInterrupt() {
  if (pending) {
    pending = 0;
    throw Interrupted{};
  }
}

void noteInterrupt() { pending = 1; }

void dieByInterrupt() {
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  _exit(130);  // only reached if the signal could not end the process
}

}  // namespace quillane
