/*
 * Starts a program as a child process with a chosen environment, streams, signals and limits, and
 * collects its output through files in a temporary directory. The RunningTool constructor prepares
 * arguments and environment, forks, and sets up the descriptors on both sides; wait() reaps the
 * child and reads the files back. A child may be reaped once, so waitAtMost() merely peeks at it
 * and leaves the collecting to wait(), which sets waited_. The destructor kills and reaps a child
 * that was not collected, then removes the files. The remaining helpers handle temporary
 * directories and whole files.
 */
#include "tests/support/tool_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillane::test {
namespace {

// The order of the steps decides conflicts: a proxy variable, or a name listed in unsetEnv, is
// still passed on when setEnv holds it, because setEnv is applied last. The split is at the first
// "=", so "A=b=c" keeps the value "b=c".
std::vector<std::string> childEnvironment(const ToolRun& run) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const char* proxy :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.erase(proxy);
  for (const auto& name : run.unsetEnv) env.erase(name);
  for (const auto& [name, value] : run.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

RunningTool::RunningTool(const ToolRun& run) {
  char tmpl[] = "/tmp/quillane-run-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  outPath_ = dir_ + "/out";
  errPath_ = dir_ + "/err";

  std::vector<std::string> args;
  // setpriv replaces itself with the program, so pid_ still names the tool. argv0 has no effect in
  // this case.
  if (run.runAsUid >= 0) {
    args = {"setpriv", "--reuid=" + std::to_string(run.runAsUid),
            "--regid=" + std::to_string(run.runAsUid), "--clear-groups", run.program};
  } else {
    args = {run.argv0.empty() ? run.program : run.argv0};
  }
  for (const auto& a : run.args) args.push_back(a);
  const std::string program = run.runAsUid >= 0 ? "/usr/bin/setpriv" : run.program;
  const std::vector<std::string> env = childEnvironment(run);

  // Built before the fork: the test's server threads may hold the
  // allocator's lock at that moment, and the child would wait on it for ever.
  std::vector<char*> argv;
  // The pointers refer into args and env, so neither vector may change between here and execve.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int closedPipe[2] = {-1, -1};
  if (run.closedStdout || run.unreadStdout || run.unreadStderr) {
    if (pipe(closedPipe) != 0) throw std::runtime_error("pipe failed");
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (run.newProcessGroup) setpgid(0, 0);
    // An ignored signal stays ignored across execve. TestServer ignores SIGPIPE in the whole test
    // process, and without this reset the tool would inherit that.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, run.ignoreChildSignal ? SIG_IGN : SIG_DFL);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Merged streams share one open file and so one offset; opening the path twice would let them
    // overwrite each other's text.
    int err = run.mergeStreams ? out : open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (run.closedStdout || run.unreadStdout) {
      // The child must give up its own copy of the reading end, or it would count as a reader of
      // its own pipe and a write would not fail once the parent closes the other copy.
      close(closedPipe[0]);
      dup2(closedPipe[1], 1);
    } else if (!run.stdoutPath.empty()) {
      dup2(open(run.stdoutPath.c_str(), O_WRONLY), 1);
    } else {
      dup2(out, 1);
    }
    dup2(err, 2);
    if (run.unreadStderr) {
      close(closedPipe[0]);
      dup2(closedPipe[1], 2);
    }
    // This comes after the redirections, so that 0, 1 and 2 can be closed too.
    for (int fd : run.closedDescriptors) close(fd);
    // Exit status 126 marks a failed preparation step and 127 a failed execve.
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
    if (run.stackLimit != 0) {
      const rlimit stack{run.stackLimit, run.stackLimit};
      if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(126);
    }
    // execve does not search PATH, and a relative program path is resolved from the new working
    // directory.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first. If the child has
  // already called execve this call fails, which does no harm because the child set it itself.
  if (run.newProcessGroup) setpgid(pid_, pid_);
  // With no reader left, a write by the child raises SIGPIPE or fails with EPIPE. In the other
  // branch the reading end stays open, so writes block once the pipe is full.
  if (run.closedStdout) {
    close(closedPipe[0]);
    close(closedPipe[1]);
  } else if (run.unreadStdout || run.unreadStderr) {
    close(closedPipe[1]);
    unreadEnd_ = closedPipe[0];
  }
}

RunningTool::~RunningTool() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (unreadEnd_ >= 0) close(unreadEnd_);
  if (!dir_.empty()) {
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
    rmdir(dir_.c_str());
  }
}

// A negative pid addresses the process group that the child leads.
void RunningTool::interruptGroup() const { kill(-pid_, SIGINT); }
void RunningTool::signalGroup(int signal) const { kill(-pid_, signal); }
void RunningTool::signalTool(int signal) const { kill(pid_, signal); }

bool RunningTool::blockedOnFullPipe() const {
  int held = 0;
  const int capacity = fcntl(unreadEnd_, F_GETPIPE_SZ);
  if (ioctl(unreadEnd_, FIONREAD, &held) != 0 || capacity <= 0 || held < capacity) return false;
  // The first field is the number of the system call it is in (x86-64).
  std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
  std::string number;
  // The kernel shows "running" in place of a number for a process that is not blocked, so the
  // comparison then fails as wanted.
  return syscall >> number && number == std::to_string(SYS_write);
}

std::string RunningTool::outputSoFar() const {
  std::ifstream in(outPath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ToolResult RunningTool::wait() {
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // Set as soon as the child is reaped: its pid may be reused from now on, and the destructor must
  // not signal it.
  waited_ = true;
  if (unreadEnd_ >= 0) close(unreadEnd_);
  unreadEnd_ = -1;
  ToolResult r;
  // Linux reports ru_maxrss in KiB.
  r.peakResidentKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = outputSoFar();
  // With mergeStreams the error file is not created, and err stays empty.
  if (pathExists(errPath_)) r.err = readFile(errPath_);
  return r;
}

namespace {

/// The memory a process holds now; 0 when it cannot be read.
long residentKiBOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  // statm counts pages: 2560 resident pages of 4096 bytes make 2560 * 4 = 10240 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

ToolResult RunningTool::waitAtMost(std::chrono::milliseconds limit, long residentKiB) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A limit of 0 turns the memory check off.
    if (residentKiB > 0 && residentKiBOf(pid_) > residentKiB) break;
    // Must start zeroed: with WNOHANG, waitid also returns 0 when the child has not ended, and
    // si_pid then stays 0.
    siginfo_t info{};
    // Only looks: wait() collects it.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return wait();
    }
    usleep(5000);
  }
  // The child has not been reaped yet, so the pid is still its own. If it ended a moment ago the
  // signal changes nothing, and wait() reports its real status.
  kill(pid_, SIGKILL);
  return wait();
}

ToolResult runTool(const ToolRun& run) {
  RunningTool tool(run);
  return tool.wait();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/quillane-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp makes the directory with mode 0700; a child run under another user id could not enter
  // it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Tests may leave read-only or unsearchable directories behind.
  const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes, int mode) {
  {
    // The stream is closed before chmod, so the bytes are written even when the mode is read-only.
    // chmod also applies the mode exactly, whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << bytes;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace quillane::test
