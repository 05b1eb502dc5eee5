#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: prints nothing and installs nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev zlib1g-dev qt6-serialport-dev
  libdw-dev libelf-dev elfutils
  libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core socat pngcheck python3-pil python3-aiosmtpd dnsmasq
  gdb
)
# Extras some commands ask for: "bench" (nothing beyond the program's set now), "fuzz" (clang's libFuzzer).
for extra in "$@"; do
  case "$extra" in
    bench) ;; # Qt's serial port is in the program's set already (the port list)
    fuzz)  packages+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "setup.sh: unknown extra '$extra' (known: bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
