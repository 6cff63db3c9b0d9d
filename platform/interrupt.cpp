#include "platform/interrupt.hpp"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>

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

// A reader that takes nothing (a full pipe) would hold the flush before the
// end, and with it the end itself, for as long as it pleases: what it has
// not taken is dropped instead. What stdio holds for a pipe fits in the room
// that a writable pipe has.
void dropStuckOutput() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 0) __fpurge(stdout);
}

}  // namespace

void installInterruptHandler() {
  setHandling(SIGINT, onSignal);
  // A hang-up or kill that whoever started us chose to ignore (nohup, a
  // trap) stays ignored: the run must go on when the terminal goes.
  for (int signal : {SIGHUP, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    setHandling(signal, onSignal);
  }
}

int pendingSignal() { return pending; }

void checkInterrupt() {
  if (const int signal = pending) {
    pending = 0;
    throw Interrupted{signal};
  }
}

void noteInterrupt(int signal) { pending = signal; }

void dieBySignal(int signal) {
  dropStuckOutput();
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
