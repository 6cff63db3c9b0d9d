#pragma once
// Turning the command's one argument into a GHC major version: the version
// itself, a series of the server's snapshot list, or a snapshot name.

#include <optional>
#include <string>

#include "main/config.hpp"

namespace quillane {

/// The series a target names: "durel" itself, "durel-" followed by number
/// characters (returned unchanged), or "durel/" followed by number characters
/// (returned as "durel-" and the same characters). Nothing otherwise. Pure.
std::optional<std::string> readSeries(const std::string& target);

/// The GHC major version a target names: the text after "ghc-" when it is two
/// runs of number characters (either may be empty) joined by exactly one ".".
/// Nothing otherwise. Pure.
std::optional<std::string> readGhcVersion(const std::string& target);

/// Resolves a target. A "ghc-" version is returned with nothing printed and
/// no request. Otherwise the snapshot name is the series' entry of a freshly
/// fetched snapshot list (stored under the root) or the target itself;
/// "setup for snapshot: " and the name are printed, and the server is asked
/// for that snapshot's major version. Raises what `lookupSnapshot` and
/// `lookupGhcMajorVersion` raise, and a failure to write standard output.
std::string getGhcMajorVersion(const R& r, const std::string& target);

}  // namespace quillane
