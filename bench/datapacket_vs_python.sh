#!/usr/bin/env bash
# Load speed and memory of a 100,000-row mail log, against Python's xml.etree on the same
# file. Builds the benchmark into build-bench unless BENCH is given.
#   bench/datapacket_vs_python.sh [ROWS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-100000}
bench=${BENCH:-}
if [ -z "$bench" ]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLETTERBELL_BENCH=ON \
    -DLETTERBELL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" --parallel 8 --target KXDataPacketBench >/dev/null
  bench=$here/build-bench/bench/KXDataPacketBench
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/MailLog.xml
"$bench" --write "$file" "$rows"
size_kb=$(( $(stat -c %s "$file") / 1024 ))

# Time: best of 5 loads. Memory: one load in a fresh process (later rounds would only show
# what the allocator kept from the rounds before).
ours=$("$bench" --load "$file" 5)
ours_s=$(awk '/best_load_seconds/ {print $2}' <<<"$ours")
once=$("$bench" --load "$file" 1)
peak_kb=$(awk '/peak_rss_kb/ {print $2}' <<<"$once")
before_kb=$(awk '/rss_before_kb/ {print $2}' <<<"$once")

py=$(/usr/bin/python3 -c '
import sys, time, resource, xml.etree.ElementTree as ET
best = 1e9
for _ in range(5):  # best of 5, as for ours
    t = time.perf_counter()
    tree = ET.parse(sys.argv[1])
    rows = len(tree.getroot().find("ROWDATA"))
    best = min(best, time.perf_counter() - t)
    del tree
print("%.4f %d %d" % (best, rows, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
' "$file")
py_s=${py%% *}

echo "file: $rows rows, $size_kb KiB"
echo "load (best of 5): ours ${ours_s}s, python xml.etree ${py_s}s, ratio $(awk -v a="$py_s" -v b="$ours_s" 'BEGIN {printf "%.1f", a / b}')x"
echo "peak RSS of our load: ${peak_kb} KiB ($(awk -v p="$peak_kb" -v s="$size_kb" 'BEGIN {printf "%.2f", p / s}')x the file; ${before_kb} KiB before loading)"
echo "python peak RSS: $(awk '{print $3}' <<<"$py") KiB"
# The load is parsed on up to 8 threads: on a busy machine the ratio shrinks with the free cores.
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
