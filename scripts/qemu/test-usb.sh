#!/usr/bin/env bash
# The USB stage of the test run: boots Debian's standard kernel under QEMU (plain emulation) with
# its USB serial drivers as modules, and runs the guest tests on real USB serial adapters that
# are plugged in and pulled out while the detector uses them: QEMU's emulated FTDI adapter on the
# kernel's ftdi_sio driver, a CDC-ACM gadget (dummy_hcd and g_serial) on cdc_acm, and the 8250
# UART beside them.
#
#   scripts/qemu/test-usb.sh [BUILD_DIR]
#
# BUILD_DIR (default build/debug) is a native build; usb_guest_test, corvane-detect and
# corvane-sim are (re)built there. Everything else lives in build/qemu-usb/:
#   kernel/        the kernel and its USB modules, downloaded as a package and unpacked, never
#                  installed (kept)
#   console.log    all the guest's console said, the tests' output included (the artefact)
#   results.txt    the tests' output alone
#   corvane-sim-ROLE.log, rig.log, qemu.stderr
#
# The guest's wiring (tests/usb/usb_guest.h relies on it):
#   ttyS0         the console, served by usb_rig.py, which also plugs and pulls the adapters the
#                 guest asks for through QEMU's monitor
#   ttyS1         a UART with nothing attached: silent
#   ttyUSBn       FTDI adapters plugged in on request: "ftdi-answer" and "ftdi-answer2" have
#                 corvane-sim attached to their host ends here, "ftdi-hangup" is pulled out by usb_rig.py when probed,
#                 "ftdi-silent" takes every byte and never answers
#   ttyACM0       the gadget's host end, once a test loads g_serial; the test itself plays the
#                 device on the gadget's end ttyGS0 (corvane-sim --attach) or leaves it unread
#
# The guest runs under a time limit; QEMU and the helpers are ended on every way out.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
# shellcheck source=scripts/qemu/guest_lib.sh
. "$src/scripts/qemu/guest_lib.sh"
build=$(realpath -m "${1:-$src/build/debug}")
work=$src/build/qemu-usb
time_limit=${CORVANE_QEMU_TIME_LIMIT:-420}  # seconds, boot and tests

PACKAGES=(qemu-system-x86 busybox-static python3 binutils)

# The modules the guest loads at boot, and g_serial, which the tests load and unload.
BOOT_MODULES=(xhci-pci ftdi_sio cdc-acm dummy_hcd usb_f_acm)
GADGET_MODULE=g_serial

# module_file NAME: the .ko of a module (its name with "-" or "_") in the cached modules.
module_file() {
  local name=$1 file
  file=$(find "$kernel_dir/modules" -name "${name//_/-}.ko" -o -name "${name//-/_}.ko" | head -n 1)
  [ -n "$file" ] || die "no module $name in $kernel_dir/modules"
  echo "$file"
}

# load_order NAME...: the modules with every dependency before its user, each once. Each .ko
# names its dependencies in its depends= record (the package holds no modules.dep).
load_order() {
  local name file dep
  for name in "$@"; do
    file=$(module_file "$name")
    for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
      load_order "$dep"
    done
    basename "$file" .ko
  done | awk '!seen[$0]++'
}

make_initramfs() {
  local root=$work/initramfs name
  new_initramfs "$root"
  mkdir -p "$root/lib/usb"
  install_program "$root" "$build/tests/usb/usb_guest_test"
  install_program "$root" "$build/app/corvane-detect"
  install_program "$root" "$build/tools/corvane-sim/corvane-sim"
  load_order "${BOOT_MODULES[@]}" >"$root/lib/usb/boot-modules"
  for name in $(load_order "${BOOT_MODULES[@]}" "$GADGET_MODULE"); do
    cp "$(module_file "$name")" "$root/lib/usb/$name.ko"
  done
  cat >"$root/init" <<'INIT'
#!/bin/busybox sh
# The guest's whole life: mount what the tests read, load the USB drivers, run the tests, say
# how it went, power off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /lib/usb/boot-modules); do insmod "/lib/usb/$module.ko"; done
export PATH=/bin HOME=/tmp TMPDIR=/tmp CORVANE_USB_GUEST=1 CORVANE_DETECT=/bin/corvane-detect
export CORVANE_SIM=/bin/corvane-sim CORVANE_GADGET_MODULE=/lib/usb/g_serial.ko
echo "corvane-guest: begin"
usb_guest_test --gtest_color=no
echo "corvane-guest: end $?"
poweroff -f
INIT
  chmod 755 "$root/init"
  pack_initramfs "$root" "$work/initramfs.gz"
}

# --- The run ---------------------------------------------------------------------------------

install_packages "${PACKAGES[@]}"
mkdir -p "$work"
start=$SECONDS
build_programs usb_guest_test corvane-detect corvane-sim
fetch_kernel linux-image-amd64 "$work/kernel" kernel/drivers/usb kernel/fs/configfs
make_initramfs
echo "-- build, kernel and initramfs: $((SECONDS - start)) s"

tmp=$(mktemp -d)  # the sockets
# The console comes last: QEMU waits there for usb_rig.py before the guest starts, once every
# socket before it is offered.
boot_guest /dev/null "loglevel=1 corvane.usb_guest=1" -m 512 -smp 2 \
  -qmp "unix:$tmp/qmp.sock,server=on,wait=off" \
  -device qemu-xhci,id=xhci \
  -chardev "socket,id=ftdi-answer,path=$tmp/ftdi-answer.sock,server=on,wait=off" \
  -chardev "socket,id=ftdi-answer2,path=$tmp/ftdi-answer2.sock,server=on,wait=off" \
  -chardev "socket,id=ftdi-hangup,path=$tmp/ftdi-hangup.sock,server=on,wait=off" \
  -chardev "socket,id=ftdi-silent,path=$tmp/ftdi-silent.sock,server=on,wait=off" \
  -chardev "socket,id=console,path=$tmp/console.sock,server=on,wait=on" \
  -serial chardev:console -serial null
for role in ftdi-answer ftdi-answer2; do
  wait_for 10 "$qemu_pid" test -S "$tmp/$role.sock" ||
    { show_console; die "QEMU offered no socket for the answering adapter $role"; }
  "$build/tools/corvane-sim/corvane-sim" --attach "$tmp/$role.sock" \
    --log "$work/corvane-sim-$role.log" >/dev/null &
  pids+=($!)
done
: >"$work/console.log"
python3 "$src/scripts/qemu/usb_rig.py" --qmp "$tmp/qmp.sock" --console "$tmp/console.sock" \
  --hangup "$tmp/ftdi-hangup.sock" --silent "$tmp/ftdi-silent.sock" --log "$work/console.log" 2>"$work/rig.log" &
pids+=($!)

await_guest "USB"
