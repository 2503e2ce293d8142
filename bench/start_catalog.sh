#!/usr/bin/env bash
# What the agent catalog's detection at start costs a person: from the program's start to the
# page's first list_spans answer and to the day's lines drawn, in the real web view (the test
# build with the product page, tests/data/page_probe/start_times.js), with the real probes (the
# user's login shell with its start-up files) and with a stub login shell that exits at once,
# runs interleaved, printed with the machine's load. Runs in a scratch home on a virtual X server
# with a private session bus:
#
#   scripts/in-root --no-setup bench/start_catalog.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(realpath "${1:-$here/../build}")
runs=${2:-5}

source "$here/session.sh" "$build" "$runs"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A stub "zsh" that prints nothing and fails, so every agent counts as not installed at once,
# made the login shell (the program takes zsh or bash from the password database) by a shim
# over getpwuid_r preloaded into the stub runs.
mkdir -p "$scratch/stub"
printf '#!/bin/sh\nexit 1\n' > "$scratch/stub/zsh"
chmod +x "$scratch/stub/zsh"
cat > "$scratch/stub/shell.c" <<EOC
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pwd.h>
int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t size, struct passwd** out) {
  int (*real)(uid_t, struct passwd*, char*, size_t, struct passwd**) = dlsym(RTLD_NEXT, "getpwuid_r");
  int r = real(uid, pw, buf, size, out);
  if (r == 0 && *out) (*out)->pw_shell = "$scratch/stub/zsh";
  return r;
}
EOC
cc -shared -fPIC -o "$scratch/stub/shell.so" "$scratch/stub/shell.c" -ldl

# One start: prints the ms from the start to the spans and to the lines drawn.
start_once() {
  local home=$scratch/home-$1-$2
  mkdir -p "$home/meetings" "$home/reports"
  # Today's 200 lines from midnight (UTC), 10 s apart, a span over lines 10 to 20.
  python3 - "$home/meetings" <<'PY'
import datetime, json, sys
day = datetime.datetime.now(datetime.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
with open(f"{sys.argv[1]}/{day:%Y-%m-%d}.jsonl", "w") as out:
    span = f"{day + datetime.timedelta(seconds=100):%Y-%m-%dT%H%M%S}.000"
    for i in range(200):
        t = f"{day + datetime.timedelta(seconds=10 * i):%Y-%m-%dT%H:%M:%S}Z"
        line = {"t": t, "d": 1500, "text": f"Line {i} of the day."}
        if i == 10:
            line["span_start"] = {"id": span, "title": "Bench", "notes": "", "created_at": t}
        if i == 20:
            line["span_end"] = span
        out.write(json.dumps(line, separators=(",", ":")) + "\n")
PY
  local extra=()
  if [ "$1" = stub ]; then extra=(LD_PRELOAD="$scratch/stub/shell.so"); fi
  local started
  started=$(date +%s%3N)
  probed_run "$home" start_times.js start_times.json 60 "${extra[@]}" || return 1
  python3 - "$home/reports/start_times.json" "$started" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
s = int(sys.argv[2])
late = " (late: %s)" % ",".join(r["late"]) if r.get("late") else ""
print(r["spans"] - s, r["drawn"] - s, late)
PY
}

declare -A spans drawn
for i in $(seq "$runs"); do
  for kind in real stub; do
    read -r s d late < <(start_once "$kind" "$i")
    spans[$kind]+="$s "
    drawn[$kind]+="$d "
    [ -n "${late:-}" ] && echo "  ($kind run $i: the probe started after the page had shown $late)"
  done
done
median() { tr ' ' '\n' <<< "$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "start to the first list_spans answer and to the day drawn, $runs runs each; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  real probes (login shell $(getent passwd "$(id -u)" | cut -d: -f7)): spans $(median "${spans[real]}") ms, drawn $(median "${drawn[real]}") ms   [${spans[real]}/ ${drawn[real]}]"
echo "  stub login shell:                spans $(median "${spans[stub]}") ms, drawn $(median "${drawn[stub]}") ms   [${spans[stub]}/ ${drawn[stub]}]"
