#pragma once
// The terminal interrupt becomes the `Interrupted` exception in the main
// flow. The signal handler only records it; long operations poll
// `checkInterrupt()` (blocking calls return EINTR because the handler is
// installed without SA_RESTART), so scopes unwind normally.

namespace quillane {

/// Installs the SIGINT handler. Called once at start-up.
void installInterruptHandler();

/// True when an interrupt arrived and has not been raised yet.
bool interruptPending();

/// Raises `Interrupted` when an interrupt is pending.
void checkInterrupt();

/// Marks an interrupt as pending (a child ended by SIGINT or SIGQUIT).
void noteInterrupt();

/// Ends the process by SIGINT, after flushing the standard streams, so the
/// invoking shell sees a death by that signal. Does not return.
[[noreturn]] void dieByInterrupt();

}  // namespace quillane
