/*
 * Works out the root directory from the environment, then the server's base URL from a
 * configuration file in that root. `getConfigIO` chains the two, since the file search needs the
 * root first. Missing settings and undecodable files end in the default host, while a missing root
 * raises.
 */
#include "main/config.hpp"

#include <functional>
#include <vector>

#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/yaml.hpp"

namespace quillane {

const char* const quillaneHostDefault = "https://www.quillane.org";

namespace {

using FileAction = std::function<std::optional<std::string>()>;

// Runs the actions in order and stops at the first that yields a value.
std::optional<std::string> getFirstJust(const std::vector<FileAction>& actions) {
  for (const auto& action : actions)
    if (auto value = action()) return value;
  return std::nullopt;
}

}  // namespace

Path getQuillaneHomeIO() {
  if (auto root = getEnv("QUILLANE_ROOT_DIR")) return Path::fromText(*root);
  if (auto home = getEnv("HOME")) return Path::fromText(*home) / ".quillane";
  throw userError("Couldn't find quillane root dir");
}

QuillaneConfig decodeQuillaneConfig(const Value& document) {
  if (!document.is_object()) throw DecodeError(typeMismatch("QuillaneConfig", document));
  const auto host = document.find("quillane-host");
  // Null is tested before the string check, which would otherwise reject it as a type mismatch.
  if (host == document.end() || host->is_null()) return {quillaneHostDefault};
  if (!host->is_string()) throw DecodeError(typeMismatch("String", *host));
  return {host->get<std::string>()};
}

std::string getQuillaneHostIO(const Path& root) {
  std::vector<FileAction> candidates;
  for (const char* name : {"config", "config.yaml", "config.yml"}) {
    const Path path = root / name;
    // The path is captured by value because the action runs after this loop iteration's `path` is
    // gone.
    candidates.push_back([path] { return readFileMay(path); });
  }
  // The search ends at the first file present, so an undecodable "config" gives the default host
  // even when "config.yaml" is fine.
  const auto bytes = getFirstJust(candidates);
  if (!bytes) return quillaneHostDefault;
  try {
    return decodeYamlDocumentWith(*bytes, decodeQuillaneConfig)._quillaneHost;
  } catch (const YamlParseException&) {
    // A file that does not decode means "no setting", by design.
    return quillaneHostDefault;
  }
}

Config getConfigIO() {
  Path root = getQuillaneHomeIO();
  std::string host = getQuillaneHostIO(root);
  return Config{std::move(root), std::move(host)};
}

}  // namespace quillane
