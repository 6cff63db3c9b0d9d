#pragma once
// The install steps behind the instruction lines: unpack an archive with
// tar, configure and install a GHC tree in place, bootstrap cabal-install,
// and move the built cabal executable into the install directory, while the
// user's own cabal executable is kept aside. Every program is run directly
// (never through a shell) with interrupt delegation; a step works on the
// paths it is handed exactly as passed.

#include <sys/stat.h>
#include <string>
#include <vector>

#include "main/scope.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"

namespace quillane {

/// The failure of a program that ended with a non-zero code: renders as
/// "callProcess: " + program + each argument as " " and its quoted form +
/// " (exit " + code + "): failed".
IoFailure callProcessFailure(const std::string& program, const std::vector<std::string>& args,
                             int code);

/// Runs the program in the current working directory with the standard
/// streams inherited and interrupts left to the child, and waits for it;
/// the child takes `setup` first when one is given.
/// Raises `Interrupted` when the child ends by SIGINT or SIGQUIT, when a
/// hang-up or kill reached the tool while the child ran (the child is sent
/// the same signal and waited for first), or when one of these is already
/// pending (nothing is started then),
/// `callProcessFailure` for any other non-zero code, and the process
/// layer's start failure when it cannot be started.
void callProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildSetup* setup = nullptr);

/// Runs `action` with the working directory switched to `dir` and switched
/// back on every way out; returns its result. Raises the failure of reading
/// or switching the working directory (the action then does not run), the
/// action's failure or interrupt, or the failure of switching back in its
/// place.
template <class Action>
decltype(auto) inDir(const Path& dir, Action&& action) {
  const Path back = currentDirectory();
  changeDirectory(dir);
  return withScopedChange([&] { changeDirectory(back); }, action);
}

/// The steps are handed the confinement of their download directory
/// (`inside`): what they write, rename, remove and run programs in lies
/// there once symbolic links are resolved.

/// Unpacks the xz-compressed tar archive `archive` (relative paths resolve
/// inside `dir`) by running "tar xJf" inside `dir` after printing
/// "Decompressing XZ archive", then removes the archive. On a tar failure
/// the archive and whatever was extracted stay. An archive path that names
/// anything but a file in the download directory is refused with a user
/// error before anything is printed or run, since the step deletes that
/// file afterwards: an absolute path, one with a ".." component, one tar
/// reads as another host's file (a ":" before its first "/"), "-" (tar's
/// standard input), one holding NUL, and one whose directory lies outside
/// `inside` once symbolic links are resolved (checked again just before
/// the removal). tar follows links on disk, so a symbolic link anywhere
/// below `inside` that leads outside it is refused the same way, naming
/// the link. Where the kernel offers Landlock (ABI 2 or later), tar and
/// every program it starts may moreover create, write, rename, link and
/// remove only beneath `inside`; what tar cannot do then makes it fail.
void unzipXZ(const Confinement& inside, const Path& dir, const Path& archive);
/// The same for a gzip-compressed archive ("tar xzf", "Decompressing GZ
/// archive").
void unzipGZ(const Confinement& inside, const Path& dir, const Path& archive);
/// Unpacks by the archive's ending (".tar.xz" or ".tar.gz", exact case);
/// any other ending raises the user error "unzipDownload: unknown
/// extension" and runs nothing. For callers of the setup library; the
/// instructions name the compression themselves.
void unzipDownload(const Confinement& inside, const Path& dir, const Path& archive);

/// Inside `dir`, runs "./configure --prefix=<dir as passed>" and, only when
/// it succeeded, "make install". Removes nothing; the tree is the install.
/// A `dir` that lies outside `inside` once symbolic links are resolved is
/// refused before anything runs.
void ghcConfigureInstall(const Confinement& inside, const Path& dir);

/// Runs "./bootstrap.sh" inside dir/cabal-install-<version>, then removes
/// that source tree (symbolic links removed, never followed). After a
/// failure or interrupt the tree stays. A source tree that lies outside
/// `inside` once links are resolved is refused before anything runs, and
/// one whose directory does is refused before the removal; it stays.
void cabalBootstrap(const Confinement& inside, const Path& dir, const std::string& version);

/// $HOME/.cabal/bin/cabal (just ".cabal/bin/cabal" for an empty HOME); no
/// file-system access. Raises the user error "Pattern match failure in do
/// expression at main/QuillaneSetup:426:3-11" when HOME is unset.
Path getHomeCabal();

/// The failure raised instead of moving the user's executable aside onto an
/// existing cabal.old, which may be the user's own executable kept aside by
/// an earlier run that was stopped: names it and says what to do.
IoFailure asideTaken(const Path& aside);

/// Runs `action` with the user's executable at the home cabal path (any
/// object but a directory, a symbolic link moved as the link itself) renamed
/// to cabal.old beside it, and renamed back over whatever is at the home
/// cabal path then, on every way out; returns the action's result. With
/// nothing there (or a directory) it only runs the action. Raises
/// `getHomeCabal`'s failure, `asideTaken` when anything (a link too) is at
/// cabal.old, whatever is at the home cabal path, or the failure of moving
/// aside, all before the action runs and with both names as they were; then
/// the action's failure or interrupt, or the failure of moving back in its
/// place.
template <class Action>
decltype(auto) rememberingOldCabal(Action&& action) {
  const Path home = getHomeCabal();
  // A cabal.old may be the user's executable, set aside by a run that was
  // killed before it could move it back: whether or not a cabal stands
  // beside it, installing on would leave the user without their own.
  const Path aside = home.withExtension("old");
  if (statNoFollow(aside)) throw asideTaken(aside);
  const auto status = statFollow(home);
  if (!status || S_ISDIR(status->st_mode)) return action();
  renamePath(home, aside);
  return withScopedChange([&] { renamePath(aside, home); }, action);
}

/// Creates dir/bin with every missing parent, then renames the home cabal
/// path to dir/bin/cabal (one rename, replacing a file there; no copy, so a
/// cross-device move fails). Only a file, or a symbolic link to one (moved
/// as the link), is moved. Raises the failure of creating the directory
/// (before the home cabal path is looked at), the refusal of a directory
/// to make or a dir/bin that lies outside `inside` once links are resolved,
/// the user error "refusing to move <home cabal path quoted> into the
/// install directory: it is neither a file nor a symbolic link to one" for
/// anything else there (nothing moved in these cases), or the failure of
/// the rename (nothing there at all, another file system), after which
/// dir/bin stays.
void cabalMoveExe(const Confinement& inside, const Path& dir);

}  // namespace quillane
