#pragma once
// File-system operations over POSIX calls. Each raises an `IoFailure` built
// from errno (location = the operation's name, file name = the path). A call
// cut short by a signal is resumed, except that opening, reading and writing
// a file raise `Interrupted` when the signal is one that ends the run, so a
// file that blocks (a FIFO nobody writes or reads) cannot outlast a Ctrl-C.

#include <optional>
#include <string>
#include <sys/stat.h>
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

/// The directory that the tool's own writes, renames and removals must lie
/// in once symbolic links are resolved: the root.
class Confinement {
public:
  /// Resolves `root` against the working directory now, so the check holds
  /// the same after a step has switched it. Raises the failure of resolving
  /// (location "canonicalizePath").
  explicit Confinement(const Path& root);

  /// Raises the user error "refusing to <action> <path quoted>: it lies
  /// outside the root <root quoted> once symbolic links are resolved"
  /// unless the directory holding `path` (resolved now, against the working
  /// directory now) is the root or lies below it. The last component is not
  /// resolved, since the callers act on the name itself (remove it, rename
  /// onto it, create it exclusively); a path whose last component is "."
  /// or ".." names the directory it resolves to, which must lie below the
  /// root. A directory that is missing or cannot be reached (no search
  /// permission, a loop of links) is let through: the operation on the path
  /// fails on it the same way. One that cannot be resolved for another
  /// reason is refused.
  void require(std::string_view action, const Path& path) const;

private:
  Path given_;
  std::string real_;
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

/// Writes a whole line to standard output (and a newline). Writing is
/// buffered; a write failure surfaces as an `IoFailure` whose errno is set
/// (EPIPE when the reader has gone).
void printLine(std::string_view line);
/// Flushes standard output; raises like `printLine`.
void flushStdout();

}  // namespace quillane
