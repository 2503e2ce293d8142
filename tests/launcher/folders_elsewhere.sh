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

if [ "$(id -u)" != 0 ]; then say "skipped (acting as another user needs root)"; exit 0; fi
if [ ! -x "$NIMBREL_ROOT/usr/bin/Xvfb" ]; then say "skipped (no build root at $NIMBREL_ROOT)"; exit 0; fi
[ -x "$build/nimbrel_bridge_app" ] || { say "skipped (no $build/nimbrel_bridge_app)"; exit 0; }
command -v flock >/dev/null || { say "skipped (no flock)"; exit 0; }
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
if ! "${as_user[@]}" test -x "$build/nimbrel_bridge_app"; then say "skipped ($build cannot be reached by another user)"; exit 0; fi

status=0
fail() { say "FAILED ($name): $*"; status=1; }
scratch= top= tmp= vartmp= etc= pid= holder= late= private=
cleanup() {
  [ -z "$pid" ] || kill -KILL -- "-$pid" 2>/dev/null
  [ -z "$holder" ] || kill -- "-$holder" 2>/dev/null
  [ -z "$late" ] || umount "$late"
  [ -z "$private" ] || umount "$private"
  rm -rf "$scratch" "$top" "$tmp" "$vartmp" "$etc"
}
trap cleanup EXIT
scratch=$(mktemp -d)
chmod 755 "$scratch"
top=$(mktemp -d /nimbrel-disk.XXXXXX)
chmod 755 "$top"
tmp=$(mktemp -d /tmp/nimbrel-test.XXXXXX)
vartmp=$(mktemp -d /var/tmp/nimbrel-test.XXXXXX)
etc=$(mktemp -d /etc/nimbrel-test.XXXXXX)
chown "$uid:$uid" "$tmp" "$vartmp" "$etc"
home=$scratch/home disk=$top/person
data_folder="com.quendalor.nimbrel"
data=.local/share/$data_folder

fresh() {
  rm -rf "$home" "$disk" "$scratch"/*.txt "${tmp:?}"/* "${vartmp:?}"/* "${etc:?}"/*
  mkdir -p "$home/.probes" "$home/reports" "$home/runtime" "$disk"
  cp "$repo/tests/data/page_probe/kit.js" "$repo/tests/data/page_probe/host_folders.js" \
    "$repo/tests/data/page_probe/restart_then.js" "$home/.probes/"
}
own() { chown -R "$uid:$uid" "$home" "$disk"; chmod 700 "$disk" "$home/runtime"; }
# settings DATA [TRANSCRIPTS]: config.json in the data folder DATA.
settings() {
  local dir=
  mkdir -p "$1"
  [ -z "${2:-}" ] || dir=", \"transcripts_dir\": \"$2\""
  printf '{"mic_device": "default", "system_audio_enabled": false, "whisper_model": "base", %s%s}\n' \
    '"whisper_language": "auto", "start_at_login": false' ", \"mcp_port\": $((20000 + RANDOM % 20000))$dir" >"$1/config.json"
}
# probe LINE MOVES...: the case's settings for the probe.
probe() {
  local line=$1 moves=() dir
  shift
  for dir in "$@"; do moves+=("\"$dir\""); done
  printf 'window.hostFolders = { line: "%s", moves: [%s], waitFor: "" };\n' "$line" \
    "$(IFS=,; echo "${moves[*]}")" >"$home/.probes/case.js"
}
# the_test_build LOG: the launcher for the test build with the probe, as the user, in a session
# of its own; its id in $pid.
the_test_build() {
  setsid env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin LANG=C.UTF-8 NIMBREL_LOG=info \
    NIMBREL_TEST_REPORT="$home/reports" \
    NIMBREL_TEST_PROBE="$home/.probes/kit.js:$home/.probes/case.js:$home/.probes/host_folders.js:$home/.probes/restart_then.js" \
    "${as_user[@]}" "$repo/scripts/launch" --exe "$build/nimbrel_bridge_app" --root "$NIMBREL_ROOT" \
    >"$1" 2>&1 &
  pid=$!
}
# ended LIMIT: waits up to LIMIT seconds for the launcher to end; its status in $ended.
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
# first_runs LOG: the probe has reported (the start ran it).
first_runs() {
  local i
  for ((i = 0; i < 1500; i++)); do
    [ -f "$home/reports/host_folders.json" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  fail "the program did not run the probe:"
  cat "$1"
  return 1
}
stop() {
  kill -TERM "$pid" 2>/dev/null
  if ! ended 120; then fail "the launcher still runs two minutes after SIGTERM"; kill -KILL -- "-$pid"; pid=; return; fi
  [ "$ended" = 0 ] || { fail "the launcher ended with status $ended, not 0:"; cat "$1"; }
}
lines_in() {
  local dir=$1 text
  shift
  for text in "$@"; do
    grep -qsF -- "\"text\":\"$text\"" "$dir"/*.jsonl ||
      fail "no line \"$text\" in $dir (day files: $(ls -A "$dir" 2>&1 | tr '\n' ' '))"
  done
}
report_has() {
  grep -qF -- "$1" "$home/reports/host_folders.json" 2>/dev/null ||
    { fail "the probe's report lacks $1:"; cat "$home/reports/host_folders.json" 2>/dev/null; }
}
# ends_with LOG STATUS TEXT: the start ends by itself with STATUS, having said TEXT.
ends_with() {
  if ! ended 240; then fail "the program runs; it should have ended"; stop "$1"; return; fi
  [ "$ended" = "$2" ] || fail "the start ended with status $ended, not $2"
  grep -qF -- "$3" "$1" || { fail "the start did not say \"$3\":"; cat "$1"; }
}

name="transcripts_dir a link to a link, relative and through .., with blanks, on the disk"
fresh
mkdir "$disk/meet ings" "$home/sub dir"
ln -s "$disk/meet ings" "$home/to disk"
ln -s "sub dir/../to disk" "$home/a link"
settings "$home/$data" "$home/a link"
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
  settings "$home/$data" "$at/meetings"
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
settings "$home/$data" "$disk/held"
probe "a line in the held folder"
own
holder_log=$scratch/holder.txt
# The holder and what it runs in a session of their own, the lock on flock's descriptor alone.
setsid flock --exclusive --close "$disk/held" sh -c 'echo held; exec sleep 1000' >"$holder_log" 2>&1 &
holder=$!
for ((i = 0; i < 300; i++)); do grep -qs held "$holder_log" && break; sleep 0.2; done
grep -qs held "$holder_log" || fail "flock did not take the folder's lock: $(cat "$holder_log" 2>&1)"
the_test_build "$scratch/first.txt"
ends_with "$scratch/first.txt" 0 \
  "nimbrel: Nimbrel already runs with the transcripts folder $disk/held (process unknown); this start ends and leaves it running"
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
settings "$home/$data"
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
settings "$home/$data" "$disk/meetings"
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
settings "$home/$data"
probe "a line before the restart"
echo 'window.restartOnFile = "restart";' >>"$home/.probes/case.js"
own
if ! { mount --bind "$top" "$top" && private=$top && mount --make-private "$top"; }; then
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
  umount "$private" && private=
fi

[ "$status" = 0 ] && say ok
exit "$status"
