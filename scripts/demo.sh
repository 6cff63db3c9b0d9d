#!/usr/bin/env bash
# The demonstration run: builds the tool, starts the bundled local quillane
# server (demonstration archives of ghc and cabal-install, with their real
# SHA-1s) on 127.0.0.1, and installs into a temporary root. The user's own
# home is never touched: the run gets a temporary HOME as well.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLANE_BUILD_DIR:-$here/build}"

# Bold headings only on a terminal: a file or a pipe gets plain text.
if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

bash "$here/scripts/install-deps.sh"
say "Building"
(cd "$here" && cmake --preset default -B "$build" >/dev/null)
cmake --build "$build" --target quillane-setup demo_server >/dev/null
tool="$build/quillane-setup"

work=$(mktemp -d /tmp/quillane-demo-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say "Starting the local quillane server"
mkdir -p "$work/archives" "$work/root" "$work/home"
"$build/tests/programs/demo_server" "$work/archives" "$work/url" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/url" ] && break; sleep 0.1; done
[ -s "$work/url" ] || { echo "the local server did not start" >&2; exit 1; }
url=$(cat "$work/url")
echo "serving on $url"
printf 'quillane-host: %s\n' "$url" > "$work/root/config.yaml"

export QUILLANE_ROOT_DIR="$work/root" HOME="$work/home"
echo "root directory: $QUILLANE_ROOT_DIR"

say "quillane-setup --summary"
"$tool" --summary

say "quillane-setup   (target: durel)"
"$tool"

say "What the root holds now"
(cd "$QUILLANE_ROOT_DIR" && find . -maxdepth 3 | sort)

say "The installed tools run"
"$QUILLANE_ROOT_DIR/environment/ghc/ghc-7.8.4/bin/ghc" --version
"$QUILLANE_ROOT_DIR/environment/cabal/cabal-1.20.0.3/bin/cabal" --version

say "quillane-setup again: the server is asked again, no archive is downloaded again"
"$tool" durel

say "Done; the temporary root is removed"
