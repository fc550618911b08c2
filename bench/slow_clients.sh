#!/usr/bin/env bash
# Slow-client check of the gateway, run by hand (never in ctest): slowhttptest opens 3,000
# connections from 127.0.0.1 (500 a second), each sending a header line every 10 s and never
# ending its request head, while another client on 127.0.0.2 (curl --interface) posts a
# QX_Get once a second, 15 s into the attack, giving each answer at most 5 s. orvane-server starts with a soft file limit of 1,024 (the usual
# default; the hard limit is left as it is, so the server may raise its soft limit).
# Goal: every probe answered, the slowest within a second (a probe without an answer counts
# as 5 s). The last line reads
#   slow-clients: answered N of M max X s median Y s
# Usage: bench/slow_clients.sh   (ORVANE_BUILD_DIR: build folder, default build)
# Installs its peers first: scripts/install-deps bench-soak (slowhttptest, curl).
set -euo pipefail
name=slow_clients.sh
source "$(dirname "$0")/common.sh"
install_peers bench-soak
need_tools "$build/orvane-server" curl slowhttptest prlimit
attack_seconds=90
build_up=15  # seconds of attack before the first probe
probes=10
probe_limit=5

make_instance
start_server prlimit --nofile=1024: --
curl -sf -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" "$service" | grep -q '<ROW>' ||
  die "the QX_Get answers no rows"

echo "attack: slowhttptest -c 3000 -H -i 10 -r 500 from 127.0.0.1 for $attack_seconds s" >&2
slowhttptest -H -c 3000 -i 10 -r 500 -l "$attack_seconds" -u "$service" >"$work/slow.log" 2>&1 &
slow_pid=$!
pids+=("$slow_pid")
sleep "$build_up"

times=()
answered=0
for i in $(seq 1 "$probes"); do
  t="$(curl -s -o "$work/probe.xml" -w '%{time_total}' --interface 127.0.0.2 --max-time "$probe_limit" \
       -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" "$service" || true)"
  if grep -q '<ROW>' "$work/probe.xml" 2>/dev/null; then
    answered=$((answered + 1))
    times+=("$t")
  else
    times+=("$probe_limit")
    echo "probe $i: no answer within $probe_limit s" >&2
  fi
  rm -f "$work/probe.xml"
  sleep 1
done
kill -0 "$server_pid" 2>/dev/null || die "orvane-server is gone"
printf '%s\n' "${times[@]}" | sort -n | awk -v a="$answered" -v m="$probes" \
  '{ t[NR] = $1 } END { printf "slow-clients: answered %d of %d max %.3f s median %.3f s\n", a, m, t[NR], t[int((NR + 1) / 2)] }'
