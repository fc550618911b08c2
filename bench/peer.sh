#!/usr/bin/env bash
# Side-by-side check against a peer product, run by hand (never in ctest): Icinga 2
# (Debian's icinga2) with its REST API on 127.0.0.1 (configuration, API user and TLS
# certificates made for the run in a temporary folder, a free port, started and stopped here)
# holds as many host objects as our OLNX.CPUUSE holds rows for web01.lnx, each host carrying
# the same values as custom variables. wrk asks both for all of them: our QX_Get against
# GET /v1/objects/hosts?attrs=name&attrs=vars. At 100 rows/objects both are loaded with wrk
# (16 connections); at 20,000 the time of one full answer is measured (fastest of three).
# Goal: ours/icinga2 (request rate at 100) at least 2. The peer answers over TLS only, which
# is part of its cost. The last line reads
#   peer: ours/icinga2 X
# Usage: bench/peer.sh   (ORVANE_BUILD_DIR: build folder, default build, best a Release
#        build; ORVANE_BENCH_SECONDS: seconds of each wrk case, default 10)
# Installs its peers first: scripts/install-deps bench-peer (icinga2, wrk, openssl).
set -euo pipefail
name=peer.sh
source "$(dirname "$0")/common.sh"
seconds="${ORVANE_BENCH_SECONDS:-10}"
case "$seconds" in '' | *[!0-9]*) die "ORVANE_BENCH_SECONDS must be a number of seconds" ;; esac
{ [ "$seconds" -ge 1 ] && [ "$seconds" -le 300 ]; } || die "ORVANE_BENCH_SECONDS must be 1 to 300"
install_peers bench-peer
icinga_bin="$(command -v icinga2 || echo /usr/sbin/icinga2)"  # sbin may be off a user's PATH
[ -x "$icinga_bin" ] || die "icinga2 is missing (scripts/install-deps bench-peer installs it): $icinga_bin not found"
need_tools "$build/orvane-server" "$build/orvane-hub" wrk curl sqlite3 openssl
connections=16
wrk_threads=4
runs=3
api_user=bench
api_password="$(openssl rand -hex 12)"
auth="$(printf '%s:%s' "$api_user" "$api_password" | base64 -w0)"

# --- Icinga 2: one instance per object count, in $work/icinga-N.
icinga_pid=""
icinga_start() {
  local n="$1" dir="$work/icinga-$1" d
  mkdir -p "$dir"/{etc,data/certs,log,cache,spool,run}
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/data/certs/ca.key" \
    -out "$dir/data/certs/ca.crt" -days 2 -subj /CN=orvane-bench-ca 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/data/certs/peer.local.key" \
    -out "$dir/peer.csr" -subj /CN=peer.local 2>/dev/null
  openssl x509 -req -in "$dir/peer.csr" -CA "$dir/data/certs/ca.crt" -CAkey "$dir/data/certs/ca.key" \
    -CAcreateserial -out "$dir/data/certs/peer.local.crt" -days 2 2>/dev/null
  icinga_port="$(free_port)"
  cat >"$dir/etc/icinga2.conf" <<CONF
const NodeName = "peer.local"
const ZoneName = NodeName
object Endpoint NodeName { }
object Zone ZoneName { endpoints = [ NodeName ] }
object ApiListener "api" {
  bind_host = "127.0.0.1"
  bind_port = $icinga_port
  accept_config = false
  accept_commands = false
}
object ApiUser "$api_user" { password = "$api_password"; permissions = [ "objects/query/*" ] }
object CheckCommand "noop" { command = [ "/bin/true" ] }
include "hosts.conf"
CONF
  # No checker feature is configured, so no check ever runs; the values mirror fill_cpu_rows.
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
    printf "object Host \"web01-cpu%d\" { check_command = \"noop\"; enable_active_checks = false; vars.originnode = \"web01.lnx\"; vars.timestamp = \"1250610083000000\"; vars.cpu = %d; vars.userpct = %d; vars.syspct = %d; vars.idlepct = %d; vars.waitpct = %d; vars.busypct = %d }\n",
      i, i, 70 + i % 20, 10 + i % 7, 5 + i % 3, i % 2, 90 + i % 10 }' >"$dir/etc/hosts.conf"
  d=(-DConfiguration.RunAsUser="$(id -un)" -DConfiguration.RunAsGroup="$(id -gn)"
     -DConfiguration.ConfigDir="$dir/etc" -DConfiguration.DataDir="$dir/data"
     -DConfiguration.LogDir="$dir/log" -DConfiguration.CacheDir="$dir/cache"
     -DConfiguration.SpoolDir="$dir/spool" -DConfiguration.InitRunDir="$dir/run")
  (cd "$dir" && exec "$icinga_bin" daemon -c "$dir/etc/icinga2.conf" "${d[@]}") >"$dir/out.log" 2>&1 &
  icinga_pid=$!
  pids+=("$icinga_pid")
  local i
  for i in $(seq 1 1200); do  # at most 120 s: 20,000 objects take a while to load
    if (exec 3<>"/dev/tcp/127.0.0.1/$icinga_port") 2>/dev/null; then break; fi
    if ! kill -0 "$icinga_pid" 2>/dev/null; then
      grep -E 'critical|error' "$dir/out.log" | head -5 >&2
      die "icinga2 did not start (the command: $icinga_bin daemon -c $dir/etc/icinga2.conf; its log above)"
    fi
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$icinga_port") 2>/dev/null || die "icinga2 does not listen on 127.0.0.1:$icinga_port"
  icinga_url="https://127.0.0.1:$icinga_port/v1/objects/hosts?attrs=name&attrs=vars"
  local got
  got="$(curl -sfk --max-time 120 -H "Authorization: Basic $auth" -H 'Accept: application/json' "$icinga_url" |
    grep -o '"type":"Host"' | wc -l)"
  [ "$got" -eq "$n" ] || die "icinga2 answered $got hosts, not $n"
}
icinga_stop() {
  local i
  kill -TERM "$icinga_pid" 2>/dev/null || true
  for i in $(seq 1 300); do kill -0 "$icinga_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$icinga_pid" 2>/dev/null || true
  wait "$icinga_pid" 2>/dev/null || true
}

# Runs wrk against $2 with the extra arguments after it; prints the case's requests per second
# and fails when an answer was not a 2xx or a socket error occurred.
run_wrk() {
  local label="$1" url="$2" out rps
  shift 2
  out="$(timeout $((seconds + 30)) wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" --timeout 10s "$@" "$url")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "$out" >&2; die "$label: failed requests"; fi
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  [ -n "$rps" ] || { echo "$out" >&2; die "$label: no result from wrk"; }
  printf '%-14s %12s requests/s\n' "$label" "$rps" >&2
  echo "$rps"
}

# Fastest of $runs full answers of curl with the arguments given, in seconds.
best_time() {
  local best="" t r
  for r in $(seq 1 "$runs"); do
    t="$(curl -sf --max-time 300 -o /dev/null -w '%{time_total}' "$@")" || die "a request failed: ${*: -1}"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
  done
  echo "$best"
}

make_instance
post_script "$work/post.lua" "$cpu_envelope"
declare -A ours_rps peer_rps ours_s peer_s
for n in 100 20000; do
  fill_cpu_rows "$n"
  start_server KSH_MAX_ACTIVE=0  # wrk is one address standing for many clients
  got="$(curl -sf -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" "$service" | grep -o '<ROW>' | wc -l)"
  [ "$got" -eq "$n" ] || die "the QX_Get answered $got rows, not $n"
  icinga_start "$n"
  echo "$n rows/objects:" >&2
  if [ "$n" -eq 100 ]; then
    ours_rps[$n]="$(run_wrk "  orvane" "$service" -s "$work/post.lua")"
    peer_rps[$n]="$(run_wrk "  icinga2" "$icinga_url" -H "Authorization: Basic $auth" -H 'Accept: application/json')"
  fi
  ours_s[$n]="$(best_time -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" "$service")"
  peer_s[$n]="$(best_time -k -H "Authorization: Basic $auth" -H 'Accept: application/json' "$icinga_url")"
  printf '  one full answer: orvane %s s, icinga2 %s s\n' "${ours_s[$n]}" "${peer_s[$n]}" >&2
  icinga_stop
  stop_server
done

echo "20000 rows: orvane ${ours_s[20000]} s  icinga2 ${peer_s[20000]} s"
awk -v o="${ours_rps[100]}" -v p="${peer_rps[100]}" 'BEGIN { printf "peer: ours/icinga2 %.3f\n", o / p }'
