#!/usr/bin/env bash
# The demo: sets up the machine, builds a release build in build/demo, starts sapsim with the
# demo repository on 127.0.0.1 and runs the programs against it, then shows what they wrote.
# Each program of the system has its own step below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_DEMO_BUILD_DIR:-$root/build/demo}
bin=$build/bin
repo=$root/demo/sapsim-repo.json
work=$build/run   # what the programs write; kept after the demo, emptied by the next run

step() { printf '\n=== %s\n' "$*"; }

# ---- setup and build -----------------------------------------------------------------------
setup_and_build() {
  step "setup and release build in $build"
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
}

# ---- sapsim ----------------------------------------------------------------------------------
sapsim_pid=
sapsim_port=

# Port 0: sapsim takes a free port and names it in its first line.
start_sapsim() {
  step "sapsim on 127.0.0.1 with $repo"
  mkdir -p "$work/sapsim"
  "$bin/sapsim" serve --listen 127.0.0.1:0 --repo "$repo" --log "$work/sapsim/calls.log" \
    >"$work/sapsim/console.log" 2>&1 &
  sapsim_pid=$!
  local i
  for i in $(seq 1 100); do
    sapsim_port=$(sed -n 's/^sapsim: serving .* on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sapsim/console.log")
    if [ -n "$sapsim_port" ]; then
      echo "sapsim listens on 127.0.0.1:$sapsim_port"
      return 0
    fi
    kill -0 "$sapsim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "sapsim did not start:" >&2
  cat "$work/sapsim/console.log" >&2
  return 1
}

stop_sapsim() {
  [ -n "$sapsim_pid" ] || return 0
  kill "$sapsim_pid" 2>/dev/null || true
  wait "$sapsim_pid" 2>/dev/null || true
  sapsim_pid=
}

# ---- skelmo: an RFC script --------------------------------------------------------------------
# The password of the demo user comes from the demo repository, not from the script.
demo_password() {
  sed -n 's/.*"password" *: *"\([^"]*\)".*/\1/p' "$repo" | head -n 1
}

run_skelmo() {
  step "skelmo: demo/skelmo/demo-script.txt (STFC_CONNECTION and RFC_READ_TABLE)"
  mkdir -p "$work/skelmo"
  # Run in a folder of its own: the result files land in the working directory.
  (cd "$work/skelmo" && "$bin/skelmo" "$root/demo/skelmo/demo-script.txt" 127.0.0.1 "$sapsim_port" \
    "$(demo_password)" </dev/null)
  local f
  for f in "$work/skelmo"/connection.txt "$work/skelmo"/customers-*.txt; do
    step "skelmo result file $(basename "$f")"
    cat "$f"
  done
  echo
  echo "skelmo's protocol from PROTFILE= on (the lines above) is in $work/skelmo/skelmo-demo.prot"
}

trap stop_sapsim EXIT

setup_and_build
rm -rf "$work"
mkdir -p "$work"
start_sapsim
run_skelmo
stop_sapsim
step "done; the files are in $work"
