#!/usr/bin/env bash
# The real-UART stage of the test run: boots Debian's cloud kernel under QEMU (plain emulation,
# no KVM needed) with a busybox initramfs that holds the guest tests and corvane-detect, runs them
# on the guest's 16550A UARTs (the kernel's own 8250 driver) and brings their results back.
#
#   scripts/qemu/test-uart.sh [BUILD_DIR]
#
# BUILD_DIR (default build/debug) is a native build; uart_guest_test, corvane-detect and
# corvane-sim are (re)built there. Everything else lives in build/qemu/:
#   kernel/        the kernel, downloaded as a package and unpacked, never installed (kept)
#   console.log    all the guest's console said, the tests' output included (the artefact)
#   results.txt    the tests' output alone
#   corvane-sim.log, qemu.stderr
#
# The guest's wiring (tests/uart/guest.h relies on it):
#   ttyS0  COM1  the console, on this script's standard output
#   ttyS1  COM2  a simulated Corvane: corvane-sim attached to the UART's socket here
#   ttyS2  COM3  nothing attached: the loopback tests
#   ttyS3  COM4  break_on_request.py: each "B" from the guest is answered with a break
#
# The guest runs under a time limit; QEMU and the helpers are ended on every way out.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
# shellcheck source=scripts/qemu/guest_lib.sh
. "$src/scripts/qemu/guest_lib.sh"
build=$(realpath -m "${1:-$src/build/debug}")
work=$src/build/qemu
time_limit=${CORVANE_QEMU_TIME_LIMIT:-240}  # seconds, boot and tests; a run takes about a minute

PACKAGES=(qemu-system-x86 busybox-static python3 binutils)

make_initramfs() {
  local root=$work/initramfs
  new_initramfs "$root"
  install_program "$root" "$build/tests/uart/uart_guest_test"
  install_program "$root" "$build/app/corvane-detect"
  cat >"$root/init" <<'INIT'
#!/bin/busybox sh
# The guest's whole life: mount what the tests read, run them, say how it went, power off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
export PATH=/bin HOME=/tmp TMPDIR=/tmp CORVANE_UART_GUEST=1 CORVANE_DETECT=/bin/corvane-detect
echo "corvane-guest: begin"
# UartChild is the other process of the exclusive-open test, started by that test itself.
uart_guest_test --gtest_color=no --gtest_filter=-UartChild.*
echo "corvane-guest: end $?"
poweroff -f
INIT
  chmod 755 "$root/init"
  pack_initramfs "$root" "$work/initramfs.gz"
}

# QEMU offers the sockets one after the other, each once the one before has its far end.
wait_for_socket() { wait_for 10 "$qemu_pid" test -S "$1"; }

# --- The run ---------------------------------------------------------------------------------

install_packages "${PACKAGES[@]}"
mkdir -p "$work"
start=$SECONDS
build_programs uart_guest_test corvane-detect corvane-sim
fetch_kernel linux-image-cloud-amd64 "$work/kernel"
make_initramfs
echo "-- build, kernel and initramfs: $((SECONDS - start)) s"

tmp=$(mktemp -d)  # the sockets
# The socket UARTs wait for their far ends before the guest starts, so no byte goes unheard.
boot_guest "$work/console.log" corvane.uart_guest=1 -m 256 -smp 1 \
  -serial mon:stdio \
  -chardev "socket,id=com2,path=$tmp/com2.sock,server=on,wait=on" -serial chardev:com2 \
  -serial null \
  -chardev "socket,id=com4,path=$tmp/com4.sock,server=on,wait=on,mux=on" -serial chardev:com4
wait_for_socket "$tmp/com2.sock" || { show_console; die "QEMU offered no socket for ttyS1"; }
"$build/tools/corvane-sim/corvane-sim" --attach "$tmp/com2.sock" --log "$work/corvane-sim.log" \
  >/dev/null &
pids+=($!)
wait_for_socket "$tmp/com4.sock" || { show_console; die "QEMU offered no socket for ttyS3"; }
python3 "$src/scripts/qemu/break_on_request.py" "$tmp/com4.sock" &
pids+=($!)

await_guest "real UART"
