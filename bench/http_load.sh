#!/usr/bin/env bash
# HTTP load check of the gateway, run by hand (never in ctest): wrk posts a QX_Get that
# answers 100 rows to orvane-server, and the same envelope to bench_minimal_http, a bare
# libmicrohttpd handler answering a fixed body of the same size; then wrk fetches a static
# file of that size from the gateway and from nginx (own configuration in a temporary
# folder). Each of the four cases runs at 1, 4, 16 and 64 connections; beside each rate it
# prints the server's CPU per request (utime + stime of orvane-server, of the minimal
# handler or of nginx's workers, from /proc/PID/stat before and after the run, over the
# requests wrk made) and how busy wrk's own threads were. Everything listens on 127.0.0.1 at
# free ports and is stopped at the end. A non-2xx answer or a socket error fails the run.
# Goals (at 16 connections): soap/minimal at least 0.4, static/nginx at least 0.75, SOAP's CPU
# per request at most 8 times the minimal handler's; soap at 64 connections at least 1.5 times
# its rate at 16. The last two lines read
#   scaling soap 64/16: W
#   ratio soap/minimal: X  ratio static/nginx: Y  cpu soap/minimal: Z
# Usage: bench/http_load.sh   (ORVANE_BUILD_DIR: build folder, default build, best a Release
#        build; ORVANE_BENCH_SECONDS: seconds of each case at each connection count, default
#        10: 16 runs, under 3 minutes in all at the default)
# Installs its peers first: scripts/install-deps bench-http (wrk, nginx).
set -euo pipefail
export LC_ALL=C  # decimal points in the figures, whatever the caller's locale
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANE_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${ORVANE_BENCH_SECONDS:-10}"
connection_counts=(1 4 16 64)
rows=100
server_threads=8  # the gateway's default KDH_THREADS; the floors get the same

case "$seconds" in
  '' | *[!0-9]*) echo "http_load.sh: ORVANE_BENCH_SECONDS must be a number of seconds" >&2; exit 1 ;;
esac
if [ "$seconds" -lt 1 ] || [ "$seconds" -gt 300 ]; then
  echo "http_load.sh: ORVANE_BENCH_SECONDS must be 1 to 300" >&2
  exit 1
fi
"$root/scripts/install-deps" bench-http ||
  { echo "http_load.sh: its peers are missing (scripts/install-deps bench-http)" >&2; exit 1; }
for tool in "$build/orvane-server" "$build/orvane-hub" "$build/bench/bench_minimal_http"; do
  [ -x "$tool" ] || { echo "http_load.sh: $tool is missing; build first" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"  # sbin may be off a user's PATH
for tool in wrk curl sqlite3 "$nginx_bin"; do
  command -v "$tool" >/dev/null ||
    { echo "http_load.sh: $(basename "$tool") is missing (scripts/install-deps bench-http installs it)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvane-http-load-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 30 s) until something accepts connections on 127.0.0.1:$1.
wait_port() {
  local i
  for i in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "http_load.sh: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# The instance: the sample hub with 100 CPU rows for web01.lnx (a system that is online).
ORVANE_BUILD_DIR="$build" "$root/scripts/prepare-instance" "$work/instance" >/dev/null
sqlite3 "$work/instance/hub.db" <<SQL
DELETE FROM "OLNX.CPUUSE" WHERE ORIGINNODE = 'web01.lnx';
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1)
INSERT INTO "OLNX.CPUUSE" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT)
SELECT 'web01.lnx', '1250610083000000', i, 70 + i % 20, 10 + i % 7, 5 + i % 3, i % 2, 90 + i % 10 FROM n;
SQL

gateway_port="$(free_port)"
# wrk's 64 connections come from one address standing for many clients, and a case's
# connections may still be closing when the next case opens its own: the per-client
# connection limit (KDH_MAX_PER_CLIENT, 64 by default) is off for the run.
(cd "$work/instance" &&
  ORVANE_BROKER="$work/instance/broker.txt" KSH_DIRECTORY="$work/instance/HTML" \
  ORVANE_MESSAGES="$work/instance/messages" QX_ATTRLIB="$root/data/attrlib" \
  KDH_PORT="$gateway_port" KDH_BIND=127.0.0.1 KDH_THREADS="$server_threads" KDH_MAX_PER_CLIENT=0 \
  ORVANE_TRACE=error \
  ORVANE_TRACE_FILE="$work/trace.log" exec "$build/orvane-server") >"$work/server.log" 2>&1 &
gateway_pid=$!  # the subshell execs the server: this is orvane-server's own process
pids+=("$gateway_pid")
wait_port "$gateway_port"
service="http://127.0.0.1:$gateway_port/soap/"

envelope='<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>'
curl -sf -H 'Content-Type: text/xml' --data-binary "$envelope" "$service" -o "$work/answer.xml"
got="$(grep -o '<ROW>' "$work/answer.xml" | wc -l)"
if [ "$got" -ne "$rows" ]; then
  echo "http_load.sh: the QX_Get answered $got rows, not $rows" >&2
  head -c 2000 "$work/answer.xml" >&2
  exit 1
fi
size="$(stat -c %s "$work/answer.xml")"

# The same body for the minimal handler, and a static file of that size for both servers.
minimal_port="$(free_port)"
"$build/bench/bench_minimal_http" "$work/answer.xml" "$minimal_port" "$server_threads" >"$work/minimal.log" 2>&1 &
minimal_pid=$!
pids+=("$minimal_pid")
mkdir -p "$work/nginx/www"
head -c "$size" /dev/zero | tr '\0' 'x' >"$work/instance/HTML/load.txt"
cp "$work/instance/HTML/load.txt" "$work/nginx/www/load.txt"
chmod 755 "$work" "$work/nginx" "$work/nginx/www"  # nginx's workers may run as another user
chmod 644 "$work/nginx/www/load.txt"
nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes $server_threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type text/plain;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
NGINX
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx/out.log" 2>&1 &
nginx_pid=$!  # the master (daemon off): it answers nothing, its workers do
pids+=("$nginx_pid")
wait_port "$minimal_port"
wait_port "$nginx_port"
for url in "$service""load.txt" "http://127.0.0.1:$nginx_port/load.txt"; do
  [ "$(curl -sf "$url" | wc -c)" -eq "$size" ] || { echo "http_load.sh: $url is not $size bytes" >&2; exit 1; }
done
[ "$(curl -sf -H 'Content-Type: text/xml' --data-binary "$envelope" "http://127.0.0.1:$minimal_port/" | wc -c)" -eq "$size" ] ||
  { echo "http_load.sh: the minimal handler's answer is not $size bytes" >&2; exit 1; }

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.body = [[$envelope]]
LUA

# --- CPU accounting. Fields 14 and 15 of /proc/PID/stat are the process's user and system
# time (all its threads) in clock ticks; 16 and 17 those of its children it has waited for.
clk_tck="$(getconf CLK_TCK)"
cores="$(nproc)"

# Prints the sum of the fields $1 and $2 of /proc/PID/stat over the processes $3...
stat_ticks() {
  local a=$(($1 - 3)) b=$(($2 - 3)) pid line sum=0
  local -a f
  shift 2
  for pid in "$@"; do
    read -r line <"/proc/$pid/stat" || { echo "http_load.sh: process $pid is gone" >&2; return 1; }
    line="${line##*) }"  # after the command name, which may hold spaces: field 3 on
    read -ra f <<<"$line"
    sum=$((sum + f[a] + f[b]))
  done
  echo "$sum"
}

# The processes that answer: orvane-server for soap and static, the minimal handler's, and
# nginx's workers (children of the master; all of them up before the first nginx case).
for pid in "$gateway_pid" "$minimal_pid"; do
  kill -0 "$pid" 2>/dev/null || { echo "http_load.sh: process $pid stopped; its log is in $work" >&2; exit 1; }
done
[ "$(cat "/proc/$gateway_pid/comm")" = orvane-server ] ||
  { echo "http_load.sh: process $gateway_pid is $(cat "/proc/$gateway_pid/comm"), not orvane-server" >&2; exit 1; }
[ "$(cat "/proc/$minimal_pid/comm")" = bench_minimal_h ] ||  # comm holds 15 characters
  { echo "http_load.sh: process $minimal_pid is $(cat "/proc/$minimal_pid/comm"), not bench_minimal_http" >&2; exit 1; }
nginx_workers=()
for _ in $(seq 1 100); do  # at most 10 s
  nginx_workers=()
  read -ra nginx_workers <"/proc/$nginx_pid/task/$nginx_pid/children" || true  # no newline at its end
  [ "${#nginx_workers[@]}" -lt "$server_threads" ] || break
  sleep 0.1
done
[ "${#nginx_workers[@]}" -eq "$server_threads" ] ||
  { echo "http_load.sh: nginx has ${#nginx_workers[@]} workers, not $server_threads" >&2; exit 1; }

# wrk's threads at $1 connections: half the cores (the other half for the server's
# threads), at least one, at most one per connection.
wrk_threads() {
  local threads=$((cores / 2))
  [ "$threads" -ge 1 ] || threads=1
  [ "$threads" -le "$1" ] || threads="$1"
  echo "$threads"
}

# Runs wrk against $3 at $2 connections (with the Lua script $4, when given), the case $1
# served by the processes in server_pids; fails when any answer was not a 2xx or a socket
# error occurred. Runs in this shell (not in a $(...)), so that the script's own children's
# time (fields 16 and 17 of /proc/$$/stat) counts wrk once it is reaped. Sets case_rps,
# case_cpu_us (server CPU per request, microseconds) and case_wrk_busy (wrk's CPU over its
# threads' wall time, percent: near 100, wrk itself is the limit).
run_case() {
  local name="$1" connections="$2" url="$3" script="${4:-}" out requests server0 server1 wrk0 wrk1 t0 t1
  local threads
  threads="$(wrk_threads "$connections")"
  local args=(-t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s)
  [ -z "$script" ] || args+=(-s "$script")
  server0="$(stat_ticks 14 15 "${server_pids[@]}")"
  wrk0="$(stat_ticks 16 17 $$)"
  t0="$EPOCHREALTIME"
  out="$(timeout $((seconds + 30)) wrk "${args[@]}" "$url" 2>&1)" ||
    { echo "http_load.sh: $name at $connections connections: wrk failed" >&2; echo "$out" >&2; exit 1; }
  t1="$EPOCHREALTIME"
  server1="$(stat_ticks 14 15 "${server_pids[@]}")"
  wrk1="$(stat_ticks 16 17 $$)"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "http_load.sh: $name at $connections connections: failed requests" >&2
    echo "$out" >&2
    exit 1
  fi
  case_rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  requests="$(awk '$2 == "requests" && $3 == "in" { print $1 }' <<<"$out")"
  if [ -z "$case_rps" ] || [ -z "$requests" ] || [ "$requests" -eq 0 ]; then
    echo "http_load.sh: $name at $connections connections: no result from wrk" >&2
    echo "$out" >&2
    exit 1
  fi
  [ "$server1" -gt "$server0" ] ||
    { echo "http_load.sh: $name at $connections connections: the server used no CPU time" >&2; exit 1; }
  case_cpu_us="$(awk -v t=$((server1 - server0)) -v hz="$clk_tck" -v n="$requests" \
    'BEGIN { printf "%.3f", t / hz / n * 1e6 }')"
  case_wrk_busy="$(awk -v t=$((wrk1 - wrk0)) -v hz="$clk_tck" -v t0="$t0" -v t1="$t1" -v th="$threads" \
    'BEGIN { printf "%.0f", t / hz / ((t1 - t0) * th) * 100 }')"
  printf '%-8s %12s %14.1f %8s %%   %s\n' "$name" "$case_rps" "$case_cpu_us" "$case_wrk_busy" "$url" >&2
  if [ "$case_wrk_busy" -ge 90 ]; then
    echo "http_load.sh: note: wrk kept its $threads threads ${case_wrk_busy} % busy: it may be the limit of $name" >&2
  fi
}

declare -A rps cpu
echo "answers of $size bytes ($rows rows), ${seconds} s a case; $cores cores, server threads $server_threads;" \
  "server us/request: the server's utime + stime per request; wrk busy: wrk's CPU over its threads' wall time" >&2
for connections in "${connection_counts[@]}"; do
  echo >&2
  echo "$connections connections (wrk -t $(wrk_threads "$connections"))" >&2
  printf '%-8s %12s %14s %10s   %s\n' case requests/s "us/request" "wrk busy" url >&2
  server_pids=("$gateway_pid")
  run_case soap "$connections" "$service" "$work/post.lua"
  rps[soap,$connections]="$case_rps"; cpu[soap,$connections]="$case_cpu_us"
  server_pids=("$minimal_pid")
  run_case minimal "$connections" "http://127.0.0.1:$minimal_port/" "$work/post.lua"
  rps[minimal,$connections]="$case_rps"; cpu[minimal,$connections]="$case_cpu_us"
  server_pids=("$gateway_pid")
  run_case static "$connections" "$service""load.txt"
  rps[static,$connections]="$case_rps"; cpu[static,$connections]="$case_cpu_us"
  server_pids=("${nginx_workers[@]}")
  run_case nginx "$connections" "http://127.0.0.1:$nginx_port/load.txt"
  rps[nginx,$connections]="$case_rps"; cpu[nginx,$connections]="$case_cpu_us"
done
echo >&2

awk -v s64="${rps[soap,64]}" -v s16="${rps[soap,16]}" 'BEGIN { printf "scaling soap 64/16: %.3f\n", s64 / s16 }'
awk -v s="${rps[soap,16]}" -v m="${rps[minimal,16]}" -v f="${rps[static,16]}" -v n="${rps[nginx,16]}" \
  -v cs="${cpu[soap,16]}" -v cm="${cpu[minimal,16]}" \
  'BEGIN { printf "ratio soap/minimal: %.3f  ratio static/nginx: %.3f  cpu soap/minimal: %.3f\n", s / m, f / n, cs / cm }'
