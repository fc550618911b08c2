#!/usr/bin/env bash
# Load check of the listing command, run by hand: builds a hub of 20,000 situations, then
# times `orvane-cli listsit -n` against the sqlite3 shell printing the same two columns of the
# same database. Goal: orvane-cli takes at most twice the shell's time.
# Usage: bench/listsit.sh [SITUATIONS]   (ORVANE_BUILD_DIR: build folder, default build;
#        RUNS: timed runs per command without hyperfine, default 20)
# Installs its peer first: scripts/install-deps bench-listsit (the sqlite3 shell); hyperfine
# is used when it is there, never installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANE_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
count="${1:-20000}"
runs="${RUNS:-20}"
"$root/scripts/install-deps" bench-listsit ||
  { echo "listsit.sh: its peer is missing (scripts/install-deps bench-listsit)" >&2; exit 1; }

for tool in "$build/orvane-cli" "$build/orvane-hub"; do
  [ -x "$tool" ] || { echo "listsit.sh: $tool is missing; build first" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "listsit.sh: the sqlite3 shell is missing" >&2; exit 1; }

work="$(mktemp -d /tmp/orvane-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The hub: tables only, then the situations, a few agent types in turn.
"$build/orvane-hub" init --empty "$work/hub.db" >/dev/null
sqlite3 "$work/hub.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO "Z9SRV.TSITDESC" (SITNAME, AFFINITIES)
SELECT printf('Bench_Situation_%06d', i),
       CASE i % 4 WHEN 0 THEN '1000000000000000000000000000000000000000000'
                  WHEN 1 THEN '2000000000000000000000000000000000000000000'
                  WHEN 2 THEN '4000000000000000000000000000000000000000000'
                  ELSE '00000W0000000000000000000000000000000000000' END
FROM n;
SQL
echo "BENCH BENCH hub.db" >"$work/broker.txt"
export ORVANE_BROKER="$work/broker.txt" ORVANE_MESSAGES="$root/data/messages"

cli=("$build/orvane-cli" listsit -n)
shell=(sqlite3 "$work/hub.db" 'SELECT AFFINITIES, SITNAME FROM "Z9SRV.TSITDESC"')

# Both must print every situation.
cli_rows=$("${cli[@]}" | wc -l)
shell_rows=$("${shell[@]}" | wc -l)
echo "rows: orvane-cli $cli_rows, sqlite3 $shell_rows (of $count)"
[ "$cli_rows" -eq "$count" ] || { echo "listsit.sh: orvane-cli printed $cli_rows rows" >&2; exit 1; }

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 3 --export-json "$work/times.json" \
    "$build/orvane-cli listsit -n" \
    "sqlite3 $work/hub.db 'SELECT AFFINITIES, SITNAME FROM \"Z9SRV.TSITDESC\"'"
  python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("ratio orvane-cli / sqlite3: %.2f" % (r[0]["median"] / r[1]["median"]))
PY
  exit 0
fi

# Without hyperfine: alternate the two commands and compare the medians.
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
elapsed() {  # nanoseconds of one run of the command
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}
"${cli[@]}" >/dev/null; "${shell[@]}" >/dev/null  # warm up
: >"$work/cli.times"; : >"$work/shell.times"
for _ in $(seq "$runs"); do
  elapsed "${cli[@]}" >>"$work/cli.times"
  elapsed "${shell[@]}" >>"$work/shell.times"
done
cli_ns=$(median <"$work/cli.times")
shell_ns=$(median <"$work/shell.times")
awk -v c="$cli_ns" -v s="$shell_ns" -v n="$runs" 'BEGIN {
  printf "orvane-cli listsit -n: %.1f ms (median of %d)\n", c / 1e6, n
  printf "sqlite3 shell:         %.1f ms (median of %d)\n", s / 1e6, n
  printf "ratio orvane-cli / sqlite3: %.2f (goal: at most 2)\n", c / s
}'
