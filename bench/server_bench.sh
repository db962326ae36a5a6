# Sourced by the bench/*_vs_*.sh scripts that run one server benchmark program.
#   run_server_bench NAME [BUILD_DIR]   builds the benchmarks into BUILD_DIR (default
#                                       build-bench), runs bench/NAME and leaves its JSON
#                                       report in $json (removed when the script ends)
#   report_vs_python LIBRARY            prints a header-pass benchmark's figures against the
#                                       Python client built on LIBRARY; fails when ours is
#                                       not the faster one
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

run_server_bench() {
  local name=$1 dir=${2:-$here/build-bench}
  bash "$here/scripts/build.sh" "$dir" -DLETTERBELL_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  json=$(mktemp)
  trap 'rm -f "$json"' EXIT
  "$dir/bench/$name" --benchmark_out="$json" --benchmark_out_format=json
}

report_vs_python() {
  python3 - "$json" "$1" <<'PY'
import json, os, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
library = sys.argv[2]
ours, python = run["real_time"], run["python_ms"]
print(f"letterbell {ours:.0f} ms, python {library} {python:.0f} ms (means), python/letterbell = {python / ours:.2f}, "
      f"median of the per-round ratios {run['median_ratio']:.2f}")
print("client CPU per pass (user + kernel): letterbell %.0f + %.0f ms, python %.0f + %.0f ms"
      % (run["user_ms_ours"], run["sys_ms_ours"], run["user_ms_python"], run["sys_ms_python"]))
print("bare socket client that parses nothing (the server's and kernel's share): %.0f ms, "
      "median of python/bare %.2f" % (run["floor_ms"], run["floor_median_ratio"]))
print("machine load (1-minute average) %.1f before, %.1f after, on %d CPUs"
      % (run["load_before"], run["load_after"], os.cpu_count()))
sys.exit(0 if run["median_ratio"] > 1 else 1)
PY
}
