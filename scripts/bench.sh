#!/usr/bin/env bash
# bench.sh <benchmark> [args...]: installs what is missing (Qt's serial port among it, the
# comparison some benchmarks need), builds the benchmarks with optimisation and runs one.
# bench.sh with no argument lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" tests bench
dir="$root/build-bench"
"$root/scripts/build.sh" "$dir" -DTV_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -eq 0 ]; then
  find "$dir/bench" -maxdepth 2 -type f -executable -name 'bench_*' -printf '%f\n' | sort
  exit 0
fi
name=$1; shift
exe=$(find "$dir/bench" -maxdepth 2 -type f -executable -name "$name" | head -n 1)
[ -n "$exe" ] || { echo "bench.sh: no benchmark named '$name' (run without arguments for the list)" >&2; exit 2; }
exec "$exe" "$@"
