#pragma once
// The one ending every run shares: flush, then report the failure that
// reached the top, and choose the exit status.

#include <functional>

namespace quillane {

/// Runs `body` and turns how it ended into the process's exit status:
/// 0 after a normal return (standard output flushed); the parser's status
/// for an `ExitRequest`; 0 with nothing printed when standard output itself
/// failed with EPIPE; death by SIGINT, printing nothing, for `Interrupted`
/// and for any failure that ends while an interrupt is pending;
/// otherwise the program name (argv[0] without its directory), ": ", the
/// failure's rendering and a newline on standard error, and status 1.
/// Also ignores SIGPIPE and SIGXFSZ (so those become failed writes) and
/// installs the interrupt handler before `body`.
int runReported(const char* argv0, const std::function<void()>& body);

}  // namespace quillane
