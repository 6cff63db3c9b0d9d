#pragma once
// Paths under POSIX rules, held as the text the system calls receive.

#include <string>
#include <string_view>
#include <vector>

namespace quillane {

/// A file path. Text becomes a path by splitting it at "/": repeated
/// separators collapse to one; a leading "/" makes it absolute. The empty
/// path is the relative path with no components, and joining a name to it
/// gives just that name.
class Path {
public:
  Path() = default;
  /// Reads a text as a path.
  static Path fromText(std::string_view text);

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  bool isAbsolute() const { return !text_.empty() && text_[0] == '/'; }
  /// True when one of the components is "..".
  bool hasParentComponent() const;
  /// The components in order ("/" of an absolute path is none of them).
  std::vector<std::string> components() const;
  /// The last component (empty for "/" and the empty path).
  std::string fileName() const;
  /// The path without its last component ("/" stays "/", "a" gives the empty path).
  Path parent() const;

  /// Joins a relative path under this one; an absolute `rest` replaces it.
  Path operator/(const Path& rest) const;
  Path operator/(std::string_view rest) const { return *this / fromText(rest); }
  /// Adds an extension: "cabal" with "old" gives "cabal.old".
  Path withExtension(std::string_view extension) const;

  bool operator==(const Path&) const = default;

private:
  explicit Path(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// How deep below the directory it is taken in a name may reach.
enum class Reach {
  Beneath,   ///< any depth: a relative path without a ".." component
  Directly,  ///< one file name: no "/" at all
};

/// Whether `text`, a name chosen outside the tool and taken relative to a
/// directory, names a place inside that directory as `reach` allows. A text
/// holding NUL never does: the system call would see a shorter name than
/// the one judged.
bool namesPlaceInside(std::string_view text, Reach reach = Reach::Beneath);

/// The name a program was invoked under: argv[0] with everything up to and
/// including its last "/" removed.
std::string programName(std::string_view argv0);

}  // namespace quillane
