# Sourced by the talvex benchmarks: sapsim with the demo repository and a call log, and a folder
# for talvex -run with an ODBC setup on a database holding the schema and the demo's sender
# tables (SAPLOGIN naming sapsim, NOEXITONERROR set), an empty buffer and a registry key.
#   talvex_sqlite_setup NAME SAPSIM_BIN ROOT ARGS  on SQLite: sets work, sp (sapsim's pid), port, dir and db
#   talvex_pg_setup NAME SAPSIM_BIN ROOT ARGS      the same on a private PostgreSQL cluster (scripts/pg.sh's
#                                                  velk_pg_start, with fsync=off); talvex_pg_stop ends it
#   talvex_sql SQL                                 runs SQL on the database of the setup; rows as a|b
#   talvex_sqlite_start TALVEX_BIN                 starts talvex -run TALVEX in dir; sets tp
talvex_db=sqlite

_talvex_sapsim_start() {
  local name=$1 sapbin=$2 root=$3
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  mkdir -p "$work/sapsim" "$work/talvex/registry" "$work/talvex/odbc"
  "$sapbin/sapsim" serve --listen 127.0.0.1:0 --repo "$root/demo/sapsim-repo.json" --log "$work/sapsim/calls.log" \
    --outbox "$work/sapsim/outbox" >"$work/sapsim/console.log" 2>&1 &
  sp=$!
  port=
  for i in $(seq 1 100); do port=$(sed -n 's/^sapsim: serving .* on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sapsim/console.log"); [ -n "$port" ] && break; sleep 0.1; done
  [ -n "$port" ] || { echo "sapsim did not start:" >&2; cat "$work/sapsim/console.log" >&2; exit 1; }
  dir=$work/talvex
}

# The demo's tables and talvex's settings, then the registry key with `registry` (lines of its own).
_talvex_tables() {
  local root=$1 args=$2 registry=$3
  talvex_sql "$(cat "$root/demo/schema.sql")" >/dev/null
  talvex_sql "$(cat "$root/demo/talvex.sql")" >/dev/null
  talvex_sql "delete from talvbuffer; insert into kesk_config (key, value) values ('SAPLOGIN', 'ASHOST=127.0.0.1 GWSERV=$port'); insert into kesk_config (key, value) values ('NOEXITONERROR', 'x');"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TALVEX]\n"DSN"="velkdemo"\n%s"ARGS"="%s"\n' "$registry" "$args" >"$dir/registry/registry.reg"
  chmod 700 "$dir/registry"; chmod 600 "$dir/registry/registry.reg"
}

talvex_sqlite_setup() {
  local name=$1 sapbin=$2 root=$3 args=$4
  _talvex_sapsim_start "$name" "$sapbin" "$root"
  talvex_db=sqlite; db=$dir/demo.db
  local driver
  driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so | head -n 1)
  printf '[SQLite3]\nDriver=%s\nDontDLClose=1\n' "$driver" >"$dir/odbc/odbcinst.ini"
  printf '[velkdemo]\nDriver=SQLite3\nDatabase=%s\nTimeout=2000\n' "$db" >"$dir/odbc/odbc.ini"
  sqlite3 "$db" "pragma journal_mode=wal;" >/dev/null
  _talvex_tables "$root" "$args" ""
}

talvex_pg_setup() {
  local name=$1 sapbin=$2 root=$3 args=$4
  _talvex_sapsim_start "$name" "$sapbin" "$root"
  . "$root/scripts/pg.sh"
  velk_pg_start >"$work/pg.log" 2>&1 || { cat "$work/pg.log" >&2; exit 1; }
  talvex_db=pg; db="postgresql://$VELK_PG_USER@$VELK_PG_HOST:$VELK_PG_PORT/$VELK_PG_DB"
  local driver
  driver=$(ls /usr/lib/*/odbc/psqlodbca.so | head -n 1)
  printf '[PostgreSQL]\nDriver=%s\nCommLog=0\nDebug=0\nDontDLClose=1\n' "$driver" >"$dir/odbc/odbcinst.ini"
  printf '[velkdemo]\nDriver=PostgreSQL\nServername=%s\nPort=%s\nDatabase=%s\nUsername=%s\nCommLog=0\nDebug=0\nUseServerSidePrepare=0\n' \
    "$VELK_PG_HOST" "$VELK_PG_PORT" "$VELK_PG_DB" "$VELK_PG_USER" >"$dir/odbc/odbc.ini"
  _talvex_tables "$root" "$args" "\"USER\"=\"$VELK_PG_USER\""$'\n'"\"PASSWORD\"=\"\""$'\n'
}

talvex_pg_stop() { velk_pg_stop; }

talvex_sql() {
  if [ "$talvex_db" = pg ]; then
    psql -X -q -A -t -F '|' -v ON_ERROR_STOP=1 "$db" -c "$1"
  else
    printf '%s\n' "$1" | sqlite3 -cmd ".timeout 10000" "$db"
  fi
}

talvex_sqlite_start() {
  local bin=$1
  (cd "$dir" && exec env ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini" VELK_REGISTRY_FILE="$dir/registry/registry.reg" \
    "$bin/talvex" -run TALVEX </dev/null >"$dir/console.log" 2>&1) &
  tp=$!
}
