#!/usr/bin/env bash
# IMAP header pass over 5,000 small messages on the dovecot test server: our client against
# a minimal sequential Python imaplib client, in alternating rounds. Prints both mean times,
# the median of the per-round ratios, both clients' CPU times and the machine's load.
#   bench/imap4_vs_python.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
. "$(dirname "$0")/server_bench.sh"
run_server_bench MlIMAP4ServerBench "${1:-}"
report_vs_python imaplib
