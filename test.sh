#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test with ctest.
# With CI=true it also builds build-asan/ with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the tests there. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

jobs=$(nproc 2>/dev/null || echo 2)

echo "== build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests (build/)"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

if [ "${CI:-}" = "true" ]; then
  echo "== sanitizer build (build-asan/)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  echo "== tests (build-asan/)"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j"$jobs" --timeout 600)
fi
