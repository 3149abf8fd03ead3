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
build=$(realpath -m "${1:-$src/build/debug}")
work=$src/build/qemu
time_limit=${CORVANE_QEMU_TIME_LIMIT:-240}  # seconds, boot and tests; a run takes about a minute

PACKAGES=(qemu-system-x86 busybox-static python3 binutils)

# The current cloud kernel's package name, e.g. linux-image-6.1.0-58-cloud-amd64.
kernel_package() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1
}

# Downloads and unpacks the kernel into build/qemu/kernel once per kernel version.
fetch_kernel() {
  local package
  package=$(kernel_package)
  if [ -z "$package" ]; then
    as_root apt-get update -qq
    package=$(kernel_package)
  fi
  [ -n "$package" ] || die "no linux-image-cloud-amd64 in the package lists"
  kernel=$work/kernel/$package/vmlinuz
  [ -f "$kernel" ] && return 0
  rm -rf "$work/kernel"
  mkdir -p "$work/kernel/$package"
  # As root, apt would warn that it cannot hand the download to its sandbox user.
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$work/kernel/$package" && apt-get download -qq "${sandbox[@]}" "$package")
  dpkg-deb -x "$work/kernel/$package"/*.deb "$work/kernel/$package/root"
  cp "$work/kernel/$package"/root/boot/vmlinuz-* "$kernel"
  rm -rf "$work/kernel/$package/root" "$work/kernel/$package"/*.deb
}

# install_program ROOT PROGRAM: PROGRAM into ROOT/bin, with every library it loads at its own
# path, as the dynamic loader looks for them there.
install_program() {
  local root=$1 program=$2 library
  install -D -m 755 "$program" "$root/bin/$(basename "$program")"
  strip --strip-debug "$root/bin/$(basename "$program")"
  # A static program has none (ldd then says so and fails).
  for library in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*' || true); do
    [ -e "$root$library" ] || install -D -m 755 "$library" "$root$library"
  done
}

make_initramfs() {
  local root=$work/initramfs
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp}
  cp /bin/busybox "$root/bin/busybox"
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
  (cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/initramfs.gz"
}

# --- Ending every process of ours, however the script ends -----------------------------------

tmp=""
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$tmp" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# QEMU offers the sockets one after the other, each once the one before has its far end.
wait_for_socket() { wait_for 10 "$qemu_pid" test -S "$1"; }

show_console() {
  echo "---- guest console ($work/console.log) ----"
  tr -d '\r' <"$work/console.log" | tail -n 200
  echo "---- QEMU's own messages ----"
  cat "$work/qemu.stderr"
}

# --- The run ---------------------------------------------------------------------------------

install_packages "${PACKAGES[@]}"
mkdir -p "$work"
start=$SECONDS
echo "-- building uart_guest_test, corvane-detect, corvane-sim in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$src" && cmake --preset debug -B "$build" >/dev/null)
fi
cmake --build "$build" --target uart_guest_test corvane-detect corvane-sim
fetch_kernel
make_initramfs
echo "-- build, kernel and initramfs: $((SECONDS - start)) s"

tmp=$(mktemp -d)
boot=$SECONDS
rm -f "$work/console.log" "$work/results.txt"
# The socket UARTs wait for their far ends before the guest starts, so no byte goes unheard.
timeout --kill-after=10 "$time_limit" qemu-system-x86_64 \
  -M q35 -m 256 -smp 1 -nodefaults -nographic -no-reboot -pidfile "$tmp/qemu.pid" \
  -kernel "$kernel" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 corvane.uart_guest=1" \
  -serial mon:stdio \
  -chardev "socket,id=com2,path=$tmp/com2.sock,server=on,wait=on" -serial chardev:com2 \
  -serial null \
  -chardev "socket,id=com4,path=$tmp/com4.sock,server=on,wait=on,mux=on" -serial chardev:com4 \
  </dev/null >"$work/console.log" 2>"$work/qemu.stderr" &
qemu_pid=$!
pids+=("$qemu_pid")
wait_for_socket "$tmp/com2.sock" || { show_console; die "QEMU offered no socket for ttyS1"; }
"$build/tools/corvane-sim/corvane-sim" --attach "$tmp/com2.sock" --log "$work/corvane-sim.log" \
  >/dev/null &
pids+=($!)
wait_for_socket "$tmp/com4.sock" || { show_console; die "QEMU offered no socket for ttyS3"; }
python3 "$src/scripts/qemu/break_on_request.py" "$tmp/com4.sock" &
pids+=($!)

status=0
wait "$qemu_pid" || status=$?
echo "-- guest boot and tests: $((SECONDS - boot)) s"

# From the begin marker (the firmware's screen codes may precede it on its line) to the end one.
tr -d '\r' <"$work/console.log" |
  awk '/corvane-guest: begin$/ { on = 1; print "corvane-guest: begin"; next }
       on { print } /^corvane-guest: end / { on = 0 }' >"$work/results.txt"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  show_console
  die "the guest did not finish within $time_limit s (did not boot, or a test hangs)"
fi
if ! grep -q '^corvane-guest: begin$' "$work/results.txt"; then
  show_console
  die "the guest did not boot to its tests (QEMU exit status $status)"
fi
if ! grep -q '^corvane-guest: end ' "$work/results.txt"; then
  show_console
  die "the guest stopped during its tests (QEMU exit status $status)"
fi
cat "$work/results.txt"
grep -q '^corvane-guest: end 0$' "$work/results.txt" ||
  die "tests failed in the guest (console log: build/qemu/console.log)"
echo "-- real UART stage passed in $((SECONDS - start)) s"
