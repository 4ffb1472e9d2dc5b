#!/usr/bin/env bash
# Sets up the machine, builds with sanitizers and runs every test, on SQLite and on a private PostgreSQL cluster.
# Extra arguments go to ctest (for example: scripts/test.sh -L unit). VELK_JOBS caps build and test parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build=${VELK_BUILD_DIR:-$root/build/test}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_WERROR=$werror
jobs=${VELK_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"

. "$root/scripts/pg.sh"
trap velk_pg_stop EXIT
velk_pg_start

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" "$@"
