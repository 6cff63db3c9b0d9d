#pragma once
// The instruction interpreters: the install lines of a download are never
// given to a shell; each of the two known vocabularies ("ghc", "cabal") is
// a small state machine that recognises lines and blocks by exact text,
// compares the versions they name with the download's, and carries out each
// recognised unit with one install step at once.

#include <functional>
#include <string>

#include "main/links.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"

namespace quillane {

/// The install steps as the interpreters call them, so that a test can put
/// a recorder in their place. `RealInstallSteps` is the one implementation
/// that does the work (main/steps.hpp says what each step raises and
/// leaves on disk).
class InstallSteps {
public:
  virtual ~InstallSteps() = default;
  /// Unpacks an xz tar archive inside dir and removes it (`quillane::unzipXZ`).
  virtual void unzipXZ(const Path& dir, const Path& archive) = 0;
  /// Unpacks a gzip tar archive inside dir and removes it (`quillane::unzipGZ`).
  virtual void unzipGZ(const Path& dir, const Path& archive) = 0;
  /// Configures and installs the GHC tree at dir in place.
  virtual void ghcConfigureInstall(const Path& dir) = 0;
  /// Bootstraps dir/cabal-install-<version> and removes it after success.
  virtual void cabalBootstrap(const Path& dir, const std::string& version) = 0;
  /// Moves the built executable at the home cabal path to dir/bin/cabal.
  virtual void cabalMoveExe(const Path& dir) = 0;
  /// Runs the action with the user's cabal executable moved aside and back.
  virtual void rememberingOldCabal(const std::function<void()>& action) = 0;
};

/// The steps that do the work: each forwards to the step of the same name
/// in main/steps.hpp, confined to the download directory (`inside`), and
/// raises what it raises.
class RealInstallSteps : public InstallSteps {
public:
  explicit RealInstallSteps(Confinement inside) : inside_(std::move(inside)) {}
  void unzipXZ(const Path& dir, const Path& archive) override;
  void unzipGZ(const Path& dir, const Path& archive) override;
  void ghcConfigureInstall(const Path& dir) override;
  void cabalBootstrap(const Path& dir, const std::string& version) override;
  void cabalMoveExe(const Path& dir) override;
  void rememberingOldCabal(const std::function<void()>& action) override;

private:
  Confinement inside_;
};

/// An interpreter: download, download directory, install directory, steps.
using Interpreter = void (*)(const Download&, const Path&, const Path&, InstallSteps&);

/// The interpreter for a download name: exactly "ghc" or "cabal". Raises
/// the program error "Unexpected download" + name (nothing between) for any
/// other name.
Interpreter expectInstructions(const std::string& name);

/// Carries out the "ghc" vocabulary line by line: unpack lines with
/// `unzipXZ` in the download directory, "rm ghc-" lines skipped, a build
/// block of the download's version with `ghcConfigureInstall` in the
/// install directory. Raises the user error "command not recognized: " +
/// line at the first line (or block's first line) it does not accept, after
/// every earlier unit has been carried out and left on disk; a step's
/// failure passes through unchanged.
void expectGhcInstructions(const Download& download, const Path& downloadDir,
                           const Path& installDir, InstallSteps& steps);

/// Carries out the "cabal" vocabulary the same way (unpack with `unzipGZ`,
/// bootstrap blocks with `cabalBootstrap`, move blocks with `cabalMoveExe`),
/// the whole list inside `rememberingOldCabal`, so the user's executable is
/// back before any failure leaves. A missing HOME fails before any line is
/// carried out.
void expectCabalInstructions(const Download& download, const Path& downloadDir,
                             const Path& installDir, InstallSteps& steps);

/// Selects the interpreter by `downloadName` and runs it with the same
/// values. Raises what `expectInstructions` and the interpreter raise.
void postDownload(const Download& download, const Path& downloadDir, const Path& installDir,
                  InstallSteps& steps);

}  // namespace quillane
