#include "main/setup.hpp"

#include "main/download.hpp"
#include "main/instructions.hpp"
#include "main/target.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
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

bool isDone(const Path& installDir) {
  return isDirectory(installDir) && !statNoFollow(installMarker(installDir));
}

void installOne(const R& r, const Download& d) {
  checkConfined(d);
  const Path dir = getQuillaneHome(r) / downloadDir(d.downloadName);
  createDirectories(dir);
  const Path installDir = dir / downloadPath(d.downloadName, d.downloadVersion);
  if (isDone(installDir)) {
    printLine("Already have: " + d.downloadName + "-" + d.downloadVersion);
    return;
  }
  const Path marker = installMarker(installDir);
  createDirectories(marker.parent());
  writeFileBytes(marker, "");
  download(r, d.downloadUrl, d.downloadSha1, dir);
  postDownload(d, dir, installDir);
  removeFile(marker);
}

}  // namespace

Path downloadDir(const std::string& name) { return Path::fromText("environment") / name; }

Path downloadPath(const std::string& name, const std::string& version) {
  return Path::fromText(name + "-" + version);
}

Path installMarker(const Path& installDir) { return installDir.withExtension("incomplete"); }

void setup(const R& r, const std::string& target) {
  const std::string major = getGhcMajorVersion(r, target);
  printLine("Selecting ghc-" + major);
  for (const Download& d : getLinks(r, major)) installOne(r, d);
}

}  // namespace quillane
