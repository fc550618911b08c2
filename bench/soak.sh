#!/usr/bin/env bash
# Soak check of the gateway, run by hand (never in ctest): wrk for SOAK_SECONDS (default 60) on 64 connections
# mixing QX_Get, persistent QX_Gets that expire (KSH_REQUEST_EXPIRY=5) and the status
# methods (bench/soak.lua), while slowhttptest holds 500 slow connections (slow headers)
# against the gateway. A probe (wrk, one connection, QX_Get only) measures the p99 latency
# of QX_Get, first with the gateway unloaded, then during the soak. Each soak connection
# pauses SOAK_PAUSE_MS (default 40: about 1,500 requests a second in all) before its next
# request, so that the load is one the gateway keeps up with and the probe's p99 shows what
# the load does to a request; without pauses (SOAK_PAUSE_MS=0) every request, the probe's
# too, queues behind the 64 outstanding ones and the p99 measures that queue's length. Everything runs on
# 127.0.0.1 at free ports and is stopped at the end.
# Goals: no errors (non-2xx answers, SOAP faults, socket errors of the soak or the probe),
# orvane-server's resident memory flat: B at the soak's end within about 1.5 A, A taken after
# the warm-up (once the probe under load has ended, 25 s in, when the persistent requests
# kept have long reached their steady number: they expire after 5 s and the scout deletes
# them every 5 s), p99 ratio within 2. The memory before the load and once the scout has
# deleted every persistent request are printed beside them. Every second a sampler notes the
# size of the hub file's write-ahead log (W: the largest, in MB; goal: under
# ORVANE_SQL_WAL_MAX_MB, 64) and the status writes answered (QX_Alert, QX_Acknowledge and
# QX_Reset counted ok by /metrics); Q is the write rate of the soak's last minute over its first
# (of its last and first third when it runs less than three minutes; goal: about 1, a rate that
# stays flat). The last line reads
#   soak: errors N rss-start A rss-end B p99-ratio R wal-max-mb W write-rate-ratio Q
# (A, B and W in MB)
# Usage: bench/soak.sh   (ORVANE_BUILD_DIR: build folder, default build, best Release)
# Installs its peers first: scripts/install-deps bench-soak (wrk, slowhttptest).
set -euo pipefail
name=soak.sh
source "$(dirname "$0")/common.sh"
install_peers bench-soak
need_tools "$build/orvane-server" "$build/orvane-hub" wrk curl sqlite3 slowhttptest
seconds="${SOAK_SECONDS:-60}"
connections=64
slow_connections=500
probe_seconds=20
expiry=5
pause_ms="${SOAK_PAUSE_MS:-40}"

# Sum of wrk's non-2xx answers and socket errors in its output $1.
wrk_errors() {
  awk '/Non-2xx/ { n += $NF }
       /Socket errors/ { gsub(/,/, ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) n += $i }
       END { print n + 0 }' <<<"$1"
}
# The 99% latency of wrk's --latency output $1, in milliseconds.
p99_ms() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : -1;
         if (f > 0) printf "%.3f\n", v * f }' <<<"$1"
}
# Status writes answered ok so far, from /metrics (empty when it cannot be read).
status_writes() {
  curl -sf --max-time 2 "http://127.0.0.1:$server_port/metrics" |
    awk '/^orvane_requests_total/ && /outcome="ok"/ && /method="QX_(Alert|Acknowledge|Reset)"/ { n += $NF }
         END { print n + 0 }'
}
# Every second until the file $work/sampling goes: "SECONDS WRITES WAL_BYTES" into $work/samples.
sample() {
  local start writes wal
  start="$(date +%s)"
  while [ -e "$work/sampling" ]; do
    writes="$(status_writes)" || writes=""
    wal="$(stat -c %s "$work/instance/hub.db-wal" 2>/dev/null || echo 0)"
    [ -n "$writes" ] && echo "$(($(date +%s) - start)) $writes $wal" >>"$work/samples"
    sleep 1
  done
}
established() {
  local hex
  hex="$(printf '%04X' "$server_port")"
  awk -v p=":$hex" '$2 ~ p"$" && $4 == "01" { n++ } END { print n + 0 }' /proc/net/tcp
}

make_instance
# The load comes from one address standing for many clients, and persistent requests are
# meant to pile up until they expire: the per-client caps of connections, running and kept
# requests are off. The slow connections still meet the request head time (KDH_HEADER_TIMEOUT):
# the server closes each after 10 s and slowhttptest opens new ones.
start_server KSH_REQUEST_EXPIRY="$expiry" KSH_MAX_ACTIVE=0 KSH_MAX_PERSISTED=0 KDH_MAX_PER_CLIENT=0
post_script "$work/get.lua" "$cpu_envelope"
curl -sf -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" "$service" | grep -q '<ROW>' ||
  die "the QX_Get answers no rows"

probe() {
  timeout $((probe_seconds + 30)) wrk -t 1 -c 1 -d "${probe_seconds}s" --timeout 10s --latency \
    -s "$work/get.lua" "$service"
}
echo "unloaded probe: ${probe_seconds} s, 1 connection" >&2
out="$(probe)"
p99_idle="$(p99_ms "$out")"
[ -n "$p99_idle" ] || { echo "$out" >&2; die "no latency from the unloaded probe"; }
errors="$(wrk_errors "$out")"
rss_idle="$(vm_kb VmRSS)"

echo "soak: ${seconds} s, $connections connections pausing $pause_ms ms, $slow_connections slow connections" >&2
slowhttptest -H -c "$slow_connections" -r 250 -i 10 -x 24 -p 5 -l $((seconds + 30)) \
  -u "$service" >"$work/slow.log" 2>&1 &
slow_pid=$!
pids+=("$slow_pid")
for i in $(seq 1 100); do  # at most 10 s for the slow connections to be open
  [ "$(established)" -lt "$slow_connections" ] || break
  sleep 0.1
done
slow_open="$(established)"
timeout $((seconds + 30)) wrk -t 4 -c "$connections" -d "${seconds}s" --timeout 10s \
  -s "$root/bench/soak.lua" "$service" -- "$pause_ms" >"$work/soak.out" 2>&1 &
soak_pid=$!
pids+=("$soak_pid")
touch "$work/sampling"
sample &
pids+=("$!")
sleep 5
out="$(probe)"
p99_load="$(p99_ms "$out")"
[ -n "$p99_load" ] || { echo "$out" >&2; die "no latency from the probe under load"; }
errors=$((errors + $(wrk_errors "$out")))
rss_start="$(vm_kb VmRSS)"
wait "$soak_pid" || die "the soak's wrk failed: $(cat "$work/soak.out")"
rm -f "$work/sampling"
slow_end="$(established)"
kill -TERM "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
soak_out="$(cat "$work/soak.out")"
faults="$(awk '$1 == "soak-errors" { print $2 }' <<<"$soak_out")"
[ -n "$faults" ] || { echo "$soak_out" >&2; die "no result from the soak's wrk"; }
errors=$((errors + faults + $(wrk_errors "$soak_out")))
rss_end="$(vm_kb VmRSS)"
alive=0
kill -0 "$server_pid" 2>/dev/null && alive=1
# The scout deletes expired requests once a minute: wait (at most 80 s) until none is kept,
# and note the memory then (a figure beside the goal, which is taken at the soak's end).
kept=""
for i in $(seq 1 80); do
  [ "$alive" -eq 1 ] || break
  kept="$(curl -sf --max-time 5 "http://127.0.0.1:$server_port/metrics" |
    awk '$1 == "orvane_persistent_requests" { print $2 }')" || kept=""
  [ "$kept" != "0" ] || break
  sleep 1
done
[ "$alive" -eq 1 ] && echo "persistent requests kept after the soak: ${kept:-unknown}; RSS then $(( $(vm_kb VmRSS) / 1024 )) MB" >&2

awk '/^Requests\/sec:/ { printf "soak requests/s %s\n", $2 } /requests in/ { print "soak " $0 }' <<<"$soak_out" >&2
grep -E 'Non-2xx|Socket errors' <<<"$soak_out" >&2 || true
echo "soak answers below 400 that were no clean 200 (faults): $faults" >&2
echo "slow connections open: $slow_open at the start, $slow_end at the end" >&2
echo "p99 of QX_Get: unloaded $p99_idle ms, under load $p99_load ms" >&2
echo "RSS before the load $((rss_idle / 1024)) MB, after the warm-up $((rss_start / 1024)) MB, at the end $((rss_end / 1024)) MB" >&2
[ "$alive" -eq 1 ] || die "orvane-server is gone"
# The largest log, and the writes of the first and the last window (a minute, or a third of a
# shorter soak) taken from the samples nearest its ends.
window=$((seconds >= 180 ? 60 : seconds / 3))
read -r wal_max rate_first rate_last < <(awk -v w="$window" '
  { t[NR] = $1; c[NR] = $2; if ($3 > wal) wal = $3 }
  END {
    if (NR < 2) { print wal / 1048576, 0, 0; exit }
    first = 0; for (i = 1; i <= NR; i++) if (t[i] - t[1] >= w) { first = (c[i] - c[1]) / (t[i] - t[1]); break }
    last = 0; for (i = NR; i >= 1; i--) if (t[NR] - t[i] >= w) { last = (c[NR] - c[i]) / (t[NR] - t[i]); break }
    printf "%.1f %.3f %.3f\n", wal / 1048576, first, last
  }' "$work/samples")
echo "hub log at most $wal_max MB; status writes a second: first $window s $rate_first, last $window s $rate_last" >&2
awk -v e="$errors" -v a="$rss_start" -v b="$rss_end" -v i="$p99_idle" -v l="$p99_load" \
  -v w="$wal_max" -v f="$rate_first" -v z="$rate_last" \
  'BEGIN { printf "soak: errors %d rss-start %.1f rss-end %.1f p99-ratio %.2f wal-max-mb %.1f write-rate-ratio %.2f\n",
           e, a / 1024, b / 1024, l / i, w, (f > 0 ? z / f : 0) }'
