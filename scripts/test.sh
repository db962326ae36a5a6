#!/usr/bin/env bash
# Builds everything and runs every test: the unit, integration (real servers started by
# the tests themselves on 127.0.0.1) and window tests; then the non-window tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer; then a short run of each fuzzer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$here/scripts/install-deps.sh"

echo "== build"
bash "$here/scripts/build.sh" "$here/build" -DLETTERBELL_TESTS=ON
echo "== tests"
(cd "$here/build" && ctest --no-tests=error --output-on-failure --parallel "$jobs" --timeout 600)

echo "== sanitizer build"
bash "$here/scripts/build.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DLETTERBELL_SANITIZE=ON -DLETTERBELL_TESTS=ON
echo "== sanitizer tests"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --no-tests=error --output-on-failure --parallel "$jobs" --timeout 900 -LE ui)

echo "== fuzz smoke"
bash "$here/scripts/fuzz-smoke.sh"
echo "== all tests passed"
