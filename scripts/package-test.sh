#!/usr/bin/env bash
# package-test.sh: builds the Debian package from this checkout and tries it in a fresh Debian 12
# root made with debootstrap: apt installs it, the installed programs run (--version, --demo under
# Xvfb from the installed files alone, faultlog-embed --show on the stripped program), the desktop
# entry and the metainfo validate, the manual page renders, and apt removes it without leaving
# anything in /usr. Then it times scripts/run.sh from a clean copy of the checkout in another fresh
# root, where nothing is installed. Needs root (chroot, mount). Not part of scripts/test.sh: it
# downloads a Debian system and takes minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: run as root (debootstrap, chroot, mount)" >&2; exit 2; }
"$root/scripts/setup.sh" package

work="$root/build-package"
build="$work/build"
mkdir -p "$work"

step() { printf '\n== %s\n' "$*"; }

# ---- the package, as a packager builds it: no tests, stripped by CPack ----
step "building the package"
"$root/scripts/build.sh" "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_WERROR=ON >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"
dpkg-deb -f "$deb" Package Version Depends Recommends | sed 's/^/  /'

# ---- a fresh Debian 12 root per use, from one cached debootstrap ----
base="$work/bookworm-base.tar"
if [ ! -f "$base" ]; then
  step "debootstrap bookworm (once; kept in $base)"
  rm -rf "$work/base"
  debootstrap --variant=minbase bookworm "$work/base" http://deb.debian.org/debian >/dev/null
  tar -C "$work/base" -cf "$base" .
  rm -rf "$work/base"
fi

mounted=()
cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[$i]}
    umount -l "$m" 2>/dev/null || true
  done
}
trap cleanup EXIT

fresh_root() { # fresh_root DIR: unpacks the base system into DIR and mounts what programs need
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -C "$dir" -xf "$base"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  mount -t proc proc "$dir/proc" && mounted+=("$dir/proc")
  mount --bind /dev "$dir/dev" && mounted+=("$dir/dev")
  mount --bind /dev/pts "$dir/dev/pts" && mounted+=("$dir/dev/pts")
  mount -t tmpfs tmpfs "$dir/tmp" && mounted+=("$dir/tmp")
}
in_root() { # in_root DIR COMMAND...: runs a shell command in the root as root
  local dir=$1; shift
  # A PID namespace of its own, so that what runs on the machine around it is not seen in the root.
  unshare --pid --fork --mount --mount-proc="$dir/proc" chroot "$dir" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -ec "set -o pipefail; $*"
}

# ---- install and try the package ----
target="$work/root-install"
step "fresh root: apt install $(basename "$deb")"
fresh_root "$target"
cp "$deb" "$target/tmp/"
in_root "$target" "apt-get update -qq >/dev/null && apt-get install -y -qq /tmp/$(basename "$deb") >/dev/null"
in_root "$target" "dpkg -L tazlin-veda" > "$work/installed-files.txt"
echo "installed $(wc -l < "$work/installed-files.txt") paths"

step "tazlin_veda --version"
in_root "$target" "tazlin_veda --version"
step "the installed program is stripped"
in_root "$target" "apt-get install -y -qq file >/dev/null; file -b /usr/bin/tazlin_veda | tr ',' '\n' | grep -E 'stripped'"
step "faultlog-embed /usr/bin/tazlin_veda --show"
in_root "$target" "faultlog-embed /usr/bin/tazlin_veda --show | head -n 12"

step "tazlin_veda --demo under Xvfb, from the installed files alone"
in_root "$target" "apt-get install -y -qq xvfb xauth procps >/dev/null
  cd /tmp
  xvfb-run -a -s '-screen 0 1280x1024x24' tazlin_veda --demo --open --log > demo.out 2>&1 &
  log=''
  for i in \$(seq 1 100); do
    for f in Vexa_*.log; do [ -s \"\$f\" ] && log=\$f; done
    [ -n \"\$log\" ] && break; sleep 0.2
  done
  echo \"processes: \$(pgrep -x tazlin_veda | wc -l) tazlin_veda, \$(pgrep -x reader-sim | wc -l) reader-sim (started from \$(readlink /proc/\$(pgrep -x reader-sim | head -n 1)/exe))\"
  [ -n \"\$log\" ] || { echo 'no traffic log lines within 20 s'; exit 1; }
  echo \"traffic log: '\$log' with \$(wc -l < \"\$log\") lines\"
  pkill -TERM -x tazlin_veda
  for i in \$(seq 1 50); do pgrep -x tazlin_veda >/dev/null || break; sleep 0.2; done
  if pgrep -x tazlin_veda >/dev/null; then echo 'tazlin_veda did not end on SIGTERM'; exit 1; fi
  if pgrep -x reader-sim >/dev/null; then echo 'reader-sim outlived the program'; exit 1; fi
  if [ -s demo.out ]; then echo 'it printed:'; cat demo.out; fi"

step "a fault of the installed program: the report in the user's state folder"
in_root "$target" "cd /tmp
  xvfb-run -a -s '-screen 0 1280x1024x24' tazlin_veda --port /tmp/no-such-port --open > fault.out 2>&1 &
  # The report box is up once the open has failed; SIGTERM answers it as closed, and the report is saved.
  sleep 5
  pkill -TERM -x tazlin_veda
  for i in \$(seq 1 50); do pgrep -x tazlin_veda >/dev/null || break; sleep 0.2; done
  [ -s /root/.local/state/tazlin_veda/tazlin_veda.elf ] || { echo 'no crash log in ~/.local/state/tazlin_veda'; cat fault.out; exit 1; }
  [ ! -e /usr/bin/tazlin_veda.elf ] || { echo 'a crash log was written into /usr/bin'; exit 1; }
  grep -m1 -A1 'Unable to open com port' /root/.local/state/tazlin_veda/tazlin_veda.elf | head -n 2
  grep -c 'tazlin_veda' /root/.local/state/tazlin_veda/tazlin_veda.elf | sed 's/^/lines naming tazlin_veda: /'"

step "desktop-file-validate and appstreamcli validate"
in_root "$target" "apt-get install -y -qq desktop-file-utils appstream >/dev/null
  desktop-file-validate /usr/share/applications/org.tazlinveda.TagConfigurator.desktop
  echo 'desktop entry: valid'
  appstreamcli validate --no-net /usr/share/metainfo/org.tazlinveda.TagConfigurator.metainfo.xml"

step "man tazlin_veda"
in_root "$target" "apt-get install -y -qq man-db >/dev/null
  MANWIDTH=80 man -P cat tazlin_veda 2>&1 | head -n 12
  for page in reader-sim faultlog-embed; do man -w \$page; done"

step "apt remove"
in_root "$target" "apt-get purge -y -qq tazlin-veda >/dev/null"
left=0
while read -r path; do
  case "$path" in /usr/*) ;; *) continue ;; esac
  if [ -f "$target$path" ] || [ -L "$target$path" ]; then
    echo "left behind: $path"; left=1
  fi
done < "$work/installed-files.txt"
[ "$left" -eq 0 ] && echo "nothing of the package is left in /usr"

# ---- scripts/run.sh where nothing is installed ----
step "scripts/run.sh --version in a fresh root, from a clean clone"
runroot="$work/root-run"
fresh_root "$runroot"
git -C "$root" archive --format=tar --prefix=tazlin_veda/ HEAD | tar -C "$runroot/root" -xf -
start=$(date +%s)
in_root "$runroot" "cd /root/tazlin_veda && scripts/run.sh --version"
end=$(date +%s)
echo "scripts/run.sh took $((end - start)) s (packages and build, $(nproc) cores)"
in_root "$runroot" "cd /root/tazlin_veda && ls build-run/tests >/dev/null 2>&1 && echo 'tests were configured' && exit 1
  for p in libgtest-dev dnsmasq gdb socat python3-aiosmtpd; do
    dpkg-query -W -f='\${Status}' \$p 2>/dev/null | grep -q 'install ok installed' && echo \"test package installed: \$p\" && exit 1
  done
  echo 'no test package installed, no test built'"

[ "$left" -eq 0 ] || exit 1
step "package test passed"
