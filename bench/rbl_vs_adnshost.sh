#!/usr/bin/env bash
# Block-list check of 2,000 headers (four lists, 8,000 queries) against rbldnsd in a private
# network namespace: the four workers against the same names sent by adnshost in one run.
# Prints both rates in headers per second and their ratio; fails when ours is below half.
#   bench/rbl_vs_adnshost.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
. "$(dirname "$0")/server_bench.sh"
run_server_bench KXPKAntiSpamServerBench "${1:-}"
python3 - "$json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
ours, adns = run["headers_per_s"], run["adns_headers_per_s"]
print(f"workers {ours:.0f} headers/s, adnshost {adns:.0f} headers/s "
      f"({run['adns_dropped']:.0f} datagrams dropped per run), workers/adnshost = {ours / adns:.2f}")
sys.exit(0 if ours >= adns / 2 else 1)
PY
