#!/usr/bin/env bash
# Builds the service shell, the RFC library, sapsim and the RFC classes that talk to SAP with
# ThreadSanitizer (its own build folder, only the targets it needs) and runs their tests.
# Extra arguments go to ctest.
# VELK_JOBS caps build and test parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build=${VELK_TSAN_BUILD_DIR:-$root/build/tsan}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_TSAN=ON -DVELK_WERROR=$werror \
  -DVELK_BUILD_GUI=OFF
jobs=${VELK_JOBS:-$(nproc)}
targets=(test_service_shell test_platform_win test_platform_rfc test_sapsim test_sapsim_server test_sapsim_library
  test_rfcclass_sap test_rfcclass_threads)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Tests of the targets not built here show up as <target>_NOT_BUILT.
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" -E '_NOT_BUILT$' "$@"
