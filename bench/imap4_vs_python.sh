#!/usr/bin/env bash
# IMAP header pass over 5,000 small messages on the dovecot test server: our client against
# a minimal sequential Python imaplib client. Prints both mean times and their ratio.
#   bench/imap4_vs_python.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-bench}
bash "$here/scripts/build.sh" "$dir" -DLETTERBELL_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$dir/bench/MlIMAP4ServerBench" --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
ours, python = run["real_time"], run["python_ms"]
print(f"letterbell {ours:.0f} ms, python imaplib {python:.0f} ms, python/letterbell = {python / ours:.2f}")
sys.exit(0 if ours < python else 1)
PY
