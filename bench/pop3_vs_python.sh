#!/usr/bin/env bash
# POP3 header pass over 5,000 small messages on the dovecot test server: our client against
# a minimal sequential Python poplib client. Prints both mean times and their ratio.
#   bench/pop3_vs_python.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
. "$(dirname "$0")/server_bench.sh"
run_server_bench MlPOP3ServerBench "${1:-}"
report_vs_python poplib
