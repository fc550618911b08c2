#!/usr/bin/env bash
# Installs what the build and the tests need (scripts/install-deps test), checks the include
# layers, starts a private PostgreSQL server for the tests (ORVANE_TEST_PG_URI), builds into
# build/ and runs every test with ctest. With CI=true warnings are errors, and two more trees
# are built and tested: build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer) and
# build-tsan/ (ThreadSanitizer). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps test

jobs=$(nproc 2>/dev/null || echo 2)
ci=false
if [ "${CI:-}" = "true" ]; then ci=true; fi
werror=-DORVANE_WERROR=OFF
if $ci; then werror=-DORVANE_WERROR=ON; fi

echo "== include layers"
scripts/check-layers

# The PostgreSQL cases of the tests use one private server (a Unix socket in its folder, no
# TCP), stopped and removed at the end however the run ends.
echo "== PostgreSQL server for the tests"
pgdir=$(mktemp -d /tmp/orvane-test-pg-XXXXXX)
stop_pg() {
  scripts/pg-instance stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$pgdir"
}
trap stop_pg EXIT
ORVANE_TEST_PG_URI=$(scripts/pg-instance start "$pgdir")
export ORVANE_TEST_PG_URI

echo "== build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=ON -DORVANE_BENCH=ON "$werror" \
  >/dev/null
cmake --build build -j"$jobs"
echo "== tests (build/)"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

if $ci; then
  echo "== sanitizer build (build-asan/)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF \
    "$werror" >/dev/null
  cmake --build build-asan -j"$jobs"
  echo "== tests (build-asan/)"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j"$jobs" --timeout 600)

  echo "== thread sanitizer build (build-tsan/)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DORVANE_TSAN=ON -DORVANE_BENCH=OFF \
    "$werror" >/dev/null
  cmake --build build-tsan -j"$jobs"
  echo "== tests (build-tsan/)"
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4" \
     ctest --output-on-failure -j"$jobs" --timeout 600)
fi
