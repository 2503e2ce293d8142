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

if [ "$(id -u)" != 0 ]; then say "skipped (acting as another user needs root)"; exit 0; fi
if [ ! -x "$NIMBREL_ROOT/usr/bin/Xvfb" ]; then say "skipped (no build root at $NIMBREL_ROOT)"; exit 0; fi
for program in nimbrel nimbrel_bridge_app nimbrel-invoke; do
  [ -x "$build/$program" ] || { say "skipped (no $build/$program)"; exit 0; }
done
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
if ! "${as_user[@]}" test -x "$build/nimbrel"; then say "skipped ($build cannot be reached by another user)"; exit 0; fi

status=0
fail() { say "FAILED ($name): $*"; status=1; }
scratch= top= srv= opt= etc= pid= shared= late=
cleanup() {
  [ -z "$pid" ] || kill -KILL -- "-$pid" 2>/dev/null
  [ -z "$late" ] || umount "$late"
  [ -z "$shared" ] || umount "$shared"
  rm -rf "$scratch" "$top" "$srv" "$opt" "$etc"
}
trap cleanup EXIT
scratch=$(mktemp -d)
chmod 755 "$scratch"
# A mounted disk's folder: a top folder of root's, a folder of the user's in it.
top=$(mktemp -d /nimbrel-disk.XXXXXX)
chmod 755 "$top"
[ ! -d /srv ] || srv=$(mktemp -d /srv/nimbrel-test.XXXXXX)
[ ! -d /opt ] || opt=$(mktemp -d /opt/nimbrel-test.XXXXXX)
etc=$(mktemp -d /etc/nimbrel-test.XXXXXX)
chown "$uid:$uid" $srv $opt "$etc"
home=$scratch/home disk=$top/person

# fresh: a new scratch home (the probes in it) and disk folder, both the user's.
fresh() {
  rm -rf "$home" "$disk" "$scratch"/*.txt
  [ -z "$srv" ] || rm -rf "${srv:?}"/*
  [ -z "$opt" ] || rm -rf "${opt:?}"/*
  rm -rf "${etc:?}"/*
  mkdir -p "$home/.probes" "$home/reports" "$home/runtime" "$disk"
  cp "$repo/tests/data/page_probe/kit.js" "$repo/tests/data/page_probe/host_folders.js" "$home/.probes/"
}
# own: gives the scratch home and the disk folder to the user.
own() { chown -R "$uid:$uid" "$home" "$disk"; chmod 700 "$disk" "$home/runtime"; }
# settings DATA PORT [TRANSCRIPTS]: config.json in the data folder DATA (the five keys a settings
# file must hold, the MCP port and the transcripts folder).
settings() {
  local dir=
  mkdir -p "$1"
  [ -z "${3:-}" ] || dir=", \"transcripts_dir\": \"$3\""
  printf '{"mic_device": "default", "system_audio_enabled": false, "whisper_model": "base", %s%s}\n' \
    '"whisper_language": "auto", "start_at_login": false' ", \"mcp_port\": $2$dir" >"$1/config.json"
}
port() { echo $((20000 + RANDOM % 20000)); }
# probe LINE MOVES...: the case's settings for the probe (with $wait_for, the file among the
# reports it waits for before the moves).
wait_for=
probe() {
  local line=$1 moves=() dir
  shift
  for dir in "$@"; do moves+=("\"$dir\""); done
  printf 'window.hostFolders = { line: "%s", moves: [%s], waitFor: "%s" };\n' "$line" \
    "$(IFS=,; echo "${moves[*]}")" "$wait_for" >"$home/.probes/case.js"
}
# start LOG EXE [NAME=VALUE...] [-- ARGS...]: the launcher for EXE with the root, as the user, in a
# session of its own, with the scratch home, a runtime folder in it (what the sound server's
# client keeps goes there, not into the host's /tmp) and no display (and NAME=VALUE); its id in
# $pid.
start() {
  local log=$1 exe=$2 vars=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  setsid env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin LANG=C.UTF-8 NIMBREL_LOG=info \
    "${vars[@]}" "${as_user[@]}" \
    "$repo/scripts/launch" --exe "$exe" --root "$NIMBREL_ROOT" -- "$@" >"$log" 2>&1 &
  pid=$!
}
# the_test_build LOG: starts the test build with the probe.
the_test_build() {
  start "$1" "$build/nimbrel_bridge_app" NIMBREL_TEST_REPORT="$home/reports" \
    NIMBREL_TEST_PROBE="$home/.probes/kit.js:$home/.probes/case.js:$home/.probes/host_folders.js"
}
# ended LIMIT: waits, LIMIT seconds at most, for the launcher $pid to end; its status in $ended
# (empty when it still runs).
ended() {
  local i
  ended=
  for ((i = 0; i < $1 * 5; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null && return 1
  wait "$pid"
  ended=$?
  pid=
}
# reported [NAME]: waits until the probe has sent the report NAME (host_folders), or the start
# has ended (a start runs a few seconds; the limit is far above what a loaded machine needs).
reported() {
  local i
  for ((i = 0; i < 1500; i++)); do
    [ -f "$home/reports/${1:-host_folders}.json" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
# stop LOG: SIGTERM to the launcher; the program ends as on "Quit", the launcher with status 0.
stop() {
  kill -TERM "$pid" 2>/dev/null
  if ! ended 120; then fail "the launcher still runs two minutes after SIGTERM"; kill -KILL -- "-$pid"; pid=; return; fi
  [ "$ended" = 0 ] || { fail "the launcher ended with status $ended, not 0:"; cat "$1"; }
}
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
# lines_in DIR TEXT...: the day files in DIR on the host hold a line with each TEXT.
lines_in() {
  local dir=$1 text
  shift
  for text in "$@"; do
    grep -qsF -- "\"text\":\"$text\"" "$dir"/*.jsonl ||
      fail "no line \"$text\" in $dir (day files: $(ls -A "$dir" 2>&1 | tr '\n' ' '))"
  done
}
# report_has TEXT: the probe's report holds TEXT.
report_has() {
  grep -qF -- "$1" "$home/reports/host_folders.json" 2>/dev/null ||
    { fail "the probe's report lacks $1:"; cat "$home/reports/host_folders.json" 2>/dev/null; }
}
# first_runs LOG: the test build ran the probe.
first_runs() {
  reported && return 0
  fail "the program did not run the probe:"
  cat "$1"
  return 1
}
held() {
  echo "nimbrel: Nimbrel already runs with the transcripts folder $1 (process unknown); this start ends and leaves it running"
}
data_folder="com.quendalor.nimbrel"
data=.local/share/$data_folder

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

# Two day files in ~/meetings, for the moves.
seed() {
  mkdir -p "$home/meetings"
  echo '{"t":"2025-03-13T09:00:00Z","d":1000,"text":"the 13th"}' >"$home/meetings/2025-03-13.jsonl"
  echo '{"t":"2025-03-14T09:00:00Z","d":1000,"text":"the 14th"}' >"$home/meetings/2025-03-14.jsonl"
}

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

# A disk mounted after the start: the disk's folder becomes a mount of its own, and the disk a
# tmpfs mounted on a folder in it once the program runs. Where the host's mounts are shared (as
# systemd makes them) the namespace sees the disk, and the move puts the day files on it; where
# they are private it does not, and the move, looked at from outside the namespace, is refused
# with the reason and moves nothing. Nothing lands under the disk's mount point.
for how in shared private; do
  name="a move onto a disk mounted after the start, the host's mounts $how"
  fresh
  seed
  mkdir "$disk/late"
  settings "$home/$data" "$(port)"
  wait_for=mounted
  probe "a line of the late disk" "$disk/late/moved"
  wait_for=
  own
  if ! { mount --bind "$top" "$top" && shared=$top && mount --make-"$how" "$top"; }; then
    say "$name: skipped (no $how mount can be made here)"
  else
    the_test_build "$scratch/first.txt"
    reported host_folders-waiting
    if mount -t tmpfs -o "mode=700,uid=$uid,gid=$uid" nimbrel-late "$disk/late"; then
      late=$disk/late
      : >"$home/reports/mounted"
      if first_runs "$scratch/first.txt"; then
        stop "$scratch/first.txt"
        all=("the 13th" "the 14th" "a line of the late disk, at the start"
             "a line of the late disk, after the move to $disk/late/moved")
        if [ "$how" = shared ]; then
          report_has "\"dir\": \"$disk/late/moved\""
          lines_in "$disk/late/moved" "${all[@]}"
        else
          report_has "\"failed\": \"$disk/late/moved cannot be reached: inside the build root, $disk/late is not the folder this computer has there\""
          lines_in "$home/meetings" "${all[@]}"
          [ -z "$(ls -A "$disk/late")" ] || fail "the refused move left $(ls -A "$disk/late") on the disk"
        fi
      fi
      umount "$late" && late=
      [ -z "$(ls -A "$disk/late")" ] || fail "the move wrote under the disk's mount point: $(ls -A "$disk/late")"
    else
      say "$name: skipped (no tmpfs can be mounted here)"
      stop "$scratch/first.txt"
    fi
  fi
  [ -z "$shared" ] || { umount "$shared" && shared=; }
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
if ended 240; then
  [ "$ended" = 101 ] || fail "the start ended with status $ended, not 101"
  reason="create transcripts directory: $etc/meetings cannot be reached: inside the build root, /etc is the root's own, not this computer's"
  grep -qF -- "$reason" "$scratch/first.txt" || { fail "the start did not say \"$reason\":"; cat "$scratch/first.txt"; }
else
  fail "the program runs (it did not refuse a folder it cannot reach)"
  stop "$scratch/first.txt"
fi
[ ! -e "$home/meetings" ] || fail "the start fell back to ~/meetings"

[ "$status" = 0 ] && say ok
exit "$status"
