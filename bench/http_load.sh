#!/usr/bin/env bash
# HTTP load check of the gateway, run by hand (never in ctest): wrk posts a QX_Get that
# answers 100 rows to orvane-server, and the same envelope to bench_minimal_http, a bare
# libmicrohttpd handler answering a fixed body of the same size; then wrk fetches a static
# file of that size from the gateway and from nginx (own configuration in a temporary
# folder). Everything listens on 127.0.0.1 at free ports and is stopped at the end.
# Goals: soap/minimal at least 0.4, static/nginx at least 0.5. The last line reads
#   ratio soap/minimal: X  ratio static/nginx: Y
# Usage: bench/http_load.sh   (ORVANE_BUILD_DIR: build folder, default build, best a Release
#        build; ORVANE_BENCH_SECONDS: seconds of each case, default 10)
# Installs its peers first: scripts/install-deps bench-http (wrk, nginx).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANE_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${ORVANE_BENCH_SECONDS:-10}"
connections=16
wrk_threads=4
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
(cd "$work/instance" &&
  ORVANE_BROKER="$work/instance/broker.txt" KSH_DIRECTORY="$work/instance/HTML" \
  ORVANE_MESSAGES="$work/instance/messages" QX_ATTRLIB="$root/data/attrlib" \
  KDH_PORT="$gateway_port" KDH_BIND=127.0.0.1 KDH_THREADS="$server_threads" ORVANE_TRACE=error \
  ORVANE_TRACE_FILE="$work/trace.log" exec "$build/orvane-server") >"$work/server.log" 2>&1 &
pids+=($!)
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
pids+=($!)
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
pids+=($!)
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

# Runs wrk against $2 (with the Lua script $3, when given); prints the case and its
# requests per second, and fails when any answer was not a 2xx or a socket error occurred.
run_case() {
  local name="$1" url="$2" script="${3:-}" out rps
  local args=(-t "$wrk_threads" -c "$connections" -d "${seconds}s" --timeout 10s)
  [ -z "$script" ] || args+=(-s "$script")
  out="$(timeout $((seconds + 30)) wrk "${args[@]}" "$url")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "http_load.sh: $name: failed requests" >&2
    echo "$out" >&2
    exit 1
  fi
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  [ -n "$rps" ] || { echo "http_load.sh: $name: no result from wrk" >&2; echo "$out" >&2; exit 1; }
  printf '%-8s %12s requests/s  (%s)\n' "$name" "$rps" "$url" >&2
  echo "$rps"
}

echo "cases: $connections connections, ${seconds} s each, answers of $size bytes ($rows rows)" >&2
soap="$(run_case soap "$service" "$work/post.lua")"
minimal="$(run_case minimal "http://127.0.0.1:$minimal_port/" "$work/post.lua")"
static="$(run_case static "$service""load.txt")"
nginx="$(run_case nginx "http://127.0.0.1:$nginx_port/load.txt")"

awk -v s="$soap" -v m="$minimal" -v f="$static" -v n="$nginx" \
  'BEGIN { printf "ratio soap/minimal: %.3f  ratio static/nginx: %.3f\n", s / m, f / n }'
