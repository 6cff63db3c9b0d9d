#include "main/setup.hpp"

#include "main/download.hpp"
#include "main/instructions.hpp"
#include "main/target.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/sha1.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

// How an install is named on disk and in the progress lines.
std::string nameVersion(const std::string& name, const std::string& version) {
  return name + "-" + version;
}
std::string nameVersion(const Download& d) {
  return nameVersion(d.downloadName, d.downloadVersion);
}

// The components of a name that name a directory: "" and "." name none.
std::vector<std::string> directoryComponents(const std::string& name) {
  std::vector<std::string> out;
  for (std::string& c : Path::fromText(name).components())
    if (!c.empty() && c != ".") out.push_back(std::move(c));
  return out;
}

// The links document comes from the server; a name like "../x" must not
// make us create, unpack into or delete anything outside our own tree, and
// one like "." must not make "environment" itself the download directory,
// where the user's own links stand.
void checkConfined(const Download& d) {
  const auto refuse = [&](const char* why) {
    throw ProgramError("refusing the download " + renderQuoted(d.downloadName) + " version " +
                       renderQuoted(d.downloadVersion) + ": " + why);
  };
  if (!namesPlaceInside(d.downloadName) || !namesPlaceInside(nameVersion(d)))
    refuse("it would be installed outside the environment directory");
  if (directoryComponents(d.downloadName).empty())
    refuse("it names no directory inside the environment directory");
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

// Makes the download directory with its missing parents and returns the
// confinement of what is downloaded, unpacked, built and moved there.
// Archives unpack only inside download directories, so a link at the root,
// at "environment" or at the directory of the name's first component can
// only be the user's (large trees kept on another disk): it is followed. A
// deeper component lies inside the download directory of that first name,
// where an archive may have left a link, so it must stay inside that one.
Confinement makeDownloadDir(const Path& root, const std::string& name) {
  const Path dir = root / downloadDir(name);
  const Path first = root / downloadDir(directoryComponents(name).front());
  createDirectories(first);
  if (!(dir == first)) {
    const Confinement place(first, "the download directory");
    createDirectories(dir, &place);
    place.requireInside("download into", dir);
  }
  return Confinement(dir, "the download directory");
}

void installOne(const R& r, const Confinement& inside, const Download& d) {
  checkConfined(d);
  const Path root = getQuillaneHome(r);
  const Path dir = root / downloadDir(d.downloadName);
  const Confinement downloads = makeDownloadDir(root, d.downloadName);
  const Path installDir = root / relativeInstallDir(d.downloadName, d.downloadVersion);
  const Path marker = root / installMarker(d.downloadName, d.downloadVersion);
  const Path earlierMarker = earlierLayoutMarker(installDir);
  if (isDirectory(installDir) && !statNoFollow(marker) && !isRegularFile(earlierMarker)) {
    printLine("Already have: " + nameVersion(d));
    return;
  }
  createDirectories(marker.parent(), &inside);
  inside.require("write", marker);
  // The name inside is for a reader of the directory; only the file's
  // presence counts.
  writeFileBytes(marker, nameVersion(d) + "\n");
  download(r, d.downloadUrl, d.downloadSha1, dir);
  RealInstallSteps steps(downloads);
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
  return Path::fromText(nameVersion(name, version));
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
