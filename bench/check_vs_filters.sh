#!/usr/bin/env bash
# A whole check (letterbell-probe check) over 5,000 messages on the dovecot test server,
# against mailfilter (POP3) and imapfilter (IMAP, every header and size) on the same
# mailbox. Prints the times, the ratios and the probe's peak memory against its limit.
#   bench/check_vs_filters.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
. "$(dirname "$0")/server_bench.sh"
run_server_bench KXPKCheckServerBench "${1:-}"
python3 - "$json" <<'PY'
import json, sys
ok = True
for run in json.load(open(sys.argv[1]))["benchmarks"]:
    other = "mailfilter" if "Pop3" in run["name"] else "imapfilter"
    ratio = run["theirs_over_ours"]
    print(f'{run["name"]}: letterbell {run["ours_ms"]:.0f} ms, {other} {run["theirs_ms"]:.0f} ms, '
          f'{other}/letterbell = {ratio:.2f} (median of the rounds, goal >= 2); cpu {run["ours_cpu_ms"]:.0f} ms against '
          f'{run["theirs_cpu_ms"]:.0f} ms; peak {run["peak_mb"]:.1f} MB '
          f'(limit {run["peak_limit_mb"]:.1f} MB for {run["header_mb"]:.2f} MB of headers), {run["rows"]:.0f} rows')
    ok = ok and ratio >= 2 and run["peak_mb"] <= run["peak_limit_mb"]
sys.exit(0 if ok else 1)
PY
