#!/usr/bin/env bash
# JSON load check of the gateway, run by hand (never in ctest): wrk at 16 connections, side by
# side in one run, on the 100 CPU rows of web01.lnx that bench/http_load.sh reads: the JSON
# face's read of them (GET /soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx), the SOAP
# QX_Get of the same rows, and bench_minimal_http, a bare libmicrohttpd handler answering the
# JSON answer's bytes. A non-2xx answer or a socket error fails the run. Goals: json/soap at
# least 1.0, json/minimal at least 0.4. The last line reads
#   ratio json/soap: X  ratio json/minimal: Y
# Usage: bench/json_load.sh   (ORVANE_BUILD_DIR: build folder, default build, best a Release
#        build; ORVANE_BENCH_SECONDS: seconds of each case, default 10)
# Installs its peers first: scripts/install-deps bench-http (wrk).
set -euo pipefail
export LC_ALL=C
name=json_load.sh
source "$(dirname "$0")/common.sh"
seconds="${ORVANE_BENCH_SECONDS:-10}"
case "$seconds" in '' | *[!0-9]*) die "ORVANE_BENCH_SECONDS must be a number of seconds" ;; esac
[ "$seconds" -ge 1 ] && [ "$seconds" -le 300 ] || die "ORVANE_BENCH_SECONDS must be 1 to 300"
connections=16
rows=100
server_threads=8  # the gateway's default KDH_THREADS; the minimal handler gets the same

install_peers bench-http
need_tools "$build/orvane-server" "$build/orvane-hub" "$build/bench/bench_minimal_http" wrk curl sqlite3

make_instance
fill_cpu_rows "$rows"
start_server KDH_THREADS="$server_threads"
json_url="http://127.0.0.1:$server_port/soap/api/v1/tables/OLNX.CPUUSE?target=web01.lnx"

curl -sf "$json_url" -o "$work/answer.json" || die "the JSON read failed"
got="$(grep -o '"CPU":' "$work/answer.json" | wc -l)"
[ "$got" -eq "$rows" ] || die "the JSON read answered $got rows, not $rows"
curl -sf -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" "$service" -o "$work/answer.xml" ||
  die "the QX_Get failed"
[ "$(grep -o '<ROW>' "$work/answer.xml" | wc -l)" -eq "$rows" ] || die "the QX_Get did not answer $rows rows"

minimal_port="$(free_port)"
"$build/bench/bench_minimal_http" "$work/answer.json" "$minimal_port" "$server_threads" >"$work/minimal.log" 2>&1 &
pids+=("$!")
wait_port "$minimal_port"
post_script "$work/post.lua" "$cpu_envelope"

threads=$(($(nproc) / 2))
[ "$threads" -ge 1 ] || threads=1
[ "$threads" -le "$connections" ] || threads="$connections"

# Requests per second of wrk against $2 (with the Lua script $3, when given) for the case $1.
run_case() {
  local case_name="$1" url="$2" script="${3:-}" out rate
  local args=(-t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s)
  [ -z "$script" ] || args+=(-s "$script")
  out="$(timeout $((seconds + 30)) wrk "${args[@]}" "$url" 2>&1)" || { echo "$out" >&2; die "$case_name: wrk failed"; }
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "$out" >&2; die "$case_name: failed requests"; fi
  rate="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  [ -n "$rate" ] || { echo "$out" >&2; die "$case_name: no result from wrk"; }
  printf '%-8s %12s requests/s   %s\n' "$case_name" "$rate" "$url" >&2
  echo "$rate"
}

echo "answers: json $(stat -c %s "$work/answer.json") bytes, soap $(stat -c %s "$work/answer.xml") bytes" \
  "($rows rows); $connections connections, wrk -t $threads, ${seconds} s a case" >&2
json="$(run_case json "$json_url")"
soap="$(run_case soap "$service" "$work/post.lua")"
minimal="$(run_case minimal "http://127.0.0.1:$minimal_port/")"
awk -v j="$json" -v s="$soap" -v m="$minimal" \
  'BEGIN { printf "ratio json/soap: %.3f  ratio json/minimal: %.3f\n", j / s, j / m }'
