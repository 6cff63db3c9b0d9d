/*
 * Runs a tinyproxy child process on a loopback port for as long as the object lives. The
 * constructor makes a temporary directory, then start() picks a port, writes the configuration,
 * forks the proxy and polls the port until a connection succeeds. Another process can take the
 * port before the proxy binds it, so a failed start is tried again with a new one. pid_ is
 * positive only while there is a child to reap, and the destructor goes by that.
 */
#include "tests/support/tiny_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillane::test {
namespace {

const char* const kProgramPaths[] = {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"};

// Gives the first candidate that may be executed, or an empty string when there is none;
// available() tests for that empty string.
std::string programPath() {
  for (const char* path : kProgramPaths)
    if (access(path, X_OK) == 0) return path;
  return {};
}

/// A port that was free a moment ago (the proxy cannot be told to pick one).
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 in the zeroed address, which makes the kernel choose a free one; getsockname
  // then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A completed connect shows that something listens on the port, not that it is our child; start()
// checks that separately.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool TinyProxy::available() { return !programPath().empty(); }

TinyProxy::TinyProxy() {
  char dirTemplate[] = "/tmp/quillane-tinyproxy-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("tinyproxy: mkdtemp failed");
  dir_ = dirTemplate;
  // When the constructor throws, the destructor does not run, so the log named in the message
  // stays on disk.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start()) return;
  throw std::runtime_error("tinyproxy did not start; see " + dir_ + "/log");
}

bool TinyProxy::start() {
  port_ = freeLoopbackPort();
  std::string config = dir_ + "/tinyproxy.conf";
  {
    // The inner scope closes the stream, so the whole configuration is on file before the proxy
    // reads it.
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "MaxClients 20\n"
        << "Allow 127.0.0.1\n"
        << "LogLevel Connect\n";
  }
  std::string program = programPath();
  std::string logPath = dir_ + "/log";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("tinyproxy: fork failed");
  if (pid == 0) {
    // Appending keeps the messages of earlier attempts.
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // With -d the proxy stays in the foreground, so the forked pid is the proxy itself and can be
    // signalled and waited for.
    execl(program.c_str(), program.c_str(), "-d", "-c", config.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (accepts(port_)) {
      // Make sure the listener is ours and not another test's on a reused port.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // waitpid gives 0 while the child still runs. The pause above leaves a child that could not
      // bind time to exit and be noticed here.
      if (waitpid(pid_, &status, WNOHANG) == 0) return true;
      pid_ = -1;
      return false;
    }
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // ended: likely the port was taken
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

TinyProxy::~TinyProxy() {
  // The guard matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::remove((dir_ + "/tinyproxy.conf").c_str());
  std::remove((dir_ + "/log").c_str());
  rmdir(dir_.c_str());
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const {
  std::ifstream in(dir_ + "/log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillane::test
