#!/usr/bin/env bash
# fuzz.sh <target> [seconds, default 600]: builds the libFuzzer targets with clang, ASan and UBSan,
# and runs one for the given time. fuzz.sh with no argument lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" tests fuzz
dir="$root/build-fuzz"
"$root/scripts/build.sh" "$dir" -DTV_FUZZ=ON -DTV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
if [ $# -eq 0 ]; then
  find "$dir/fuzz" -maxdepth 2 -type f -executable -name 'fuzz_*' -printf '%f\n' | sort
  exit 0
fi
name=$1; seconds=${2:-600}
exe=$(find "$dir/fuzz" -maxdepth 2 -type f -executable -name "$name" | head -n 1)
[ -n "$exe" ] || { echo "fuzz.sh: no fuzz target named '$name'" >&2; exit 2; }
corpus="$dir/corpus/$name"; mkdir -p "$corpus"
seeds="$root/fuzz/seeds/$name"
[ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
exec "$exe" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
