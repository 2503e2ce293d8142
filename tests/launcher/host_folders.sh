#!/usr/bin/env bash
# Folders outside the home, on the host: run by scripts/test (as root, acting as a user id with no
# account here, a scratch home and no display, so the program runs inside the build root under
# Xvfb with a bus of its own). The person's folders lie where a mounted disk's do: in a folder of
# the user's own under a top folder root made for the test (/nimbrel-disk.*), and under the host's
# /srv and /opt, which the root has folders of its own for. Each case starts the test build of the
# program (the real start-up and shell with the product page, and a probe that writes a line into
# the transcripts folder and moves the folder from the page: tests/data/page_probe/host_folders.js)
# through the launcher, then another start by another name: another data folder that names the
# same folder through a link or by its path. Each must find its folders as the person does:
#   transcripts_dir on the disk; ~/meetings a link there; the data folder a link there;
#   transcripts_dir under the host's /srv; a move from the page onto the root's own /etc (refused,
#   with the reason) and then onto the disk; a move onto a disk mounted after the program started
#   (made where the host's mounts are shared, as systemd makes them; refused with the reason
#   where they are private and the namespace does not see the disk); a move through the commands
#   (nimbrel-invoke) onto a folder under the host's /opt; transcripts_dir in the root's own /etc
#   (the start ends with the reason).
# The lines must be in the host's folder after the program ends, the day files of a move in the
# new folder on the host (and nowhere else), and the second start must end with its line, the
# folder's lock held across the two starts.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/root-env"
build=$(realpath -m "${NIMBREL_BUILD_DIR:-$repo/build}")
say() { echo "folders outside the home: $*"; }

probes=(host_folders.js)
source "$repo/tests/launcher/folder_kit.sh"
kit_ready nimbrel nimbrel_bridge_app nimbrel-invoke
kit_folders
host_folder srv /srv
host_folder opt /opt
host_folder etc /etc

# second DATA LINE: a start of the program with the data folder DATA (XDG_DATA_HOME) ends at once,
# status 0, with LINE.
second() {
  local first=$pid log=$scratch/second.txt
  start "$log" "$build/nimbrel" XDG_DATA_HOME="$1"
  if ! ended 240; then
    fail "the second start still runs: it did not find the first one's folder held"
    kill -TERM "$pid"; ended 60 || kill -KILL -- "-$pid"; pid=$first; return
  fi
  pid=$first
  [ "$ended" = 0 ] || fail "the second start ended with status $ended, not 0"
  grep -qxF -- "$2" "$log" || { fail "the second start did not end with the line \"$2\":"; cat "$log"; }
}

name="transcripts_dir on the disk"
fresh
mkdir "$disk/meetings"
settings "$home/$data" "$(port)" "$disk/meetings"
ln -s "$disk/meetings" "$home/to-disk"
settings "$home/second/$data_folder" "$(port)" "$home/to-disk"
probe "a line on the disk"
own
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  report_has "\"dir\": \"$disk/meetings\""
  second "$home/second" "$(held "$home/to-disk")"
  stop "$scratch/first.txt"
  lines_in "$disk/meetings" "a line on the disk, at the start"
fi

name="~/meetings a link to the disk"
fresh
mkdir "$disk/notes"
ln -s "$disk/notes" "$home/meetings"
settings "$home/$data" "$(port)"
settings "$home/second/$data_folder" "$(port)" "$disk/notes"
probe "a line through the link"
own
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  second "$home/second" "$(held "$disk/notes")"
  stop "$scratch/first.txt"
  lines_in "$disk/notes" "a line through the link, at the start"
fi

name="the data folder a link to the disk"
fresh
mkdir -p "$home/.local/share"
ln -s "$disk/$data_folder" "$home/$data"
settings "$disk/$data_folder" "$(port)"
probe "a line with the data folder on the disk"
own
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  second "$disk" "nimbrel: Nimbrel already runs with the data folder $disk/$data_folder (process $pid, headless); this start ends and leaves it running"
  stop "$scratch/first.txt"
  lines_in "$home/meetings" "a line with the data folder on the disk, at the start"
  [ -f "$disk/$data_folder/instance.lock" ] || fail "the data folder's lock file is not on the disk"
fi

if [ -n "$srv" ]; then
  name="transcripts_dir under the host's /srv"
  fresh
  settings "$home/$data" "$(port)" "$srv/meetings"
  ln -s "$srv/meetings" "$home/to-srv"
  settings "$home/second/$data_folder" "$(port)" "$home/to-srv"
  probe "a line in srv"
  own
  the_test_build "$scratch/first.txt"
  if first_runs "$scratch/first.txt"; then
    second "$home/second" "$(held "$home/to-srv")"
    stop "$scratch/first.txt"
    lines_in "$srv/meetings" "a line in srv, at the start"
  fi
fi

name="moves from the page onto the root's /etc and onto the disk"
fresh
seed
settings "$home/$data" "$(port)"
ln -s "$disk/moved" "$home/to-moved"
settings "$home/second/$data_folder" "$(port)" "$home/to-moved"
probe "a line of the moves" "$etc/moved" "$disk/moved"
own
the_test_build "$scratch/first.txt"
if first_runs "$scratch/first.txt"; then
  report_has "\"failed\": \"$etc/moved cannot be reached: inside the build root, /etc is the root's own, not this computer's\""
  report_has "\"dir\": \"$disk/moved\""
  second "$home/second" "$(held "$home/to-moved")"
  stop "$scratch/first.txt"
  lines_in "$disk/moved" "the 13th" "the 14th" "a line of the moves, at the start" \
    "a line of the moves, after the move to $etc/moved" "a line of the moves, after the move to $disk/moved"
  [ -z "$(ls -A "$etc")" ] || fail "the move onto /etc left $(ls -A "$etc") in the host's $etc"
  ! ls "$home/meetings"/*.jsonl >/dev/null 2>&1 || fail "day files stayed in ~/meetings: $(ls "$home/meetings")"
fi

# A disk mounted after the start, where the host's mounts are shared and where they are private
# (late_disk).
for how in shared private; do
  name="a move onto a disk mounted after the start, the host's mounts $how"
  if bind_top "$how"; then late_disk "$how"
  else say "$name: skipped (no $how mount can be made here)"; fi
  unbind_top
done

if [ -n "$opt" ]; then
  name="a move through the commands onto the host's /opt"
  fresh
  seed
  own
  start "$scratch/invoke.txt" "$build/nimbrel-invoke" -- move_storage_dir "{\"dir\":\"$opt/moved\"}"
  if ! ended 240; then fail "nimbrel-invoke still runs"; kill -KILL -- "-$pid"; pid=
  elif [ "$ended" != 0 ]; then fail "nimbrel-invoke ended with status $ended:"; cat "$scratch/invoke.txt"
  fi
  lines_in "$opt/moved" "the 13th" "the 14th"
fi

name="transcripts_dir in the root's own /etc"
fresh
settings "$home/$data" "$(port)" "$etc/meetings"
probe "a line in the root"
own
the_test_build "$scratch/first.txt"
ends_with "$scratch/first.txt" 101 \
  "create transcripts directory: $etc/meetings cannot be reached: inside the build root, /etc is the root's own, not this computer's"
[ ! -e "$home/meetings" ] || fail "the start fell back to ~/meetings"

[ "$status" = 0 ] && say ok
exit "$status"
