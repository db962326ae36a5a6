#!/usr/bin/env bash
# IMAP header pass over 5,000 small messages on the dovecot test server: our client against
# a minimal sequential Python imaplib client, in alternating rounds. Prints both mean times,
# the median of the per-round ratios, both clients' CPU times and the machine's load.
#   bench/imap4_vs_python.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-bench}
bash "$here/scripts/build.sh" "$dir" -DLETTERBELL_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$dir/bench/MlIMAP4ServerBench" --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, os, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
ours, python = run["real_time"], run["python_ms"]
print(f"letterbell {ours:.0f} ms, python imaplib {python:.0f} ms (means), python/letterbell = {python / ours:.2f}, "
      f"median of the per-round ratios {run['median_ratio']:.2f}")
print("client CPU per pass (user + kernel): letterbell %.0f + %.0f ms, python %.0f + %.0f ms"
      % (run["user_ms_ours"], run["sys_ms_ours"], run["user_ms_python"], run["sys_ms_python"]))
print("bare socket client that parses nothing (the server's and kernel's share): %.0f ms, "
      "median of python/bare %.2f" % (run["floor_ms"], run["floor_median_ratio"]))
print("machine load (1-minute average) %.1f before, %.1f after, on %d CPUs"
      % (run["load_before"], run["load_after"], os.cpu_count()))
sys.exit(0 if run["median_ratio"] > 1 else 1)
PY
