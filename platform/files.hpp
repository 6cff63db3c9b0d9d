#pragma once
// File-system operations over POSIX calls. Each raises an `IoFailure` built
// from errno (location = the operation's name, file name = the path). A call
// cut short by a signal is resumed, except that opening, reading and writing
// a file raise `Interrupted` when the signal is one that ends the run, so a
// file that blocks (a FIFO nobody writes or reads) cannot outlast a Ctrl-C.

#include <sys/stat.h>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/path.hpp"

namespace quillane {

/// Status of a path, following symbolic links; nothing when it cannot be
/// read for any reason.
std::optional<struct stat> statFollow(const Path& path);
/// Status of the path itself (a link is not followed).
std::optional<struct stat> statNoFollow(const Path& path);
/// True when the path's status (links followed) can be read and is a directory.
bool isDirectory(const Path& path);

/// Every entry name of the directory, "." and ".." included, in the order
/// the system returns them; read whole, so the directory is closed again
/// before the caller acts on any entry. `dir` is used as written, also as
/// the file name of the failure (location "getDirectoryContents") raised
/// when it cannot be opened or read.
std::vector<std::string> directoryContents(const std::string& dir);

/// Reads a whole file into memory. Raises on any failure.
std::string readFileBytes(const Path& path);
/// The whole content of the file when the path names one (anything but a
/// directory, links followed), else nothing. A read failure is raised.
std::optional<std::string> readFileMay(const Path& path);
/// Writes the bytes as a new file of that name, as `OutputFile` opens it.
/// No directory is made.
void writeFileBytes(const Path& path, std::string_view bytes);

/// A file open for writing raw bytes, unbuffered: each `write` reaches the
/// system. Closed by `close()`, or quietly when the object goes.
class OutputFile {
public:
  /// Removes whatever file or link has the name, then creates a new file
  /// there, exclusively and without following a link: what the old name
  /// pointed to (a link's target, another name of a hard-linked file) is
  /// never written. Raises the failure of the removal or of the open
  /// (location "openBinaryFile"); a directory in the way stays, and no file
  /// is created then.
  explicit OutputFile(Path path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Writes bytes [written, size) of `data`, advancing `written` as they
  /// reach the file, so after a failure (location "hPutBuf") it tells how
  /// much did.
  void write(const char* data, size_t size, size_t& written);
  /// Raises the failure of the close (location "hClose").
  void close();

private:
  Path path_;
  Descriptor fd_;
};

/// A directory that writes, renames and removals must lie in once symbolic
/// links are resolved: the root for the tool's own files, a download
/// directory for what its steps unpack, build and move.
class Confinement {
public:
  /// Resolves `dir` against the working directory now, so the checks hold
  /// the same after a step has switched it; `name` says what it is in the
  /// failures ("the root", "the download directory"). Raises the failure of
  /// resolving (location "canonicalizePath").
  explicit Confinement(const Path& dir, std::string name = "the root");

  /// Raises the user error "refusing to <action> <path quoted>: it lies
  /// outside <name> <dir quoted> once symbolic links are resolved"
  /// unless the directory holding `path` (resolved now, against the working
  /// directory now) is the directory or lies below it. The last component is
  /// not resolved, since the callers act on the name itself (remove it,
  /// rename onto it, create it exclusively); a path whose last component is
  /// "." or ".." names the directory it resolves to, which must lie below.
  /// A directory that is missing or cannot be reached (no search
  /// permission, a loop of links) is let through: the operation on the path
  /// fails on it the same way. One that cannot be resolved for another
  /// reason is refused.
  void require(std::string_view action, const Path& path) const;

  /// The same refusal for a directory a step is about to use whole (enter
  /// and run a program in): `dir` itself, every link on it followed, must
  /// be the directory or lie below it. One that is missing or cannot be
  /// reached is let through, since using it fails.
  void requireInside(std::string_view action, const Path& dir) const;

  /// Raises the user error "refusing to <action> <subject quoted>: ..." when
  /// the tree below the directory (walked without following links; a path
  /// is shown under the directory as given) holds a symbolic link that tar
  /// could turn outside the directory, by putting links on its way or by
  /// copying it elsewhere as a hard link:
  /// - "the symbolic link <link quoted> leads outside <name> <dir quoted>"
  ///   for one that leads out now (a missing target is judged by where it
  ///   would lead once the missing directories were made);
  /// - "the symbolic link <link quoted> has a target that starts at "/" or
  ///   climbs with "..", which later links can turn outside <name> <dir
  ///   quoted>" for any other whose target is absolute or has a ".."
  ///   component. A link whose target is neither is let through.
  /// A directory of the tree that cannot be read or searched is refused too
  /// ("the directory <path quoted> cannot be read, so the links in it cannot
  /// be checked", or "... cannot be searched, ..."), since tar may change
  /// its mode and go through. Raises the failure of reading the tree
  /// otherwise (locations "getDirectoryContents", "getSymbolicLinkTarget").
  void requireNoLinkLeadingOut(std::string_view action, const Path& subject) const;

  /// The directory as resolved when the confinement was made.
  const std::string& resolved() const { return real_; }

private:
  [[noreturn]] void refuse(std::string_view action, const Path& path) const;
  void walk(const Path& dir, const Path& shown, std::string_view action, const Path& subject) const;

  Path given_;
  std::string real_;
  std::string name_;
};

/// Creates the directory and its missing parents (mode 0777 less the umask);
/// existing directories are fine, anything else in the way is a failure.
/// With a confinement, each directory is checked against it just before it
/// is made (action "create the directory"); nothing is made after a refusal.
void createDirectories(const Path& path, const Confinement* inside = nullptr);
void renamePath(const Path& from, const Path& to);
void removeFile(const Path& path);
/// Removes a tree without following symbolic links; the directory goes last.
void removeTree(const Path& path);

/// The working directory as the system reports it.
Path currentDirectory();
void changeDirectory(const Path& path);

/// Value of an environment variable; nothing when unset.
std::optional<std::string> getEnv(const char* name);

/// Writes a whole line of UTF-8 text to standard output (and a newline) as
/// `terminalLine` makes it: its control characters escaped, since the text
/// may come from the server and must not steer the user's terminal, and in
/// the locale's encoding. Writing is buffered; a write failure surfaces as
/// an `IoFailure` whose errno is set (EPIPE when the reader has gone).
void printLine(std::string_view text);
/// Flushes standard output; raises like `printLine`.
void flushStdout();

/// Writes `bytes` to `stream` in pieces that a pipe takes whole or not at
/// all, calling `between` before each piece after the first: a signal that
/// comes while a reader holds the write back is acted on there, instead of
/// waiting for the reader. False at a short write (errno tells why).
bool putInPieces(std::FILE* stream, std::string_view bytes, void (*between)());

}  // namespace quillane
