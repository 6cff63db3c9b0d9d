#pragma once
// The signals that end a run from outside become the `Interrupted` exception
// in the main flow: SIGINT (the terminal's Ctrl-C), SIGHUP (the terminal went
// away) and SIGTERM (a kill). The signal handler only records the signal;
// long operations poll `checkInterrupt()` (blocking calls return EINTR
// because the handler is installed without SA_RESTART), so scopes unwind
// normally and the process then dies by the signal it got.

#include <csignal>

namespace quillane {

/// Installs the handler of SIGINT, and of SIGHUP and SIGTERM unless they
/// are ignored already (as under nohup), which then stay ignored. Called
/// once at start-up.
void installInterruptHandler();

/// The signal that arrived and has not been raised yet; 0 when none. When
/// several arrive, the first one counts.
int pendingSignal();

/// Raises `Interrupted` carrying the pending signal, when one is pending, and
/// clears it.
void checkInterrupt();

/// Marks a signal as pending, as its arrival does.
void noteInterrupt(int signal = SIGINT);

/// Ends the process by `signal`, after flushing the standard streams, so the
/// invoking shell sees a death by that signal. Output that standard output
/// cannot take at once (a full pipe) is dropped rather than waited for.
/// Does not return.
[[noreturn]] void dieBySignal(int signal);

}  // namespace quillane
