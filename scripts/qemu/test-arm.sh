#!/usr/bin/env bash
# The ARM stage of the test run: the arm64 and armhf builds, their unit and pty tests under QEMU's
# user-mode emulation against this machine's own pseudo-terminals, then the arm64 programs on the
# kernel's real amba-pl011 driver: an aarch64 `virt` guest (plain emulation) whose PL011
# (ttyAMA0) is joined to a device on this machine.
#
#   scripts/qemu/test-arm.sh [BUILD_DIR]
#
# BUILD_DIR (default build/debug) is a native build; corvane-sim, the device on the PL011's far
# end, is (re)built there. The ARM builds are the presets arm64 and armhf (build/arm64,
# build/armhf). Everything of the guest lives in build/qemu-arm/:
#   kernel/                 Debian's arm64 kernel (its image and the two virtio modules), and
#   busybox/                busybox-static:arm64: downloaded as packages and unpacked, never
#                           installed on this machine (kept)
#   console-ROLE.log        all the guest said in each boot, the tests' output included
#   results-ROLE.txt        the tests' output alone
#
# One boot per role of the PL011's far end (tests/pl011/pl011_guest_test.cpp):
#   answer  corvane-sim --attach on QEMU's socket: a simulated Corvane
#   silent  break_on_request.py: never answers a probe, answers each "B" with a break
# The console is a virtio console (hvc0), not the PL011. QEMU and the helpers are ended on every
# way out. CORVANE_ARM_PARTS="pl011" (or arm64, armhf) runs only the parts named.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
# shellcheck source=scripts/qemu/guest_lib.sh
. "$src/scripts/qemu/guest_lib.sh"
build=$(realpath -m "${1:-$src/build/debug}")
work=$src/build/qemu-arm
time_limit=${CORVANE_QEMU_TIME_LIMIT:-120}  # seconds per boot; a boot with its tests takes ~5 s

PACKAGES=(qemu-system-arm qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
          libfltk1.3-dev:arm64 libfltk1.3-dev:armhf googletest python3)
# The modules the guest loads for its console, relative to lib/modules/<version>/.
MODULES=(kernel/drivers/virtio/virtio_mmio.ko kernel/drivers/char/virtio_console.ko)

# user_mode PRESET: the whole build of that preset (both programs, every test program), then its
# tests under the preset's emulator.
user_mode() {
  (cd "$src" && cmake --preset "$1" >/dev/null && cmake --build --preset "$1" &&
    ctest --preset "$1" -j"$(nproc)")
}

# fetch_busybox DIR: busybox-static:arm64 unpacked into DIR once (DIR/busybox).
fetch_busybox() {
  local dir=$1
  [ -x "$dir/busybox" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir/deb"
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$dir/deb" && apt-get download -qq "${sandbox[@]}" busybox-static:arm64)
  dpkg-deb -x "$dir"/deb/*.deb "$dir/root"
  mv "$dir/root/bin/busybox" "$dir/busybox"
  rm -rf "$dir/deb" "$dir/root"
}

# install_arm_program ROOT PROGRAM: an arm64 program into ROOT/bin with the libraries it loads,
# as the target's own loader lists them (run under qemu-aarch64; the host's ldd cannot).
install_arm_program() {
  local root=$1 program=$2 library
  install -D -m 755 "$program" "$root/bin/$(basename "$program")"
  aarch64-linux-gnu-strip --strip-debug "$root/bin/$(basename "$program")"
  for library in $(qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list "$program" 2>/dev/null |
                   grep -o '/[^ ]*' || true); do
    [ -e "$root$library" ] || install -D -m 755 "$(realpath "$library")" "$root$library"
  done
}

make_initramfs() {
  local root=$work/initramfs module
  new_initramfs "$root"
  cp "$work/busybox/busybox" "$root/bin/busybox"
  install_arm_program "$root" "$src/build/arm64/tests/pl011/pl011_guest_test"
  install_arm_program "$root" "$src/build/arm64/app/corvane-detect"
  mkdir -p "$root/lib/modules"
  for module in "${MODULES[@]}"; do cp "$kernel_dir/modules/$module" "$root/lib/modules/"; done
  cat >"$root/init" <<'INIT'
#!/bin/busybox sh
# Mount what the tests read, load the console's modules, move to the console, run the tests,
# say how it went, power off. The PL011 stays free: nothing here opens it but the tests.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
insmod /lib/modules/virtio_mmio.ko
insmod /lib/modules/virtio_console.ko
i=0
while [ ! -e /dev/hvc0 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
exec </dev/hvc0 >/dev/hvc0 2>&1
export PATH=/bin HOME=/tmp TMPDIR=/tmp CORVANE_PL011_GUEST=1 CORVANE_DETECT=/bin/corvane-detect
# The tests of this boot's far end: AnswerTest.* or SilentTest.*.
role=$(sed -n 's/.*corvane\.pl011_role=\([a-z]*\).*/\1/p' /proc/cmdline)
case $role in answer) suite=AnswerTest ;; silent) suite=SilentTest ;; *) suite=none ;; esac
echo "corvane-guest: begin"
pl011_guest_test --gtest_color=no --gtest_filter="$suite.*"
echo "corvane-guest: end $?"
poweroff -f
INIT
  chmod 755 "$root/init"
  pack_initramfs "$root" "$work/initramfs.gz"
}

# boot ROLE: one boot with ROLE's far end on the PL011; its console in $work/console-ROLE.log.
boot() {
  local role=$1 boot_start=$SECONDS mux=""
  [ "$role" = silent ] && mux=",mux=on"  # a multiplexer sends the break helper's breaks
  rm -f "$tmp/uart.sock"
  # The socket waits for its far end before the guest starts, so no byte goes unheard.
  timeout --kill-after=10 "$time_limit" qemu-system-aarch64 -M virt -cpu cortex-a53 -m 512 -smp 1 \
    -nodefaults -display none -no-reboot -pidfile "$tmp/qemu.pid" \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=hvc0 quiet panic=-1 corvane.pl011_guest=1 corvane.pl011_role=$role" \
    -chardev stdio,id=con,signal=off -device virtio-serial-device -device virtconsole,chardev=con \
    -chardev "socket,id=uart,path=$tmp/uart.sock,server=on,wait=on$mux" -serial chardev:uart \
    </dev/null >"$work/console.log" 2>"$work/qemu.stderr" &
  qemu_pid=$!
  pids+=("$qemu_pid")
  wait_for 10 "$qemu_pid" test -S "$tmp/uart.sock" ||
    { show_console; die "QEMU offered no socket for ttyAMA0"; }
  if [ "$role" = answer ]; then
    "$build/tools/corvane-sim/corvane-sim" --attach "$tmp/uart.sock" \
      --log "$work/corvane-sim.log" >/dev/null &
  else
    python3 "$src/scripts/qemu/break_on_request.py" "$tmp/uart.sock" &
  fi
  pids+=($!)
  local status=0
  wait "$qemu_pid" || status=$?
  check_results "$status" "$time_limit"
  cp "$work/console.log" "$work/console-$role.log"
  cp "$work/results.txt" "$work/results-$role.txt"
  echo "-- PL011 guest, role $role: $((SECONDS - boot_start)) s"
}

pl011_guest() {
  build_programs corvane-sim &&
    (cd "$src" && cmake --build --preset arm64 --target pl011_guest_test corvane-detect) &&
    fetch_kernel linux-image-arm64:arm64 "$work/kernel" "${MODULES[@]}" &&
    fetch_busybox "$work/busybox" && make_initramfs || return 1
  tmp=$(mktemp -d)  # the socket
  local role
  for role in answer silent; do boot "$role"; done
}

# --- The run ---------------------------------------------------------------------------------

add_architectures arm64 armhf
install_packages "${PACKAGES[@]}"
mkdir -p "$work"
start=$SECONDS
# CORVANE_ARM_PARTS picks parts for a look by hand (default: all three).
for part in ${CORVANE_ARM_PARTS:-arm64 armhf pl011}; do
  case $part in
    arm64) timed "arm64: build and tests under qemu-aarch64" user_mode arm64 ;;
    armhf) timed "armhf: build and tests under qemu-arm" user_mode armhf ;;
    pl011) timed "arm64 on the PL011 (aarch64 guest)" pl011_guest ;;
    *) die "unknown part '$part' in CORVANE_ARM_PARTS (arm64 armhf pl011)" ;;
  esac
done
echo "-- ARM stage passed in $((SECONDS - start)) s"
