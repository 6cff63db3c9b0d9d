#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/failure.hpp"
#include "platform/interrupt.hpp"
#include "platform/locale.hpp"
#include "platform/owned.hpp"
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

void putStdout(std::string_view bytes) {
  if (putInPieces(stdout, bytes, checkInterrupt)) return;
  const int e = errno;
  std::clearerr(stdout);
  checkInterrupt();
  throw systemFailure(e, "hPutChar", "<stdout>");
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

std::vector<std::string> directoryContents(const std::string& dir) {
  const Owned<DIR, ::closedir> handle(::opendir(dir.c_str()));
  if (!handle) throw systemFailure(errno, "getDirectoryContents", dir);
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

// A text the system allocated for us, released with free().
using SystemText = Owned<char, ::free>;

// The system's resolution of a path; the errno of its failure otherwise.
std::string resolvedOr(const std::string& path, int& error) {
  const SystemText real(::realpath(path.c_str(), nullptr));
  error = real ? 0 : errno;
  return real ? real.get() : "";
}

bool cannotBeFollowed(int error) { return error == ELOOP || error == EACCES; }

// A path that is missing or cannot be reached: whatever acts on it fails
// on it the same way.
bool isUnreachable(int error) {
  return error == ENOENT || error == ENOTDIR || cannotBeFollowed(error);
}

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
  int error = 0;
  std::string real = resolvedOr(dir.text(), error);
  if (isUnreachable(error)) return std::nullopt;
  return ResolvedDirectory{std::move(real), isTarget};
}

bool isInside(const ResolvedDirectory& dir, const std::string& root) {
  const std::string& p = dir.path;
  if (p.compare(0, root.size(), root) != 0) return false;
  if (p.size() == root.size()) return !dir.isTarget;
  return root == "/" || p[root.size()] == '/';
}

// Where a path leads once the directories missing on it were made: "."
// components dropped, each ".." taking away the component before it.
std::string madeNormal(const std::string& absolute) {
  std::vector<std::string> kept;
  for (const std::string& c : Path::fromText(absolute).components()) {
    if (c == ".") continue;
    if (c != "..")
      kept.push_back(c);
    else if (!kept.empty())
      kept.pop_back();
  }
  std::string out;
  for (const std::string& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

// Where a symbolic link leads: its target resolved as far as it exists, and
// the missing rest as the directories an unpack could make there. Nothing
// when it cannot be followed; an empty text, which no directory holds, when
// it cannot be resolved for another reason.
std::optional<std::string> whereLinkLeads(const Path& link) {
  int error = 0;
  std::string real = resolvedOr(link.text(), error);
  if (error == 0) return real;
  if (cannotBeFollowed(error)) return std::nullopt;
  if (error != ENOENT) return "";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) == sizeof target) return "";
  Path full = link.parent() / std::string_view(target, static_cast<size_t>(n));
  const std::vector<std::string> parts = full.components();
  for (size_t k = parts.size(); k-- > 0;) {
    std::string prefix;
    for (size_t j = 0; j < k; ++j) prefix += "/" + parts[j];
    real = resolvedOr(prefix.empty() ? "/" : prefix, error);
    if (cannotBeFollowed(error)) return std::nullopt;
    if (error == ENOENT || error == ENOTDIR) continue;
    if (error != 0) return "";
    for (size_t j = k; j < parts.size(); ++j) real += "/" + parts[j];
    return madeNormal(real);
  }
  return "";
}

}  // namespace

Confinement::Confinement(const Path& dir, std::string name) : given_(dir), name_(std::move(name)) {
  const SystemText real(::realpath(dir.empty() ? "." : dir.c_str(), nullptr));
  if (!real) raise("canonicalizePath", dir);
  real_ = real.get();
}

void Confinement::refuse(std::string_view action, const Path& path) const {
  throw userError("refusing to " + std::string(action) + " " + renderQuoted(path.text()) +
                  ": it lies outside " + name_ + " " + renderQuoted(given_.text()) +
                  " once symbolic links are resolved");
}

void Confinement::require(std::string_view action, const Path& path) const {
  const auto dir = resolveDirectoryOf(path);
  if (!dir || isInside(*dir, real_)) return;
  refuse(action, path);
}

void Confinement::requireInside(std::string_view action, const Path& dir) const {
  int error = 0;
  const std::string real = resolvedOr(dir.empty() ? "." : dir.text(), error);
  if (isUnreachable(error)) return;
  if (error == 0 && isInside(ResolvedDirectory{real, false}, real_)) return;
  refuse(action, dir);
}

void Confinement::requireNoLinkLeadingOut(std::string_view action, const Path& subject) const {
  walk(Path::fromText(real_), given_, action, subject);
}

// The tree is read at its resolved place, so the working directory of the
// moment does not matter; links are shown under the directory as given.
//
// A pre-existing link's meaning can change under tar: it replaces files,
// links and empty directories by the links of its archive at once when their
// targets only lead down (no "/" first, no ".."), holding back only the
// others, and a hard link member copies a link to another directory. A link
// whose target only leads down stays inside wherever it comes to lie and
// whatever comes to stand on its way, since each step of it goes down from a
// place inside. One that climbs or starts at "/" can be turned outside by
// either, so it is refused even while it still leads inside. What cannot be
// read or searched for want of permission cannot be judged: tar, as the
// owner, may change the modes and go through. The tree is read at its
// resolved place, so the working directory of the moment does not matter;
// paths are shown under the directory as given. No recursion: an archive
// chooses how deep the tree is.
void Confinement::walk(const Path& top, const Path& shownTop, std::string_view action,
                       const Path& subject) const {
  const auto refuse = [&](const std::string& why) {
    throw userError("refusing to " + std::string(action) + " " + renderQuoted(subject.text()) +
                    ": " + why);
  };
  std::vector<std::pair<Path, Path>> pending{{top, shownTop}};
  while (!pending.empty()) {
    const auto [dir, shown] = std::move(pending.back());
    pending.pop_back();
    const Owned<DIR, ::closedir> handle(::opendir(dir.c_str()));
    if (!handle && errno != EACCES)
      throw systemFailure(errno, "getDirectoryContents", shown.text());
    if (!handle)
      refuse("the directory " + renderQuoted(shown.text()) +
             " cannot be read, so the links in it cannot be checked");
    if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0)
      refuse("the directory " + renderQuoted(shown.text()) +
             " cannot be searched, so the links in it cannot be checked");
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (!entry) {
        if (errno != 0) throw systemFailure(errno, "getDirectoryContents", shown.text());
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const Path path = dir / name;
      const Path shownPath = shown / name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        const auto st = statNoFollow(path);
        if (st && S_ISLNK(st->st_mode)) type = DT_LNK;
        if (st && S_ISDIR(st->st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR) pending.emplace_back(path, shownPath);
      if (type != DT_LNK) continue;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) throw systemFailure(errno, "getSymbolicLinkTarget", shownPath.text());
      target.resize(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < PATH_MAX && namesPlaceInside(target)) continue;
      const auto leads = whereLinkLeads(path);
      const std::string link = "the symbolic link " + renderQuoted(shownPath.text());
      if (leads && !isInside(ResolvedDirectory{*leads, false}, real_))
        refuse(link + " leads outside " + name_ + " " + renderQuoted(given_.text()));
      refuse(link +
             " has a target that starts at \"/\" or climbs with \"..\", which later links can "
             "turn outside " +
             name_ + " " + renderQuoted(given_.text()));
    }
  }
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
  const SystemText cwd(::getcwd(nullptr, 0));
  if (!cwd) throw systemFailure(errno, "getCurrentDirectory");
  return Path::fromText(cwd.get());
}

void changeDirectory(const Path& path) {
  if (::chdir(path.empty() ? "." : path.c_str()) != 0) raise("setCurrentDirectory", path);
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void printLine(std::string_view text) {
  putStdout(terminalLine(text));
  putStdout("\n");
}

// A long write into a pipe that its reader empties slowly, or not at all,
// is cut into pieces by the kernel; a signal that comes meanwhile only
// shortens one piece and stdio writes the rest again, so the signal would
// wait for the reader. Pieces no larger than the pipe's atomic size are
// taken whole or fail on the signal, and the signal is looked at between
// them.
bool putInPieces(std::FILE* stream, std::string_view bytes, void (*between)()) {
  for (bool first = true; !bytes.empty(); first = false) {
    if (!first) between();
    const size_t piece = std::min(bytes.size(), size_t{PIPE_BUF});
    if (std::fwrite(bytes.data(), 1, piece, stream) != piece) return false;
    bytes.remove_prefix(piece);
  }
  return true;
}

void flushStdout() {
  if (std::fflush(stdout) != 0) {
    const int e = errno;
    std::clearerr(stdout);
    throw systemFailure(e, "hFlush", "<stdout>");
  }
}

}  // namespace quillane
