#!/usr/bin/env bash
# The launcher on hosts whose top folder is laid out otherwise than this one's, on the host: run
# by scripts/test after the checks of the person's folders (as root, acting as a user id with no
# account here, a scratch home and no display). Each layout is a simulated host: an overlay of
# this computer's / with /lib64 as the layout has it, made in a mount namespace of the check's
# own and entered as the root of another (pivot_root); the check's folders, the checkout, the
# build, the build root and /dev, /proc, /sys, /run and /tmp are this computer's own, bound in,
# so what the program writes lands where the check looks. The layouts:
#   Debian's: /lib64 a link to usr/lib64, where the build root (Debian) has its loader too;
#   Arch Linux's: /lib64 a link to usr/lib, the host's loader there, where the root has none.
# (A host with no /lib64 at all cannot be simulated so: the host's own programs need it.)
# On each, the test build of the program (with the probe tests/data/page_probe/host_folders.js)
# must start through the launcher and write its line into a transcripts folder on a disk outside
# the home; then a move from the page onto a disk mounted after the start (the disk's folder
# shared, as systemd shares the host's mounts) must put every day file on that disk.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/root-env"
build=$(realpath -m "${NIMBREL_BUILD_DIR:-$repo/build}")
say() { echo "other host layouts: $*"; }

probes=(host_folders.js)
source "$repo/tests/launcher/folder_kit.sh"
kit_ready nimbrel_bridge_app
loader=/lib64/ld-linux-x86-64.so.2
[ -e "$loader" ] || { say "skipped (no $loader: no x86-64 host laid out as Debian is)"; exit 0; }
# The simulated hosts' mounts are the check's alone, and end with it.
[ -n "${NIMBREL_LAYOUTS_NS:-}" ] ||
  exec unshare --mount --propagation private env NIMBREL_LAYOUTS_NS=1 "$BASH" "$0" "$@"
kit_folders

# simulate TARGET: the simulated host in $sim, its /lib64 a link to TARGET with the host's loader
# there (a memory file system holds the overlay's changes, in a top folder that no bind below
# copies: the simulated host never shows itself inside).
base=$(mktemp -d /nimbrel-host.XXXXXX) sim=
simulate() {
  local dir
  mount -t tmpfs -o mode=0755 nimbrel-host "$base" || return 1
  mkdir -p "$base/changes/$1" "$base/work" "$base/root"
  [ -e "/$1/${loader##*/}" ] || ln -s "$(readlink -f "$loader")" "$base/changes/$1/${loader##*/}"
  ln -s "$1" "$base/changes/lib64"
  mount -t overlay nimbrel-host -o "lowerdir=/,upperdir=$base/changes,workdir=$base/work" \
    "$base/root" || return 1
  sim=$base/root
  for dir in /dev /proc /sys /run /tmp "$top" "$repo" "$build" "$NIMBREL_ROOT"; do
    mount --rbind "$dir" "$sim$dir" || return 1
  done
}
# The words that run a command on the simulated host: a mount namespace whose root it is
# (pivot_root; this computer's root set aside at the empty top folder $base and let go). A chroot
# would not do: no user namespace can be made in one, and the launcher makes one for the user.
# shellcheck disable=SC2016
enter_sim='cd "$1" && pivot_root . ".$2" && umount --lazy "$2" && shift 2 && exec "$@"'
unsimulate() {
  sim=
  ! mountpoint -q "$base" || umount --recursive --lazy "$base"
}
trap 'cleanup; unsimulate; rmdir "$base"' EXIT

if ! bind_top shared; then say "skipped (no shared mount can be made here)"; exit 0; fi
# Debian's layout, then Arch Linux's.
for lib64 in usr/lib64 usr/lib; do
  if ! simulate "$lib64"; then
    say "skipped (no simulated host can be made here: no overlay of / on a memory file system)"
    exit 0
  fi
  enter=(unshare --mount --propagation unchanged -- "$BASH" -c "$enter_sim" enter-sim "$sim" "$base")

  name="/lib64 leads to $lib64: transcripts_dir on a disk"
  fresh
  mkdir "$disk/meetings"
  settings "$home/$data" "$(port)" "$disk/meetings"
  probe "a line beside $lib64"
  own
  the_test_build "$scratch/first.txt"
  if first_runs "$scratch/first.txt"; then
    stop "$scratch/first.txt"
    lines_in "$disk/meetings" "a line beside $lib64, at the start"
  fi

  name="/lib64 leads to $lib64: a move onto a disk mounted after the start"
  late_disk shared
  enter=()
  unsimulate
done
unbind_top

[ "$status" = 0 ] && say ok
exit "$status"
