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
