#!/usr/bin/env bash
# run.sh [program options]: installs what the program needs, builds the program alone (no tests)
# and starts it. Without options it starts the demo against the built-in reader simulator; with
# options they go to the program as they stand, e.g. `scripts/run.sh --port /dev/ttyUSB0 --open`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build-run"
"$root/scripts/build.sh" "$build" -DBUILD_TESTING=OFF --target tazlin_veda reader-sim >/dev/null
if [ $# -eq 0 ]; then
  set -- --demo
fi
program=("$build/app/program/tazlin_veda" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display; the window runs on a virtual X server (xvfb-run). Stop it with Ctrl+C." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${program[@]}"
fi
exec "${program[@]}"
