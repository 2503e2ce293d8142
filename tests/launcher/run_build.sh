#!/usr/bin/env bash
# What scripts/run builds, on the host: a copy of the scripts with stand-ins for the build root
# (setup-root, in-root), the launcher's installation, CMake and npm, each noting how it was
# called. scripts/run builds the target `nimbrel` alone and installs the Node packages only of
# the projects the program's build reads (ui/, silero/model/), not of the test projects
# (tests/acp/, tests/mcp/); scripts/inside/build without targets, as scripts/test runs it, still
# builds everything and installs every project's packages.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
say() { echo "what scripts/run builds: $*"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/copy
mkdir -p "$copy/scripts/inside" "$scratch/bin"
cp "$repo"/scripts/{run,root-env} "$copy/scripts/"
cp "$repo/scripts/inside/build" "$copy/scripts/inside/"
cp "$repo/packages.txt" "$copy/"
for project in ui silero/model tests/acp tests/mcp; do
  mkdir -p "$copy/$project"
  echo '{}' >"$copy/$project/package-lock.json"
done
calls=$scratch/calls
# stand_in NAME BODY PATH: a program at PATH that notes its name, its folder (relative to the
# copy, "." for the copy itself) and its arguments, then runs BODY.
stand_in() {
  {
    echo '#!/usr/bin/env bash'
    echo "dir=\${PWD#$copy}; dir=\${dir#/}"
    echo "echo \"$1 in \${dir:-.}: \$*\" >>'$calls'"
    echo "$2"
  } >"$3"
  chmod 755 "$3"
}
stand_in setup-root 'exit 0' "$copy/scripts/setup-root"
stand_in in-root '[ "$1" != --no-setup ] || shift; exec "$@"' "$copy/scripts/in-root"
stand_in install-launcher "echo $scratch/bin/launcher" "$copy/scripts/install-launcher"
stand_in launcher 'exit 0' "$scratch/bin/launcher"
stand_in npm 'mkdir -p node_modules' "$scratch/bin/npm"
stand_in cmake 'exit 0' "$scratch/bin/cmake"

status=0
# expect TEXT: a call noted as TEXT, exactly.
expect() { grep -qxF -- "$1" "$calls" || { say "FAILED: no call \"$1\""; status=1; }; }
# refuse TEXT: no call noted as TEXT.
refuse() { ! grep -qxF -- "$1" "$calls" || { say "FAILED: a call \"$1\""; status=1; }; }

# scripts/run, with no git (the copy is no repository) and no compiler cache.
env -i HOME="$scratch" PATH="$scratch/bin:/usr/bin:/bin" LANG=C.UTF-8 NIMBREL_BUILD_DIR=build \
  "$copy/scripts/run" >/dev/null 2>&1 || { say "FAILED: scripts/run failed"; status=1; }
expect "npm in ui: ci --no-audit --no-fund --loglevel=error"
expect "npm in silero/model: ci --no-audit --no-fund --loglevel=error"
refuse "npm in tests/acp: ci --no-audit --no-fund --loglevel=error"
refuse "npm in tests/mcp: ci --no-audit --no-fund --loglevel=error"
expect "cmake in .: --build build --target nimbrel"
refuse "cmake in .: --build build"
[ "$status" = 0 ] || cat "$calls"

# The whole build, as scripts/test has it.
: >"$calls"
rm -rf "$copy"/{ui,silero/model,tests/acp,tests/mcp}/node_modules
(cd "$copy" && env -i HOME="$scratch" PATH="$scratch/bin:/usr/bin:/bin" LANG=C.UTF-8 \
   scripts/inside/build >/dev/null 2>&1) || { say "FAILED: scripts/inside/build failed"; status=1; }
for project in ui silero/model tests/acp tests/mcp; do
  expect "npm in $project: ci --no-audit --no-fund --loglevel=error"
done
expect "cmake in .: --build build"
[ "$status" = 0 ] || cat "$calls"

[ "$status" = 0 ] && say ok
exit "$status"
