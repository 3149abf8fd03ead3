# shellcheck shell=bash
# shellcheck disable=SC2154 # work and src are the sourcing stage's
# What the QEMU stages (test-uart.sh, test-usb.sh; the Wine guest's scripts use the kernel and
# the cleanup) share: a Debian kernel package downloaded and unpacked into a cache (never
# installed on this machine), programs copied into an initramfs with the libraries they load,
# the guest's results taken from its console, and the ending of every process the stage
# started. Sourced after scripts/lib.sh; the stage sets `work` (its folder in build/) before
# calling any of it.

# kernel_package META: the kernel package the meta package META (linux-image-amd64,
# linux-image-cloud-amd64) depends on now, e.g. linux-image-6.1.0-58-amd64.
kernel_package() {
  apt-cache depends "$1" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

# fetch_kernel META DIR [KEEP...]: downloads and unpacks the current kernel of META into
# DIR/<package>/ once per kernel version: its image as DIR/<package>/vmlinuz and the folders KEEP
# (relative to the package's lib/modules/<version>/) under DIR/<package>/modules/. Sets `kernel`
# to the image and `kernel_dir` to DIR/<package>.
fetch_kernel() {
  local meta=$1 dir=$2 package keep
  shift 2
  package=$(kernel_package "$meta")
  if [ -z "$package" ]; then
    as_root apt-get update -qq
    package=$(kernel_package "$meta")
  fi
  [ -n "$package" ] || die "no $meta in the package lists"
  kernel_dir=$dir/$package
  kernel=$kernel_dir/vmlinuz
  [ -f "$kernel" ] && return 0
  rm -rf "$dir"
  mkdir -p "$kernel_dir"
  # As root, apt would warn that it cannot hand the download to its sandbox user.
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$kernel_dir" && apt-get download -qq "${sandbox[@]}" "$package")
  dpkg-deb -x "$kernel_dir"/*.deb "$kernel_dir/root"
  for keep in "$@"; do
    mkdir -p "$kernel_dir/modules/$(dirname "$keep")"
    mv "$kernel_dir"/root/lib/modules/*/"$keep" "$kernel_dir/modules/$keep"
  done
  # The image last: its presence says the cache is complete.
  cp "$kernel_dir"/root/boot/vmlinuz-* "$kernel.part"
  rm -rf "$kernel_dir/root" "$kernel_dir"/*.deb
  mv "$kernel.part" "$kernel"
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

# new_initramfs ROOT: an empty initramfs tree with busybox in it.
new_initramfs() {
  rm -rf "$1"
  mkdir -p "$1"/{bin,dev,proc,sys,tmp}
  cp /bin/busybox "$1/bin/busybox"
}

# pack_initramfs ROOT OUT: the tree as a gzipped initramfs.
pack_initramfs() {
  (cd "$1" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$2"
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

show_console() {
  echo "---- guest console ($work/console.log) ----"
  tr -d '\r' <"$work/console.log" | tail -n 200
  echo "---- QEMU's own messages ----"
  cat "$work/qemu.stderr"
}

# await_guest NAME: waits for the guest to power off and checks its results (check_results);
# NAME is the stage's, for its closing line.
await_guest() {
  local status=0 boot=$SECONDS
  wait "$qemu_pid" || status=$?
  echo "-- guest boot and tests: $((SECONDS - boot)) s"
  check_results "$status" "$time_limit"
  echo "-- $1 stage passed in $((SECONDS - start)) s"
}

# check_results STATUS TIME_LIMIT: takes the tests' output from the console between the markers
# "corvane-guest: begin" and "corvane-guest: end <status>" into $work/results.txt, shows it, and
# fails for a guest that ran out of time, did not boot, stopped early or whose tests failed.
check_results() {
  local status=$1 limit=$2
  # From the begin marker (the firmware's screen codes may precede it on its line) to the end one.
  tr -d '\r' <"$work/console.log" |
    awk '/corvane-guest: begin$/ { on = 1; print "corvane-guest: begin"; next }
         on { print } /^corvane-guest: end / { on = 0 }' >"$work/results.txt"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    show_console
    die "the guest did not finish within $limit s (did not boot, or a test hangs)"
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
    die "tests failed in the guest (console log: ${work#"$src"/}/console.log)"
}

# build_programs TARGET...: (re)builds the targets in the native build $build, configuring it
# first when it is new.
build_programs() {
  echo "-- building $* in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$src" && cmake --preset debug -B "$build" >/dev/null)
  fi
  cmake --build "$build" --target "$@"
}

# boot_guest STDOUT KERNEL_ARGUMENTS QEMU_ARGUMENT...: starts QEMU in the background under the
# time limit $time_limit on $kernel and $work/initramfs.gz, its standard output to STDOUT and its
# own messages to $work/qemu.stderr; sets qemu_pid.
boot_guest() {
  local out=$1 append=$2
  shift 2
  rm -f "$work/console.log" "$work/results.txt"
  timeout --kill-after=10 "$time_limit" qemu-system-x86_64 \
    -M q35 -nodefaults -nographic -no-reboot -pidfile "$tmp/qemu.pid" \
    -kernel "$kernel" -initrd "$work/initramfs.gz" -append "console=ttyS0 quiet panic=-1 $append" \
    "$@" </dev/null >"$out" 2>"$work/qemu.stderr" &
  qemu_pid=$!
  pids+=("$qemu_pid")
}
