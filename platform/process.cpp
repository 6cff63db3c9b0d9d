#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"

extern char** environ;

namespace quillane {
namespace {

// Ignores SIGINT and SIGQUIT for its lifetime and restores what was there.
class DelegatedInterrupts {
public:
  explicit DelegatedInterrupts(bool active) : active_(active) {
    if (!active_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &oldInt_);
    sigaction(SIGQUIT, &ignore, &oldQuit_);
  }
  ~DelegatedInterrupts() {
    if (!active_) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  DelegatedInterrupts(const DelegatedInterrupts&) = delete;
  DelegatedInterrupts& operator=(const DelegatedInterrupts&) = delete;

private:
  bool active_;
  struct sigaction oldInt_ {};
  struct sigaction oldQuit_ {};
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw systemFailure(errno, "createPipe");
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// The spawn calls return an error number rather than setting errno.
void checkSpawnCall(int rc, const char* call) {
  if (rc != 0) throw systemFailure(rc, call);
}

class SpawnSettings {
public:
  SpawnSettings() {
    checkSpawnCall(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      posix_spawnattr_destroy(&attr_);
      checkSpawnCall(rc, "posix_spawn_file_actions_init");
    }
    try {
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGINT);
      sigaddset(&defaults, SIGQUIT);
      sigaddset(&defaults, SIGPIPE);
      sigaddset(&defaults, SIGXFSZ);
      sigset_t noMask;
      sigemptyset(&noMask);
      checkSpawnCall(posix_spawnattr_setsigdefault(&attr_, &defaults),
                     "posix_spawnattr_setsigdefault");
      checkSpawnCall(posix_spawnattr_setsigmask(&attr_, &noMask), "posix_spawnattr_setsigmask");
      checkSpawnCall(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                     "posix_spawnattr_setflags");
    } catch (...) {
      destroy();
      throw;
    }
  }
  ~SpawnSettings() { destroy(); }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  void redirect(const Descriptor& fd, int target) {
    checkSpawnCall(posix_spawn_file_actions_adddup2(&actions_, fd.get(), target),
                   "posix_spawn_file_actions_adddup2");
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
  void destroy() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// What a wait cut short by a signal does. A child of our own that takes the
// interrupt itself (delegation) decides how the run ends, so the wait goes
// on; a hang-up or kill that reached only us is passed on to it once, so it
// cannot go on writing after the scopes have been undone. Any other child is
// left to itself: the run ends at once.
class WaitInterruption {
public:
  WaitInterruption(pid_t child, bool delegated) : child_(child), delegated_(delegated) {}

  void check() {
    if (!delegated_) {
      checkInterrupt();
      return;
    }
    const int signal = pendingSignal();
    if (signal == 0 || forwarded_ != 0) return;
    ::kill(child_, signal);
    forwarded_ = signal;
  }

  /// The signal passed on to the child; 0 when none was.
  int forwarded() const { return forwarded_; }

private:
  pid_t child_;
  bool delegated_;
  int forwarded_ = 0;
};

// While a delegated child runs, the process adopts the child's orphans: when
// a hang-up or kill passed on to the child ends it, what the child started
// (a build's compilers and installers) is ours to end too, instead of going
// on alone after the scopes have been undone.
class AdoptedOrphans {
public:
  explicit AdoptedOrphans(bool active)
      : active_(active && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~AdoptedOrphans() {
    if (active_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  AdoptedOrphans(const AdoptedOrphans&) = delete;
  AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;

private:
  bool active_;
};

// The processes whose parent is this process now. Read without the file
// layer, whose reads give way to the signal that is ending the run.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  std::vector<std::string> tasks;
  try {
    tasks = directoryContents("/proc/self/task");
  } catch (const IoFailure&) {
    return children;
  }
  for (const std::string& task : tasks) {
    if (task.empty() || task[0] == '.') continue;
    std::ifstream list("/proc/self/task/" + task + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Ends every adopted orphan with the signal that ended the child, and after
// a grace time with SIGKILL, and collects them all (orphans of orphans
// included, as they come).
void endOrphans(int signal) {
  constexpr auto kGrace = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  std::set<pid_t> signalled;
  bool killing = false;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) continue;
    if (ended < 0 && errno != EINTR) return;  // none left
    if (!killing && std::chrono::steady_clock::now() >= deadline) {
      killing = true;
      signalled.clear();
    }
    for (pid_t orphan : childProcesses())
      if (signalled.insert(orphan).second) ::kill(orphan, killing ? SIGKILL : signal);
    ::usleep(10000);
  }
}

// Reads both pipes until each reaches end of file, whichever is ready first.
void drain(Pipe& out, Pipe& err, ChildResult& result, WaitInterruption& interruption) {
  char buf[65536];
  while (out.read || err.read) {
    interruption.check();
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw systemFailure(errno, "waitForProcess");
    }
    Pipe* pipes[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int k = 0; k < 2; ++k) {
      if (!pipes[k]->read || fds[k].revents == 0) continue;
      ssize_t n = ::read(pipes[k]->read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemFailure(errno, "readPipe");
      if (n == 0) {
        pipes[k]->read.reset();
        continue;
      }
      sinks[k]->append(buf, static_cast<size_t>(n));
    }
  }
}

int waitFor(pid_t pid, WaitInterruption& interruption) {
  int status = 0;
  for (;;) {
    interruption.check();
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) throw systemFailure(errno, "waitForProcess");
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

ChildResult runChild(const ChildSpec& spec) {
  flushStdout();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSettings settings;
  Pipe in, out, err;
  if (spec.captureOutput) {
    in = makePipe();
    out = makePipe();
    err = makePipe();
    settings.redirect(in.read, STDIN_FILENO);
    settings.redirect(out.write, STDOUT_FILENO);
    settings.redirect(err.write, STDERR_FILENO);
  }

  ChildResult result;
  DelegatedInterrupts delegation(spec.delegateInterrupts);
  AdoptedOrphans adoption(spec.delegateInterrupts);
  // Nothing is started after a signal that ends the run; with delegation, a
  // Ctrl-C that came just before the handling changed would otherwise wait,
  // unnoticed, for the whole run of the child.
  checkInterrupt();
  pid_t pid;
  const int rc = posix_spawnp(&pid, spec.program.c_str(), settings.actions(), settings.attr(),
                              argv.data(), environ);
  if (rc != 0) throw systemFailure(rc, "exec", spec.program);
  WaitInterruption interruption(pid, spec.delegateInterrupts);
  if (spec.captureOutput) {
    in = Pipe{};
    out.write.reset();
    err.write.reset();
    try {
      drain(out, err, result, interruption);
    } catch (const Failure&) {
      // A child whose output can no longer be read is still collected, so
      // none is left behind; with its pipes closed it cannot stall on them.
      // An interrupt while waiting for it still ends the run as usual.
      out.read.reset();
      err.read.reset();
      try {
        waitFor(pid, interruption);
      } catch (const Failure&) {
      }
      throw;
    }
  }
  result.code = waitFor(pid, interruption);
  if (const int signal = interruption.forwarded()) endOrphans(signal);
  // A hang-up or kill that came while the child ran ends the run now, however
  // the child ended.
  checkInterrupt();
  return result;
}

}  // namespace quillane
