#include "main/config.hpp"

#include <sys/stat.h>

#include "platform/failure.hpp"
#include "platform/files.hpp"

namespace quillane {

const char* const quillaneHostDefault = "https://www.quillane.org";

Path getQuillaneHomeIO() {
  if (auto root = getEnv("QUILLANE_ROOT_DIR")) return Path::fromText(*root);
  if (auto home = getEnv("HOME")) return Path::fromText(*home) / ".quillane";
  throw userError("Couldn't find quillane root dir");
}

std::optional<std::string> readFileMay(const Path& path) {
  auto st = statFollow(path);
  if (!st || S_ISDIR(st->st_mode)) return std::nullopt;
  return readFileBytes(path);
}

}  // namespace quillane
