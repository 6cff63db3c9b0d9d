#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of
# it under .clang-format; prints the differences.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
cd "$here"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
