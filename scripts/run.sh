#!/usr/bin/env bash
# Installs what is missing, builds, and starts the tag configurator against the reader simulator.
# Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
# The window against the reader simulator; pass --help for the program's own options.
program=("$root/build/app/program/tazlin_veda" --demo "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display; the window runs on a virtual X server (xvfb-run). Stop it with Ctrl+C." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${program[@]}"
fi
exec "${program[@]}"
