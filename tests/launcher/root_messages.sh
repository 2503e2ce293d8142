#!/usr/bin/env bash
# What scripts/run tells a user who is not root about the build root, on the host: run by
# scripts/test (as root, acting as a user id with no account here and a scratch home) on a copy
# of the scripts whose packages.txt asks for one package more, so that no root is ever up to
# date and nothing is built or made. scripts/run names the root it uses in one line; a shared
# root that is out of date names both ways out, sudo and a root of the user's own; so does an
# own root whose folder cannot be made (a file stands where its folder should be). Making a root
# of one's own names its log at once and shows mmdebstrap's steps as they come (a stand-in
# mmdebstrap that fails after two steps). The launcher
# scripts/run installed, started after its root was removed, says the root is gone and what to
# do, and starts nothing.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
say() { echo "root messages for a user who is not root: $*"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/copy/scripts" "$scratch/home/.cache"
cp "$repo"/scripts/{run,setup-root,root-env,in-root,root-tree,launch} "$scratch/copy/scripts/"
{ cat "$repo/packages.txt"; echo "nimbrel-no-such-package"; } >"$scratch/copy/packages.txt"
# The own root's base folder cannot be made: a file stands in its place.
touch "$scratch/home/.cache/nimbrel"
# A stand-in for mmdebstrap (and uidmap's newuidmap): two steps, then more lines of apt's than
# the tail a failure shows, then a failure.
mkdir -p "$scratch/bin" "$scratch/home2"
cat >"$scratch/bin/mmdebstrap" <<'END'
#!/bin/sh
echo "I: chroot architecture amd64 is equal to the host's architecture" >&2
echo "I: installing remaining packages inside the chroot..." >&2
for i in $(seq 1 40); do echo "Get:$i http://deb.debian.org/debian forky InRelease"; done
echo "E: the stand-in stops here" >&2
exit 1
END
printf '#!/bin/sh\n' >"$scratch/bin/newuidmap"
chmod 755 "$scratch/bin/mmdebstrap" "$scratch/bin/newuidmap"
# A build the launcher would start.
printf '#!/bin/sh\necho "the program started"\n' >"$scratch/nimbrel"
chmod 755 "$scratch/nimbrel"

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

# Making a root of one's own, with the stand-in.
first="setup-root: creating $scratch/home2/.cache/nimbrel/forky (mmdebstrap, several minutes, most of them installing packages; its whole output goes to ~/.cache/nimbrel/mmdebstrap.log)"
out=$(env -i HOME="$scratch/home2" PATH="$scratch/bin:/usr/bin:/bin" LANG=C.UTF-8 \
        NIMBREL_ROOT_BASE="$scratch/home2/.cache/nimbrel" "${as_user[@]}" "$scratch/copy/scripts/run" 2>&1 >/dev/null)
expect mmdebstrap "$out" "$first"
expect mmdebstrap "$out" "I: chroot architecture amd64 is equal to the host's architecture"
expect mmdebstrap "$out" "I: installing remaining packages inside the chroot..."
expect mmdebstrap "$out" "setup-root: mmdebstrap failed (~/.cache/nimbrel/mmdebstrap.log), or have root make the shared root once: sudo scripts/setup-root"
# The first line is scripts/run's, the second setup-root's first.
if [ "$(sed -n 2p <<<"$out")" != "$first" ]; then
  say "FAILED (mmdebstrap): the log is not named in setup-root's first message:"; echo "$out"; status=1
fi
grep -qxF "Get:1 http://deb.debian.org/debian forky InRelease" "$scratch/home2/.cache/nimbrel/mmdebstrap.log" &&
  grep -qxF "E: the stand-in stops here" <<<"$out" ||
  { say "FAILED (mmdebstrap): the log, or its tail after the failure, lacks mmdebstrap's lines"; status=1; }

# The launcher of a root that is gone (removed as the README says).
gone=$scratch/removed/forky
out=$(env -i HOME="$scratch/home" PATH=/usr/bin:/bin LANG=C.UTF-8 "${as_user[@]}" \
        "$scratch/copy/scripts/launch" --exe "$scratch/nimbrel" --root "$gone" -- 2>&1)
code=$?
expect gone "$out" "launch: the build root $gone is gone: run scripts/run in the checkout again ($scratch/copy)"
[ "$code" = 1 ] || { say "FAILED (gone): exit status $code, not 1"; status=1; }
if grep -q "the program started" <<<"$out"; then say "FAILED (gone): the build was started"; status=1; fi

[ "$status" = 0 ] && say ok
exit "$status"
