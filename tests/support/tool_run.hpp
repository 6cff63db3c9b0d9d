#pragma once
// Runs a program (by default the built quillane-setup) as a child the way a
// user would, and collects what it wrote and how it ended. For end-to-end
// tests only.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quillane::test {

struct ToolRun {
  std::string program = QUILLANE_BINARY;
  /// argv[0]; the program path when empty.
  std::string argv0;
  std::vector<std::string> args;
  /// Variables to set on top of this process's environment...
  std::map<std::string, std::string> setEnv;
  /// ...and variables to remove from it. The proxy variables of this
  /// process never reach the child (tests talk to loopback servers); set
  /// them in `setEnv` to give the child a proxy.
  std::vector<std::string> unsetEnv;
  /// Working directory of the child; this process's when empty.
  std::string cwd;
  /// Standard error goes to the same file as standard output.
  bool mergeStreams = false;
  /// Standard output is a pipe whose reading end is already closed.
  bool closedStdout = false;
  /// Standard output is a pipe that nobody reads: its reading end stays
  /// open, unread, until the run has been collected, so a long write blocks.
  bool unreadStdout = false;
  /// The same for standard error (not with unreadStdout).
  bool unreadStderr = false;
  /// Standard output goes to this file (e.g. /dev/full) instead of being
  /// collected.
  std::string stdoutPath;
  /// Descriptors the child starts without, as the shell's `>&-` leaves them.
  std::vector<int> closedDescriptors;
  /// The child leads a process group of its own (so a test can deliver a
  /// terminal-style interrupt to it and its children).
  bool newProcessGroup = false;
  /// Start with SIGCHLD ignored, as some service managers and wrappers leave
  /// it for what they start.
  bool ignoreChildSignal = false;
  /// Run under this user and group id (root only), through setpriv.
  int runAsUid = -1;
  /// The child's stack limit in bytes (its soft and hard limit), as
  /// `ulimit -s` sets it; 0 leaves this process's limit.
  std::size_t stackLimit = 0;
};

struct ToolResult {
  int exitCode = -1;  ///< exit status, or -1 when ended by a signal
  int signal = 0;     ///< the signal that ended it, or 0
  std::string out;    ///< standard output (both streams with mergeStreams)
  std::string err;
  long peakResidentKiB = 0;  ///< the most memory it held at once (resident)
};

/// A started child; `wait()` collects it.
class RunningTool {
public:
  explicit RunningTool(const ToolRun& run);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends SIGINT to the child's process group (needs newProcessGroup).
  void interruptGroup() const;
  /// Sends `signal` to the child's process group (needs newProcessGroup),
  /// as a terminal does, or to the child alone, as `kill` does.
  void signalGroup(int signal) const;
  void signalTool(int signal) const;
  /// With unreadStdout or unreadStderr: the pipe holds as much as it can
  /// take, and the child waits inside a write.
  bool blockedOnFullPipe() const;
  /// What it has written to standard output so far.
  std::string outputSoFar() const;
  ToolResult wait();
  /// Like `wait`, but a child still running after `limit`, or holding more
  /// than `residentKiB` of memory, is killed with SIGKILL first (so the
  /// result shows signal 9 instead of hanging or filling the machine).
  ToolResult waitAtMost(std::chrono::milliseconds limit, long residentKiB = 0);

private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::string dir_;
  bool waited_ = false;
  int unreadEnd_ = -1;
};

/// Starts, waits, returns.
ToolResult runTool(const ToolRun& run);

/// A fresh directory under the system's temporary directory; removed with
/// everything in it when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/// Whole content of a file; throws when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, int mode = 0644);
bool pathExists(const std::string& path);

}  // namespace quillane::test
