#include "platform/interrupt.hpp"

#include <cstdio>
#include <unistd.h>

#include "platform/failure.hpp"

namespace quillane {
namespace {

volatile std::sig_atomic_t pending = 0;

void onSignal(int signal) {
  if (pending == 0) pending = signal;
}

void setHandling(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls must return to notice it
  sigaction(signal, &sa, nullptr);
}

}  // namespace

void installInterruptHandler() {
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) setHandling(signal, onSignal);
}

bool interruptPending() { return pending != 0; }

int pendingSignal() { return pending; }

void checkInterrupt() {
  if (const int signal = pending) {
    pending = 0;
    throw Interrupted{signal};
  }
}

void noteInterrupt(int signal) { pending = signal; }

void dieBySignal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  setHandling(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  _exit(128 + signal);  // only reached if the signal could not end the process
}

}  // namespace quillane
