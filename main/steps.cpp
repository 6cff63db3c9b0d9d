#include "main/steps.hpp"

#include <csignal>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace quillane {
namespace {

// The rest of an unpack line comes from the server, and the unpack step
// deletes that file once tar has run: it must not be able to name a file
// outside the download directory.
void refuseEscapingArchive(const Path& archive) {
  if (!archive.isAbsolute() && !archive.hasParentComponent()) return;
  throw userError("refusing to unpack " + renderQuoted(archive.text()) +
                  ": the archive path must stay inside the download directory");
}

void unpack(const Path& dir, const Path& archive, const char* progress, const char* flag) {
  refuseEscapingArchive(archive);
  inDir(dir, [&] {
    printLine(progress);
    callProcess("tar", {flag, archive.text()});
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

void unzipXZ(const Path& dir, const Path& archive) {
  unpack(dir, archive, "Decompressing XZ archive", "xJf");
}

void unzipGZ(const Path& dir, const Path& archive) {
  unpack(dir, archive, "Decompressing GZ archive", "xzf");
}

void unzipDownload(const Path& dir, const Path& archive) {
  const std::string& text = archive.text();
  if (endsWith(text, ".tar.xz")) return unzipXZ(dir, archive);
  if (endsWith(text, ".tar.gz")) return unzipGZ(dir, archive);
  throw userError("unzipDownload: unknown extension");
}

void ghcConfigureInstall(const Path& dir) {
  inDir(dir, [&] {
    callProcess("./configure", {"--prefix=" + dir.text()});
    callProcess("make", {"install"});
  });
}

void cabalBootstrap(const Path& dir, const std::string& version) {
  const Path source = dir / ("cabal-install-" + version);
  inDir(source, [] { callProcess("./bootstrap.sh", {}); });
  removeTree(source);
}

Path getHomeCabal() {
  const auto home = getEnv("HOME");
  if (!home) {
    throw userError("Pattern match failure in do expression at main/QuillaneSetup:426:3-11");
  }
  return Path::fromText(*home) / ".cabal" / "bin" / "cabal";
}

void cabalMoveExe(const Path& dir) {
  const Path target = dir / "bin";
  createDirectories(target);
  renamePath(getHomeCabal(), target / "cabal");
}

}  // namespace quillane
