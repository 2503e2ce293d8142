#!/usr/bin/env bash
# The launcher on hosts whose top folder is laid out otherwise than this one's, on the host: run
# by scripts/test after the checks of the person's folders (as root, acting as a user id with no
# account here, a scratch home and no display). Each layout is a simulated host: an overlay of
# this computer's / with /lib64 as the layout has it, made in a mount namespace of the check's
# own and entered as the root of another (pivot_root); the check's folders, the checkout, the
# build, the build root and /dev, /proc, /sys, /run and /tmp are this computer's own, bound in,
# so what the program writes lands where the check looks. The layouts:
#   Debian's: /lib64 a link to usr/lib64, where the build root (Debian) has its loader too;
#   Arch Linux's: /lib64 a link to usr/lib, the host's loader there, where the root has none;
#   one with no /lib and a folder /lib64 that holds the loader alone (as NixOS's with its stub).
# (A host with no /lib64 at all cannot be simulated so: the host's own programs need it. The
# launcher takes the same road for any of the root's top links that the host lacks.)
# On each, the host's top holds entries of every kind (folders, files, FIFOs, a device, sockets,
# links relative, absolute, dangling, and with texts that begin with "-" or hold a line break)
# under names of every sort (blanks, a leading "-", a line break, hidden, glob characters, UTF-8);
# a program started through the launcher must find each at its name as the host has it (the same
# kind, link text, device and inode), but for the root's /usr, /etc, /proc and top links. Then the
# test build of the program (with the probe tests/data/page_probe/host_folders.js) must start
# through the launcher and write its line into a transcripts folder on a disk outside the home;
# then a move from the page onto a disk mounted after the start (the disk's folder shared, as
# systemd shares the host's mounts) must put every day file on that disk.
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

# simulate CHANGE...: the simulated host in $sim, its top changed by each CHANGE: NAME=TARGET
# makes NAME a link to TARGET, NAME=- takes NAME away, NAME=/ makes it an empty folder; the host's
# loader is put where /lib64 then leads (a memory file system holds the overlay's changes, in a
# top folder that no bind below copies: the simulated host never shows itself inside).
base=$(mktemp -d /nimbrel-host.XXXXXX) sim=
simulate() {
  local change entry to dir
  mount -t tmpfs -o mode=0755 nimbrel-host "$base" || return 1
  mkdir -p "$base/changes" "$base/work" "$base/root"
  for change in "$@"; do
    entry=${change%%=*} to=${change#*=}
    case $to in
      -) mknod "$base/changes/$entry" c 0 0 ;;  # the overlay's mark of an entry taken away
      /) mkdir "$base/changes/$entry" ;;
      *) ln -s "$to" "$base/changes/$entry" ;;
    esac || return 1
    [ "$entry" = lib64 ] && [ "$to" != - ] || continue
    [ "$to" != / ] || to=$entry
    mkdir -p "$base/changes/$to"
    [ "$to" != "$entry" ] && [ -e "/$to/${loader##*/}" ] ||
      ln -s "$(readlink -f "$loader")" "$base/changes/$to/${loader##*/}"
  done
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

# odd_top: at the simulated host's top (in the overlay, so they go with it), an entry of each kind
# under each sort of name (sockets where python3 can make them).
odd_top() {
  local kind name at
  local -A link=([relative]=usr/share [absolute]=/var [dangling]=/nimbrel-nowhere [dash]=-nimbrel
                 [break]=$'nimbrel\nlink')
  for kind in folder file fifo device socket "${!link[@]}"; do
    for name in "nimbrel $kind with blanks" "-nimbrel-$kind" $'nimbrel\n'"$kind" ".nimbrel-$kind" \
                "..nimbrel-$kind" "nimbrel-$kind*[?]" "nimbrel-$kind-ü "; do
      at=$sim/$name
      case $kind in
        folder) mkdir -- "$at" ;;
        file) echo "$kind" >"$at" ;;
        fifo) mkfifo -- "$at" ;;
        device) mknod -- "$at" c 1 3 ;;
        socket) ! command -v python3 >/dev/null ||
                  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$at" ;;
        *) ln -s -- "${link[$kind]}" "$at" ;;
      esac || return 1
    done
  done
}
# The entries of a top folder, one NUL-ended record each, sorted: the name, its kind (find's %y)
# and, for a link, its text, else its device and inode; without the root's own (/usr, /etc, /proc
# and its top links), which the tree holds in place of the host's.
own_names="usr|etc|proc"
for entry in "$NIMBREL_ROOT"/*; do [ ! -L "$entry" ] || own_names+="|${entry##*/}"; done
entries() { grep -zvE "^($own_names)/" | LC_ALL=C sort -z; }
top_of() { find "$1" -mindepth 1 -maxdepth 1 \( -type l -printf '%P/l/%l\0' \) -o -printf '%P/%y/%D:%i\0'; }
# A program that writes the entries of the top it finds into the home's "top" (unsorted).
lister=$scratch/top-lister
printf '#!/bin/bash\n%s\n%s >"$HOME/top"\n' "$(declare -f top_of)" 'top_of /' >"$lister"
chmod 755 "$lister"

if ! bind_top shared; then say "skipped (no shared mount can be made here)"; exit 0; fi
# Debian's layout, Arch Linux's, and one without /lib: the changes, and the layout in words.
layouts=("lib64=usr/lib64" "lib64=usr/lib" "lib=- lib64=/")
said=("/lib64 leads to usr/lib64" "/lib64 leads to usr/lib" "no /lib, /lib64 a folder")
for i in "${!layouts[@]}"; do
  layout=${said[$i]}
  # shellcheck disable=SC2086
  if ! simulate ${layouts[$i]}; then
    say "skipped (no simulated host can be made here: no overlay of / on a memory file system)"
    exit 0
  fi
  enter=(unshare --mount --propagation unchanged -- "$BASH" -c "$enter_sim" enter-sim "$sim" "$base")

  name="$layout: the host's top entries of every kind and name"
  fresh
  own
  if ! odd_top; then fail "the entries could not be made at the simulated host's top"
  else
    start "$scratch/top.txt" "$lister"
    if ! ended 240; then fail "the program still runs"; kill -KILL -- "-$pid"; pid=
    elif [ "$ended" != 0 ]; then fail "the launcher ended with status $ended:"; cat "$scratch/top.txt"
    elif ! cmp -s <(top_of "$sim" | entries) <(entries <"$home/top"); then
      fail "the program's top is not the host's (< the host's, > the program's; a line break shown as ~):"
      diff <(top_of "$sim" | entries | tr '\n\0' '~\n') <(entries <"$home/top" | tr '\n\0' '~\n')
    fi
  fi

  name="$layout: transcripts_dir on a disk"
  fresh
  mkdir "$disk/meetings"
  settings "$home/$data" "$(port)" "$disk/meetings"
  probe "a line where $layout"
  own
  the_test_build "$scratch/first.txt"
  if first_runs "$scratch/first.txt"; then
    stop "$scratch/first.txt"
    lines_in "$disk/meetings" "a line where $layout, at the start"
  fi

  name="$layout: a move onto a disk mounted after the start"
  late_disk shared
  enter=()
  unsimulate
done
unbind_top

[ "$status" = 0 ] && say ok
exit "$status"
