#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three configurations:
# warnings as errors, ASan+UBSan, and ThreadSanitizer (threaded tests only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" tests
export QT_QPA_PLATFORM=offscreen
jobs=$(( $(nproc) * 2 ))
run() {
  local dir=$1; shift
  echo "== $(basename "$dir"): building"
  "$root/scripts/build.sh" "$dir" "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; echo "build failed: $dir" >&2; return 1; }
  echo "== $(basename "$dir"): testing"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}
mkdir -p "$root/build-test"
run "$root/build-test/plain" -DTV_WERROR=ON
run "$root/build-test/asan" -DTV_WERROR=ON -DTV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
run "$root/build-test/tsan" -DTV_WERROR=ON -DTV_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
echo "all tests passed"
