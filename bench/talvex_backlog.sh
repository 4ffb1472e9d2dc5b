#!/usr/bin/env bash
# A backlog of units that fail for themselves beside a stream of good ones, with real processes:
# talvex -run (polling, NOEXITONERROR, -D 3) against a real sapsim with the demo repository, on
# SQLite. UNITS units, half of an IDoc type sapsim does not know (UNK), half of a type whose
# structure row names a segment the IDoc type lacks (NOS); a good unit every 5 s; after half the
# time one failing unit is mended and set back to 01. Prints, per minute, the E and W lines of
# the protocol and the calls sapsim received, then how long the good units took to reach 03
# (first seen at 03 by a check every 0.2 s), how often the failing units were tried, and
# talvex's CPU time.
#
#   bench/talvex_backlog.sh BIN [UNITS] [SECONDS] [WAIT_MS] [SAPSIM_BIN]
#
#   BIN         folder with talvex (and sapsim, unless SAPSIM_BIN names another folder)
#   UNITS       failing units (default 20000); SECONDS how long talvex runs (default 300);
#   WAIT_MS     talvex's WAIT (default 1000)
# With WAITING=1 the failing units are 07 from the start, in a pause that outlasts the run (as
# another sender left them): talvex only passes over them, and the run tells what that costs a
# poll (talvex's CPU time per poll; SQLite works in talvex's process).
# With SENDERS=2 a second talvex (key TALVEX-B1, a working folder of its own) shares the buffer;
# the lines per minute count both protocols, CPU time and memory are the first one's.
# With KILL_EVERY="LO HI" talvex is killed (SIGKILL) every LO to HI seconds and started again at
# once, as its unit restarts it; the lines per minute count every run's protocol, CPU time and
# memory are not measured.
# With DB=pg the buffer is on a private PostgreSQL cluster (scripts/pg.sh, fsync=off), started for
# the run and stopped at its end; talvex's CPU time is then its own without the database's.
# With FAILURES=N the failing units are 07 from the start, their rows at N failures and a pause
# that is over: FAILURES=7 brings each to the longest pause (10 minutes) at its next failure.
# With CLOCK_BEHIND=S (and SENDERS=2) the second sender's wall clock runs S seconds behind the
# first one's, as on another machine (tests/support/clock_shift.c, preloaded; built by the
# script with cc unless CLOCK_SHIFT_LIB names it).
# A trigger records every claim of a failing unit with the end of the pause its row held then:
# at the end the script counts the claims inside a pause (claim time before that end; the claim
# time is the database's: PostgreSQL's clock, or on SQLite the claiming sender's) and the units
# tried again inside the pause their former try set, and the "is taken by another sender" lines
# of each protocol.
# Needs sqlite3 (or psql and the PostgreSQL server and ODBC driver), python3 and the SQLite ODBC
# driver (scripts/setup.sh). The run's folder is kept.
set -euo pipefail
bin=${1:?usage: $0 BIN [UNITS] [SECONDS] [WAIT_MS] [SAPSIM_BIN]}
units=${2:-20000}; secs=${3:-300}; wait_ms=${4:-1000}; sapbin=${5:-$bin}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$bin" && pwd); sapbin=$(cd "$sapbin" && pwd)
. "$root/bench/talvex_sqlite.sh"
if [ "${CLOCK_BEHIND:-0}" != 0 ] && [ "${SENDERS:-1}" != 2 ]; then echo "CLOCK_BEHIND needs SENDERS=2" >&2; exit 2; fi
if [ "${DB:-sqlite}" = pg ]; then
  talvex_pg_setup talvex-backlog "$sapbin" "$root" "-D 3"
  trap talvex_pg_stop EXIT
  epoch="floor(extract(epoch from now()))"
  claimed="floor(extract(epoch from clock_timestamp()) * 1000) / 1000"
else
  talvex_sqlite_setup talvex-backlog "$sapbin" "$root" "-D 3"
  epoch="cast(strftime('%s', 'now') as integer)"
  claimed="round((julianday('now') - 2440587.5) * 86400.0, 3)"
fi
talvex_sql "delete from kesk_config where key = 'WAIT'; insert into kesk_config (key, value) values ('WAIT', '$wait_ms');"
# UNK: the demo structure, an IDoc type sapsim does not know. NOS: a segment the type lacks.
talvex_sql "insert into talvburtype (stype, idoctyp, mestyp, sndprn) values ('UNK', 'ZUNKNOWN01', 'ZVKORD', 'DEMOCLNT');
insert into talvidocstr (idoctyp, idoc_seg, pos) select 'ZUNKNOWN01', idoc_seg, pos from talvidocstr where idoctyp = 'ZVKORD01';
insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) select 'UNK', idoc_seg, seg_field, length, pos, Const, sformat from talvbustr where stype = 'ORD';
insert into talvburtype (stype, idoctyp, mestyp, sndprn) values ('NOS', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT');
insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values ('NOS', 'Z1VKNOPE', 'ORDERNO', 10, '1', NULL, NULL);"
data='4500000101EUR  CUST000001000010MAT-BOLT-M8       000250Bolts for the north line      '
status=01; [ -n "${WAITING:-}${FAILURES:-}" ] && status=07
talvex_sql "insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) with recursive seq(i) as
  (select 0 union all select i + 1 from seq where i + 1 < $units)
  select case when i % 2 = 0 then 'UNK' else 'NOS' end, '$status', 100000 + i, '20080302130000', '$data', 'S' from seq;"
if [ -n "${WAITING:-}" ]; then
  talvex_sql "insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, failures, due)
    select cast(snummer as text), sdatetime, sstation, NULL, 'elsewhere/TALVEX', '20080302130000', 8,
    $epoch + 600 from talvbuffer;"
elif [ -n "${FAILURES:-}" ]; then
  talvex_sql "insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, failures, due)
    select cast(snummer as text), sdatetime, sstation, NULL, 'elsewhere/TALVEX', '20080302130000', $FAILURES,
    $epoch - 3600 from talvbuffer;"
fi
# Every claim of a failing unit, with the end of the pause its row held at that moment.
# Their order is the table's key: on SQLite the claim time is the claiming sender's clock.
if [ "$talvex_db" = pg ]; then key="serial primary key"; else key="integer primary key"; fi
talvex_sql "create table bench_tries (n $key, snummer numeric, at numeric, due numeric);"
due_then="(select due from talvex_unit_tid t where t.snummer = cast(new.snummer as text) and t.sdatetime = new.sdatetime and t.sstation = new.sstation)"
if [ "$talvex_db" = pg ]; then
  talvex_sql "create function bench_tried() returns trigger language plpgsql as \$\$ begin
    if new.sstatus = '02' and old.sstatus <> '02' and trim(new.stype) <> 'ORD' then
      insert into bench_tries (snummer, at, due) select new.snummer, $claimed, $due_then; end if; return new; end \$\$;
    create trigger bench_tried after update on talvbuffer for each row execute function bench_tried();"
else
  talvex_sql "create trigger bench_tried after update of sstatus on talvbuffer
    when new.sstatus = '02' and old.sstatus <> '02' and trim(new.stype) <> 'ORD'
    begin insert into bench_tries (snummer, at, due) values (new.snummer, $claimed, $due_then); end;"
fi
talvex_sqlite_start "$bin"
tp2=
if [ "${SENDERS:-1}" = 2 ]; then
  b1=$(sed '1d; s/Services\\TALVEX\]/Services\\TALVEX-B1]/' "$dir/registry/registry.reg")
  printf '%s\n' "$b1" >>"$dir/registry/registry.reg"
  mkdir -p "$dir/b1"
  shifted=()
  if [ "${CLOCK_BEHIND:-0}" != 0 ]; then
    shim=${CLOCK_SHIFT_LIB:-$work/libvelk_clock_shift.so}
    [ -n "${CLOCK_SHIFT_LIB:-}" ] || ${CC:-cc} -shared -fPIC -O2 -o "$shim" "$root/tests/support/clock_shift.c" -ldl
    shifted=(LD_PRELOAD="$shim" VELK_CLOCK_SHIFT="-$CLOCK_BEHIND")
  fi
  (cd "$dir/b1" && exec env ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini" VELK_REGISTRY_FILE="$dir/registry/registry.reg" \
    "${shifted[@]}" "$bin/talvex" -run TALVEX-B1 </dev/null >"$dir/console-b1.log" 2>&1) &
  tp2=$!
fi
killer=
if [ -n "${KILL_EVERY:-}" ]; then
  lo=${KILL_EVERY% *}; hi=${KILL_EVERY#* }
  echo $tp >"$work/talvex.pid"
  (
    run=0; cur=$tp
    while :; do
      sleep $((lo + RANDOM % (hi - lo + 1)))
      kill -KILL $cur 2>/dev/null || true
      while kill -0 $cur 2>/dev/null; do sleep 0.05; done
      run=$((run + 1))
      (cd "$dir" && exec env ODBCSYSINI="$dir/odbc" ODBCINI="$dir/odbc/odbc.ini" VELK_REGISTRY_FILE="$dir/registry/registry.reg" \
        "$bin/talvex" -run TALVEX </dev/null >"$dir/console-r$run.log" 2>&1) &
      cur=$!
      echo $cur >"$work/talvex.pid"
    done
  ) 2>/dev/null &
  killer=$!
fi
sleep 0.5
tpid=$(pgrep -P $tp talvex || echo $tp)
python3 - "$talvex_db" "$db" "$secs" "$work/times.txt" <<'PY'
import sqlite3, subprocess, sys, time
kind, db, secs, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
if kind == "pg":
    def query(sql):
        rows = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", db, "-c", sql],
                              check=True, capture_output=True, text=True).stdout.split()
        return [(int(float(r)),) for r in rows]
else:
    con = sqlite3.connect(db, timeout=10, isolation_level=None)
    def query(sql): return [(int(r[0]),) if r[0] is not None else r for r in con.execute(sql)]
start = time.time(); added = {}; seen = {}; good = 0; mended = None
while time.time() - start < secs:
    now = time.time() - start
    if now >= 5 * good:
        good += 1
        n = 1000 + good
        query("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values "
              "('ORD', '01', %d, '20080302140000', 'ORDER', 'G')" % n)
        added[n] = time.time()
    if mended is None and now >= secs / 2:
        # The last failing unit's cause is mended (its type becomes ORD) and it is set back to 01.
        n = query("select max(snummer) from talvbuffer where stype = 'NOS'")[0][0]
        query("update talvbuffer set stype = 'ORD', sstatus = '01' where snummer = %d" % n)
        added[n] = time.time(); mended = n
    for (n,) in query("select snummer from talvbuffer where sstatus = '03'"):
        if n in added and n not in seen: seen[n] = time.time()
    time.sleep(0.2)
with open(out, "w") as f:
    for n, t in sorted(added.items()):
        f.write("%d %s %s\n" % (n, "%.1f" % (seen[n] - t) if n in seen else "-", "mended" if n == mended else ""))
PY
cpu=$(awk '{print ($14 + $15) / 100}' /proc/$tpid/stat 2>/dev/null || echo "?")
peak=$(awk '/^VmHWM/ {print $2 " kB"}' /proc/$tpid/status 2>/dev/null || echo "?")
if [ -n "$killer" ]; then
  kill $killer 2>/dev/null || true; wait $killer 2>/dev/null || true
  tp=$(cat "$work/talvex.pid"); cpu="-"; peak="-"
  echo "talvex runs: $(ls "$dir"/console*.log | wc -l)"
fi
kill -0 $tp 2>/dev/null || { echo "talvex ended before its time:" >&2; tail -n 20 "$dir/console.log" >&2; }
kill $tp 2>/dev/null || true; wait $tp 2>/dev/null || true; while kill -0 $tp 2>/dev/null; do sleep 0.05; done
if [ -n "$tp2" ]; then kill $tp2 2>/dev/null || true; wait $tp2 || true; fi
kill $sp; wait $sp || true
echo "run dir: $work"
# The poll's marks: lines of dots alone (other console lines may hold dots too).
polls=$(cat "$dir"/console*.log | { grep -E '^\.+$' || true; } | tr -d '\n' | wc -c)
echo "units failing: $units${WAITING:+ (waiting)}${FAILURES:+ (07, $FAILURES failures, pause over)}, seconds: $secs, WAIT: $wait_ms ms, database: $talvex_db, senders: ${SENDERS:-1}${CLOCK_BEHIND:+, clock of the second $CLOCK_BEHIND s behind}, talvex CPU: $cpu s, peak memory: $peak, polls: $polls"
echo "E and W lines per minute (from talvex's start):"
python3 - "$work/sapsim/calls.log" "$dir"/console*.log <<'PY'
import re, sys, collections
lines = [l for f in sys.argv[2:] for l in open(f, errors="replace") if re.match(r"^[AEWINDX]\d{14} ", l)]
if not lines: sys.exit()
def sec(stamp): return int(stamp[8:10]) * 3600 + int(stamp[10:12]) * 60 + int(stamp[12:14])
t0 = min(sec(l[1:15]) for l in lines); per = collections.Counter()
for l in lines:
    if l[0] in "EW": per[(sec(l[1:15]) - t0) // 60] += 1
print("  " + " ".join("%d:%d" % (m, per[m]) for m in sorted(per)))
print("  all E and W lines: %d, all lines: %d" % (sum(per.values()), len(lines)))
calls = [l for l in open(sys.argv[1], errors="replace") if " CALL IN " in l]
print("  calls sapsim received: %d" % len(calls))
PY
python3 - "$work/times.txt" <<'PY'
import sys, statistics
good = []; mended = None; unsent = 0
for l in open(sys.argv[1]):
    n, t, what = (l.split() + [""])[:3]
    if what == "mended": mended = t
    elif t == "-": unsent += 1
    else: good.append(float(t))
if good:
    print("good units: %d at 03, %d not yet; seconds to 03: median %.1f, max %.1f" % (len(good), unsent, statistics.median(good), max(good)))
print("unit set back to 01 after its cause was mended: %s s to 03" % mended)
PY
echo "failing units by failures counted (talvex_unit_tid): $(talvex_sql "select coalesce(failures, 0) || 'x:' || count(*) from talvex_unit_tid group by failures order by failures" | tr '\n' ' ')"
echo "units: $(talvex_sql "select sstatus || ':' || count(*) from talvbuffer group by sstatus order by sstatus" | tr '\n' ' ')"
talvex_sql "select snummer, at, coalesce(due, 0) from bench_tries order by snummer, n" >"$work/tries.txt"
python3 - "$work/tries.txt" <<'PY'
import sys, collections
tries = collections.defaultdict(list)
for l in open(sys.argv[1]):
    n, at, due = l.strip().split("|")
    tries[int(float(n))].append((float(at), float(due)))
inside = 0; again = []
for n, ts in tries.items():
    for k, (at, due) in enumerate(ts):
        if due > 0 and at < due:
            inside += 1
            if k > 0: again.append(at - ts[k - 1][0])
units = len(set(n for n, ts in tries.items() if any(due > 0 and at < due for at, due in ts[1:])))
again.sort()
print("claims of failing units: %d (%d units); claims inside a pause: %d; units tried twice within their pause: %d%s"
      % (sum(len(ts) for ts in tries.values()), len(tries), inside, units,
         " (%.3f / %.3f / %.3f s after the try before: min / median / max)"
         % (again[0], again[len(again) // 2], again[-1]) if again else ""))
PY
# Per sender: the lines in its protocols (KILL_EVERY: one a run), and the most in one of them.
taken() {
  local n=0 runs=0 most=0 c f
  for f in "$@"; do
    [ -f "$f" ] || continue
    c=$(grep -c ' is taken by another sender' "$f" || true); n=$((n + c)); runs=$((runs + 1)); [ "$c" -gt "$most" ] && most=$c
  done
  echo "$n in $runs protocols (at most $most in one)"
}
echo "\"is taken by another sender\" lines: TALVEX $(taken "$dir"/console.log "$dir"/console-r*.log)${tp2:+; TALVEX-B1 $(taken "$dir/console-b1.log")}"
