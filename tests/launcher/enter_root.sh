#!/usr/bin/env bash
# The launcher entering the build root for a user who is not root, on the host: run by
# scripts/test (as root) for a user id with no account here, a scratch home and no display, so
# the program runs inside the root under Xvfb with a session bus of its own. It must start, and
# everything it writes must be in that home and belong to that id.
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
setsid env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 NIMBREL_LOG=info \
  setpriv --reuid="$uid" --regid="$uid" --clear-groups \
  "$repo/scripts/launch" --exe "$exe" --root "$NIMBREL_ROOT" >"$log" 2>&1 &
pid=$!
# The setup hook starts the MCP server (on the default port, which may be taken): once it has
# said either, the window and the folders exist.
for _ in $(seq 1 120); do
  grep -q 'nimbrel::mcp' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
status=0
if ! grep -q 'nimbrel::mcp' "$log"; then
  say "FAILED: the program did not start"; status=1
fi
for folder in meetings .local/share/com.quendalor.nimbrel/webview; do
  [ -d "$home/$folder" ] || { say "FAILED: no $folder in the home"; status=1; }
done
others=$(find "$home" ! -uid "$uid")
[ -z "$others" ] || { say "FAILED: not the user's: $others"; status=1; }
kill -TERM -- "-$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ "$status" = 0 ] && say ok || cat "$log"
rm -rf "$home" "$log"
exit "$status"
