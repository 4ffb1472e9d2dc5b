#!/usr/bin/env bash
# The demo: sets up the machine, builds a release build in build/demo, starts sapsim with the
# demo repository on 127.0.0.1 and runs the programs against it, then shows what they wrote.
# Each program of the system has its own step below.
# VELK_DEMO_BIN names a folder of programs already built (setup and build are then skipped),
# VELK_DEMO_RUN_DIR the folder the programs write into; CI runs the demo that way.
# VELK_JOBS caps the build's parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_DEMO_BUILD_DIR:-$root/build/demo}
bin=${VELK_DEMO_BIN:-$build/bin}
repo=$root/demo/sapsim-repo.json
work=${VELK_DEMO_RUN_DIR:-$build/run}   # what the programs write; kept after the demo, emptied by the next run

step() { printf '\n=== %s\n' "$*"; }

# ---- setup and build -----------------------------------------------------------------------
setup_and_build() {
  step "setup and release build in $build"
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${VELK_JOBS:-$(nproc)}"
}

# ---- sapsim ----------------------------------------------------------------------------------
sapsim_pid=
sapsim_port=

# Port 0: sapsim takes a free port and names it in its first line.
start_sapsim() {
  step "sapsim on 127.0.0.1 with $repo"
  mkdir -p "$work/sapsim"
  "$bin/sapsim" serve --listen 127.0.0.1:0 --repo "$repo" --log "$work/sapsim/calls.log" \
    --outbox "$work/sapsim/outbox" --inbox "$work/sapsim/inbox" --send-to ORDVIK_DEMO --poll 200 \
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

# ---- ordvik: IDocs from SAP into database tables ----------------------------------------------
# A SQLite database with the schema, the demo's target tables and rules (demo/rules.sql), an
# ODBC configuration and a registry store of its own; ordvik registers at sapsim as
# ORDVIK_DEMO, and the demo IDocs dropped into sapsim's inbox reach it by transactional RFC.
ordvik_pid=

# The SQLite driver's ODBC configuration in $1/odbc, with the data source velkdemo on $2.
odbc_config() {
  local driver
  driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)
  mkdir -p "$1/odbc"
  printf '[SQLite3]\nDriver=%s\nDontDLClose=1\n' "$driver" >"$1/odbc/odbcinst.ini"
  printf '[velkdemo]\nDriver=SQLite3\nDatabase=%s\nTimeout=2000\n' "$2" >"$1/odbc/odbc.ini"
}

# Waits until `test $@` holds, at most $1 tenths of a second.
wait_for() {
  local tenths=$1 i
  shift
  for i in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

sent_count() { [ "$(ls "$work/sapsim/inbox/sent" 2>/dev/null | wc -l)" -ge "$1" ]; }

run_ordvik() {
  step "ordvik: SAP sends the demo IDocs; the converter writes them into vk_order and vk_item"
  local dir=$work/ordvik
  local db=$dir/demo.db
  mkdir -p "$dir/registry"
  chmod 700 "$dir/registry"
  odbc_config "$dir" "$db"
  sqlite3 "$db" <"$root/demo/schema.sql"
  sqlite3 "$db" <"$root/demo/rules.sql"
  sqlite3 "$db" "insert into ordvik_config (key, value) values ('SYSTEM', '-a ORDVIK_DEMO -g 127.0.0.1 -x $sapsim_port');"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ORDVIK-demo]\n"DSN"="velkdemo"\n"ARGS"="-D 1"\n' \
    >"$dir/registry/registry.reg"
  chmod 600 "$dir/registry/registry.reg"
  (cd "$dir" && exec env ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini" \
    VELK_REGISTRY_FILE="$dir/registry/registry.reg" "$bin/ordvik" -run ORDVIK-demo </dev/null >"$dir/console.log" 2>&1) &
  ordvik_pid=$!
  wait_for 300 grep -q 'OK: Register to SAP system' "$dir/console.log" \
    || { echo "ordvik did not register:" >&2; cat "$dir/console.log" >&2; return 1; }
  echo "ordvik registered at sapsim as ORDVIK_DEMO"
  # Two IDocs as files of their own, two as a folder: one call with both, as SAP sends packets.
  # Everything is moved in by rename, so sapsim never reads half a file.
  local inbox=$work/sapsim/inbox staging=$work/sapsim/staging
  mkdir -p "$staging/packet"
  cp "$root/demo/idoc/zvkord01-4711.idoc" "$root/demo/idoc/zvkord01-4712.idoc" "$staging/"
  cp "$root/demo/idoc/zvkord01-4713.idoc" "$root/demo/idoc/zvkord01-4714.idoc" "$staging/packet/"
  mv "$staging/zvkord01-4711.idoc" "$staging/zvkord01-4712.idoc" "$staging/packet" "$inbox/"
  echo "IDocs in sapsim's inbox: zvkord01-4711.idoc, zvkord01-4712.idoc, packet/ (4713 and 4714)"
  wait_for 600 sent_count 3 || { echo "sapsim did not send the IDocs:" >&2; cat "$dir/console.log" >&2; return 1; }
  grep -E 'inbox file .* sent to' "$work/sapsim/calls.log" | sed 's/^.* inbox file /sent and confirmed: /'
  step "rows of vk_order (one per order)"
  sqlite3 -header -column "$db" "select * from vk_order order by orderno"
  step "rows of vk_item (items counted in pieces)"
  sqlite3 -header -column "$db" "select * from vk_item order by orderno, itemno"
  stop_ordvik
  echo
  echo "ordvik's console is in $dir/console.log, its database in $db"
}

stop_ordvik() {
  [ -n "$ordvik_pid" ] || return 0
  local rc=0
  kill "$ordvik_pid" 2>/dev/null || true
  wait "$ordvik_pid" 2>/dev/null || rc=$?
  ordvik_pid=
  [ $rc -eq 0 ] || { echo "ordvik ended with $rc" >&2; return 1; }
  echo "ordvik stopped (exit code 0)"
}

stop_all() {
  stop_ordvik || true
  stop_sapsim
}

# ---- skelmo: an RFC script --------------------------------------------------------------------
# The password of the demo user comes from the demo repository, not from the script. It goes on
# the command line only because that user exists nowhere else: every local user sees the
# arguments in ps. A real password belongs into a script or saprfc.ini of mode 0600 (docs/skelmo.md).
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

# ---- talvex: work units into IDocs -----------------------------------------------------------
# A SQLite database of its own with the sender's tables, an ODBC configuration and a registry
# store of its own, and one pass of talvex (-1) over three new work units.
run_talvex() {
  step "talvex: three work units of talvbuffer become IDocs at sapsim"
  local dir=$work/talvex
  local db=$dir/demo.db
  mkdir -p "$dir/registry"
  chmod 700 "$dir/registry"
  odbc_config "$dir" "$db"
  sqlite3 "$db" <"$root/demo/schema.sql"
  sqlite3 "$db" <"$root/demo/talvex.sql"
  sqlite3 "$db" "insert into kesk_config (key, value) values ('SAPLOGIN', 'ASHOST=127.0.0.1 GWSERV=$sapsim_port');"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TALVEX]\n"DSN"="velkdemo"\n"ARGS"="-1 -D 3"\n' \
    >"$dir/registry/registry.reg"
  chmod 600 "$dir/registry/registry.reg"
  echo "units before:"
  sqlite3 -header -column "$db" "select snummer, sstatus, sstation, stype from talvbuffer order by snummer"
  # One pass (-1) in a folder of its own: the TID store and the metadata cache land there.
  (cd "$dir" && ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini" VELK_REGISTRY_FILE="$dir/registry/registry.reg" \
    "$bin/talvex" -run TALVEX </dev/null >"$dir/console.log" 2>&1) \
    || { echo "talvex failed:" >&2; cat "$dir/console.log" >&2; return 1; }
  grep -E '^[IWE][0-9]{14} (New|Finished|Problem)' "$dir/console.log" || true
  echo "units after (03 = sent):"
  sqlite3 -header -column "$db" "select snummer, sstatus, sstation, stype from talvbuffer order by snummer"
  local f
  for f in "$work/sapsim/outbox"/*; do
    step "IDoc flat file at sapsim: $(basename "$f") (records cut at 110 characters)"
    cut -c1-110 "$f"
  done
  echo
  echo "talvex's console is in $dir/console.log, sapsim's call log in $work/sapsim/calls.log"
}

trap stop_all EXIT

[ -n "${VELK_DEMO_BIN:-}" ] || setup_and_build
rm -rf "$work"
mkdir -p "$work"
start_sapsim
run_ordvik
run_skelmo
run_talvex
stop_sapsim
step "done; the files are in $work"
