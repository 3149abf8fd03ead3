# shellcheck shell=bash
# What the QEMU stages share: Debian's cloud kernel, fetched as a package and unpacked, never
# installed. Sourced by scripts/qemu/*.sh after scripts/lib.sh.

# kernel_package: the current cloud kernel's package name, e.g. linux-image-6.1.0-58-cloud-amd64.
kernel_package() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1
}

# fetch_kernel DIR: sets kernel to DIR/<package>/vmlinuz, downloading and unpacking the package
# once per kernel version (an older one in DIR is removed). The cloud kernel has the 8250 UART,
# NVMe and ext4 built in, so a guest needs no initramfs for its root disk.
fetch_kernel() {
  local dir=$1 package
  package=$(kernel_package)
  if [ -z "$package" ]; then
    as_root apt-get update -qq
    package=$(kernel_package)
  fi
  [ -n "$package" ] || die "no linux-image-cloud-amd64 in the package lists"
  kernel=$dir/$package/vmlinuz
  [ -f "$kernel" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir/$package"
  # As root, apt would warn that it cannot hand the download to its sandbox user.
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$dir/$package" && apt-get download -qq "${sandbox[@]}" "$package")
  dpkg-deb -x "$dir/$package"/*.deb "$dir/$package/root"
  cp "$dir/$package"/root/boot/vmlinuz-* "$kernel"
  rm -rf "$dir/$package/root" "$dir/$package"/*.deb
}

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
