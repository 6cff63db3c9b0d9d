#include "main/steps.hpp"

#include <csignal>

#include "platform/interrupt.hpp"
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
  const bool escapes = archive.isAbsolute() || archive.hasParentComponent() ||
                       namesAnotherHost(text) || text == "-" ||
                       text.find('\0') != std::string::npos;
  if (!escapes) return;
  throw userError("refusing to unpack " + renderQuoted(text) +
                  ": the archive path must stay inside the download directory");
}

void unpack(const Confinement& root, const Path& dir, const Path& archive, const char* progress,
            const char* flag) {
  refuseEscapingArchive(archive);
  root.require("unpack", dir / archive);
  inDir(dir, [&] {
    printLine(progress);
    callProcess("tar", {flag, archive.text()});
    root.require("remove", archive);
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

void callProcess(const std::string& program, const std::vector<std::string>& args) {
  checkInterrupt();
  const int code =
      runChild(ChildSpec{.program = program, .args = args, .delegateInterrupts = true}).code;
  if (code == -SIGINT || code == -SIGQUIT) throw Interrupted{};
  if (code != 0) throw callProcessFailure(program, args, code);
}

void unzipXZ(const Confinement& root, const Path& dir, const Path& archive) {
  unpack(root, dir, archive, "Decompressing XZ archive", "xJf");
}

void unzipGZ(const Confinement& root, const Path& dir, const Path& archive) {
  unpack(root, dir, archive, "Decompressing GZ archive", "xzf");
}

void unzipDownload(const Confinement& root, const Path& dir, const Path& archive) {
  const std::string& text = archive.text();
  if (endsWith(text, ".tar.xz")) return unzipXZ(root, dir, archive);
  if (endsWith(text, ".tar.gz")) return unzipGZ(root, dir, archive);
  throw userError("unzipDownload: unknown extension");
}

void ghcConfigureInstall(const Path& dir) {
  inDir(dir, [&] {
    callProcess("./configure", {"--prefix=" + dir.text()});
    callProcess("make", {"install"});
  });
}

void cabalBootstrap(const Confinement& root, const Path& dir, const std::string& version) {
  const Path source = dir / ("cabal-install-" + version);
  inDir(source, [] { callProcess("./bootstrap.sh", {}); });
  root.require("remove", source);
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

void cabalMoveExe(const Confinement& root, const Path& dir) {
  const Path target = dir / "bin";
  createDirectories(target, &root);
  const Path home = getHomeCabal();
  root.require("move the built cabal executable to", target / "cabal");
  renamePath(home, target / "cabal");
}

}  // namespace quillane
