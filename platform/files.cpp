#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/failure.hpp"
#include "platform/interrupt.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

[[noreturn]] void raise(const char* location, const Path& path) {
  throw systemFailure(errno, location, path.text());
}

// A call cut short by a signal is resumed, unless the signal is one that
// ends the run: an open of a FIFO nobody writes must not outlast a Ctrl-C.
// The check comes before each try too, since a signal that came just
// before it cuts nothing short.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    checkInterrupt();
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::optional<struct stat> statFollow(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> statNoFollow(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool isDirectory(const Path& path) {
  auto st = statFollow(path);
  return st && S_ISDIR(st->st_mode);
}

namespace {

class DirHandle {
public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

private:
  DIR* dir_;
};

}  // namespace

std::vector<std::string> directoryContents(const std::string& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle.get()) throw systemFailure(errno, "getDirectoryContents", dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) throw systemFailure(errno, "getDirectoryContents", dir);
      return names;
    }
    names.emplace_back(entry->d_name);
  }
}

std::string readFileBytes(const Path& path) {
  const Descriptor fd(openRetrying(path.c_str(), O_RDONLY));
  if (!fd) raise("openBinaryFile", path);
  std::string out;
  char buf[65536];
  for (;;) {
    checkInterrupt();
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise("hGetContents", path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> readFileMay(const Path& path) {
  auto st = statFollow(path);
  if (!st || S_ISDIR(st->st_mode)) return std::nullopt;
  return readFileBytes(path);
}

void writeFileBytes(const Path& path, std::string_view bytes) {
  OutputFile file(path);
  size_t written = 0;
  file.write(bytes.data(), bytes.size(), written);
  file.close();
}

OutputFile::OutputFile(Path path) : path_(std::move(path)) {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) raise("openBinaryFile", path_);
  fd_ = Descriptor(openRetrying(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!fd_) raise("openBinaryFile", path_);
}

void OutputFile::write(const char* data, size_t size, size_t& written) {
  while (written < size) {
    checkInterrupt();
    const ssize_t n = ::write(fd_.get(), data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise("hPutBuf", path_);
    written += static_cast<size_t>(n);
  }
}

void OutputFile::close() {
  if (fd_.close() != 0) raise("hClose", path_);
}

namespace {

// The directory a path's last component lies in, as the system resolves it
// now, or the directory the path itself names when its last component is
// "." or "..": that directory is then what the operation acts on, so it
// must not be the root itself. Nothing when it is missing or cannot be
// reached, since the operation fails on it too; an empty path when it
// cannot be resolved for another reason (one too long to spell), which no
// root holds.
struct ResolvedDirectory {
  std::string path;
  bool isTarget;
};

std::optional<ResolvedDirectory> resolveDirectoryOf(const Path& path) {
  const std::string last = path.fileName();
  const bool isTarget = last.empty() || last == "." || last == "..";
  Path dir = isTarget ? path : path.parent();
  if (dir.empty()) dir = Path::fromText(".");
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP)
      return std::nullopt;
    return ResolvedDirectory{"", isTarget};
  }
  ResolvedDirectory out{real, isTarget};
  std::free(real);
  return out;
}

bool isInside(const ResolvedDirectory& dir, const std::string& root) {
  const std::string& p = dir.path;
  if (p.compare(0, root.size(), root) != 0) return false;
  if (p.size() == root.size()) return !dir.isTarget;
  return root == "/" || p[root.size()] == '/';
}

}  // namespace

Confinement::Confinement(const Path& root) : given_(root) {
  char* real = ::realpath(root.empty() ? "." : root.c_str(), nullptr);
  if (!real) raise("canonicalizePath", root);
  real_ = real;
  std::free(real);
}

void Confinement::require(std::string_view action, const Path& path) const {
  const auto dir = resolveDirectoryOf(path);
  if (!dir || isInside(*dir, real_)) return;
  throw userError("refusing to " + std::string(action) + " " + renderQuoted(path.text()) +
                  ": it lies outside the root " + renderQuoted(given_.text()) +
                  " once symbolic links are resolved");
}

void createDirectories(const Path& path, const Confinement* inside) {
  if (path.empty()) return;
  const std::string& t = path.text();
  // Walk the prefixes left to right so every missing parent is made first.
  for (size_t pos = 1; pos <= t.size(); ++pos) {
    if (pos != t.size() && t[pos] != '/') continue;
    const std::string prefix = t.substr(0, pos);
    if (inside && !statNoFollow(Path::fromText(prefix)))
      inside->require("create the directory", Path::fromText(prefix));
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int e = errno;
    if (e == EEXIST && isDirectory(Path::fromText(prefix))) continue;
    errno = e;
    raise("createDirectory", Path::fromText(prefix));
  }
}

void renamePath(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) raise("renamePath", from);
}

void removeFile(const Path& path) {
  if (::unlink(path.c_str()) != 0) raise("removeFile", path);
}

void removeTree(const Path& path) {
  if (::unlink(path.c_str()) == 0) return;
  const int unlinkErr = errno;
  auto st = statNoFollow(path);
  if (!st || !S_ISDIR(st->st_mode)) {
    errno = unlinkErr;
    raise("removeFile", path);
  }
  for (const auto& name : directoryContents(path.text()))
    if (name != "." && name != "..") removeTree(path / name);
  if (::rmdir(path.c_str()) != 0) raise("removeDirectory", path);
}

Path currentDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) throw systemFailure(errno, "getCurrentDirectory");
  Path out = Path::fromText(cwd);
  std::free(cwd);
  return out;
}

void changeDirectory(const Path& path) {
  if (::chdir(path.empty() ? "." : path.c_str()) != 0) raise("setCurrentDirectory", path);
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void printLine(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF) {
    const int e = errno;
    std::clearerr(stdout);
    throw systemFailure(e, "hPutChar", "<stdout>");
  }
}

void flushStdout() {
  if (std::fflush(stdout) != 0) {
    const int e = errno;
    std::clearerr(stdout);
    throw systemFailure(e, "hFlush", "<stdout>");
  }
}

}  // namespace quillane
