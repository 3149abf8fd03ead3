#!/usr/bin/env bash
# Makes the Wine guest once and keeps it: a Debian 12 root file system with 32-bit and 64-bit
# Wine, the fonts the window is measured in, Xvfb and xdotool, and two Wine prefixes made at
# build time (win32 for the 32-bit programs, win64 for the 64-bit ones); and the cloud kernel
# that boots it under QEMU. Building needs root (debootstrap, chroot).
#
#   scripts/qemu/wine-guest.sh     prints the folder that holds vmlinuz and root.img
#
# The folder is $CORVANE_GUEST_CACHE/<recipe> (default cache: ~/.cache/corvane-wine-guest,
# outside any clone, so that every run on the machine shares one guest); <recipe> is a digest of
# this file, so a changed recipe builds a new guest and older ones are removed. A lock (flock)
# lets one run build while the others wait for it. Progress goes to stderr.
#
# The guest boots with init=/sbin/corvane-init (below): it mounts what Wine needs, runs the
# script run.sh of the second disk (the one with serial "data") with its console on ttyS0, and
# powers off.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
# shellcheck source=scripts/qemu/guest_lib.sh
. "$src/scripts/qemu/guest_lib.sh"
# shellcheck source=scripts/qemu/wine_guest_lib.sh
. "$src/scripts/qemu/wine_guest_lib.sh"

PACKAGES=(debootstrap qemu-system-x86 e2fsprogs util-linux)
# In the guest. fonts-liberation: without it "MS Sans Serif" is drawn in a wider font and a
# caption no longer fits; fonts-wine: Wine's own fonts, which its packages only recommend.
GUEST_PACKAGES=(wine wine32:i386 wine64 fonts-wine fonts-liberation xvfb xdotool x11-utils)

cache=${CORVANE_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-wine-guest}
recipe=$(sha256sum "$0" | cut -c1-12)
guest=$cache/$recipe

say() { echo "wine-guest: $*" >&2; }

# The host's own Debian mirror, for debootstrap.
host_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
    [ -f "$file" ] || continue
    sed -n -e 's/^URIs: *\([^ ]*\).*/\1/p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) [a-z]* main.*/\2/p' \
      "$file" | grep -v security | head -n 1
  done | head -n 1
}

# The guest's init: what Wine and the checks need, run.sh of the data disk, power off.
write_init() {
  cat >"$1" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /data
mount -t devpts -o ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
for disk in /sys/block/nvme*; do
  [ "$(cat "$disk/device/serial" 2>/dev/null | tr -d ' ')" = data ] && mount "/dev/${disk##*/}" /data
done
export HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8
if [ -f /data/run.sh ]; then
  bash /data/run.sh </dev/null >/dev/ttyS0 2>&1
  echo "corvane-guest: run.sh ended with status $?" >/dev/ttyS0
else
  echo "corvane-guest: no run.sh on the data disk" >/dev/ttyS0
fi
sync
umount /data 2>/dev/null
busybox poweroff -f
INIT
  chmod 755 "$1"
}

# The first boot of a new guest, with its root writable: the two Wine prefixes. Each server is
# waited for, as the registry is written when it ends.
write_prefix_script() {
  cat >"$1" <<'RUN'
set -u
echo "corvane-guest: making the Wine prefixes"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
make_prefix() {
  local start=$SECONDS
  local loader=/usr/lib/wine/wine
  [ "$1" = win32 ] || loader=/usr/lib/wine/wine64
  WINEPREFIX=/opt/wine/$1 WINEARCH=$1 timeout 480 "$loader" wineboot -i >/data/wineboot-$1.log 2>&1
  echo "corvane-guest: $1 wineboot: status $?, $((SECONDS - start)) s"
  WINEPREFIX=/opt/wine/$1 timeout 60 wineserver -w
  echo "corvane-guest: $1 server ended, $((SECONDS - start)) s"
}
mkdir -p /opt/wine
make_prefix win32 &
make_prefix win64 &
wait
ls /opt/wine/win32/drive_c/windows/system32/kernel32.dll \
  /opt/wine/win64/drive_c/windows/syswow64/kernel32.dll &&
  echo "corvane-guest: prefixes made"
RUN
}

build_guest() {
  local work=$cache/build.$$ mirror start=$SECONDS
  as_root rm -rf "$cache"/build.*
  mkdir -p "$work"
  mirror=$(host_mirror)
  [ -n "$mirror" ] || die "no Debian mirror in this machine's apt sources"
  say "debootstrap (Debian 12 minbase) from $mirror"
  as_root debootstrap --variant=minbase --include=busybox bookworm "$work/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; return 1; }
  say "Wine and its fonts in the guest ($((SECONDS - start)) s so far)"
  as_root mount -t proc proc "$work/root/proc"
  local rc=0
  as_root chroot "$work/root" sh -c "dpkg --add-architecture i386 && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      ${GUEST_PACKAGES[*]} && apt-get clean" >"$work/packages.log" 2>&1 || rc=$?
  as_root umount "$work/root/proc"
  [ $rc -eq 0 ] || { tail -n 30 "$work/packages.log" >&2; return 1; }
  as_root rm -rf "$work/root/var/lib/apt/lists" "$work/root/usr/share/doc" \
    "$work/root/usr/share/man" "$work/root/usr/share/locale"
  write_init "$work/corvane-init"
  as_root install -m 755 "$work/corvane-init" "$work/root/sbin/corvane-init"
  # Room for the two prefixes (about 1.2 GB) and the runs' writes (kept in QEMU's snapshot).
  local size
  size=$(($(as_root du -sm "$work/root" | cut -f1) + 2600))
  say "root file system image, ${size} MB ($((SECONDS - start)) s so far)"
  as_root mkfs.ext4 -q -F -L root -d "$work/root" "$work/root.img" "${size}M"
  as_root rm -rf "$work/root"
  as_root chown "$(id -u):$(id -g)" "$work/root.img"

  fetch_kernel linux-image-cloud-amd64 "$cache/kernel"
  cp "$kernel" "$work/vmlinuz"
  mkdir -p "$work/data"
  write_prefix_script "$work/data/run.sh"
  mkfs.ext4 -q -F -d "$work/data" "$work/data.img" 64M
  say "first boot: the Wine prefixes ($((SECONDS - start)) s so far)"
  guest_boot 600 "$work/vmlinuz" "$work/root.img" "" "$work/prefix-boot.log" "$work/data.img" ||
    { tr -d '\r' <"$work/prefix-boot.log" | tail -n 40 >&2; return 1; }
  if ! grep -q 'corvane-guest: prefixes made' "$work/prefix-boot.log"; then
    tr -d '\r' <"$work/prefix-boot.log" | tail -n 40 >&2
    die "the guest did not make its Wine prefixes"
  fi
  rm -rf "$work/data" "$work/data.img"
  # Older recipes' guests go; this one takes its place.
  local old
  for old in "$cache"/*/; do
    old=${old%/}
    case ${old##*/} in kernel | "build.$$") ;; *) as_root rm -rf "$old" ;; esac
  done
  mv "$work" "$guest"
  touch "$guest/ready"
  say "guest built in $((SECONDS - start)) s: $guest"
}

install_packages "${PACKAGES[@]}"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$guest/ready" ]; then
  build_guest || die "building the Wine guest failed (its logs: $cache/build.$$)"
fi
echo "$guest"
