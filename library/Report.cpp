#include "library/Report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/locale.hpp"
#include "platform/path.hpp"

namespace quillane {
namespace {

// A descriptor left closed by the caller would be taken by the first file or
// socket we open, and our progress lines (or a child's) would go into it.
// /dev/null opened against the stream's direction keeps the place and fails
// every transfer the way a closed stream does (EBADF).
void keepStandardDescriptors() {
  const int flags[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", flags[fd]);
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

bool isBrokenStdout(const Failure& failure) {
  const auto* io = dynamic_cast<const IoFailure*>(&failure);
  return io && io->errnoValue() == EPIPE && io->fileName() && *io->fileName() == "<stdout>";
}

}  // namespace

// Nothing is printed for a failure that ends as a signal, so it must be
// decided before anything is flushed.
void endIfSignalled() {
  if (const int signal = pendingSignal()) dieBySignal(signal);
}

int reportFailure(const char* argv0, const Failure& failure) {
  endIfSignalled();
  if (isBrokenStdout(failure)) return 0;
  // Progress lines come before the failure line, also in one shared file.
  // A reader that takes nothing holds this flush until a signal cuts it
  // short, and that signal ends the run.
  std::fflush(stdout);
  endIfSignalled();
  std::fflush(stderr);
  // The rendering may carry the server's text, NUL included: the line goes
  // out whole, and no control character in it reaches the terminal raw, nor
  // a byte that the terminal's own encoding would read as one.
  const std::string line =
      terminalLine(programName(argv0 ? argv0 : "") + ": " + failure.render()) + "\n";
  if (!putInPieces(stderr, line, endIfSignalled)) endIfSignalled();
  std::fflush(stderr);
  return 1;
}

void exitFlushed(const char* argv0, int status) {
  endIfSignalled();
  try {
    flushStdout();
  } catch (const IoFailure& failed) {
    status = reportFailure(argv0, failed);
  }
  std::fflush(stderr);
  std::exit(status);
}

int runReported(const char* argv0, const std::function<void()>& body) {
  keepStandardDescriptors();
  // A reader that goes away, or a file that may grow no further, must show
  // up as a failed write (EPIPE, EFBIG) that is reported, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Inherited ignored, it would have every child reaped unseen and every
  // wait for one fail.
  std::signal(SIGCHLD, SIG_DFL);
  installInterruptHandler();
  try {
    body();
    checkInterrupt();
    flushStdout();
    return 0;
  } catch (const Interrupted& interrupted) {
    dieBySignal(interrupted.signal);
  } catch (const Failure& failure) {
    return reportFailure(argv0, failure);
  } catch (const std::exception& e) {
    return reportFailure(argv0, ProgramError(e.what()));
  }
}

}  // namespace quillane
