#!/usr/bin/env bash
# More of the person's folders outside the home, on the host, beside tests/launcher/host_folders.sh
# (run by scripts/test after it, as root, acting as a user id with no account here, a scratch home
# and no display). Each case starts the test build of the program through the launcher with the
# probe tests/data/page_probe/host_folders.js (a line written into the transcripts folder, moves
# from the page) and looks at the host's folders from outside the namespace once it has ended:
#   transcripts_dir a link to a link, one relative and through "..", names with blanks, the last
#   on the disk; transcripts_dir under the host's /tmp and /var/tmp (the namespace's own were
#   memory once); the transcripts folder held from outside the namespace (flock on the host) while
#   the program starts inside, and then held by the program while the host tries; ~/meetings a
#   link to a folder in the host's /etc, which the root hides (the start ends with the reason and
#   touches no folder of the host's); a move from the page onto a link to the transcripts folder
#   itself, then onto a folder inside it (both refused, every day file stays); a restart after a
#   disk was mounted that the namespace does not see, then a move onto it (refused with the reason).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/root-env"
build=$(realpath -m "${NIMBREL_BUILD_DIR:-$repo/build}")
say() { echo "more folders outside the home: $*"; }

probes=(host_folders.js restart_then.js)
source "$repo/tests/launcher/folder_kit.sh"
kit_ready nimbrel_bridge_app
command -v flock >/dev/null || { say "skipped (no flock)"; exit 0; }
kit_folders
host_folder tmp /tmp
host_folder vartmp /var/tmp
host_folder etc /etc

name="transcripts_dir a link to a link, relative and through .., with blanks, on the disk"
fresh
mkdir "$disk/meet ings" "$home/sub dir"
ln -s "$disk/meet ings" "$home/to disk"
ln -s "sub dir/../to disk" "$home/a link"
settings "$home/$data" "$(port)" "$home/a link"
probe "a line through two links"
own
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  stop "$scratch/first.txt"
  lines_in "$disk/meet ings" "a line through two links, at the start"
fi

for at in "$tmp" "$vartmp"; do
  name="transcripts_dir under the host's ${at%/*}"
  fresh
  settings "$home/$data" "$(port)" "$at/meetings"
  probe "a line in ${at%/*}"
  own
  the_test_build "$scratch/first.txt"
  if first_runs "$scratch/first.txt"; then
    stop "$scratch/first.txt"
    lines_in "$at/meetings" "a line in ${at%/*}, at the start"
  fi
done

name="the transcripts folder held from outside the namespace"
fresh
mkdir "$disk/held"
settings "$home/$data" "$(port)" "$disk/held"
probe "a line in the held folder"
own
holder_log=$scratch/holder.txt
# The holder and what it runs in a session of their own, the lock on flock's descriptor alone.
setsid flock --exclusive --close "$disk/held" sh -c 'echo held; exec sleep 1000' >"$holder_log" 2>&1 &
holder=$!
for ((i = 0; i < 300; i++)); do grep -qs held "$holder_log" && break; sleep 0.2; done
grep -qs held "$holder_log" || fail "flock did not take the folder's lock: $(cat "$holder_log" 2>&1)"
the_test_build "$scratch/first.txt"
ends_with "$scratch/first.txt" 0 "$(held "$disk/held")"
kill -- "-$holder"; wait "$holder" 2>/dev/null; holder=
[ -z "$(ls -A "$disk/held")" ] || fail "the start that found the folder held wrote $(ls -A "$disk/held")"
name="the transcripts folder held inside the namespace, tried from outside"
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  ! flock --exclusive --nonblock "$disk/held" true || fail "the host took the lock of the folder the program holds"
  stop "$scratch/first.txt"
  flock --exclusive --nonblock "$disk/held" true || fail "the folder stays locked after the program ended"
  lines_in "$disk/held" "a line in the held folder, at the start"
fi

name="~/meetings a link to a folder in the host's /etc"
fresh
mkdir "$etc/meetings"
ln -s "$etc/meetings" "$home/meetings"
settings "$home/$data" "$(port)"
probe "a line in the host's etc"
own
chown -h "$uid:$uid" "$home/meetings"
chown "$uid:$uid" "$etc/meetings"
the_test_build "$scratch/first.txt"
ends_with "$scratch/first.txt" 101 \
  "$home/meetings cannot be reached: it leads to $etc/meetings, and inside the build root, /etc is the root's own, not this computer's"
[ -z "$(ls -A "$etc/meetings")" ] || fail "the start wrote $(ls -A "$etc/meetings") into the host's $etc/meetings"

name="moves onto the folder itself through a link and into the folder"
fresh
mkdir -p "$disk/meetings"
echo '{"t":"2025-03-13T09:00:00Z","d":1000,"text":"the 13th"}' >"$disk/meetings/2025-03-13.jsonl"
ln -s "../person/meetings" "$disk/alias"
settings "$home/$data" "$(port)" "$disk/meetings"
probe "a line of the moves" "$disk/alias" "$disk/meetings/inner"
own
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  stop "$scratch/first.txt"
  report_has '"failed"'
  [ "$(grep -c '"failed"' "$home/reports/host_folders.json")" = 2 ] ||
    { fail "a move onto the folder itself or into it was not refused:"; cat "$home/reports/host_folders.json"; }
  lines_in "$disk/meetings" "the 13th" "a line of the moves, at the start" \
    "a line of the moves, after the move to $disk/alias" "a line of the moves, after the move to $disk/meetings/inner"
  [ ! -e "$disk/meetings/inner" ] || [ -z "$(ls -A "$disk/meetings/inner")" ] ||
    fail "day files went into the folder inside: $(ls -A "$disk/meetings/inner")"
fi

# A restart after a disk was mounted where the host's mounts are private (the namespace does not
# see it): the new image still refuses a move onto it, from outside the namespace's view, and
# nothing lands under the disk's mount point.
name="a move after a restart onto a disk mounted after the start, the host's mounts private"
fresh
mkdir -p "$home/meetings" "$disk/late"
echo '{"t":"2025-03-13T09:00:00Z","d":1000,"text":"the 13th"}' >"$home/meetings/2025-03-13.jsonl"
settings "$home/$data" "$(port)"
probe "a line before the restart"
echo 'window.restartOnFile = "restart";' >>"$home/.probes/case.js"
own
if ! bind_top private; then
  say "$name: skipped (no private mount can be made here)"
else
  the_test_build "$scratch/first.txt"
  if first_runs "$scratch/first.txt" && mount -t tmpfs -o "mode=700,uid=$uid,gid=$uid" nimbrel-late "$disk/late"; then
    late=$disk/late
    rm "$home/reports/host_folders.json"
    probe "a line after the restart" "$disk/late/moved"
    : >"$home/reports/restart"
    if first_runs "$scratch/first.txt"; then
      stop "$scratch/first.txt"
      report_has "\"failed\": \"$disk/late/moved cannot be reached: inside the build root, $disk/late is not the folder this computer has there\""
      lines_in "$home/meetings" "the 13th" "a line before the restart, at the start" "a line after the restart, at the start"
    fi
    umount "$late" && late=
    [ -z "$(ls -A "$disk/late")" ] || fail "the move wrote under the disk's mount point: $(ls -A "$disk/late")"
  else
    stop "$scratch/first.txt"
  fi
  unbind_top
fi

[ "$status" = 0 ] && say ok
exit "$status"
