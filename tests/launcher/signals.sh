#!/usr/bin/env bash
# Signals at every moment of a start, on the host: run by scripts/test (as root, acting as a user
# id with no account here, a scratch home and no display, so the program runs inside the root
# under Xvfb with a bus of its own). The program is a stand-in that ends with status 3 on SIGTERM.
#
# For each moment of the start (right after each process appears: the launcher, unshare, the
# namespace's first process, nimbrel-init, scripts/headless, the X server, the bus, the program;
# and once the program runs) SIGTERM goes to the launcher, to nimbrel-init (once it has its trap:
# before that the kernel drops what comes from outside to a namespace's first process) and to
# scripts/headless. Each time the launcher must end, with 143 when the program had not started and
# with the program's status once it runs, and no process of the start may be left. SIGKILL to
# the launcher ends the program too. `scripts/in-root`, run by the user, ends on `kill PID` the
# same way at each of its moments, in bash's own mode and in its POSIX mode (POSIXLY_CORRECT in the
# environment, where a handled signal cuts a `read` short). A program that quits with 0 on the
# SIGTERM handed on ends the launcher with 0 while the shell that waits for it gets SIGTERM at each
# step of its wait. And the program gets the caller's standard three, the descriptors the caller
# hands it and no other.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/root-env"
say() { echo "signals at every moment of a start: $*"; }

native=
[ "${1:-}" != --native ] || { native=1; say() { echo "signals at every moment of a headless start: $*"; }; }
if [ "$(id -u)" != 0 ]; then say "skipped (acting as another user needs root)"; exit 0; fi
if [ -z "$native" ] && [ ! -x "$NIMBREL_ROOT/usr/bin/Xvfb" ]; then say "skipped (no build root at $NIMBREL_ROOT)"; exit 0; fi
# As a user with no account here; without a root, inside the root, as root (the bus there wants
# an account).
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done

as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
[ -z "$native" ] || as_user=()
scratch=$(mktemp -d)
chmod 755 "$scratch"
mkdir "$scratch/home" "$scratch/tmp"
chown "$uid:$uid" "$scratch/home" "$scratch/tmp"
log=$scratch/log
# stand_in SAYS STATUS: the text of a stand-in for the program that says when it runs, starts
# nothing and, on SIGTERM, says SAYS and ends with STATUS.
stand_in() {
  printf '%s\n' "trap \"echo $1; exit $2\" TERM" 'exec 9<> <(:)' 'echo "the stand-in runs"' \
    'while :; do read -r -t 60 -u 9; done'
}
# stand_in_file PATH TEXT: TEXT as a program at PATH.
stand_in_file() {
  printf '#!/bin/bash\n%s\n' "$2" >"$1"
  chmod 755 "$1"
}
# The stand-in: ends with status 3 on SIGTERM.
standin_text=$(stand_in "the stand-in ends on SIGTERM" 3)
standin=$scratch/program
stand_in_file "$standin" "$standin_text"

status=0
fail() { say "FAILED: $*"; status=1; }
# Words for env(1) added to a start's environment (POSIXLY_CORRECT=1: the shells in POSIX mode).
mode=()

# The processes of a start, found through /proc without starting any.
source "$repo/tests/launcher/start_processes.sh"

# hold_first: the moment when the namespace's first process has no handler yet, made to last:
# that process is stopped then, SIGTERM goes to the launcher, and the process goes on only once
# the launcher has handed the signal on to it (seen through strace), which the kernel dropped.
hold_first() {
  local state= tracer _
  until reached unshare; do
    kill -0 "$top" 2>/dev/null || { fail "$name: ended early: $(cat "$log")"; wait "$top"; return 1; }
  done
  first=
  until [ -n "$first" ]; do
    read -r first _ 2>/dev/null <"/proc/$unshare/task/$unshare/children"
    kill -0 "$unshare" 2>/dev/null || { fail "$name: unshare ended early: $(cat "$log")"; return 1; }
  done
  kill -STOP "$first"
  until [ "$state" = T ]; do
    read -r state 2>/dev/null <"/proc/$first/stat" || { fail "$name: the first process ended"; return 1; }
    state=${state##*) }
    state=${state%% *}
  done
  # Too late (it has its trap): another start.
  if catches "$first"; then kill -CONT "$first"; return 2; fi
  : >"$scratch/trace"
  strace -qq -e trace=kill -e signal=none -o "$scratch/trace" -p "$top" 2>/dev/null &
  tracer=$!
  until grep -q "^TracerPid:[[:space:]]*[1-9]" "/proc/$top/status"; do
    kill -0 "$tracer" 2>/dev/null || { fail "$name: strace did not attach"; kill -CONT "$first"; return 1; }
  done
  kill -TERM "$top"
  until grep -q "kill($first, SIGTERM)" "$scratch/trace"; do
    kill -0 "$top" 2>/dev/null || break
  done
  kill -CONT "$first"
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
}

# case_run NAME COMMAND...: starts COMMAND as the user, waits for $moment, sends $signal to
# $whom, and checks the end.
case_run() {
  local name=$1
  shift
  seen=()
  : "${tries:=0}"
  : >"$log"
  # (A command started in the background ignores SIGINT; one started in a terminal does not.)
  local terminal=()
  [ "$whom" != group ] || terminal=(--default-signal=INT)
  setsid env "${terminal[@]}" -i HOME="$scratch/home" TMPDIR="$scratch/tmp" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    "${mode[@]}" "${as_user[@]}" "$@" >"$log" 2>&1 &
  top=$!
  target=
  if [ "$moment" = held ]; then
    hold_first
    case $? in
      1) return ;;
      2) kill -KILL -- "-$top" 2>/dev/null
         wait "$top" 2>/dev/null
         if [ "$tries" -lt 20 ]; then tries=$((tries + 1)) case_run "$name" "$@"
         else say "$name: skipped (the first process had its trap each time it was seen)"; fi
         return ;;
    esac
  else
    until reached "$moment"; do
      kill -0 "$top" 2>/dev/null || { fail "$name: ended before $moment: $(cat "$log")"; wait "$top"; return; }
    done
    kill "-$signal" -- "$target"
  fi
  if ! ended_within 120 "$top" 2>/dev/null; then
    fail "$name: still runs two minutes after SIG$signal"
    kill -KILL -- "-$top" 2>/dev/null
    wait "$top"
    return
  fi
  # The launcher ends with the program's status: 3 when the stand-in's trap took the signal
  # (it says so), else 128 + SIGTERM, whether the signal came before the program started or
  # before its trap. SIGKILL to the launcher: the launcher's own 137.
  case $signal in
    KILL) [ "$code" = 137 ] || fail "$name: status $code, not 137" ;;
    *) if grep -q 'the stand-in ends on SIGTERM' "$log"; then [ "$code" = 3 ] || fail "$name: status $code, not 3"
       else [ "$code" = 143 ] || fail "$name: status $code, not 143"; fi ;;
  esac
  local i
  for ((i = 0; i < 600; i++)); do left || break; sleep 0.1; done
  if left; then
    fail "$name: left running: $(for p in "${!seen[@]}"; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
    kill -KILL "${!seen[@]}" 2>/dev/null
  fi
  # (What SIGKILL ends cannot clean up after itself.)
  local kept
  kept=$(ls -A "$scratch/tmp")
  [ -z "$kept" ] || [ "$signal" = KILL ] || { fail "$name: left in the temporary folder: $kept"; rm -rf "${scratch:?}/tmp/"*; }
}

# A `setpriv` that, asked for a parent-death signal, stops before it is the real one: the moment
# when unshare is the launcher's child and nothing yet ends it with the launcher, held.
mkdir "$scratch/hold"
printf '#!/bin/bash\n[ "${1:-}" != --pdeathsig ] || kill -STOP $$\nexec /usr/bin/setpriv "$@"\n' >"$scratch/hold/setpriv"
chmod 755 "$scratch/hold/setpriv"
# gone PID SINCE: whether the process PID that started at SINCE has ended (a zombie has).
gone() {
  local line rest f
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  rest=${line##*) }
  read -r -a f <<<"$rest"
  [ "${f[19]:-}" != "$2" ] || [ "${f[0]:-}" = Z ]
}
# killed_before_setpriv NAME COMMAND...: starts COMMAND as the user, holds the launcher's setpriv
# before it asks for its parent-death signal, SIGKILLs the launcher and lets setpriv go on: it,
# and the namespace it starts, must end.
killed_before_setpriv() {
  local name=$1 held= held_since= state p i
  shift
  : >"$log"
  setsid env -i HOME="$scratch/home" TMPDIR="$scratch/tmp" PATH="$scratch/hold:/usr/bin:/bin" LANG=C.UTF-8 \
    "${as_user[@]}" "$@" >"$log" 2>&1 &
  top=$!
  until [ -n "$held" ]; do
    kill -0 "$top" 2>/dev/null || { fail "$name: ended early: $(cat "$log")"; wait "$top"; return; }
    kids_of "$top"
    for p in "${kids[@]}"; do
      argv_of "$p"
      has_arg "$scratch/hold/setpriv" || continue
      read -r state 2>/dev/null <"/proc/$p/stat" || continue
      state=${state##*) }
      [ "${state%% *}" = T ] && held=$p
    done
  done
  started_at "$held"
  held_since=$since
  kill -KILL "$top"
  wait "$top" 2>/dev/null
  kill -CONT "$held"
  for ((i = 0; i < 600; i++)); do gone "$held" "$held_since" && break; sleep 0.1; done
  if ! gone "$held" "$held_since"; then
    fail "$name: left running: $(tr '\0' ' ' <"/proc/$held/cmdline") (and its namespace)"
    kill -KILL "$held" 2>/dev/null
  fi
  ! grep -q 'the stand-in runs' "$log" || fail "$name: the program started after the launcher had ended"
}

# A program that quits with 0 on SIGTERM, and a TERM that lands each time the shell that waits for
# it (nimbrel-init, or scripts/headless) reaps a child, waits for one or reads (strace sends one at
# each wait4 and read it makes): the launcher ends with 0.
quits_text=$(stand_in "the stand-in quits" 0)
quits=$scratch/quits
stand_in_file "$quits" "$quits_text"
# term_in_wait NAME WHOM COMMAND...: WHOM (nimbrel-init, which gets the launcher's SIGTERM, or
# headless, which gets it itself) is traced.
term_in_wait() {
  local name=$1 tracer
  whom=$2
  shift 2
  seen=()
  : >"$log"
  setsid env -i HOME="$scratch/home" TMPDIR="$scratch/tmp" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    "${mode[@]}" "${as_user[@]}" "$@" >"$log" 2>&1 &
  top=$!
  until reached runs; do
    kill -0 "$top" 2>/dev/null || { fail "$name: ended before it ran: $(cat "$log")"; wait "$top"; return; }
  done
  started_at "$target"
  local target_since=$since
  strace -qq -e trace=wait4,read -e signal=none -e inject=wait4,read:signal=TERM -o /dev/null \
    -p "$target" 2>/dev/null &
  tracer=$!
  # (strace's first TERM may come at once, when it restarts the read the shell was in: the shell
  # may have ended, and strace with it, before it is seen traced.)
  until grep -q "^TracerPid:[[:space:]]*[1-9]" "/proc/$target/status" 2>/dev/null; do
    gone "$target" "$target_since" && break
    kill -0 "$tracer" 2>/dev/null || gone "$target" "$target_since" ||
      { fail "$name: strace did not attach"; kill -KILL -- "-$top"; wait "$top"; return; }
  done
  if [ "$whom" = headless ]; then kill -TERM "$target" 2>/dev/null; else kill -TERM "$top" 2>/dev/null; fi
  if ! ended_within 120 "$top"; then
    fail "$name: still runs two minutes after SIGTERM"
    kill -KILL -- "-$top" 2>/dev/null
    wait "$top"
  elif [ "$code" != 0 ]; then
    fail "$name: status $code, not the program's 0: $(cat "$log")"
  fi
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
}

# ---- the descriptors the program gets ---------------------------------------------------------
# passed_on PID: "fd N DEVICE:INODE", a line for each descriptor N of the process PID that an exec
# hands on (one without close-on-exec: an interpreter's own script has it), in a process of its
# own (this shell's redirections and pipes are not PID's).
passed_on() {
  local f n info
  for f in "/proc/$1/fd/"*; do
    n=${f##*/}
    { info=$(<"/proc/$1/fdinfo/$n"); } 2>/dev/null || continue
    [[ $info =~ flags:[[:space:]]*([0-7]+) ]] && (( (8#${BASH_REMATCH[1]} & 02000000) == 0 )) || continue
    echo "fd $n $(stat -L -c %d:%i "$f")"
  done
}
# A program that lists the descriptors it was handed, and the one NIMBREL_HOST_ROOT names (the
# launcher hands this computer's root folder on by that name), on its standard error, and ends
# with 0.
lists_text="$(declare -f passed_on)"$'\n( passed_on $$; echo "named ${NIMBREL_HOST_ROOT:-}" ) >&2'
lists=$scratch/lists
stand_in_file "$lists" "$lists_text"
# hands_on NAME COMMAND...: starts COMMAND as the user with a file of the test's as its standard
# input, the log as its output, another file on descriptor 3 and no other descriptor: the
# program must get the same three and descriptor 3, the caller's, and nothing else past 2 but
# the root folder the launcher hands on by name. Then with its input and output closed: the
# program gets /dev/null for them.
hands_on() {
  local name=$1 n _ want got closed input output named
  shift
  : >"$scratch/input"
  : >"$scratch/handed"
  for closed in '' 1; do
    : >"$log"
    (
      self=$BASHPID
      while read -r _ n _; do
        [ "$n" -le 2 ] || eval "exec $n>&-"
      done < <(passed_on "$self")
      exec <"$scratch/input" 3<"$scratch/handed" >"$log" 2>&1
      [ -z "$closed" ] || exec <&- >&-
      exec setsid env -i HOME="$scratch/home" TMPDIR="$scratch/tmp" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        "${as_user[@]}" "$@"
    )
    code=$?
    input=$scratch/input output=$log
    [ -z "$closed" ] || input=/dev/null output=/dev/null
    want=$(printf 'fd %s %s\n' 0 "$(stat -c %d:%i "$input")" 1 "$(stat -c %d:%i "$output")" \
      2 "$(stat -c %d:%i "$log")" 3 "$(stat -c %d:%i "$scratch/handed")" | sort)
    # NIMBREL_HOST_ROOT, "FD:DEVICE:INODE", names a descriptor of / (this computer's).
    named=$(sed -n 's/^named //p' "$log")
    if [ -n "$named" ]; then
      [ "${named#*:}" = "$(stat -c %d:%i /)" ] || fail "$name: NIMBREL_HOST_ROOT names $named, not / ($(stat -c %d:%i /))"
      want=$(printf '%s\nfd %s %s\n' "$want" "${named%%:*}" "${named#*:}" | sort)
    fi
    got=$(grep '^fd ' "$log" | sort)
    n=$name${closed:+ (its input and output closed)}
    [ "$code" = 0 ] || fail "$n: status $code: $(cat "$log")"
    [ "$got" = "$want" ] || fail "$n: the program got $(paste -sd ';' <<<"$got"), not $(paste -sd ';' <<<"$want")"
  done
}

# ---- the launcher without a root (here, inside the root): it becomes scripts/headless ---------
if [ -n "$native" ]; then
  launcher=("$repo/scripts/launch" --exe "$standin")
  whom=launcher signal=TERM
  for moment in start headless xserver bus program runs; do
    case_run "SIGTERM to the launcher when $moment" "${launcher[@]}"
  done
  moment=runs signal=KILL
  case_run "SIGKILL to the launcher once the program runs" "${launcher[@]}"
  # An X server that writes its display in two parts, the second after a while: the program gets
  # the whole of it.
  mkdir "$scratch/slow"
  printf '#!/bin/bash\ntrap "exit 0" TERM\nprintf 4 >&3\nsleep 0.6\nprintf "2\\n" >&3\n%s\n' \
    'exec 9<> <(:); while :; do read -r -t 60 -u 9; done' >"$scratch/slow/Xvfb"
  printf '#!/bin/sh\necho "the display is $DISPLAY"\n' >"$scratch/shows"
  chmod 755 "$scratch/slow/Xvfb" "$scratch/shows"
  env -i HOME="$scratch/home" TMPDIR="$scratch/tmp" PATH="$scratch/slow:/usr/bin:/bin" LANG=C.UTF-8 \
    "$repo/scripts/launch" --exe "$scratch/shows" >"$log" 2>&1
  grep -qx 'the display is :42' "$log" || fail "a display written in parts: $(cat "$log")"
  hands_on "the descriptors of a program run by scripts/headless" "$repo/scripts/launch" --exe "$lists"
  rm -rf "$scratch"
  [ "$status" = 0 ] && say ok
  exit "$status"
fi

# ---- the launcher, with the build root ------------------------------------------------------
launcher=("$repo/scripts/launch" --exe "$standin" --root "$NIMBREL_ROOT")
for whom in launcher nimbrel-init headless; do
  for moment in start unshare first nimbrel-init headless xserver bus program runs; do
    case $whom:$moment in
      nimbrel-init:start|nimbrel-init:unshare|nimbrel-init:first) continue ;;
      headless:start|headless:unshare|headless:first|headless:nimbrel-init) continue ;;
    esac
    signal=TERM
    case_run "SIGTERM to $whom when $moment" "${launcher[@]}"
  done
done
whom=launcher moment=runs signal=KILL
case_run "SIGKILL to the launcher once the program runs" "${launcher[@]}"
# Ctrl-C: SIGINT to every process of the start at once (the servers have sessions of their own),
# from the moment headless runs (before, the launcher's status is that of whichever signal
# nimbrel-init took first, SIGINT or the launcher's SIGTERM).
whom=group signal=INT
for moment in headless xserver bus program runs; do
  case_run "Ctrl-C when $moment" "${launcher[@]}"
done
if command -v strace >/dev/null; then
  whom=launcher moment=held signal=TERM
  case_run "SIGTERM to the launcher while the namespace's first process has no handler" "${launcher[@]}"
else
  say "SIGTERM to the launcher while the namespace's first process has no handler: skipped (no strace)"
fi
killed_before_setpriv "SIGKILL to the launcher before setpriv asks for its parent-death signal" "${launcher[@]}"
hands_on "the descriptors of a program run by scripts/headless in the root" \
  "$repo/scripts/launch" --exe "$lists" --root "$NIMBREL_ROOT"
if command -v strace >/dev/null; then
  for try in 1 2 3 4 5 6 7 8 9 10; do
    term_in_wait "SIGTERM while scripts/headless waits for a program that quits with 0 (try $try)" \
      headless "$repo/scripts/launch" --exe "$quits" --root "$NIMBREL_ROOT"
  done
else
  say "SIGTERM while scripts/headless waits for a program that quits with 0: skipped (no strace)"
fi

# ---- scripts/in-root, run by the user ---------------------------------------------------------
cd "$repo" || exit 1
whom=launcher signal=TERM
for posix in '' POSIXLY_CORRECT=1; do
  mode=(${posix:+"$posix"})
  for moment in start unshare first nimbrel-init program runs; do
    case_run "SIGTERM to scripts/in-root when $moment${posix:+ ($posix)}" \
      "$repo/scripts/in-root" --no-setup bash -c "$standin_text"
  done
done
mode=()
hands_on "the descriptors of a command run by scripts/in-root" "$repo/scripts/in-root" --no-setup bash -c "$lists_text"
killed_before_setpriv "SIGKILL to scripts/in-root before setpriv asks for its parent-death signal" \
  "$repo/scripts/in-root" --no-setup bash -c "$standin_text"
if command -v strace >/dev/null; then
  for try in 1 2 3 4 5 6 7 8 9 10; do
    term_in_wait "SIGTERM while nimbrel-init waits for a program that quits with 0 (try $try)" \
      nimbrel-init "$repo/scripts/in-root" --no-setup bash -c "$quits_text"
  done
  # In POSIX mode, where a handled signal cuts a `read` short: nimbrel-init, and scripts/headless
  # run by scripts/in-root (the launcher's own start clears the environment).
  mode=(POSIXLY_CORRECT=1)
  for try in 1 2 3 4 5 6 7 8 9 10; do
    term_in_wait "SIGTERM while nimbrel-init waits for a program that quits with 0, POSIX mode (try $try)" \
      nimbrel-init "$repo/scripts/in-root" --no-setup bash -c "$quits_text"
  done
  mode=(POSIXLY_CORRECT=1 TMPDIR=/tmp)  # (the scratch folder is not in the root)
  for try in 1 2 3 4 5 6 7 8 9 10; do
    term_in_wait "SIGTERM while scripts/headless waits for a program that quits with 0, POSIX mode (try $try)" \
      headless "$repo/scripts/in-root" --no-setup "$repo/scripts/launch" --exe /bin/bash -- -c "$quits_text"
  done
  mode=()
else
  say "SIGTERM while nimbrel-init waits for a program that quits with 0: skipped (no strace)"
fi

rm -rf "$scratch"
[ "$status" = 0 ] && say ok
# The same without a root, where scripts/headless is the launcher: inside the root, which has Xvfb.
"$repo/scripts/in-root" --no-setup "$repo/tests/launcher/signals.sh" --native || status=1
exit "$status"
