#include "main/instructions.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "main/steps.hpp"
#include "platform/failure.hpp"
#include "platform/interrupt.hpp"

namespace quillane {
namespace {

using Lines = std::vector<std::string>;

// What follows `prefix` when `line` begins with it (possibly empty).
std::optional<std::string> after(const std::string& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

// Line k exists and is exactly `text`.
bool lineEquals(const Lines& lines, size_t k, std::string_view text) {
  // The bounds test comes first, so a block cut off by the end of the list is an ordinary
  // mismatch.
  return k < lines.size() && lines[k] == text;
}

// Line k exists and begins with `prefix`: its rest.
std::optional<std::string> lineAfter(const Lines& lines, size_t k, std::string_view prefix) {
  if (k >= lines.size()) return std::nullopt;
  return after(lines[k], prefix);
}

// Being `[[noreturn]]`, this also ends the switch cases that call it last without a `break`.
[[noreturn]] void reject(const std::string& line) {
  throw userError("command not recognized: " + line);
}

// Lines are numbered from 0 here; i is the line being scanned in Scan and
// the block's first line in every block state. The interrupt is polled at
// each Scan so that a Ctrl-C between units stops the run there.
void ghcMachine(const Download& download, const Path& downloadDir, const Path& installDir,
                InstallSteps& steps) {
  // The states after Scan check one further line each while `i` stays on the "cd ghc-" line. A
  // mismatch anywhere in the block therefore reports that first line, not the one that differed.
  enum class State { Scan, Configure, Make, Leave };
  const Lines& lines = download.downloadInstructions;
  const std::string& v = download.downloadVersion;
  State state = State::Scan;
  size_t i = 0;
  std::string x;
  for (;;) {
    switch (state) {
      case State::Scan:
        checkInterrupt();
        if (i >= lines.size()) return;
        if (auto rest = after(lines[i], "tar xJf ")) {
          steps.unzipXZ(downloadDir, Path::fromText(*rest));
          i += 1;
          break;
        }
        // Skipped without a step, since `unzipXZ` already removes the archive it unpacks.
        if (after(lines[i], "rm ghc-")) {
          i += 1;
          break;
        }
        if (auto rest = after(lines[i], "cd ghc-")) {
          x = *rest;
          state = State::Configure;
          break;
        }
        reject(lines[i]);
      case State::Configure:
        if (!lineEquals(lines, i + 1, "./configure --prefix=`pwd`")) reject(lines[i]);
        state = State::Make;
        break;
      case State::Make:
        if (!lineEquals(lines, i + 2, "make install")) reject(lines[i]);
        state = State::Leave;
        break;
      case State::Leave:
        // The version is compared only here, after the block's shape is confirmed. With version
        // "7.8.4", a block opening with "cd ghc-7.8.3" is rejected before anything is configured.
        if (!lineEquals(lines, i + 3, "cd ..") || x != v) reject(lines[i]);
        steps.ghcConfigureInstall(installDir);
        i += 4;
        state = State::Scan;
        break;
    }
  }
}

void cabalMachine(const Download& download, const Path& downloadDir, const Path& installDir,
                  InstallSteps& steps) {
  enum class State { Scan, Boot1, Boot2, Boot3, Boot4, MoveTest };
  const Lines& lines = download.downloadInstructions;
  const std::string& v = download.downloadVersion;
  State state = State::Scan;
  size_t i = 0;
  std::string x;
  std::string y;
  for (;;) {
    switch (state) {
      case State::Scan:
        checkInterrupt();
        if (i >= lines.size()) return;
        if (auto rest = after(lines[i], "tar xzf ")) {
          steps.unzipGZ(downloadDir, Path::fromText(*rest));
          i += 1;
          break;
        }
        if (auto rest = after(lines[i], "rm cabal-install-"); rest && rest->ends_with(".tar.gz")) {
          i += 1;
          break;
        }
        if (auto rest = after(lines[i], "cd cabal-install-")) {
          x = *rest;
          state = State::Boot1;
          break;
        }
        state = State::MoveTest;
        break;
      case State::Boot1:
        state = lineEquals(lines, i + 1, "./bootstrap.sh") ? State::Boot2 : State::MoveTest;
        break;
      case State::Boot2:
        state = lineEquals(lines, i + 2, "cd ..") ? State::Boot3 : State::MoveTest;
        break;
      case State::Boot3:
        if (auto rest = lineAfter(lines, i + 3, "rm -r cabal-install-")) {
          y = *rest;
          state = State::Boot4;
        } else {
          state = State::MoveTest;
        }
        break;
      case State::Boot4:
        if (x == v && y == x) {
          steps.cabalBootstrap(downloadDir, x);
          i += 4;
          state = State::Scan;
        } else {
          state = State::MoveTest;
        }
        break;
      case State::MoveTest: {
        const auto rest = after(lines[i], "mkdir cabal-");
        if (rest && lineAfter(lines, i + 1, "mv $HOME/.cabal/bin/cabal cabal-") && *rest == v) {
          steps.cabalMoveExe(installDir);
          i += 2;
          state = State::Scan;
          break;
        }
        reject(lines[i]);
      }
    }
  }
}

}  // namespace

void RealInstallSteps::unzipXZ(const Path& dir, const Path& archive) {
  quillane::unzipXZ(inside_, dir, archive);
}
void RealInstallSteps::unzipGZ(const Path& dir, const Path& archive) {
  quillane::unzipGZ(inside_, dir, archive);
}
void RealInstallSteps::ghcConfigureInstall(const Path& dir) {
  quillane::ghcConfigureInstall(inside_, dir);
}
void RealInstallSteps::cabalBootstrap(const Path& dir, const std::string& version) {
  quillane::cabalBootstrap(inside_, dir, version);
}
void RealInstallSteps::cabalMoveExe(const Path& dir) { quillane::cabalMoveExe(inside_, dir); }
void RealInstallSteps::rememberingOldCabal(const std::function<void()>& action) {
  quillane::rememberingOldCabal(action);
}

Interpreter expectInstructions(const std::string& name) {
  // Names are matched exactly, so "GHC" or "ghc-7.8" falls through to the error.
  if (name == "ghc") return &expectGhcInstructions;
  if (name == "cabal") return &expectCabalInstructions;
  throw ProgramError("Unexpected download" + name);
}

void expectGhcInstructions(const Download& download, const Path& downloadDir,
                           const Path& installDir, InstallSteps& steps) {
  ghcMachine(download, downloadDir, installDir, steps);
}

void expectCabalInstructions(const Download& download, const Path& downloadDir,
                             const Path& installDir, InstallSteps& steps) {
  // The whole machine runs inside the wrapper, so a rejected line or failing step unwinds through
  // it. The reference captures only need to last for this call.
  steps.rememberingOldCabal([&] { cabalMachine(download, downloadDir, installDir, steps); });
}

void postDownload(const Download& download, const Path& downloadDir, const Path& installDir,
                  InstallSteps& steps) {
  // The name is resolved before the interpreter starts, so an unknown download raises with no step
  // carried out.
  expectInstructions(download.downloadName)(download, downloadDir, installDir, steps);
}

}  // namespace quillane
