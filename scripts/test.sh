#!/usr/bin/env bash
# Sets up the machine, builds with sanitizers and runs every test, on SQLite and on a private PostgreSQL cluster.
# Extra arguments go to ctest (for example: scripts/test.sh -L unit). VELK_JOBS caps build and test parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build=${VELK_BUILD_DIR:-$root/build/test}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
# The benchmarks are built too (not run), so a change that breaks them shows here.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_WERROR=$werror -DVELK_BUILD_BENCH=ON
jobs=${VELK_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"

. "$root/scripts/pg.sh"
trap velk_pg_stop EXIT
velk_pg_start

# Every test carries its environment (sanitizer options, offscreen Qt): tests/CMakeLists.txt.
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" "$@"
