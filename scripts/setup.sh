#!/usr/bin/env bash
# setup.sh [tests] [bench] [fuzz] [package]: installs the Debian packages that are missing.
# Alone it installs what the program needs to build and run (scripts/run.sh); each extra adds a
# set: "tests" what the test suite needs (scripts/test.sh), "bench" what the comparison
# benchmarks need beyond it, "fuzz" clang's libFuzzer, "package" what building and checking the Debian
# package needs (scripts/package-test.sh).
# Idempotent: prints nothing and installs nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev zlib1g-dev
  # Qt's serial port information names the ports in the port list.
  qt6-serialport-dev
  libdw-dev libelf-dev
  # scripts/run.sh shows the window on a virtual X server where there is no display.
  xvfb xauth fonts-dejavu-core
)
tests=0
for extra in "$@"; do
  case "$extra" in
    tests)   packages+=(libgtest-dev libgmock-dev elfutils socat pngcheck python3-pil python3-aiosmtpd dnsmasq gdb locales)
             tests=1 ;;
    bench)   ;; # Qt's serial port, the comparison, is in the program's set already
    fuzz)    packages+=(clang-14 libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev file debootstrap desktop-file-utils appstream man-db) ;;
    *) echo "setup.sh: unknown set '$extra' (known: tests, bench, fuzz, package)" >&2; exit 2 ;;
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
if [ "$tests" -eq 1 ] && ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  echo "setup: generating the ru_RU.UTF-8 locale" >&2
  $sudo localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
