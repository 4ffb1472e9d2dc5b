#!/usr/bin/env bash
# What units SAP refuses cost SAP over minutes: talvex -run (polling, WAIT 1000, NOEXITONERROR)
# against a real sapsim with the demo repository, 12 units of an IDoc type sapsim does not know
# and a good unit added every 30 s; then counts the calls sapsim received.
#
#   bench/talvex_refused_units.sh BIN [SECONDS] [SAPSIM_BIN]
#
#   BIN         folder with talvex (and sapsim, unless SAPSIM_BIN names another folder)
#   SECONDS     how long talvex runs (default 180)
# Needs sqlite3 and the SQLite ODBC driver (scripts/setup.sh). The run's folder is kept and named.
set -euo pipefail
bin=${1:?usage: $0 BIN [SECONDS] [SAPSIM_BIN]}; secs=${2:-180}; sapbin=${3:-$bin}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$bin" && pwd); sapbin=$(cd "$sapbin" && pwd)
. "$root/bench/talvex_sqlite.sh"
talvex_sqlite_setup talvex-refused "$sapbin" "$root" "-D 3"
# Type UNK: the same structure, an IDoc type sapsim does not know.
sqlite3 "$db" "insert into talvburtype (stype, idoctyp, mestyp, sndprn) values ('UNK', 'ZUNKNOWN01', 'ZVKORD', 'DEMOCLNT');
insert into talvidocstr (idoctyp, idoc_seg, pos) select 'ZUNKNOWN01', idoc_seg, pos from talvidocstr where idoctyp = 'ZVKORD01';
insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) select 'UNK', idoc_seg, seg_field, length, pos, Const, sformat from talvbustr where stype = 'ORD';"
data='4500000101EUR  CUST000001000010MAT-BOLT-M8       000250Bolts for the north line      '
for n in $(seq 101 112); do sqlite3 "$db" "insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values ('UNK', '01', $n, '20080302130000', '$data', 'S');"; done
talvex_sqlite_start "$bin"
start=$(date +%s); good=0
while [ $(( $(date +%s) - start )) -lt "$secs" ]; do
  el=$(( $(date +%s) - start ))
  if [ $(( el / 30 )) -ge $good ]; then good=$((good+1)); sqlite3 -cmd ".timeout 10000" "$db" "insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values ('ORD', '01', $((1000+good)), '20080302140000', '$data', 'G');"; fi
  sleep 1
done
kill -0 $tp 2>/dev/null || { echo "talvex ended before its time:" >&2; tail -n 20 "$dir/console.log" >&2; }
kill $tp 2>/dev/null || true; wait $tp || true
kill $sp; wait $sp || true
echo "run dir: $work"
echo "seconds: $secs"
echo "CALL IN lines at sapsim: $(grep -c ' CALL IN ' "$work/sapsim/calls.log")"
echo "IDOCTYPE_READ_COMPLETE: $(grep -c ' CALL IN IDOCTYPE_READ_COMPLETE ' "$work/sapsim/calls.log")"
echo "logons: $(grep -ci 'logon' "$work/sapsim/calls.log")"
echo "units: $(sqlite3 -cmd ".timeout 10000" "$db" "select sstatus || ':' || count(*) from talvbuffer group by sstatus" | tr '\n' ' ')"
echo "protocol lines: $(grep -cE '^[AEWINDX][0-9]{14} ' "$dir/console.log")"
