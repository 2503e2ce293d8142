#!/usr/bin/env bash
# The keeper (scripts/keeper) on its own, on the host, in bash's own mode, with POSIXLY_CORRECT in
# the environment and as `bash --posix`: a caller whose standard input and output are files, or
# closed, and that holds descriptors 3 to 20 open starts a command that lists the descriptors it
# was handed; the command gets the caller's standard three (/dev/null for one closed) and 3 to 20,
# the same files, and nothing else. The command's exit status comes back as it was, 0, 1, 126,
# 127 and 255, or 128 + the signal that ended it; and so it does while the caller, which handles
# SIGTERM, SIGINT and SIGHUP, is sent the three over and over as it waits.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
say() { echo "the keeper: $*"; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { say "FAILED: $*"; status=1; }

# The descriptors a process hands on at an exec (those without close-on-exec), as "N DEV:INODE".
lister=$scratch/lister
# (Listed by a process of its own, whose redirections are not the command's.)
cat >"$lister" <<'EOF'
#!/bin/bash
bash -c 'for f in /proc/$PPID/fd/*; do
  n=${f##*/}
  { info=$(<"/proc/$PPID/fdinfo/$n"); } 2>/dev/null || continue
  [[ $info =~ flags:[[:space:]]*([0-7]+) ]] && (( (8#${BASH_REMATCH[1]} & 02000000) == 0 )) || continue
  echo "$n $(stat -L -c %d:%i "$f")"
done' >"$LISTED"
EOF
chmod 755 "$lister"
: >"$scratch/input"
: >"$scratch/output"
: >"$scratch/handed"

# caller MODE TEXT: runs TEXT in a fresh shell in MODE (own, env, posix) that has the keeper's
# functions, its standard error the log; what the shell has open besides is this test's doing.
caller() {
  local run=(bash -c)
  case $1 in
    env) run=(env POSIXLY_CORRECT=1 bash -c) ;;
    posix) run=(bash --posix -c) ;;
  esac
  "${run[@]}" "source '$repo/scripts/keeper'"$'\n'"$2" 2>>"$scratch/log"
}

# ---- the descriptors ---------------------------------------------------------------------------
for mode in own env posix; do
  for closed in '' 0 1 01; do
    name="$mode mode${closed:+, descriptors $closed closed in the caller}"
    rm -f "$scratch/listed"
    # Only the standard three and 3..20 are open in the caller: this test's other descriptors
    # are closed first.
    (
      for f in /proc/$BASHPID/fd/*; do
        n=${f##*/}
        [ "$n" -le 2 ] || eval "exec $n>&-" 2>/dev/null
      done
      exec <"$scratch/input" >"$scratch/output"
      for ((n = 3; n <= 20; n++)); do eval "exec $n<\"\$scratch/handed\""; done
      [[ $closed != *0* ]] || exec <&-
      [[ $closed != *1* ]] || exec >&-
      LISTED=$scratch/listed caller "$mode" "keeper_start '$lister'; keeper_status; exit \"\${keeper_exit:-9}\""
    )
    code=$?
    [ "$code" = 0 ] || { fail "$name: status $code: $(cat "$scratch/log")"; continue; }
    input=$scratch/input output=$scratch/output
    [[ $closed != *0* ]] || input=/dev/null
    [[ $closed != *1* ]] || output=/dev/null
    want=$( {
      echo "0 $(stat -L -c %d:%i "$input")"
      echo "1 $(stat -L -c %d:%i "$output")"
      echo "2 $(stat -L -c %d:%i "$scratch/log")"
      for ((n = 3; n <= 20; n++)); do echo "$n $(stat -L -c %d:%i "$scratch/handed")"; done
    } | sort)
    got=$(sort "$scratch/listed" 2>/dev/null)
    [ "$got" = "$want" ] || fail "$name: the command got $(paste -sd ';' <<<"$got"), not $(paste -sd ';' <<<"$want")"
  done
done

# ---- the exit status, and signals to the caller while it waits --------------------------------
for mode in own env posix; do
  for end in 'exit 0' 'exit 1' 'exit 126' 'exit 127' 'exit 255' 'kill -TERM $$' 'kill -KILL $$' '/nonexistent/command'; do
    case $end in
      'kill -TERM $$') want=143 ;;
      'kill -KILL $$') want=137 ;;
      /nonexistent/*) want=127 ;;
      *) want=${end#exit } ;;
    esac
    # The caller handles SIGTERM, SIGINT and SIGHUP, as nimbrel-init and scripts/headless do; a
    # child of its sends it the three every 10 ms until it has ended. (Sent with no pause, they
    # crash bash 5.2 itself now and then: the caller ends with SIGSEGV, keeper or not.)
    floods=('')
    [ "$end" != 'exit 0' ] && [ "$end" != 'kill -TERM $$' ] ||
      floods+=('( while kill -TERM $$ && kill -INT $$ && kill -HUP $$; do sleep 0.01; done ) 2>/dev/null >&- &')
    for flood in "${floods[@]}"; do
      text="trap 'handled=1' TERM INT HUP
        keeper_start bash -c 'sleep 0.3; $end'
        $flood
        keeper_status
        echo \"\${keeper_exit:-none}\""
      got=$(caller "$mode" "$text")
      [ "$got" = "$want" ] || fail "$mode mode, a command that ends with '$end'${flood:+ while the caller is signalled}: $got, not $want"
    done
  done
done

[ "$status" = 0 ] && say ok
exit "$status"
