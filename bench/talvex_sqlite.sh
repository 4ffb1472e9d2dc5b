# Sourced by the talvex benchmarks: sapsim with the demo repository and a call log, and a folder
# for talvex -run with an ODBC setup on a SQLite database holding the schema and the demo's
# sender tables (SAPLOGIN naming sapsim, NOEXITONERROR set), an empty buffer and a registry key.
#   talvex_sqlite_setup NAME SAPSIM_BIN ROOT ARGS  sets work, sp (sapsim's pid), port, dir and db
#   talvex_sqlite_start TALVEX_BIN                 starts talvex -run TALVEX in dir; sets tp
talvex_sqlite_setup() {
  local name=$1 sapbin=$2 root=$3 args=$4
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  mkdir -p "$work/sapsim" "$work/talvex/registry"
  "$sapbin/sapsim" serve --listen 127.0.0.1:0 --repo "$root/demo/sapsim-repo.json" --log "$work/sapsim/calls.log" \
    --outbox "$work/sapsim/outbox" >"$work/sapsim/console.log" 2>&1 &
  sp=$!
  port=
  for i in $(seq 1 100); do port=$(sed -n 's/^sapsim: serving .* on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sapsim/console.log"); [ -n "$port" ] && break; sleep 0.1; done
  [ -n "$port" ] || { echo "sapsim did not start:" >&2; cat "$work/sapsim/console.log" >&2; exit 1; }
  dir=$work/talvex; db=$dir/demo.db
  local driver
  driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so | head -n 1)
  mkdir -p "$dir/odbc"
  printf '[SQLite3]\nDriver=%s\nDontDLClose=1\n' "$driver" >"$dir/odbc/odbcinst.ini"
  printf '[velkdemo]\nDriver=SQLite3\nDatabase=%s\nTimeout=2000\n' "$db" >"$dir/odbc/odbc.ini"
  sqlite3 "$db" "pragma journal_mode=wal;" >/dev/null
  sqlite3 "$db" <"$root/demo/schema.sql"
  sqlite3 "$db" <"$root/demo/talvex.sql"
  sqlite3 "$db" "delete from talvbuffer; insert into kesk_config (key, value) values ('SAPLOGIN', 'ASHOST=127.0.0.1 GWSERV=$port'); insert into kesk_config (key, value) values ('NOEXITONERROR', 'x');"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TALVEX]\n"DSN"="velkdemo"\n"ARGS"="%s"\n' "$args" >"$dir/registry/registry.reg"
  chmod 700 "$dir/registry"; chmod 600 "$dir/registry/registry.reg"
}

talvex_sqlite_start() {
  local bin=$1
  (cd "$dir" && exec env ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini" VELK_REGISTRY_FILE="$dir/registry/registry.reg" \
    "$bin/talvex" -run TALVEX </dev/null >"$dir/console.log" 2>&1) &
  tp=$!
}
