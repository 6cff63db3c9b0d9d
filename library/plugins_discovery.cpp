#include "library/Plugins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/locale.hpp"
#include "platform/path.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

// Empty fields stay: they fail the existence test like any missing path, so
// they never stand for the working directory.
std::vector<std::string> searchPathFields(const std::string& value) {
  std::vector<std::string> fields;
  if (value.empty()) return fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = value.find(':', start);
    if (colon == std::string::npos) {
      fields.push_back(value.substr(start));
      return fields;
    }
    fields.push_back(value.substr(start, colon - start));
    start = colon + 1;
  }
}

std::string searchPath() {
  std::optional<std::string> value = getEnv("PATH");
  if (!value) throw IoFailure(IoKind::NoSuchThing, "getEnv", "no environment variable", "PATH");
  return *value;
}

bool isNonDirectory(const Path& path) {
  const auto st = statFollow(path);
  return st && !S_ISDIR(st->st_mode);
}

// A refusal only means "not executable"; any other answer of the check, or a
// file gone since the file test, is a real failure of the scan.
bool isExecutableFile(const Path& path) {
  bool granted = true;
  if (::access(path.c_str(), X_OK) != 0) {
    const int e = errno;
    if (e != EACCES && e != EROFS && e != ETXTBSY)
      throw systemFailure(e, "fileAccess", path.text());
    granted = false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    throw systemFailure(e, "getFileStatus", path.text());
  }
  return granted && !S_ISDIR(st.st_mode);
}

// Exactly one line: text without "\n", or text whose only "\n" ends it.
std::optional<std::string> summaryLine(const std::string& output) {
  if (output.empty()) return std::nullopt;
  const size_t newline = output.find('\n');
  if (newline == std::string::npos) return output;
  if (newline + 1 != output.size()) return std::nullopt;
  return output.substr(0, newline);
}

// Started by name, so PATH decides which file answers, exactly as it will
// when the member is later run by `callPlugin`.
std::optional<std::string> probeSummary(const Plugin& candidate) {
  ChildSpec spec = pluginProc(candidate, {"--summary"});
  spec.captureOutput = true;
  const ChildResult result = runChild(spec);
  // A failed probe is a rejection whatever it printed.
  if (result.code != 0) return std::nullopt;
  const std::optional<std::string> output = fromLocaleStrict(result.out);
  if (!output) {
    throw IoFailure(IoKind::InvalidArgument, "summaryProbe",
                    "output is not valid " + localeEncodingName(), pluginProcessName(candidate));
  }
  return summaryLine(*output);
}

class Discovery {
public:
  explicit Discovery(const std::string& prefix) : filter_(prefix + "-") {
    found_._pluginsPrefix = prefix;
  }

  void scanDirectory(const std::string& dir) {
    if (!dirsSeen_.insert(dir).second) return;
    if (!isDirectory(Path::fromText(dir))) return;
    for (const std::string& entry : directoryContents(dir)) consider(dir, entry);
  }

  Plugins result() && { return std::move(found_); }

private:
  void consider(const std::string& dir, const std::string& entry) {
    // Compared as text: the prefix is text, the entry's name is in the
    // locale's encoding.
    const std::string text = fromLocaleLenient(entry);
    if (!text.starts_with(filter_)) return;
    const Path path = Path::fromText(dir) / entry;
    if (!isNonDirectory(path) || !isExecutableFile(path)) return;
    const std::string name = text.substr(filter_.size());
    // Claimed before the probe: a later directory never gets a second chance.
    if (!namesSeen_.insert(name).second) return;
    Plugin candidate{found_._pluginsPrefix, name, ""};
    std::optional<std::string> summary = probeSummary(candidate);
    if (!summary) return;
    candidate._pluginSummary = std::move(*summary);
    found_._pluginsMap.insert_or_assign(name, std::move(candidate));
  }

  std::string filter_;
  Plugins found_;
  std::unordered_set<std::string> dirsSeen_;
  std::unordered_set<std::string> namesSeen_;
};

}  // namespace

Plugins findPlugins(const std::string& prefix) {
  const std::string value = searchPath();
  Discovery discovery(prefix);
  for (const std::string& dir : searchPathFields(value)) discovery.scanDirectory(dir);
  return std::move(discovery).result();
}

}  // namespace quillane
