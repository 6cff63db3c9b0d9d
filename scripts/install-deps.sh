#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demonstration and the
# benchmarks need. Idempotent: packages already present are skipped, and apt is
# only asked when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev
  nlohmann-json3-dev liburiparser-dev libutf8proc-dev libcli11-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev
  tar xz-utils gzip make util-linux openssl tinyproxy
  locales  # the sources the tests build a locale of another encoding from
  clang libclang-rt-14-dev clang-format
)
if [ "${QUILLANE_EXTRA_PACKAGES:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${QUILLANE_EXTRA_PACKAGES})
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
