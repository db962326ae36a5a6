#!/usr/bin/env bash
# A whole check (letterbell-probe check) over 5,000 messages on the dovecot test server, with
# one block list served by rbldnsd, against a floor client that parses nothing and against
# mailfilter (POP3) and imapfilter (IMAP, every header and size) on the same mailbox. Prints
# the times, the four ratios (ours over the floor and over the peer, for both protocols), the
# probe's peak memory against its limit and the machine's load.
#   bench/check_vs_filters.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
. "$(dirname "$0")/server_bench.sh"
run_server_bench KXPKCheckServerBench "${1:-}"
python3 - "$json" <<'PY'
import json, os, sys
ok = True
runs = json.load(open(sys.argv[1]))["benchmarks"]
for run in runs:
    imap = "Imap" in run["name"]
    protocol, peer = ("IMAP", "imapfilter") if imap else ("POP3", "mailfilter")
    print(f'{protocol}: letterbell {run["ours_ms"]:.0f} ms (cpu {run["ours_cpu_ms"]:.0f} ms), floor client '
          f'{run["floor_ms"]:.0f} ms, {peer} {run["theirs_ms"]:.0f} ms (cpu {run["theirs_cpu_ms"]:.0f} ms); '
          f'peak {run["peak_mb"]:.1f} MB (limit {run["peak_limit_mb"]:.1f} MB for {run["header_mb"]:.2f} MB of '
          f'headers), {run["rows"]:.0f} rows')
for run in runs:
    imap = "Imap" in run["name"]
    protocol, peer = ("IMAP", "imapfilter") if imap else ("POP3", "mailfilter")
    print(f'{protocol}: letterbell/floor = {run["ours_over_floor"]:.2f} (goal <= 1.3), '
          f'letterbell/{peer} = {run["ours_over_theirs"]:.2f} (goal <= 0.25)')
    ok = ok and run["ours_over_floor"] <= 1.3 and run["ours_over_theirs"] <= 0.25 \
        and run["peak_mb"] <= run["peak_limit_mb"]
load = [(r["load_before"], r["load_after"]) for r in runs]
print("machine load (1-minute average): " + ", ".join(f"{b:.1f} before and {a:.1f} after" for b, a in load) +
      f", on {os.cpu_count()} CPUs")
sys.exit(0 if ok else 1)
PY
