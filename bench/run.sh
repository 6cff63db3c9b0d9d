#!/usr/bin/env bash
# Measures quillane-setup against curl on a local nginx: download with SHA-1
# verification, peak memory, the unpack of a real-size archive against plain
# tar, start-up time, and an already-installed run.
# Prints one table; with --write also stores it as bench/results.md.
#
#   bash bench/run.sh [--write] [--runs N]
#
# Needs about 3 GiB free under TMPDIR and nothing else: nginx and GNU time
# are installed through scripts/install-deps.sh when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
write=0
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --write) write=1 ;;
    --runs) runs="$2"; shift ;;
    *) echo "usage: bash bench/run.sh [--write] [--runs N]" >&2; exit 2 ;;
  esac
  shift
done

QUILLANE_EXTRA_PACKAGES="nginx time curl bc" bash "$here/scripts/install-deps.sh"
build="${QUILLANE_BUILD_DIR:-$here/build-release}"
(cd "$here" && cmake --preset release -B "$build" >/dev/null)
cmake --build "$build" >/dev/null
tool="$build/quillane-setup"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/quillane-bench.XXXXXX")
chmod 755 "$work"  # nginx's workers may run as another user
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- The server's files ------------------------------------------------------
www="$work/www"
mkdir -p "$www/download" "$www/snapshot/durel-bench" "$www/static/setup/linux64" "$www/archives"
big=$((1024 * 1024 * 1024))
small=$((64 * 1024 * 1024))
echo "bench: generating archives of 1 GiB and 64 MiB" >&2
head -c "$big" /dev/urandom >"$www/archives/ghc-big.tar.xz"
head -c "$small" /dev/urandom >"$www/archives/ghc-small.tar.xz"
big_sha=$(sha1sum "$www/archives/ghc-big.tar.xz" | cut -d' ' -f1)
small_sha=$(sha1sum "$www/archives/ghc-small.tar.xz" | cut -d' ' -f1)

# A real-size archive to unpack: 20,000 members of 5,000 random bytes in 20
# directories, about 100 MB once packed.
echo "bench: generating an archive of 20,000 members" >&2
tree="$work/tree"
members=20000
mkdir -p "$tree/bench-tree"
for d in $(seq -w 1 20); do
  mkdir "$tree/bench-tree/d$d"
  head -c $((members / 20 * 5000)) /dev/urandom | split -b 5000 -a 3 - "$tree/bench-tree/d$d/f"
done
(cd "$tree" && XZ_OPT='-0 -T0' tar cJf "$www/archives/ghc-unpack.tar.xz" bench-tree)
unpack_size=$(stat -c %s "$www/archives/ghc-unpack.tar.xz")
unpack_sha=$(sha1sum "$www/archives/ghc-unpack.tar.xz" | cut -d' ' -f1)

# One "ghc" entry without instructions: nothing gets installed, so every run
# downloads and verifies again.
links() {  # version url sha1 [instruction line]
  printf -- '- name: "ghc"\n  version: "%s"\n  url: "%s"\n  sha1: "%s"\n' "$1" "$2" "$3"
  if [ $# -gt 3 ]; then printf '  instructions: ["%s"]\n' "$4"; else printf '  instructions: []\n'; fi
}

# --- nginx on loopback, configuration of our own -----------------------------
start_nginx() {
  local attempt port
  for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 30000))
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '\$connection \$request_uri \$status';
  access_log $work/access.log bench;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fastcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  default_type application/octet-stream;
  types { application/json json; application/x-yaml yaml; }
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 1000;
  gzip off;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
CONF
    "$nginx_bin" -c "$work/nginx.conf" -e "$work/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 50); do
      if curl -sf -o /dev/null "http://127.0.0.1:$port/download/durel-snapshots.json"; then
        base="http://127.0.0.1:$port"
        return 0
      fi
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "bench: nginx would not start; see $work/error.log" >&2
  cat "$work/error.log" >&2 || true
  return 1
}

printf '{"durel": "durel-bench"}' >"$www/download/durel-snapshots.json"
printf '7.10' >"$www/snapshot/durel-bench/ghc-major-version"
base=""
start_nginx
links 7.8.4 "$base/archives/ghc-big.tar.xz" "$big_sha" >"$www/static/setup/linux64/ghc-7.8-links.yaml"
links 7.6.3 "$base/archives/ghc-small.tar.xz" "$small_sha" >"$www/static/setup/linux64/ghc-7.6-links.yaml"
links 7.10.1 "$base/archives/ghc-big.tar.xz" "$big_sha" >"$www/static/setup/linux64/ghc-7.10-links.yaml"
# The unpack archive downloaded alone, and downloaded then unpacked.
links 7.4.2 "$base/archives/ghc-unpack.tar.xz" "$unpack_sha" >"$www/static/setup/linux64/ghc-7.4-links.yaml"
links 7.2.2 "$base/archives/ghc-unpack.tar.xz" "$unpack_sha" "tar xJf ghc-unpack.tar.xz" \
  >"$www/static/setup/linux64/ghc-7.2-links.yaml"

root="$work/root"
mkdir -p "$root"
printf 'quillane-host: %s\n' "$base" >"$root/config.yaml"
out="$work/out"
mkdir -p "$out"

# --- Measuring ---------------------------------------------------------------
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Seconds one command takes, median of $runs; `prepare` runs untimed before each.
timed() {  # prepare command...
  local prepare="$1"; shift
  for _ in $(seq 1 "$runs"); do
    eval "$prepare"
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    echo "$t1 - $t0" | bc -l
  done | median
}
run_tool() { QUILLANE_ROOT_DIR="$root" "$tool" "$@"; }
curl_then_sha1sum() { curl -s -o "$out/curl.tar.xz" "$base/archives/ghc-big.tar.xz" && sha1sum "$out/curl.tar.xz"; }
curl_pipe_sha1sum() { curl -s "$base/archives/ghc-big.tar.xz" | sha1sum; }
fresh() { rm -rf "$root/environment" "$out/curl.tar.xz"; }

# The archive is read once so every contender finds it in the page cache.
cat "$www/archives/ghc-big.tar.xz" "$www/archives/ghc-small.tar.xz" >/dev/null

echo "bench: download and verification, $runs runs each" >&2
t_tool=$(timed fresh run_tool ghc-7.8)
t_curl_file=$(timed fresh curl_then_sha1sum)
t_curl_pipe=$(timed fresh curl_pipe_sha1sum)
mbps() { echo "$big / $1 / 1000000" | bc -l; }

echo "bench: peak memory" >&2
# Peak resident set of one run, in KiB; median of $runs.
peak() {  # target
  for _ in $(seq 1 "$runs"); do
    fresh
    QUILLANE_ROOT_DIR="$root" /usr/bin/time -f '%M' -o "$work/rss" "$tool" "$1" >/dev/null
    cat "$work/rss"
  done | median
}
rss_small=$(peak ghc-7.6)
rss_big=$(peak ghc-7.8)

echo "bench: unpack, $runs runs each" >&2
# The tool's unpack is the run that downloads and unpacks less the run that
# only downloads. Before each, the download directory holds an earlier tree
# of the same size, so the check for links that lead out has a whole tree
# to walk; plain tar unpacks into an empty directory.
cat "$www/archives/ghc-unpack.tar.xz" >/dev/null
with_earlier_tree() {
  fresh
  mkdir -p "$root/environment/ghc"
  cp -al "$tree/bench-tree" "$root/environment/ghc/ghc-7.0.1"
}
plain_tar_dir() { rm -rf "$out/tar"; mkdir -p "$out/tar"; }
t_download_only=$(timed with_earlier_tree run_tool ghc-7.4)
t_download_unpack=$(timed with_earlier_tree run_tool ghc-7.2)
t_plain_tar=$(timed plain_tar_dir tar -C "$out/tar" -xJf "$www/archives/ghc-unpack.tar.xz")
t_unpack=$(echo "$t_download_unpack - $t_download_only" | bc -l)
rm -rf "$out/tar"
fresh

echo "bench: start-up" >&2
# One start-up is too short to time alone: each run times a batch.
batch=50
startup() {  # command...
  for _ in $(seq 1 "$runs"); do
    local t0 t1
    t0=$(now)
    for _ in $(seq 1 "$batch"); do "$@" >/dev/null; done
    t1=$(now)
    echo "($t1 - $t0) / $batch" | bc -l
  done | median
}
t_start_tool=$(startup "$tool" --version)
t_start_curl=$(startup curl --version)

echo "bench: already installed" >&2
fresh
mkdir -p "$root/environment/ghc/ghc-7.10.1"
t_installed=$(timed : run_tool durel)
: >"$work/access.log"
run_tool durel >/dev/null
requests=$(wc -l <"$work/access.log")
connections=$(cut -d' ' -f1 "$work/access.log" | sort -u | wc -l)

# --- The table ---------------------------------------------------------------
f() { printf "%.${2:-2}f" "$1"; }
ratio_file=$(echo "$t_curl_file / $t_tool" | bc -l)
ratio_pipe=$(echo "$t_tool / $t_curl_pipe" | bc -l)
ratio_start=$(echo "$t_start_tool / $t_start_curl" | bc -l)
ratio_unpack=$(echo "$t_unpack / $t_plain_tar" | bc -l)
verdict() { if [ "$(echo "$1" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }
mem_same=$(echo "$rss_big <= $rss_small * 1.1 + 512" | bc -l)

table=$(cat <<TABLE
| measure | quillane-setup | reference | ratio | goal | |
|---|---|---|---|---|---|
| download + SHA-1 of 1 GiB, vs \`curl -o FILE && sha1sum FILE\` | $(f "$(mbps "$t_tool")" 0) MB/s ($(f "$t_tool") s) | $(f "$(mbps "$t_curl_file")" 0) MB/s ($(f "$t_curl_file") s) | $(f "$ratio_file")× as fast | ≥ 1.25× | $(verdict "$ratio_file >= 1.25") |
| download + SHA-1 of 1 GiB, vs \`curl URL \| sha1sum\` | $(f "$(mbps "$t_tool")" 0) MB/s ($(f "$t_tool") s) | $(f "$(mbps "$t_curl_pipe")" 0) MB/s ($(f "$t_curl_pipe") s) | $(f "$ratio_pipe")× the time | ≤ 1.15× | $(verdict "$ratio_pipe <= 1.15") |
| peak memory, 64 MiB archive | $(f "$(echo "$rss_small / 1024" | bc -l)" 1) MiB | | | < 16 MiB | $(verdict "$rss_small < 16384") |
| peak memory, 1 GiB archive | $(f "$(echo "$rss_big / 1024" | bc -l)" 1) MiB | | | < 16 MiB, same as 64 MiB | $(verdict "$rss_big < 16384 && $mem_same") |
| unpack of $(f "$(echo "$unpack_size / 1000000" | bc -l)" 0) MB, $members members, vs \`tar xJf\` | $(f "$t_unpack") s | $(f "$t_plain_tar") s | $(f "$ratio_unpack")× the time | ≤ 1.1× | $(verdict "$ratio_unpack <= 1.1") |
| start-up, \`--version\` vs \`curl --version\` | $(f "$(echo "$t_start_tool * 1000" | bc -l)") ms | $(f "$(echo "$t_start_curl * 1000" | bc -l)") ms | $(f "$ratio_start")× | ≤ 1.5× | $(verdict "$ratio_start <= 1.5") |
| already installed (\`durel\`): wall time | $(f "$(echo "$t_installed * 1000" | bc -l)" 1) ms | | | | |
| already installed: requests / TCP connections | $requests / $connections | | | 3 / 1 | $(verdict "$requests == 3 && $connections == 1") |
TABLE
)

header="Medians of $runs runs on $(nproc) cores, $(uname -r), $(curl --version | head -n1 | cut -d' ' -f1-2), nginx $("$nginx_bin" -v 2>&1 | sed 's|.*/||'), $(date -u +%Y-%m-%d)."
echo "$header"
echo
echo "$table"
if [ "$write" = 1 ]; then
  { echo "# Benchmark results"; echo; echo "Written by \`bash bench/run.sh --write\`. $header"; echo; echo "$table"; } >"$here/bench/results.md"
  echo "bench: written to bench/results.md" >&2
fi
