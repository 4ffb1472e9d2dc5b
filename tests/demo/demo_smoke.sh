#!/usr/bin/env bash
# The demo as CI runs it: the programs of this build, the run folder in the build folder.
# It passes when the demo ends well and shows the converter's rows and the sender's units.
set -euo pipefail
out=$(bash "$VELK_SOURCE_DIR/scripts/demo.sh" 2>&1) || { printf '%s\n' "$out"; echo "demo.sh failed" >&2; exit 1; }
printf '%s\n' "$out"
for expected in \
  '=== ordvik: SAP sends the demo IDocs' \
  '047140000  4500004714  20261214   C-311       EUR       Spare parts' \
  '4500004714  20      VK-PIN-4X20   250       PC    0,04' \
  'ordvik stopped (exit code 0)' \
  '3        03       WEST      ORD'; do
  grep -qF -- "$expected" <<<"$out" || { echo "missing in the demo's output: $expected" >&2; exit 1; }
done
# The sender's three IDocs are at sapsim.
[ "$(grep -c '^=== IDoc flat file at sapsim' <<<"$out")" -eq 3 ] || { echo "sapsim does not show the sender's three IDocs" >&2; exit 1; }
# The converter's step comes first.
first=$(grep -m1 -E '^=== (ordvik|skelmo|talvex)' <<<"$out")
[[ $first == "=== ordvik"* ]] || { echo "the demo does not start with the converter: $first" >&2; exit 1; }
