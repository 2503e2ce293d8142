#!/usr/bin/env bash
# What scripts/run tells a user who is not root about the build root, on the host: run by
# scripts/test (as root, acting as a user id with no account here and a scratch home) on a copy
# of the scripts whose packages.txt asks for one package more, so that no root is ever up to
# date and nothing is built or made. scripts/run names the root it uses in one line; a shared
# root that is out of date names both ways out, sudo and a root of the user's own; so does an
# own root whose folder cannot be made (a file stands where its folder should be).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
say() { echo "root messages for a user who is not root: $*"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/copy/scripts" "$scratch/home/.cache"
cp "$repo"/scripts/{run,setup-root,root-env,in-root,root-tree} "$scratch/copy/scripts/"
{ cat "$repo/packages.txt"; echo "nimbrel-no-such-package"; } >"$scratch/copy/packages.txt"
# The own root's base folder cannot be made: a file stands in its place.
touch "$scratch/home/.cache/nimbrel"

as_user=()
if [ "$(id -u)" = 0 ]; then
  uid=4242
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  chown -R "$uid:$uid" "$scratch"
  chmod 755 "$scratch"
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
fi
# scripts/run of the copy as the user, in a scratch home; its standard error.
run() {
  env -i HOME="$scratch/home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@" \
    "${as_user[@]}" "$scratch/copy/scripts/run" 2>&1 >/dev/null
}
status=0
# expect NAME OUTPUT TEXT: OUTPUT holds TEXT as a line of its own.
expect() {
  grep -qxF -- "$3" <<<"$2" || { say "FAILED ($1): no line \"$3\" in:"; echo "$2"; status=1; }
}

if [ -d /var/cache/nimbrel/forky ]; then
  out=$(run)
  expect shared "$out" "run: building and running in the shared build root in /var/cache/nimbrel/forky"
  expect shared "$out" "    sudo scripts/setup-root"
  expect shared "$out" "    NIMBREL_ROOT_BASE=~/.cache/nimbrel scripts/run"
else
  say "the shared root's case skipped (no root in /var/cache/nimbrel/forky)"
fi

out=$(run NIMBREL_ROOT_BASE="$scratch/home/.cache/nimbrel")
expect own "$out" "run: building and running in your own build root in ~/.cache/nimbrel/forky"
expect own "$out" "    sudo scripts/setup-root"
expect own "$out" "    NIMBREL_ROOT_BASE=~/.cache/nimbrel scripts/run"

[ "$status" = 0 ] && say ok
exit "$status"
