# Sourced by scripts/test.sh and scripts/demo.sh: a private PostgreSQL cluster on 127.0.0.1.
# velk_pg_start exports VELK_PG_HOST, VELK_PG_PORT, VELK_PG_USER and VELK_PG_DB, and the
# cluster's folder VELK_PG_DIR (data in $VELK_PG_DIR/data) and server programs VELK_PG_BINDIR;
# velk_pg_stop ends it. velk_pg_down stops the server and keeps its data, velk_pg_up starts it
# again on the same port (a database outage for tests); both work from those exports alone.

_velk_pg_run() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

_velk_pg_ctl_start() {
  _velk_pg_run "$VELK_PG_BINDIR/pg_ctl" -D "$VELK_PG_DIR/data" -l "$VELK_PG_DIR/server.log" -w -t 60 \
    -o "-p $1 -k $VELK_PG_DIR -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" start >/dev/null
}

velk_pg_start() {
  local bindir
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$bindir" ] || { echo "pg: no PostgreSQL server installed" >&2; return 1; }
  VELK_PG_DIR=$(mktemp -d /tmp/velk-pg.XXXXXX)
  VELK_PG_BINDIR=$bindir
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$VELK_PG_DIR"; fi
  _velk_pg_run "$bindir/initdb" -D "$VELK_PG_DIR/data" -A trust -U postgres -E UTF8 >"$VELK_PG_DIR/initdb.log" 2>&1 \
    || { cat "$VELK_PG_DIR/initdb.log" >&2; return 1; }
  # A free port can be taken by someone else between the probe and the start: then try the next.
  # Below the kernel's range for outgoing connections (32768 and up): velk_pg_down gives the
  # port up, and a client socket must not take it before velk_pg_up.
  local port=$((20000 + RANDOM % 9000)) tries=0
  while :; do
    while (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do port=$((port + 1)); done
    _velk_pg_ctl_start "$port" && break
    tries=$((tries + 1))
    [ $tries -lt 5 ] || { cat "$VELK_PG_DIR/server.log" >&2; return 1; }
    port=$((port + 1))
  done
  _velk_pg_run "$bindir/createdb" -h 127.0.0.1 -p "$port" -U postgres velk
  export VELK_PG_HOST=127.0.0.1 VELK_PG_PORT=$port VELK_PG_USER=postgres VELK_PG_DB=velk
  export VELK_PG_DIR VELK_PG_BINDIR
  echo "pg: cluster on 127.0.0.1:$port"
}

velk_pg_down() {
  _velk_pg_run "$VELK_PG_BINDIR/pg_ctl" -D "$VELK_PG_DIR/data" -m fast -w stop >/dev/null
}

velk_pg_up() {
  _velk_pg_ctl_start "$VELK_PG_PORT" || { cat "$VELK_PG_DIR/server.log" >&2; return 1; }
}

velk_pg_stop() {
  [ -n "${VELK_PG_DIR:-}" ] || return 0
  _velk_pg_run "$VELK_PG_BINDIR/pg_ctl" -D "$VELK_PG_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$VELK_PG_DIR"
  VELK_PG_DIR=
}
