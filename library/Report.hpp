#pragma once
// The one ending every command of the family shares: the standard streams
// made safe at start, the handling of the signals that end a run, the
// top-level failure report and the exit status.

#include <functional>

#include "platform/failure.hpp"

namespace quillane {

/// Runs `body` and turns how it ended into the process's exit status:
/// 0 after a normal return (standard output flushed); 0 with nothing printed
/// when standard output itself failed with EPIPE; death by the signal,
/// printing nothing, for `Interrupted` and for any failure that ends while
/// a signal that ends the run is pending; otherwise the failure report of
/// `reportFailure` and status 1.
/// Before `body`: a standard descriptor (0, 1, 2) that is closed is opened
/// onto /dev/null the wrong way round (0 for writing, 1 and 2 for reading),
/// so nothing the command opens can take its place and a write to a closed
/// standard output or error still fails; SIGPIPE and SIGXFSZ are ignored
/// (so those become failed writes); SIGCHLD is set to its default (so every
/// child can be waited for); the interrupt handler is installed.
/// `body` may end the process itself through `exitFlushed`.
int runReported(const char* argv0, const std::function<void()>& body);

/// The report of a failure that reached the top: standard output is flushed
/// first (a failure there is not the one reported), then one line on
/// standard error: the program name (argv0 without its directory), ": " and
/// the failure's rendering, written whole as `terminalLine` makes it (its
/// control characters escaped, in the locale's encoding). Returns 1;
/// returns 0, printing nothing, for a failure of standard output itself
/// with EPIPE. Dies by the pending signal,
/// printing nothing, when one is pending.
int reportFailure(const char* argv0, const Failure& failure);

/// Dies by the signal that ends the run, printing nothing, when one is
/// pending; returns otherwise.
void endIfSignalled();

/// Ends the process with `status` once standard output has been flushed; a
/// flush that fails is reported by `reportFailure`, whose status then ends
/// the process. Does not return.
[[noreturn]] void exitFlushed(const char* argv0, int status);

}  // namespace quillane
