#pragma once
// The fake toolchain archives every test, the demonstration run and the
// benchmarks install: built at test time with tar from a staged tree, never
// downloaded. Their scripts are POSIX sh and do only what the install steps
// rely on:
//   ghc-<v>.tar.xz unpacks to ghc-<v>/ with a `configure` that takes
//   --prefix= and writes a Makefile whose `make install` puts a runnable
//   <prefix>/bin/ghc in place;
//   cabal-install-<v>.tar.gz unpacks to cabal-install-<v>/ with a
//   `bootstrap.sh` that leaves a runnable $HOME/.cabal/bin/cabal.
//
// Failing on demand: when the variable named by `fixtureFailVariable` holds
// "<stage>" or "<stage>:<how>" (stage: configure, make, bootstrap), that
// stage ends the way <how> says instead of doing its work:
//   exit       exits with status 1 (also the plain "<stage>" form)
//   interrupt  kills itself with SIGINT
//   quit       kills itself with SIGQUIT
//   kill       kills itself with SIGKILL
//   trapped    catches SIGINT, sends it to itself and exits with status 2
//   wait       writes "<stage>: waiting for an interrupt" to standard error
//              and waits (for a terminal-style interrupt to its group)
//   slow       writes "<stage>: slow" to standard error, then does its work
//              as usual; the bootstrap does it in a child process of its own
//              after half a second
//   linger     writes "<stage>: lingering" to standard error and runs a
//              sleep of a minute (a recipe that takes its time), then does
//              its work
//   hangup     writes "<stage>: waiting for a hang-up" to standard error and
//              waits; a SIGHUP makes it write "<stage>: hung up" and exit 0
//   stubborn   writes "<stage>: stubborn" to standard error and waits; a
//              SIGTERM or SIGHUP makes it write "<stage>: got TERM" (or HUP)
//              and wait on, taking no further signal but SIGKILL
//
// A background job left behind: when the variable named by
// `fixtureJobVariable` holds "<stage>:<kind>", that stage first starts a job
// that appends its process id to $HOME/background-job.pids (the stage goes on
// once it is there) and five seconds on writes over $HOME/.cabal/bin/cabal.
// Kinds: plain (a background `sh -c`, which ignores SIGINT and SIGQUIT),
// trapping (it also ignores SIGTERM and SIGHUP), setsid (in a session of its
// own), doublefork (started from a subshell that exits at once).
//
// Recording descriptors: when the variable named by
// `fixtureDescriptorsVariable` names a file, the configure stage first writes
// into it the list of the descriptors it inherited (`ls -l` of its
// /proc/PID/fd).

#include <string>
#include <vector>

namespace quillane::test {

/// "QUILLANE_FIXTURE_FAIL".
extern const char* const fixtureFailVariable;

/// "QUILLANE_FIXTURE_FDS".
extern const char* const fixtureDescriptorsVariable;

/// "QUILLANE_FIXTURE_JOB".
extern const char* const fixtureJobVariable;

/// The versions the instruction lists of the real vocabulary use.
extern const char* const fixtureGhcVersion;    // "7.8.4"
extern const char* const fixtureCabalVersion;  // "1.20.0.3"

struct FixtureArchive {
  std::string fileName;  ///< "ghc-<v>.tar.xz" or "cabal-install-<v>.tar.gz"
  std::string path;      ///< the directory given to the builder + "/" + fileName
  std::string sha1;      ///< 40 lowercase hexadecimal digits of the file
};

/// Writes ghc-<version>.tar.xz into `dir` (an existing directory), replacing
/// a file of that name. Throws std::runtime_error when tar fails.
FixtureArchive buildGhcArchive(const std::string& dir, const std::string& version);

/// Writes cabal-install-<version>.tar.gz into `dir`, the same way.
FixtureArchive buildCabalArchive(const std::string& dir, const std::string& version);

/// The first line `<prefix>/bin/ghc` prints when run without arguments.
std::string fixtureGhcBanner(const std::string& version);
/// The line the built cabal executable prints.
std::string fixtureCabalBanner(const std::string& version);

/// The "ghc" instruction list of a links document for the archive above:
/// "tar xJf ghc-<v>.tar.xz", "rm ghc-<v>.tar.xz", "cd ghc-<v>",
/// "./configure --prefix=`pwd`", "make install", "cd ..".
std::vector<std::string> ghcInstructions(const std::string& version);

/// The "cabal" list: "tar xzf cabal-install-<v>.tar.gz",
/// "rm cabal-install-<v>.tar.gz", "cd cabal-install-<v>", "./bootstrap.sh",
/// "cd ..", "rm -r cabal-install-<v>", "mkdir cabal-<v>",
/// "mv $HOME/.cabal/bin/cabal cabal-<v>/".
std::vector<std::string> cabalInstructions(const std::string& version);

}  // namespace quillane::test
