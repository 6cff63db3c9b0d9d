#include "main/report.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "platform/failure.hpp"
#include "platform/interrupt.hpp"
#include "platform/path.hpp"

namespace quillane {
namespace {

void flushStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

void printFailure(const char* argv0, const std::string& rendering) {
  std::fprintf(stderr, "%s: %s\n", programName(argv0 ? argv0 : "").c_str(), rendering.c_str());
  std::fflush(stderr);
}

// Progress lines come before the failure line, also in one shared file; a
// failure to flush them is not the failure being reported. A failure that a
// Ctrl-C caused (a call it cut short) ends as the interrupt does.
int reportFailure(const char* argv0, const std::string& rendering) {
  if (interruptPending()) dieByInterrupt();
  flushStreams();
  printFailure(argv0, rendering);
  return 1;
}

bool isBrokenStdout(const IoFailure& f) {
  return f.errnoValue() == EPIPE && f.fileName() && *f.fileName() == "<stdout>";
}

}  // namespace

int runReported(const char* argv0, const std::function<void()>& body) {
  // A reader that goes away, or a file that may grow no further, must show
  // up as a failed write (EPIPE, EFBIG) that is reported, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  installInterruptHandler();
  try {
    body();
    checkInterrupt();
    if (std::fflush(stdout) != 0) {
      const int e = errno;
      if (e == EPIPE) return 0;
      return reportFailure(argv0, systemFailure(e, "hFlush", "<stdout>").render());
    }
    return 0;
  } catch (const ExitRequest& exit) {
    flushStreams();
    return exit.status;
  } catch (const Interrupted&) {
    dieByInterrupt();
  } catch (const IoFailure& failure) {
    if (isBrokenStdout(failure)) return 0;
    return reportFailure(argv0, failure.render());
  } catch (const Failure& failure) {
    return reportFailure(argv0, failure.render());
  } catch (const std::exception& e) {
    return reportFailure(argv0, e.what());
  }
}

}  // namespace quillane
