# Shared part of the load scripts bench/scale.sh, bench/peer.sh and bench/soak.sh: the
# build folder, free loopback ports, waiting for a listener, laying out an instance and
# starting orvane-server on it, and stopping everything a script started (EXIT trap).
# Sourced, never run. Callers set `name` (the script's name for messages) first, then call
# install_peers with their tier of scripts/install-deps.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVANE_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

die() { echo "$name: $*" >&2; exit 1; }

# Installs the script's peers: the packages of its tier $1 of scripts/install-deps (nothing
# when they are there; as root when they are not).
peer_tier="bench"
install_peers() {
  peer_tier="$1"
  "$root/scripts/install-deps" "$peer_tier" || die "its peers are missing (scripts/install-deps $peer_tier)"
}

need_tools() {
  local tool
  for tool in "$@"; do
    case "$tool" in
      /*) [ -x "$tool" ] || die "$tool is missing; build first" ;;
      *) command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps $peer_tier installs it)" ;;
    esac
  done
}

work="$(mktemp -d "/tmp/orvane-$name-XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most $2 tenths of a second, default 300) until 127.0.0.1:$1 accepts connections.
wait_port() {
  local i
  for i in $(seq 1 "${2:-300}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "nothing listens on 127.0.0.1:$1"
}

# Lays out the instance $work/instance with the sample hub.
make_instance() {
  ORVANE_BUILD_DIR="$build" "$root/scripts/prepare-instance" "$work/instance" >/dev/null
}

# Replaces the rows of web01.lnx in OLNX.CPUUSE by $1 rows (CPU 0 to $1 - 1).
fill_cpu_rows() {
  sqlite3 "$work/instance/hub.db" <<SQL
DELETE FROM "OLNX.CPUUSE" WHERE ORIGINNODE = 'web01.lnx';
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - 1)
INSERT INTO "OLNX.CPUUSE" (ORIGINNODE, TIMESTAMP, CPU, USERPCT, SYSPCT, IDLEPCT, WAITPCT, BUSYPCT)
SELECT 'web01.lnx', '1250610083000000', i, 70 + i % 20, 10 + i % 7, 5 + i % 3, i % 2, 90 + i % 10 FROM n;
SQL
}

# Starts orvane-server on the instance at a free port with the environment settings given as
# arguments (NAME=VALUE ...); sets server_pid, server_port and service (the SOAP endpoint).
start_server() {
  server_port="$(free_port)"
  (cd "$work/instance" &&
    exec env ORVANE_BROKER="$work/instance/broker.txt" KSH_DIRECTORY="$work/instance/HTML" \
      ORVANE_MESSAGES="$work/instance/messages" QX_ATTRLIB="$root/data/attrlib" \
      KDH_PORT="$server_port" KDH_BIND=127.0.0.1 ORVANE_TRACE=error \
      ORVANE_TRACE_FILE="$work/trace.log" "$@" "$build/orvane-server") >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
  service="http://127.0.0.1:$server_port/soap/"
}

# Stops the server start_server started (SIGTERM, at most 30 s, then SIGKILL).
stop_server() {
  local i
  kill -TERM "$server_pid" 2>/dev/null || true
  for i in $(seq 1 300); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# Resident memory of the server in kB: vm_kb FIELD (VmHWM: the peak, VmRSS: now).
vm_kb() {
  awk -v f="$1:" '$1 == f { print $2 }' "/proc/$server_pid/status"
}

# The QX_Get envelope of OLNX.CPUUSE for web01.lnx.
cpu_envelope='<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>'

# Writes a wrk Lua script posting the envelope $2 to the file $1.
post_script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.body = [[$2]]
LUA
}
