#pragma once
// The one child-process runner. Programs are started directly (never through
// a shell): a name without "/" is searched on PATH, one with "/" is used as a
// path relative to the working directory. The child inherits the working
// directory, the environment, the process group and descriptors not marked
// close-on-exec, and starts with the default handling of SIGINT, SIGQUIT,
// SIGPIPE and SIGXFSZ whatever the caller's handling is.

#include <string>
#include <vector>

namespace quillane {

struct ChildSpec {
  /// Program name or path; also the child's argv[0].
  std::string program;
  /// Arguments after argv[0], each passed as one argument, unchanged.
  std::vector<std::string> args;
  /// While the child runs, the caller ignores SIGINT and SIGQUIT so that a
  /// Ctrl-C reaches only the child; the previous handling is restored when
  /// its end has been collected. A hang-up or kill (SIGHUP, SIGTERM) that
  /// reaches the caller meanwhile is sent on to the child, whose end is
  /// still waited for; the caller adopts the child's orphans meanwhile, so
  /// what the child started is then sent the same signal too (SIGKILL for
  /// what is still there two seconds on) and collected before the call
  /// returns. Without delegation, any signal that ends the run ends the wait
  /// at once and the child is left to itself.
  bool delegateInterrupts = false;
  /// Give the child a standard input pipe closed at once (it reads end of
  /// file), and capture standard output and standard error through pipes
  /// drained together, so a child that writes much to either cannot stall.
  bool captureOutput = false;
};

struct ChildResult {
  /// Exit status, or the negated signal number for a child ended by a signal.
  int code = 0;
  /// Captured streams (only with `captureOutput`).
  std::string out;
  std::string err;
};

/// Starts the child, waits for it (a wait cut short by another signal is
/// resumed) and returns how it ended. Standard output is flushed first, so
/// lines the caller printed come before the child's output in a shared file.
/// Raises `IoFailure` (file name = the program, location "exec") when the
/// program cannot be started; raises the failure of pipe creation or waiting.
/// Raises `Interrupted` (see `interrupt.hpp`) instead of starting the child
/// when a signal that ends the run is already pending; while waiting, as
/// `delegateInterrupts` says (with delegation, after the child's end has
/// been collected).
ChildResult runChild(const ChildSpec& spec);

}  // namespace quillane
