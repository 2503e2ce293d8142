# The helpers of the launcher's checks of the person's folders outside the home
# (tests/launcher/host_folders.sh, tests/launcher/folders_elsewhere.sh,
# tests/launcher/host_layouts.sh), sourced by each, on the host, as root. A check acts as a user
# id with no account here, with a scratch home, a disk's folder (a folder of the user's in a top
# folder root makes, /nimbrel-disk.*) and folders of the user's under host folders the build root
# has folders of its own for; it starts the program through the launcher as that user and looks
# at the host's folders from outside the namespace.
# A check sets before it sources this file:
#   repo, build   the checkout and the build folder
#   say           prints a line with the check's own prefix
#   probes        the page probes a test build loads after kit.js and the case's settings
#                 (tests/data/page_probe/)
# and then calls kit_ready PROGRAM... (ends the check, skipped, where it cannot run), kit_folders
# (the scratch folders) and host_folder for each host folder of its own. Everything runs in the
# check's shell, one start at a time: the launcher's id in $pid.

# kit_ready PROGRAM...: the check can run here (as root, with the build root and each PROGRAM
# built in $build, the first reachable by another user), or it ends, skipped; the user id in $uid
# and the command that acts as it in as_user.
kit_ready() {
  local program
  if [ "$(id -u)" != 0 ]; then say "skipped (acting as another user needs root)"; exit 0; fi
  if [ ! -x "$NIMBREL_ROOT/usr/bin/Xvfb" ]; then say "skipped (no build root at $NIMBREL_ROOT)"; exit 0; fi
  for program in "$@"; do
    [ -x "$build/$program" ] || { say "skipped (no $build/$program)"; exit 0; }
  done
  uid=4242
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  if ! "${as_user[@]}" test -x "$build/$1"; then say "skipped ($build cannot be reached by another user)"; exit 0; fi
}

status=0
fail() { say "FAILED ($name): $*"; status=1; }

# What cleanup undoes: the launcher's session ($pid), a holder's session ($holder), the disk
# mounted late ($late), the top folder bound onto itself ($bound), and the folders made.
scratch= top= pid= holder= late= bound=
host_dirs=()
cleanup() {
  [ -z "$pid" ] || kill -KILL -- "-$pid" 2>/dev/null
  [ -z "$holder" ] || kill -- "-$holder" 2>/dev/null
  [ -z "$late" ] || umount "$late"
  [ -z "$bound" ] || umount "$bound"
  rm -rf "$scratch" "$top" "${host_dirs[@]}"
}

# kit_folders: the scratch folder and a mounted disk's folder (a top folder of root's, a folder of
# the user's in it: $disk); the scratch home in $home, the data folder's name and its place there.
kit_folders() {
  trap cleanup EXIT
  scratch=$(mktemp -d)
  chmod 755 "$scratch"
  top=$(mktemp -d /nimbrel-disk.XXXXXX)
  chmod 755 "$top"
  home=$scratch/home disk=$top/person
  data_folder="com.quendalor.nimbrel"
  data=.local/share/$data_folder
}

# host_folder VAR PARENT: a folder of the user's under the host's PARENT, its path in VAR (empty,
# and nothing made, where the host has no PARENT); emptied by fresh, removed at the end.
host_folder() {
  printf -v "$1" '%s' ""
  [ -d "$2" ] || return 0
  local made
  made=$(mktemp -d "$2/nimbrel-test.XXXXXX") || return 1
  host_dirs+=("$made")
  chown "$uid:$uid" "$made"
  printf -v "$1" '%s' "$made"
}

# fresh: a new scratch home (the probes in it) and disk folder, both the user's, and the host's
# folders emptied.
fresh() {
  local dir
  rm -rf "$home" "$disk" "$scratch"/*.txt
  for dir in "${host_dirs[@]}"; do rm -rf "${dir:?}"/*; done
  mkdir -p "$home/.probes" "$home/reports" "$home/runtime" "$disk"
  cp "$repo/tests/data/page_probe/kit.js" "${probes[@]/#/$repo/tests/data/page_probe/}" "$home/.probes/"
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
# client keeps goes there, not into the host's /tmp) and no display (and NAME=VALUE), run through
# the words in $enter when there are any (onto a simulated host); its id in $pid.
enter=()
start() {
  local log=$1 exe=$2 vars=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  setsid "${enter[@]}" env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin LANG=C.UTF-8 NIMBREL_LOG=info \
    "${vars[@]}" "${as_user[@]}" \
    "$repo/scripts/launch" --exe "$exe" --root "$NIMBREL_ROOT" -- "$@" >"$log" 2>&1 &
  pid=$!
}
# the_test_build LOG: starts the test build with kit.js, the case's settings and the probes.
the_test_build() {
  local loads=("$home/.probes/kit.js" "$home/.probes/case.js" "${probes[@]/#/$home/.probes/}")
  start "$1" "$build/nimbrel_bridge_app" NIMBREL_TEST_REPORT="$home/reports" \
    NIMBREL_TEST_PROBE="$(IFS=:; echo "${loads[*]}")"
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
# first_runs LOG: the test build ran the probe.
first_runs() {
  reported && return 0
  fail "the program did not run the probe:"
  cat "$1"
  return 1
}
# stop LOG: SIGTERM to the launcher; the program ends as on "Quit", the launcher with status 0.
stop() {
  kill -TERM "$pid" 2>/dev/null
  if ! ended 120; then fail "the launcher still runs two minutes after SIGTERM"; kill -KILL -- "-$pid"; pid=; return; fi
  [ "$ended" = 0 ] || { fail "the launcher ended with status $ended, not 0:"; cat "$1"; }
}
# ends_with LOG STATUS TEXT: the start ends by itself with STATUS, having said TEXT.
ends_with() {
  if ! ended 240; then fail "the program runs; it should have ended"; stop "$1"; return; fi
  [ "$ended" = "$2" ] || fail "the start ended with status $ended, not $2"
  grep -qF -- "$3" "$1" || { fail "the start did not say \"$3\":"; cat "$1"; }
}
# held DIR: what a start says when another holds the transcripts folder DIR.
held() {
  echo "nimbrel: Nimbrel already runs with the transcripts folder $1 (process unknown); this start ends and leaves it running"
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
# Two day files in ~/meetings, for the moves.
seed() {
  mkdir -p "$home/meetings"
  echo '{"t":"2025-03-13T09:00:00Z","d":1000,"text":"the 13th"}' >"$home/meetings/2025-03-13.jsonl"
  echo '{"t":"2025-03-14T09:00:00Z","d":1000,"text":"the 14th"}' >"$home/meetings/2025-03-14.jsonl"
}
# late_disk HOW: the case (named by the caller's $name) of a move from the page onto a disk mounted
# after the start, the top folder bound onto itself with its mounts HOW (bind_top, by the caller):
# the disk is a tmpfs mounted on a folder in it once the program runs. Where the mounts are shared
# (as systemd makes the host's) the namespace sees the disk, and the move puts the day files on
# it; where they are private it does not, and the move, looked at from outside the namespace, is
# refused with the reason and moves nothing. Nothing lands under the disk's mount point.
late_disk() {
  local how=$1 all
  fresh
  seed
  mkdir "$disk/late"
  settings "$home/$data" "$(port)"
  wait_for=mounted
  probe "a line of the late disk" "$disk/late/moved"
  wait_for=
  own
  the_test_build "$scratch/first.txt"
  reported host_folders-waiting
  if ! mount -t tmpfs -o "mode=700,uid=$uid,gid=$uid" nimbrel-late "$disk/late"; then
    say "$name: skipped (no tmpfs can be mounted here)"
    stop "$scratch/first.txt"
    return
  fi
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
}
# bind_top HOW: the top folder bound onto itself, its mounts HOW (shared, private), so a disk
# mounted in it later reaches the namespace or not.
bind_top() { mount --bind "$top" "$top" && bound=$top && mount --make-"$1" "$top"; }
unbind_top() { [ -z "$bound" ] || { umount "$bound" && bound=; }; }
