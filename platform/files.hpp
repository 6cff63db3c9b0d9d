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
/// Creates or empties the file and writes the bytes. No directory is made.
void writeFileBytes(const Path& path, std::string_view bytes);

/// A file open for writing raw bytes, unbuffered: each `write` reaches the
/// system. Closed by `close()`, or quietly when the object goes.
class OutputFile {
public:
  /// Creates the file or empties it. Raises the failure of the open
  /// (location "openBinaryFile"); nothing is created then.
  explicit OutputFile(Path path);
  ~OutputFile();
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
  int fd_;
};

/// Creates the directory and its missing parents (mode 0777 less the umask);
/// existing directories are fine, anything else in the way is a failure.
void createDirectories(const Path& path);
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
