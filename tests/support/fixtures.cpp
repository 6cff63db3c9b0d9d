/*
 * Builds small fake compiler and cabal archives, and the shell instruction lists that install
 * them. Each builder stages a directory, fills it with scripts made from templates, packs it with
 * tar and records the SHA-1 of the result. The scripts share two shell functions that read
 * environment variables at run time, so one archive serves both passing and failing installs. The
 * instruction lists spell the archive and directory names again, so builders and lists must change
 * together.
 */
#include "tests/support/fixtures.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/sha1.hpp"
#include "tests/support/tool_run.hpp"

namespace quillane::test {

const char* const fixtureFailVariable = "QUILLANE_FIXTURE_FAIL";
const char* const fixtureDescriptorsVariable = "QUILLANE_FIXTURE_FDS";
const char* const fixtureJobVariable = "QUILLANE_FIXTURE_JOB";
const char* const fixtureGhcVersion = "7.8.4";
const char* const fixtureCabalVersion = "1.20.0.3";

namespace {

// Shared by every script: how a stage fails when asked to. The waiting stage
// becomes the sleep itself: a shell that forked it could take a Ctrl-C sent
// during the fork and then wait out the whole sleep for a child that never
// got the signal.
const char* const failOnDemand = R"(fixture_fail() {
  case "${QUILLANE_FIXTURE_FAIL-}" in
    "$1"|"$1:exit") echo "$1: failing on request" >&2; exit 1 ;;
    "$1:interrupt") kill -INT $$ ;;
    "$1:quit") kill -QUIT $$ ;;
    "$1:kill") kill -KILL $$ ;;
    "$1:trapped") trap 'exit 2' INT; kill -INT $$ ;;
    "$1:wait") echo "$1: waiting for an interrupt" >&2; exec sleep 600 ;;
    "$1:slow") echo "$1: slow" >&2 ;;
    "$1:linger") echo "$1: lingering" >&2; sleep 60 ;;
    "$1:hangup")
      trap "echo '$1: hung up' >&2; exit 0" HUP
      echo "$1: waiting for a hang-up" >&2
      sleep 600 & wait; exit 1 ;;
    "$1:stubborn")
      trap "echo '$1: got TERM' >&2" TERM
      trap "echo '$1: got HUP' >&2" HUP
      echo "$1: stubborn" >&2
      sleep 600 & wait; exec sleep 600 ;;
  esac
}

# A background job left behind by a stage: it records its process id, then
# would write over the home cabal five seconds on.
fixture_job() {
  case "${QUILLANE_FIXTURE_JOB-}" in
    "$1":*) ;;
    *) return ;;
  esac
  pids="$HOME/background-job.pids"
  job='echo $$ >> "$HOME/background-job.pids"; sleep 5
echo "written by a background job" > "$HOME/.cabal/bin/cabal"'
  case "${QUILLANE_FIXTURE_JOB#"$1":}" in
    plain) sh -c "$job" & ;;
    trapping) sh -c "trap '' INT TERM HUP; $job" & ;;
    setsid) setsid sh -c "$job" & ;;
    doublefork) (sh -c "$job" &) ;;
  esac
  n=0
  while [ ! -s "$pids" ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done
}
)";

// The job starts before the failure check, which may exit or replace the shell and so leave no job
// behind. The prefix goes into prefix.txt because make runs install.sh without arguments. In the
// descriptor listing $$ is the shell itself, not the ls it starts.
const char* const configureScript = R"(
if [ -n "${QUILLANE_FIXTURE_FDS-}" ]; then ls -l "/proc/$$/fd" > "$QUILLANE_FIXTURE_FDS"; fi
fixture_job configure
fixture_fail configure
prefix=
for arg in "$@"; do
  case $arg in
    --prefix=*) prefix=${arg#--prefix=} ;;
    *) echo "configure: unknown argument: $arg" >&2; exit 1 ;;
  esac
done
if [ -z "$prefix" ]; then echo "configure: --prefix= is required" >&2; exit 1; fi
printf '%s\n' "$prefix" > prefix.txt
printf 'install:\n\t@sh ./install.sh\n' > Makefile
echo "configured ghc-@V@ for $prefix"
)";

// Must run in the tree where configure left prefix.txt. The quoted 'EOF' keeps $1 unexpanded, so
// it reaches the written ghc as that program's own argument.
const char* const installScript = R"(
fixture_job make
fixture_fail make
prefix=$(cat prefix.txt)
mkdir -p "$prefix/bin"
cat > "$prefix/bin/ghc" <<'EOF'
#!/bin/sh
case "$1" in
  --numeric-version) echo "@V@" ;;
  *) echo "@BANNER@" ;;
esac
EOF
chmod 755 "$prefix/bin/ghc"
)";

// The script waits for the parenthesised slow build, so its last line appears only after that
// build has ended.
const char* const bootstrapScript = R"(
fixture_job bootstrap
fixture_fail bootstrap
: "${HOME?HOME is not set}"
build() {
  mkdir -p "$HOME/.cabal/bin"
  cat > "$HOME/.cabal/bin/cabal" <<'EOF'
#!/bin/sh
echo "@BANNER@"
EOF
  chmod 755 "$HOME/.cabal/bin/cabal"
}
# A slow build writes the executable from a process of its own, half a
# second on, as a real build's installer would.
case "${QUILLANE_FIXTURE_FAIL-}" in
  bootstrap:slow) (sleep 0.5; build) ;;
  *) build ;;
esac
echo "bootstrapped cabal-install-@V@"
)";

// The search resumes after the inserted value, so a value that holds the marker is not expanded
// again. With marker @V@ and value 7.8.4, "ghc-@V@" matches at 4, becomes "ghc-7.8.4", and the
// search goes on from 9. The marker must not be empty, since that would match at every position.
std::string substitute(std::string text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

std::string script(const char* body, const std::string& version, const std::string& banner) {
  // The helper functions precede the body because sh must have read their definitions before the
  // first call.
  const std::string text = std::string("#!/bin/sh\n") + failOnDemand + body;
  return substitute(substitute(text, "@BANNER@", banner), "@V@", version);
}

void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + path);
}

// createFlag must end in f, because the archive path follows as that option's operand. With -C the
// stored names are relative to the stage, so unpacking yields ghc-7.8.4/ and not the scratch path.
FixtureArchive packTree(const std::string& stage, const std::string& tree, const std::string& dir,
                        const std::string& fileName, const char* createFlag) {
  FixtureArchive archive{fileName, dir + "/" + fileName, ""};
  const ChildResult tar = runChild(ChildSpec{.program = "tar",
                                             .args = {"-C", stage, createFlag, archive.path, tree},
                                             .captureOutput = true});
  if (tar.code != 0)
    throw std::runtime_error("tar could not build " + archive.path + ": " + tar.err);
  // Hashed only once tar has succeeded, so the digest covers the finished file.
  archive.sha1 = sha1Hex(readFileBytes(Path::fromText(archive.path)));
  return archive;
}

}  // namespace

std::string fixtureGhcBanner(const std::string& version) {
  return "ghc version " + version + " (demonstration build)";
}

std::string fixtureCabalBanner(const std::string& version) {
  return "cabal-install version " + version + " (demonstration build)";
}

FixtureArchive buildGhcArchive(const std::string& dir, const std::string& version) {
  TempDir stage;
  const std::string tree = "ghc-" + version;
  makeDirectory(stage / tree);
  const std::string banner = fixtureGhcBanner(version);
  writeFile(stage / (tree + "/configure"), script(configureScript, version, banner), 0755);
  writeFile(stage / (tree + "/install.sh"), script(installScript, version, banner), 0755);
  return packTree(stage.path(), tree, dir, tree + ".tar.xz", "-cJf");
}

FixtureArchive buildCabalArchive(const std::string& dir, const std::string& version) {
  TempDir stage;
  const std::string tree = "cabal-install-" + version;
  makeDirectory(stage / tree);
  writeFile(stage / (tree + "/bootstrap.sh"),
            script(bootstrapScript, version, fixtureCabalBanner(version)), 0755);
  return packTree(stage.path(), tree, dir, tree + ".tar.gz", "-czf");
}

// The backquotes are left for a shell to expand: after the cd, `pwd` is the unpacked tree, so ghc
// lands in ghc-7.8.4/bin.
std::vector<std::string> ghcInstructions(const std::string& version) {
  const std::string archive = "ghc-" + version + ".tar.xz";
  return {"tar xJf " + archive,         "rm " + archive, "cd ghc-" + version,
          "./configure --prefix=`pwd`", "make install",  "cd .."};
}

std::vector<std::string> cabalInstructions(const std::string& version) {
  const std::string tree = "cabal-install-" + version;
  return {"tar xzf " + tree + ".tar.gz",
          "rm " + tree + ".tar.gz",
          "cd " + tree,
          "./bootstrap.sh",
          "cd ..",
          "rm -r " + tree,
          "mkdir cabal-" + version,
          "mv $HOME/.cabal/bin/cabal cabal-" + version + "/"};
}

}  // namespace quillane::test
