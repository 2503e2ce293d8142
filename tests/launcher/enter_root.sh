#!/usr/bin/env bash
# The launcher entering the build root for a user who is not root, on the host: run by
# scripts/test (as root) for a user id with no account here, a scratch home and no display, so
# the program runs inside the root under Xvfb with a session bus of its own. It must start, and
# everything it writes must be in that home and belong to that id. SIGTERM to the launcher's
# process (not its group) must end it as "Quit" does, and the launcher must end with the program's
# exit status (0 there; 3 for a stand-in program that ends so on SIGTERM).
#
# `tests/launcher/enter_root.sh` (run by `scripts/test` on the host, as root) starts the launcher
# with a root for a user id without an account, a scratch home and no display, and checks that the
# program starts and that all it writes is in that home and that id's.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/root-env"
exe=$(realpath -m "${NIMBREL_BUILD_DIR:-$repo/build}")/nimbrel
say() { echo "launcher in the root as another user: $*"; }

if [ "$(id -u)" != 0 ]; then say "skipped (acting as another user needs root)"; exit 0; fi
uid=4242
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
as_user() { setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
if ! as_user test -x "$exe"; then say "skipped ($exe cannot be reached by another user)"; exit 0; fi

home=$(mktemp -d)
log=$(mktemp)
chown "$uid:$uid" "$home"
# launch EXE: starts the launcher for EXE as the user, in a session of its own; its id in $pid.
launch() {
  setsid env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 NIMBREL_LOG=info \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    "$repo/scripts/launch" --exe "$1" --root "$NIMBREL_ROOT" >"$log" 2>&1 &
  pid=$!
}
# started TEXT: waits (a minute at most) until the log holds TEXT or the launcher has ended.
started() {
  for _ in $(seq 1 120); do
    grep -q "$1" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
# stopped STATUS: SIGTERM to the launcher's process alone; it must end with STATUS.
stopped() {
  local code
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$pid" 2>/dev/null; then
    say "FAILED: the launcher still runs a minute after SIGTERM"; kill -KILL -- "-$pid" 2>/dev/null; status=1
  fi
  wait "$pid"
  code=$?
  [ "$code" = "$1" ] || { say "FAILED: the launcher ended with status $code, not $1"; status=1; }
}
status=0
launch "$exe"
# The setup hook starts the MCP server (on the default port, which may be taken): once it has
# said either, the window and the folders exist.
started 'nimbrel::mcp' || { say "FAILED: the program did not start"; status=1; }
for folder in meetings .local/share/com.quendalor.nimbrel/webview; do
  [ -d "$home/$folder" ] || { say "FAILED: no $folder in the home"; status=1; }
done
others=$(find "$home" ! -uid "$uid")
[ -z "$others" ] || { say "FAILED: not the user's: $others"; status=1; }
stopped 0
grep -q 'quit on SIGTERM' "$log" || { say "FAILED: the program did not end through its exit hook"; status=1; }
[ "$status" = 0 ] || cat "$log"

# A stand-in program that ends with status 3 on SIGTERM.
standin=$(mktemp -d)
printf '#!/bin/sh\ntrap "exit 3" TERM\necho "the stand-in runs"\nwhile :; do sleep 0.2; done\n' >"$standin/program"
chmod 755 "$standin" "$standin/program"
launch "$standin/program"
started 'the stand-in runs' || { say "FAILED: the stand-in did not start"; status=1; }
stopped 3
[ "$status" = 0 ] && say ok || cat "$log"
rm -rf "$home" "$log" "$standin"
exit "$status"
