#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program's main job. Extra arguments go to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/tools/reader-sim" "$@"
