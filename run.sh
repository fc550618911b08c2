#!/usr/bin/env bash
# Installs what is missing, builds build/, prepares the working instance under var/ with the
# sample hub, lists the sample hub's situations with orvane-cli, and starts the product.
# ORVANE_BUILD_DIR names another build folder (default build).
set -euo pipefail
cd "$(dirname "$0")"

build="${ORVANE_BUILD_DIR:-build}"
export ORVANE_BUILD_DIR="$build"
jobs=$(nproc 2>/dev/null || echo 2)

step_install() {
  scripts/install-deps
}

step_build() {
  echo "== build ($build/)"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs"
}

step_prepare() {
  echo "== working instance (var/)"
  scripts/prepare-instance var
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
  echo "== situations of the sample hub: $build/orvane-cli listsit"
  "$build/orvane-cli" listsit
  local type system
  type=$("$build/orvane-cli" listsit -n -d '|' | cut -d'|' -f1 | awk '!seen[$0]++' |
         first_working lists_by_type || true)
  system=$("$build/orvane-hub" sql var/hub.db \
             "SELECT NODEL FROM Z9SRV.TOBJACCL WHERE OBJCLASS='5140'" 2>/dev/null |
           tail -n +2 | sed 's/[[:space:]]*$//' | grep -v '^[-[:space:]]*$' | awk '!seen[$0]++' |
           first_working lists_by_system || true)
  echo
  echo "More listings (from the repository root):"
  if [ -n "$type" ]; then
    echo "  $build/orvane-cli listsit -t '$type'      # the situations of one agent type"
  fi
  if [ -n "$system" ]; then
    echo "  $build/orvane-cli listsit -m '$system'      # situations distributed to one managed system, with status"
  fi
  echo "  $build/orvane-cli listsit -n -d ';'        # no titles, columns separated by ';'"
  echo "  $build/orvane-cli --help"
}

step_start() {
  # The product's server starts here once it is built.
  :
}

step_install
step_build
step_prepare
step_show
step_start
