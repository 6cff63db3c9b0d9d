/*
 * Paths are plain text that fromText brings into one form, with no doubled separator and no
 * trailing one except in "/" itself. The other methods search that text for "/" and rely on this
 * form, and joins and parents are built without normalizing again. Nothing consults the file
 * system, so "." and ".." stay as written.
 */
#include "platform/path.hpp"

namespace quillane {

Path Path::fromText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // A trailing separator names the same directory; keep it only for "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return Path(std::move(out));
}

bool Path::hasParentComponent() const {
  for (const std::string& component : components())
    if (component == "..") return true;
  return false;
}

bool namesPlaceInside(std::string_view text, Reach reach) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (reach == Reach::Directly) return text.find('/') == std::string_view::npos;
  const Path path = Path::fromText(text);
  return !path.isAbsolute() && !path.hasParentComponent();
}

std::vector<std::string> Path::components() const {
  std::vector<std::string> out;
  // Skipping the leading "/" keeps an absolute path from yielding an empty first component: "/a/b"
  // gives "a" and "b".
  size_t start = isAbsolute() ? 1 : 0;
  while (start < text_.size()) {
    size_t end = text_.find('/', start);
    if (end == std::string::npos) end = text_.size();
    out.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Path::fileName() const {
  if (text_ == "/") return "";
  const size_t slash = text_.rfind('/');
  return slash == std::string::npos ? text_ : text_.substr(slash + 1);
}

Path Path::parent() const {
  const size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return Path();
  // A slash at index 0 is the root itself, so "/a" gives "/" rather than an empty, relative path.
  if (slash == 0) return Path("/");
  return Path(text_.substr(0, slash));
}

Path Path::operator/(const Path& rest) const {
  if (rest.isAbsolute() || text_.empty()) return rest;
  if (rest.text_.empty()) return *this;
  // Only "/" ends in a separator, so joining "a" to it gives "/a", not "//a".
  if (text_.back() == '/') return Path(text_ + rest.text_);
  return Path(text_ + "/" + rest.text_);
}

Path Path::withExtension(std::string_view extension) const {
  return Path(text_ + "." + std::string(extension));
}

std::string programName(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

}  // namespace quillane
