#include "main/setup.hpp"

#include "main/download.hpp"
#include "main/instructions.hpp"
#include "main/target.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/sha1.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

// The links document comes from the server; a name like "../x" must not
// make us create, unpack into or delete anything outside our own tree.
void checkConfined(const Download& d) {
  const std::string& name = d.downloadName;
  const std::string nameVersion = name + "-" + d.downloadVersion;
  const Path namePath = Path::fromText(name);
  const bool escapes = namePath.isAbsolute() || namePath.hasParentComponent() ||
                       Path::fromText(nameVersion).hasParentComponent() ||
                       nameVersion.find('\0') != std::string::npos;
  if (escapes)
    throw ProgramError("refusing the download " + renderQuoted(name) + " version " +
                       renderQuoted(d.downloadVersion) +
                       ": it would be installed outside the environment directory");
}

// Earlier releases marked an unfinished install with a file beside its
// install directory. Such a file still says the install never finished
// (only a regular file counts: a directory of that name is another entry's
// install), and it goes once the install is done.
Path earlierLayoutMarker(const Path& installDir) { return installDir.withExtension("incomplete"); }

bool isRegularFile(const Path& path) {
  const auto st = statNoFollow(path);
  return st && S_ISREG(st->st_mode);
}

Path relativeInstallDir(const std::string& name, const std::string& version) {
  return downloadDir(name) / downloadPath(name, version);
}

void installOne(const R& r, const Confinement& inside, const Download& d) {
  checkConfined(d);
  const Path root = getQuillaneHome(r);
  const Path dir = root / downloadDir(d.downloadName);
  createDirectories(dir, &inside);
  const Path installDir = root / relativeInstallDir(d.downloadName, d.downloadVersion);
  const Path marker = root / installMarker(d.downloadName, d.downloadVersion);
  const std::string nameVersion = d.downloadName + "-" + d.downloadVersion;
  const Path earlierMarker = earlierLayoutMarker(installDir);
  if (isDirectory(installDir) && !statNoFollow(marker) && !isRegularFile(earlierMarker)) {
    printLine("Already have: " + nameVersion);
    return;
  }
  createDirectories(marker.parent(), &inside);
  inside.require("write", marker);
  // The name inside is for a reader of the directory; only the file's
  // presence counts.
  writeFileBytes(marker, nameVersion + "\n");
  download(r, d.downloadUrl, d.downloadSha1, dir);
  RealInstallSteps steps(inside);
  postDownload(d, dir, installDir, steps);
  inside.require("remove", marker);
  removeFile(marker);
  if (isRegularFile(earlierMarker)) {
    inside.require("remove", earlierMarker);
    removeFile(earlierMarker);
  }
}

}  // namespace

Path downloadDir(const std::string& name) { return Path::fromText("environment") / name; }

Path downloadPath(const std::string& name, const std::string& version) {
  return Path::fromText(name + "-" + version);
}

Path installMarker(const std::string& name, const std::string& version) {
  // "x/./y" and "x/y" are one install directory, so they must be one marker.
  std::string key;
  for (const std::string& component : relativeInstallDir(name, version).components())
    if (component != ".") key += (key.empty() ? "" : "/") + component;
  return Path::fromText("incomplete") / sha1Hex(key);
}

void setup(const R& r, const std::string& target) {
  const std::string major = getGhcMajorVersion(r, target);
  printLine("Selecting ghc-" + major);
  const std::vector<Download> downloads = getLinks(r, major);
  // The links document has just been stored there, so the root exists.
  const Confinement inside(getQuillaneHome(r));
  for (const Download& d : downloads) installOne(r, inside, d);
}

}  // namespace quillane
