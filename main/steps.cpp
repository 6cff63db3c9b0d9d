#include "main/steps.hpp"

#include <csignal>
#include <optional>

#include "platform/interrupt.hpp"
#include "platform/landlock.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

// tar reads "host:file" (a ":" after at least one character and before
// the first "/") as a file on another host, which it fetches by starting
// the remote shell.
bool namesAnotherHost(const std::string& text) {
  const size_t colon = text.find(':');
  return colon != std::string::npos && colon > 0 && colon < text.find('/');
}

// The rest of an unpack line comes from the server, and the unpack step
// deletes that file once tar has run: it must name a file in the download
// directory and nothing else. tar takes a name with a leading "-" other
// than "-" itself as a file name, since it is the argument of "f".
void refuseEscapingArchive(const Path& archive) {
  const std::string& text = archive.text();
  if (namesPlaceInside(text) && !namesAnotherHost(text) && text != "-") return;
  throw userError("refusing to unpack " + renderQuoted(text) +
                  ": the archive path must stay inside the download directory");
}

// tar follows the links an earlier unpack left on disk (it holds back only
// those of the archive it extracts), so none may lead out when it starts;
// where the kernel allows, tar and what it starts may not write outside the
// download directory at all.
void unpack(const Confinement& inside, const Path& dir, const Path& archive, const char* progress,
            const char* flag) {
  refuseEscapingArchive(archive);
  inside.require("unpack", dir / archive);
  // tar would wait for ever on a FIFO an earlier archive left under the name.
  if (const auto st = statFollow(dir / archive); st && !S_ISREG(st->st_mode))
    throw userError("refusing to unpack " + renderQuoted(archive.text()) +
                    ": it is not a regular file");
  inside.requireNoLinkLeadingOut("unpack", archive);
  const std::optional<WriteConfinement> writes = WriteConfinement::beneath(inside.resolved());
  inDir(dir, [&] {
    printLine(progress);
    callProcess("tar", {flag, archive.text()}, writes ? &*writes : nullptr);
    inside.require("remove", archive);
    removeFile(archive);
  });
}

}  // namespace

IoFailure callProcessFailure(const std::string& program, const std::vector<std::string>& args,
                             int code) {
  std::string location = "callProcess: " + program;
  for (const auto& arg : args) location += " " + renderQuoted(arg);
  location += " (exit " + std::to_string(code) + ")";
  return IoFailure(IoKind::OtherError, std::move(location), "");
}

void callProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildSetup* setup) {
  checkInterrupt();
  const int code = runChild(ChildSpec{
                                .program = program,
                                .args = args,
                                .delegateInterrupts = true,
                                .setup = setup,
                            })
                       .code;
  if (code == -SIGINT || code == -SIGQUIT) {
    checkInterrupt();  // the interrupt it died of, or a signal that came first
    throw Interrupted{};
  }
  if (code != 0) throw callProcessFailure(program, args, code);
}

void unzipXZ(const Confinement& inside, const Path& dir, const Path& archive) {
  unpack(inside, dir, archive, "Decompressing XZ archive", "xJf");
}

void unzipGZ(const Confinement& inside, const Path& dir, const Path& archive) {
  unpack(inside, dir, archive, "Decompressing GZ archive", "xzf");
}

void unzipDownload(const Confinement& inside, const Path& dir, const Path& archive) {
  const std::string& text = archive.text();
  if (text.ends_with(".tar.xz")) return unzipXZ(inside, dir, archive);
  if (text.ends_with(".tar.gz")) return unzipGZ(inside, dir, archive);
  throw userError("unzipDownload: unknown extension");
}

void ghcConfigureInstall(const Confinement& inside, const Path& dir) {
  // An unpack may have left the tree as a link: its programs would run,
  // and install, wherever that leads.
  inside.requireInside("configure and install in", dir);
  inDir(dir, [&] {
    callProcess("./configure", {"--prefix=" + dir.text()});
    callProcess("make", {"install"});
  });
}

void cabalBootstrap(const Confinement& inside, const Path& dir, const std::string& version) {
  const Path source = dir / ("cabal-install-" + version);
  inside.requireInside("bootstrap in", source);
  inDir(source, [] { callProcess("./bootstrap.sh", {}); });
  inside.require("remove", source);
  removeTree(source);
}

Path getHomeCabal() {
  const auto home = getEnv("HOME");
  if (!home) {
    throw userError("Pattern match failure in do expression at main/QuillaneSetup:426:3-11");
  }
  return Path::fromText(*home) / ".cabal" / "bin" / "cabal";
}

IoFailure asideTaken(const Path& aside) {
  return userError("refusing to move your cabal executable aside: " + renderQuoted(aside.text()) +
                   " already exists (perhaps your own cabal executable, kept there by an "
                   "earlier run that was stopped); put it back as " +
                   renderQuoted((aside.parent() / "cabal").text()) +
                   " or remove it, then run again");
}

void cabalMoveExe(const Confinement& inside, const Path& dir) {
  const Path target = dir / "bin";
  createDirectories(target, &inside);
  const Path home = getHomeCabal();
  // What the set-aside step leaves in place (a directory, a link to one, a
  // dangling link) is the user's, not a built executable. Nothing there at
  // all is left to the rename, which fails on it.
  const auto status = statFollow(home);
  if (statNoFollow(home) && !(status && S_ISREG(status->st_mode)))
    throw userError("refusing to move " + renderQuoted(home.text()) +
                    " into the install directory: it is neither a file nor a symbolic link "
                    "to one");
  inside.require("move the built cabal executable to", target / "cabal");
  renamePath(home, target / "cabal");
}

}  // namespace quillane
