#pragma once
// The one child-process runner. Programs are started directly (never through
// a shell): a name without "/" is searched on PATH, one with "/" is used as a
// path relative to the working directory. The child inherits the working
// directory, the environment, the process group and descriptors not marked
// close-on-exec, and starts with the default handling of SIGINT, SIGQUIT,
// SIGPIPE, SIGXFSZ and SIGCHLD whatever the caller's handling is.

#include <string>
#include <vector>

namespace quillane {

/// A step the child takes on itself once its standard streams are in
/// place and just before it becomes the program, such as a restriction it
/// passes on to everything it starts. It runs in a child made by fork, so
/// it may make only calls that are safe there (system calls).
class ChildSetup {
public:
  virtual ~ChildSetup() = default;
  /// Returns 0, or the errno of the call that failed.
  virtual int apply() const noexcept = 0;
  /// The call named in the failure when `apply` fails.
  virtual const char* call() const noexcept = 0;
};

struct ChildSpec {
  /// Program name or path; also the child's argv[0].
  std::string program;
  /// Arguments after argv[0], each passed as one argument, unchanged.
  std::vector<std::string> args;
  /// While the child runs, the caller ignores SIGINT and SIGQUIT so that a
  /// Ctrl-C reaches only the child; the previous handling is restored when
  /// its end has been collected. The caller adopts the child's orphans
  /// meanwhile. A hang-up or kill (SIGHUP, SIGTERM) that reaches the caller
  /// meanwhile is sent on to the child and to every process below it,
  /// orphans included, and to those that appear later; whatever is still
  /// there two seconds on is sent SIGKILL. However the child ends, whatever
  /// it started that still runs is then ended the same way (by the signal
  /// that ends the run, SIGINT or SIGQUIT when the child died by one, else
  /// SIGTERM; SIGKILL two seconds on), and everything is collected before
  /// the call returns. A child that died by SIGINT or SIGQUIT leaves SIGINT
  /// pending when no signal was (see `interrupt.hpp`): the caller raises it,
  /// and a signal that comes meanwhile decides nothing. Without delegation,
  /// any signal that ends the run ends the wait at once and the child is
  /// left to itself.
  bool delegateInterrupts = false;
  /// Give the child a standard input pipe closed at once (it reads end of
  /// file), and capture standard output and standard error through pipes
  /// drained together, so a child that writes much to either cannot stall.
  bool captureOutput = false;
  /// Taken by the child before it becomes the program; none when null.
  const ChildSetup* setup = nullptr;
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
/// program cannot be started, `IoFailure` (location: the setup's call, file
/// name: the program) when the child's setup fails, which then runs nothing;
/// raises the failure of pipe creation, of the fork, or of waiting.
/// Raises `Interrupted` (see `interrupt.hpp`) instead of starting the child
/// when a signal that ends the run is already pending; while waiting, as
/// `delegateInterrupts` says (with delegation, after the child's end has
/// been collected).
ChildResult runChild(const ChildSpec& spec);

}  // namespace quillane
