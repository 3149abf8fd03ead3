# shellcheck shell=bash
# How the Wine guest of scripts/qemu/wine-guest.sh boots: shared by that script (the first boot,
# which makes the Wine prefixes) and scripts/qemu/test-wine-guest.sh. Sourced after
# scripts/lib.sh.

# guest_boot SECONDS KERNEL ROOT_IMAGE ROOT_OPTIONS CONSOLE_LOG DATA_IMAGE [QEMU_OPTION...]:
# boots the Wine guest of scripts/qemu/wine-guest.sh under plain emulation, its console (ttyS0)
# into CONSOLE_LOG, its root disk with ROOT_OPTIONS added (",snapshot=on" keeps the image as it
# is), DATA_IMAGE as the disk with serial "data"; ends it after SECONDS. The further options add
# the UARTs; as many processors as the machine has, four at the most. -cpu max alone makes every 32-bit Wine process oops the guest's kernel under
# emulation (a fault at the return to user mode with SMAP on).
guest_boot() {
  local limit=$1 kernel=$2 root=$3 root_options=$4 log=$5 data=$6 cpus
  shift 6
  cpus=$(nproc)
  [ "$cpus" -le 4 ] || cpus=4
  timeout --kill-after=10 "$limit" qemu-system-x86_64 -M q35 -accel tcg -cpu max,-smap,-la57 \
    -m 2048 -smp "$cpus" -nodefaults -nographic -no-reboot -nic none -kernel "$kernel" \
    -append "root=/dev/nvme0n1 rw init=/sbin/corvane-init console=ttyS0 panic=-1" \
    -drive "file=$root,if=none,id=root,format=raw$root_options" \
    -device nvme,serial=root,drive=root \
    -drive "file=$data,if=none,id=data,format=raw" -device nvme,serial=data,drive=data \
    -chardev "file,id=console,path=$log" -serial chardev:console "$@" </dev/null
}
