#!/usr/bin/env bash
# Installs what building and running need (scripts/install-deps run), builds build/, prepares
# the working instance under var/ with the sample hub, lists the sample hub's situations with
# orvane-cli, and runs the gateway (orvane-server) in the foreground until Ctrl-C or SIGTERM.
# --postgresql keeps the sample hub on a private PostgreSQL server in var/pg instead of the file
# var/hub.db (broker file var/broker-pg.txt); the server outlives the gateway and is stopped
# with `scripts/pg-instance stop var/pg`, which the script prints when the gateway has ended.
# ORVANE_BUILD_DIR names another build folder (default build).
set -euo pipefail
cd "$(dirname "$0")"

postgresql=false
for arg in "$@"; do
  case "$arg" in
    --postgresql) postgresql=true ;;
    -h|--help)
      echo "usage: ./run.sh [--postgresql]   (KDH_PORT=NNNN picks another port)"
      exit 0 ;;
    *) echo "run.sh: unknown argument '$arg' (usage: ./run.sh [--postgresql])" >&2; exit 2 ;;
  esac
done

# The broker file of the instance (the programs read ORVANE_BROKER, else var/broker.txt); on
# PostgreSQL it is var/broker-pg.txt, named before the commands printed for the user.
env_prefix=""
if $postgresql; then
  export ORVANE_BROKER=var/broker-pg.txt
  env_prefix="ORVANE_BROKER=$ORVANE_BROKER "
fi
broker="${ORVANE_BROKER:-var/broker.txt}"

build="${ORVANE_BUILD_DIR:-build}"
export ORVANE_BUILD_DIR="$build"
jobs=$(nproc 2>/dev/null || echo 2)

step_install() {
  scripts/install-deps run
}

step_build() {
  echo "== build ($build/)"
  # A first build of the product alone: the tests and benchmarks need packages the run tier
  # does not install (./test.sh adds them and turns both on).
  local parts=()
  [ -f "$build/CMakeCache.txt" ] || parts=(-DORVANE_TESTS=OFF -DORVANE_BENCH=OFF)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${parts[@]}" >/dev/null
  cmake --build "$build" -j"$jobs"
}

step_prepare() {
  if $postgresql; then
    echo "== working instance (var/, the sample hub on PostgreSQL in var/pg)"
    scripts/prepare-instance --postgresql var
  else
    echo "== working instance (var/)"
    scripts/prepare-instance var
  fi
}

# The sample hub's address: the third field of its line in the broker file (a file relative to
# the broker file's folder, or a URI).
sample_hub() {
  local address
  address=$(awk '$1 == "HUB_ORVANE" { print $3; exit }' "$broker" 2>/dev/null || true)
  case "$address" in
    postgresql://*|postgres://*|/*) printf '%s\n' "$address" ;;
    *) printf '%s\n' "$(dirname "$broker")/$address" ;;
  esac
}

# First name printed by a command's lines for which `check NAME` succeeds.
first_working() {
  local check="$1" name
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    if "$check" "$name"; then
      printf '%s\n' "$name"
      return 0
    fi
  done
  return 1
}

lists_by_type() { "$build/orvane-cli" listsit -n -t "$1" >/dev/null 2>&1; }
lists_by_system() { "$build/orvane-cli" listsit -n -m "$1" >/dev/null 2>&1; }

step_show() {
  echo "== situations of the sample hub: $env_prefix$build/orvane-cli listsit"
  "$build/orvane-cli" listsit
  local type system
  type=$("$build/orvane-cli" listsit -n -d '|' | cut -d'|' -f1 | awk '!seen[$0]++' |
         first_working lists_by_type || true)
  system=$("$build/orvane-hub" sql "$(sample_hub)" \
             "SELECT NODEL FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140'" 2>/dev/null |
           tail -n +2 | sed 's/[[:space:]]*$//' | grep -v '^[-[:space:]]*$' | awk '!seen[$0]++' |
           first_working lists_by_system || true)
  echo
  echo "More listings (from the repository root):"
  if [ -n "$type" ]; then
    echo "  $env_prefix$build/orvane-cli listsit -t '$type'      # the situations of one agent type"
  fi
  if [ -n "$system" ]; then
    echo "  $env_prefix$build/orvane-cli listsit -m '$system'      # situations distributed to one managed system, with status"
  fi
  echo "  $env_prefix$build/orvane-cli listsit -n -d ';'        # no titles, columns separated by ';'"
  echo "  $build/orvane-cli --help"
  if $postgresql; then
    echo "The hub's PostgreSQL server keeps running after the gateway stops (run.sh says how to"
    echo "stop it when the gateway ends)."
  fi
}

# Runs the gateway in the foreground on the working instance. exec: a signal to the process
# that started ./run.sh reaches orvane-server itself, which stops the gateway in order.
step_start() {
  local port="${KDH_PORT:-8620}" host="${KDH_BIND:-127.0.0.1}"
  case "$host" in *:*) host="[$host]" ;; esac
  local url="http://$host:$port"
  echo
  echo "== the gateway: $build/orvane-server (Ctrl-C stops it; KDH_PORT=NNNN ./run.sh picks another port)"
  echo "Console page: $url/soap/kshhsoap.htm"
  echo "A SOAP request from the shell:"
  cat <<EXAMPLE
  curl -s -H 'Content-Type: text/xml' $url/soap/ --data-binary \\
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>'
EXAMPLE
  echo
  if ! $postgresql; then
    exec "$build/orvane-server"
  fi
  # On PostgreSQL the script outlives the gateway to say, last, how to stop the database
  # server; a signal to the script (or Ctrl-C) is passed on to orvane-server, which stops in
  # order.
  local child status=0
  "$build/orvane-server" &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null || true' INT TERM HUP
  while kill -0 "$child" 2>/dev/null; do
    wait "$child" && status=0 || status=$?
  done
  trap - INT TERM HUP
  echo
  echo "The gateway has stopped; the hub's PostgreSQL server in var/pg still runs. Stop it with:"
  echo "  scripts/pg-instance stop var/pg"
  return "$status"
}

step_install
step_build
step_prepare
step_show
step_start
