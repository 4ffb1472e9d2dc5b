#!/usr/bin/env bash
# How long talvex takes to end on SIGTERM in the middle of a pass over a backlog of units that
# fail for themselves (a structure row naming a segment the IDoc type lacks), with real
# processes on SQLite: talvex -run against a real sapsim with the demo repository. The stop comes
# DELAY seconds after talvex's start; the run prints the seconds from SIGTERM to talvex's end and
# how many units it took up after the stop (units at 07 then, less those at 07 when it came).
#
#   bench/talvex_stop.sh BIN [UNITS] [DELAY] [SAPSIM_BIN]
#
#   BIN     folder with talvex (and sapsim, unless SAPSIM_BIN names another folder)
#   UNITS   failing units (default 20000); DELAY seconds before the stop (default 8)
# Needs sqlite3 and the SQLite ODBC driver (scripts/setup.sh). The run's folder is kept.
set -euo pipefail
bin=${1:?usage: $0 BIN [UNITS] [DELAY] [SAPSIM_BIN]}
units=${2:-20000}; delay=${3:-8}; sapbin=${4:-$bin}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$bin" && pwd); sapbin=$(cd "$sapbin" && pwd)
. "$root/bench/talvex_sqlite.sh"
talvex_sqlite_setup talvex-stop "$sapbin" "$root" "-D 3"
sqlite3 "$db" "insert into talvburtype (stype, idoctyp, mestyp, sndprn) values ('NOS', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT');
insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values ('NOS', 'Z1VKNOPE', 'ORDERNO', 10, '1', NULL, NULL);"
sqlite3 "$db" "insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) with recursive seq(i) as
  (select 0 union all select i + 1 from seq where i + 1 < $units)
  select 'NOS', '01', 100000 + i, '20080302130000', 'ORDER', 'S' from seq;"
talvex_sqlite_start "$bin"
sleep "$delay"
failed() { sqlite3 -cmd ".timeout 10000" "$db" "select count(*) from talvbuffer where sstatus <> '01'"; }
before=$(failed)
t0=$(date +%s.%N)
kill -TERM "$tp"
wait "$tp" || true
t1=$(date +%s.%N)
kill "$sp"; wait "$sp" || true
after=$(failed)
echo "run dir: $work"
echo "units: $units, stop after $delay s; taken up before the stop: $before, after it: $((after - before))"
echo "seconds from SIGTERM to talvex's end: $(echo "$t1 - $t0" | bc -l | cut -c1-5)"
echo "units in work (02) left: $(sqlite3 -cmd ".timeout 10000" "$db" "select count(*) from talvbuffer where sstatus = '02'")"
