#include "platform/spawn_setup.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.hpp"
#include "platform/failure.hpp"

extern char** environ;

namespace quillane {
namespace {

// What the child sends back through its close-on-exec pipe when it could
// not become the program; an exec that succeeded sends nothing.
struct StartReport {
  int inSetup;  // 1: the setup failed; 0: a redirection or the exec
  int error;
};

// Blocks every signal for its lifetime: no handler of ours may run in the
// child before its handlers are back to the default.
class AllSignalsBlocked {
public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
  sigset_t old_;
};

// The child's side, system calls only. A caught signal is set back to the
// default here, as the exec would, so that none can run our handler once
// the mask is emptied.
[[noreturn]] void becomeProgram(const std::string& program, char* const argv[],
                                const StartSettings& settings, const ChildSetup& setup,
                                int reportFd) {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) != 0) continue;
    const bool caught = now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL;
    if (!caught && sigismember(&settings.defaults, signal) != 1) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
  }
  StartReport report{0, 0};
  for (const auto& [fd, target] : settings.redirections) {
    // dup2 onto itself would keep the close-on-exec flag.
    const int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (rc < 0 && report.error == 0) report.error = errno;
  }
  if (report.error == 0) {
    report.error = setup.apply();
    report.inSetup = report.error != 0;
  }
  if (report.error == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(program.c_str(), argv, environ);
    report.error = errno;
  }
  [[maybe_unused]] const ssize_t n = ::write(reportFd, &report, sizeof report);
  ::_exit(127);
}

}  // namespace

pid_t startWithSetup(const std::string& program, char* const argv[], const StartSettings& settings,
                     const ChildSetup& setup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw systemFailure(errno, "createPipe");
  const Descriptor reading(fds[0]);
  Descriptor writing(fds[1]);
  pid_t pid;
  int forkError;
  {
    const AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) becomeProgram(program, argv, settings, setup, writing.get());
    forkError = errno;
  }
  if (pid < 0) throw systemFailure(forkError, "fork");
  writing.reset();
  StartReport report{};
  ssize_t n;
  do n = ::read(reading.get(), &report, sizeof report);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof report)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw systemFailure(report.error, report.inSetup ? setup.call() : "exec", program);
}

}  // namespace quillane
