#!/usr/bin/env bash
# Scale check of the gateway, run by hand (never in ctest): a QX_Get of the whole
# OLNX.CPUUSE rows of one system at 1,000, 20,000, 100,000 and 400,000 rows, each size on a
# freshly started orvane-server (127.0.0.1, a free port) so that its peak resident memory
# (VmHWM) is that size's own. Each size is asked three times; the fastest answer counts.
# Goals: time grows linearly (t(400k) within 1.2 times 20 * t(20k)), and the peak RSS at
# 400k within 1.5 times that at 1k. The last line reads
#   scale: time-ratio X rss-ratio Y     (X = t(400k) / (20 * t(20k)), Y = rss(400k) / rss(1k))
# Usage: bench/scale.sh   (ORVANE_BUILD_DIR: build folder, default build; best Release)
# Installs its tools first: scripts/install-deps bench-scale.
set -euo pipefail
name=scale.sh
source "$(dirname "$0")/common.sh"
install_peers bench-scale
need_tools "$build/orvane-server" "$build/orvane-hub" curl sqlite3

sizes=(1000 20000 100000 400000)
runs=3
# The largest answer is about 100 MB; the body, result and XML caps get room above it.
limits=(ORVANE_SQL_MAX_RESULT_MB=1024 KSH_XML_MAX_MB=1024 KSH_XML_MAX_ELEMENTS=0 KDH_TIMEOUT=600)

make_instance
declare -A secs rss bytes
printf '%8s %10s %12s %10s\n' rows seconds answer-MB peak-MB >&2
for n in "${sizes[@]}"; do
  fill_cpu_rows "$n"
  start_server "${limits[@]}"
  best=""
  for r in $(seq 1 "$runs"); do
    t="$(curl -sf --max-time 600 -H 'Content-Type: text/xml' --data-binary "$cpu_envelope" \
      -o "$work/answer.xml" -w '%{time_total}' "$service")" || die "the QX_Get of $n rows failed"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
  done
  got="$(grep -o '<ROW>' "$work/answer.xml" | wc -l)"
  if [ "$got" -ne "$n" ]; then
    head -c 2000 "$work/answer.xml" >&2
    die "the QX_Get answered $got rows, not $n"
  fi
  secs[$n]="$best"
  rss[$n]="$(vm_kb VmHWM)"
  bytes[$n]="$(stat -c %s "$work/answer.xml")"
  stop_server
  awk -v n="$n" -v t="$best" -v b="${bytes[$n]}" -v r="${rss[$n]}" \
    'BEGIN { printf "%8d %10.3f %12.1f %10.1f\n", n, t, b / 1048576, r / 1024 }' >&2
done

awk -v t4="${secs[400000]}" -v t2="${secs[20000]}" -v r4="${rss[400000]}" -v r1="${rss[1000]}" \
  'BEGIN { printf "scale: time-ratio %.3f rss-ratio %.3f\n", t4 / (20 * t2), r4 / r1 }'
