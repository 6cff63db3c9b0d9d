#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/spawn_setup.hpp"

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
  ~DelegatedInterrupts() { end(); }
  /// Once the child's end has been collected: an interrupt is the run's
  /// again, also while what the child left is being ended.
  void end() {
    if (!active_) return;
    active_ = false;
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
      sigaddset(&defaults, SIGCHLD);
      sigset_t noMask;
      sigemptyset(&noMask);
      start_.defaults = defaults;
      checkSpawnCall(posix_spawnattr_setsigdefault(&attr_, &defaults),
                     "posix_spawnattr_setsigdefault");
      checkSpawnCall(posix_spawnattr_setsigmask(&attr_, &noMask), "posix_spawnattr_setsigmask");
      checkSpawnCall(
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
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
    start_.redirections.emplace_back(fd.get(), target);
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  /// The same settings for a child started with a setup of its own.
  const StartSettings& start() const { return start_; }

private:
  void destroy() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  // What a child with a setup is given by hand (spawn_setup.cpp): a setting
  // added to the spawn call above has to reach it too.
  StartSettings start_;
};

// The processes whose parent is `pid` ("self": this process); nothing when
// the process table does not tell (no /proc, or a kernel that keeps no
// lists of children). Read without the file layer, whose reads give way to
// the signal that is ending the run.
std::optional<std::vector<pid_t>> childProcesses(const std::string& pid) {
  std::vector<std::string> tasks;
  const std::string dir = "/proc/" + pid + "/task";
  try {
    tasks = directoryContents(dir);
  } catch (const IoFailure&) {
    return std::nullopt;
  }
  std::optional<std::vector<pid_t>> children;
  for (const std::string& task : tasks) {
    if (task.empty() || task[0] == '.') continue;
    std::ifstream list(dir + "/" + task + "/children");
    if (!list) continue;
    if (!children) children.emplace();
    for (pid_t child; list >> child;) children->push_back(child);
  }
  return children;
}

// Every process below this one; nothing when the process table does not
// tell. While a delegated child runs, this process adopts its orphans, so
// these are the child, whatever it started and whatever those started in
// turn, still running or not yet collected.
std::optional<std::vector<pid_t>> stepProcesses() {
  std::optional<std::vector<pid_t>> all = childProcesses("self");
  if (!all) return std::nullopt;
  for (size_t k = 0; k < all->size(); ++k)
    for (pid_t below : childProcesses(std::to_string((*all)[k])).value_or(std::vector<pid_t>{}))
      all->push_back(below);
  return all;
}

// Ends everything a step started: each of its processes is sent the signal
// once, those that appear later too, and whatever is still there after the
// grace time is sent SIGKILL. Signalling the whole tree, not the child
// alone, matters: a build tool that takes a hang-up by waiting for its
// recipes would otherwise wait for all of them.
class StepEnding {
public:
  /// The step's own child, signalled even where the process table cannot
  /// be read; until it is collected.
  void watch(pid_t child) { child_ = child; }
  void collected(pid_t pid) {
    if (pid == child_) child_ = 0;
  }

  void start(int signal) {
    signal_ = signal;
    deadline_ = std::chrono::steady_clock::now() + kGrace;
    sweep();
  }
  /// The signal the step is being ended by; 0 before `start`.
  int signal() const { return signal_; }

  void sweep() {
    if (!killing_ && std::chrono::steady_clock::now() >= deadline_) {
      killing_ = true;
      signalled_.clear();
    }
    std::optional<std::vector<pid_t>> found = stepProcesses();
    blind_ = !found;
    std::vector<pid_t> processes = std::move(found).value_or(std::vector<pid_t>{});
    if (child_ > 0) processes.push_back(child_);
    for (pid_t process : processes)
      if (signalled_.insert(process).second) ::kill(process, killing_ ? SIGKILL : signal_);
  }

  /// Collects every process of the step, sweeping meanwhile, until none is
  /// left; the wait status of `child` is stored in `status` if it is among
  /// them.
  void collect(pid_t child, int& status) {
    for (;;) {
      int ended = 0;
      const pid_t pid = ::waitpid(-1, &ended, WNOHANG);
      if (pid > 0) {
        if (pid == child) status = ended;
        collected(pid);
        continue;
      }
      if (pid < 0 && errno != EINTR) return;  // none left
      // Without the process table what the child left cannot be found, so
      // it cannot be ended either: the wait ends with the child's.
      if (blind_ && child_ == 0) return;
      sweep();
      ::usleep(10000);
    }
  }

private:
  static constexpr auto kGrace = std::chrono::seconds(2);
  pid_t child_ = 0;
  bool blind_ = false;
  int signal_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  bool killing_ = false;
  std::set<pid_t> signalled_;
};

// What a wait cut short by a signal does. A child of our own that takes the
// interrupt itself (delegation) decides how the run ends, so the wait goes
// on; a hang-up or kill that reached only us is passed on to everything the
// step started, so nothing of it goes on writing after the scopes have been
// undone. Any other child is left to itself: the run ends at once.
class WaitInterruption {
public:
  WaitInterruption(bool delegated, pid_t child) : delegated_(delegated) { ending_.watch(child); }

  /// The child's end was collected outside the step's ending.
  void childCollected(pid_t child) { ending_.collected(child); }

  void check() {
    if (!delegated_) {
      checkInterrupt();
      return;
    }
    if (ending_.signal() != 0) {
      ending_.sweep();
      return;
    }
    if (const int signal = pendingSignal()) ending_.start(signal);
  }

  /// The signal passed on to the step; 0 when none was.
  int forwarded() const { return ending_.signal(); }

  /// Once the child's end has been collected: whatever the step started and
  /// left running is ended the way a forwarded signal ends it (by the signal
  /// that ends the run, by SIGINT or SIGQUIT when the child died by one, else
  /// by SIGTERM) and collected.
  void endRest(int code) {
    if (!delegated_) return;
    if (ending_.signal() == 0) {
      const bool interrupted = code == -SIGINT || code == -SIGQUIT;
      const int pending = pendingSignal();
      ending_.start(pending != 0 ? pending : interrupted ? -code : SIGTERM);
    }
    int unused = 0;
    ending_.collect(-1, unused);
  }

  /// After a forward: waits for `child` while the rest of the step is ended.
  void collectForwarded(pid_t child, int& status) { ending_.collect(child, status); }

private:
  bool delegated_;
  StepEnding ending_;
};

// While a delegated child runs, the process adopts the child's orphans: what
// the child started (a build's compilers and installers, a background job)
// is ours to end when the step ends, instead of going on alone after the
// scopes have been undone.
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

// Reads both pipes until each reaches end of file, whichever is ready first.
void drain(Pipe& out, Pipe& err, ChildResult& result, WaitInterruption& interruption) {
  char buf[65536];
  while (out.read || err.read) {
    interruption.check();
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, interruption.forwarded() != 0 ? 10 : -1) < 0) {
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
    if (interruption.forwarded() != 0) {
      interruption.collectForwarded(pid, status);
      break;
    }
    if (::waitpid(pid, &status, 0) >= 0) {
      interruption.childCollected(pid);
      break;
    }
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
  if (spec.setup) {
    pid = startWithSetup(spec.program, argv.data(), settings.start(), *spec.setup);
  } else if (const int rc = posix_spawnp(&pid, spec.program.c_str(), settings.actions(),
                                         settings.attr(), argv.data(), environ)) {
    throw systemFailure(rc, "exec", spec.program);
  }
  WaitInterruption interruption(spec.delegateInterrupts, pid);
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
        const int code = waitFor(pid, interruption);
        delegation.end();
        interruption.endRest(code);
      } catch (const Failure&) {
      }
      throw;
    }
  }
  result.code = waitFor(pid, interruption);
  // A program that died of the interrupt it was left (a Ctrl-C) ends the
  // run by it: that is the run's first signal, whatever comes while what
  // the program left is being ended.
  const bool diedOfInterrupt =
      spec.delegateInterrupts && (result.code == -SIGINT || result.code == -SIGQUIT);
  if (diedOfInterrupt && pendingSignal() == 0) noteInterrupt(SIGINT);
  delegation.end();
  interruption.endRest(result.code);
  // A hang-up or kill that came while the child ran ends the run now, however
  // the child ended; the interrupt it died of is its caller's to raise.
  if (!diedOfInterrupt) checkInterrupt();
  return result;
}

}  // namespace quillane
