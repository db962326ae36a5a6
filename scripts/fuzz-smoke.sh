#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its seed corpus.
# A fuzzer that finds a crash fails the run; its input is kept in build-fuzz/crashes/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$here/build-fuzz
seconds=${FUZZ_SECONDS:-5}
CC=clang CXX=clang++ bash "$here/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLETTERBELL_FUZZ=ON -DLETTERBELL_TESTS=OFF
shopt -s nullglob
failed=0
mkdir -p "$dir/crashes"
for fuzzer in "$dir"/tests/fuzz/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus=$here/tests/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  # The fuzzer's seeds, and a home, runtime and temporary folder of its own: whatever it
  # writes goes with the work folder, never to the user's folders or the shared /tmp.
  mkdir -p "$work/corpus" "$work/home" "$work/tmp"
  mkdir -m 0700 "$work/runtime"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus"/
  echo "-- $name"
  if env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" \
       -u LETTERBELL_CONFIG_HOME -u LETTERBELL_TEMP_DIR \
       "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$dir/crashes/$name-" "$work/corpus" >"$work.log" 2>&1; then
    tail -n 1 "$work.log"
  else
    tail -n 60 "$work.log"
    echo "!! $name failed; the input is in $dir/crashes/"
    failed=1
  fi
  rm -rf "$work" "$work.log"
done
exit $failed
