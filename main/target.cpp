/*
 * Settles a target by plain text checks first, so the server is asked only when the text is not a
 * "ghc-" version.
 */
#include "main/target.hpp"

#include <string_view>

#include "main/server.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace quillane {

std::optional<std::string> readSeries(const std::string& target) {
  const std::string_view s = target;
  if (s == "durel") return target;
  if (s.starts_with("durel-") && allNumberChars(s.substr(6))) return target;
  // The slash spelling is normalised: "durel/12" becomes "durel-12", the form the snapshot lookup
  // is handed.
  if (s.starts_with("durel/") && allNumberChars(s.substr(6))) {
    return "durel-" + std::string(s.substr(6));
  }
  return std::nullopt;
}

std::optional<std::string> readGhcVersion(const std::string& target) {
  const std::string_view s = target;
  if (!s.starts_with("ghc-")) return std::nullopt;
  const std::string_view rest = s.substr(4);
  // Splitting at the first dot leaves a second one in the right part, which fails the check:
  // "ghc-7.8" gives "7.8", "ghc-7.8.4" gives nothing and goes on as a snapshot name.
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!allNumberChars(rest.substr(0, dot)) || !allNumberChars(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  return std::string(rest);
}

std::string getGhcMajorVersion(const R& r, const std::string& target) {
  if (auto version = readGhcVersion(target)) return *version;
  const auto series = readSeries(target);
  const std::string snapshot = series ? lookupSnapshot(r, *series) : target;
  printLine("setup for snapshot: " + snapshot);
  return lookupGhcMajorVersion(r, snapshot);
}

}  // namespace quillane
