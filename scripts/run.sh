#!/usr/bin/env bash
# Installs what is missing, builds, and starts the tag configurator against the reader simulator.
# Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
# The window against the reader simulator; pass --help for the program's own options.
exec "$root/build/app/program/tazlin_veda" --demo "$@"
