#!/usr/bin/env bash
# What scripts/run tells a user who is not root about the build root, on the host: run by
# scripts/test (as root, acting as a user id with no account here and a scratch home) on a copy
# of the scripts whose packages.txt asks for one package more, so that no root is ever up to
# date and nothing is built or made. scripts/run names the root it uses in one line; a shared
# root that is out of date names both ways out, sudo and a root of the user's own; so does an
# own root whose folder cannot be made (a file stands where its folder should be). Making a root
# of one's own names its log at once and shows mmdebstrap's steps as they come (a stand-in
# mmdebstrap that fails after two steps); an interrupt while it is made (Ctrl-C) is told as
# such, with what was cleaned up. The launcher scripts/run installed, started after its root was
# removed, says the root is gone and the command that makes it again, and starts nothing.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
say() { echo "root messages for a user who is not root: $*"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/copy/scripts" "$scratch/home/.cache"
cp "$repo"/scripts/{run,setup-root,root-env,in-root,root-tree,keeper,launch,headless} "$scratch/copy/scripts/"
{ cat "$repo/packages.txt"; echo "nimbrel-no-such-package"; } >"$scratch/copy/packages.txt"
# The own root's base folder cannot be made: a file stands in its place.
touch "$scratch/home/.cache/nimbrel"
# A stand-in for mmdebstrap (and uidmap's newuidmap): two steps, then more lines of apt's than
# the tail a failure shows, then a failure.
mkdir -p "$scratch/bin" "$scratch/home2" "$scratch/home3" "$scratch/bin-wait"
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
# A stand-in that runs until it is interrupted, and stops then as mmdebstrap does.
cat >"$scratch/bin-wait/mmdebstrap" <<END
#!/bin/sh
trap 'echo "E: mmdebstrap stops on the interrupt" >&2; kill \$waiting; exit 1' INT
echo "I: installing remaining packages inside the chroot..." >&2
: >"$scratch/home3/making"
sleep 600 & waiting=\$!
wait
END
cp "$scratch/bin/newuidmap" "$scratch/bin-wait/"
chmod 755 "$scratch/bin-wait/mmdebstrap"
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

# Ctrl-C while a root of one's own is made: the stand-in stops on it as mmdebstrap does, and
# setup-root says it was interrupted and what it cleaned up, not that mmdebstrap failed.
# As a terminal does: the interrupt to the whole process group, whose members do not ignore it.
env --default-signal=INT setsid env -i HOME="$scratch/home3" PATH="$scratch/bin-wait:/usr/bin:/bin" \
  LANG=C.UTF-8 NIMBREL_ROOT_BASE="$scratch/home3/.cache/nimbrel" "${as_user[@]}" "$scratch/copy/scripts/run" \
  >/dev/null 2>"$scratch/interrupted.txt" &
making=$!
while [ ! -e "$scratch/home3/making" ] && kill -0 "$making" 2>/dev/null; do sleep 0.1; done
kill -INT -- "-$making"
wait "$making"
code=$?
out=$(cat "$scratch/interrupted.txt")
own3=$scratch/home3/.cache/nimbrel/forky
expect interrupted "$out" "setup-root: interrupted while making the build root $own3: the unfinished $own3.new is removed; mmdebstrap's output so far is in ~/.cache/nimbrel/mmdebstrap.log"
if grep -q "mmdebstrap failed" <<<"$out"; then say "FAILED (interrupted): told as a failure:"; echo "$out"; status=1; fi
[ "$code" = 130 ] || { say "FAILED (interrupted): exit status $code, not 130"; status=1; }

# The launcher of a root that is gone (removed as the README says) names the command that makes
# that root again: its base folder (written from the home as "~"), or the folder itself when it
# is not a base's "forky".
while IFS='|' read -r gone again; do
  out=$(env -i HOME="$scratch/home" PATH=/usr/bin:/bin LANG=C.UTF-8 "${as_user[@]}" \
          "$scratch/copy/scripts/launch" --exe "$scratch/nimbrel" --root "$gone" -- 2>&1)
  code=$?
  expect "gone $gone" "$out" "launch: the build root $gone is gone: to make it again, run in the checkout ($scratch/copy): $again"
  [ "$code" = 1 ] || { say "FAILED (gone $gone): exit status $code, not 1"; status=1; }
  if grep -q "the program started" <<<"$out"; then say "FAILED (gone $gone): the build was started"; status=1; fi
done <<END
$scratch/home/.cache/nimbrel/forky|NIMBREL_ROOT_BASE=~/.cache/nimbrel scripts/run
$scratch/removed/forky|NIMBREL_ROOT_BASE=$scratch/removed scripts/run
$scratch/removed/my-root|NIMBREL_ROOT=$scratch/removed/my-root scripts/run
END

[ "$status" = 0 ] && say ok
exit "$status"
