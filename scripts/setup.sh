#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: prints nothing and installs nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev zlib1g-dev
  libdw-dev libelf-dev elfutils
  libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core socat pngcheck python3-pil python3-aiosmtpd dnsmasq
  gdb locales
)
# Extras some commands ask for: "bench" (Qt's serial port, for comparison only), "fuzz" (clang's libFuzzer).
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(qt6-serialport-dev) ;;
    fuzz)  packages+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "setup.sh: unknown extra '$extra' (known: bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The users' locale (decimal comma), so the crash report tests run under it.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  echo "setup: generating the ru_RU.UTF-8 locale" >&2
  $sudo localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
