#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its seed corpus,
# several side by side. A fuzzer that finds a crash fails the run; its input is kept in
# build-fuzz/crashes/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$here/build-fuzz
seconds=${FUZZ_SECONDS:-5}
jobs=${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}
CC=clang CXX=clang++ bash "$here/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLETTERBELL_FUZZ=ON -DLETTERBELL_TESTS=OFF
shopt -s nullglob
mkdir -p "$dir/crashes"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One fuzzer from a copy of its seeds, with a home, runtime and temporary folder of its own:
# whatever it writes goes with its work folder, never to the user's folders or the shared
# /tmp. Leaves its log and exit status in the results folder.
run_one() {
  local fuzzer=$1 name corpus work status=0
  name=$(basename "$fuzzer")
  corpus=$here/tests/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/home" "$work/tmp"
  mkdir -m 0700 "$work/runtime"
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work/corpus"/; fi
  env -u LETTERBELL_CONFIG_HOME -u LETTERBELL_TEMP_DIR \
      HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
      XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" \
      "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$dir/crashes/$name-" "$work/corpus" >"$results/$name.log" 2>&1 || status=$?
  echo "$status" >"$results/$name.status"
  rm -rf "$work"
}

fuzzers=()
for fuzzer in "$dir"/tests/fuzz/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && fuzzers+=("$fuzzer")
done
for fuzzer in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$fuzzer" &
done
wait

failed=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  echo "-- $name"
  if [ "$(cat "$results/$name.status" 2>/dev/null || echo 1)" = 0 ]; then
    tail -n 1 "$results/$name.log"
  else
    tail -n 60 "$results/$name.log" 2>/dev/null || true
    echo "!! $name failed; the input is in $dir/crashes/"
    failed=1
  fi
done
exit $failed
