#!/usr/bin/env bash
# The second start: how long `nimbrel` takes to hand its command line to the running instance
# and end, beside the full program doing the same through its own GtkApplication (every start
# before the first stage) and a C++ hello-world, all through the same dynamic loader, in the
# same run, with the machine's load. Runs in a scratch home on a virtual X server with a
# private session bus; the build root's programs are used when run inside it:
#
#   scripts/in-root --no-setup bench/second_start.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(realpath "${1:-$here/../build}")
runs=${2:-21}

source "$here/session.sh" "$build" "$runs"

scratch_home

cat > "$scratch/hello.cpp" <<'EOF'
#include <iostream>
int main() { std::cout << "hello, world\n"; }
EOF
c++ -O2 -o "$scratch/hello" "$scratch/hello.cpp"

owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.quendalor.nimbrel 2>/dev/null | grep -q true
}

# The running instance.
NIMBREL_LOG=info "$build/nimbrel" > "$scratch/first.txt" 2>&1 &
scratch_pid=$!
for _ in $(seq 600); do owned && break; sleep 0.1; done
owned || { echo "the first instance did not start:"; cat "$scratch/first.txt"; exit 1; }
# Its window and event loop are up once it has answered a hand-over.
"$build/nimbrel" > /dev/null

# Wall time of one run of a command, in ms.
time_ms() {
  local start=$EPOCHREALTIME
  "$@" > /dev/null
  local end=$EPOCHREALTIME
  echo "$start $end" | awk '{ printf "%.2f\n", ($2 - $1) * 1000 }'
}

# Median and least of `runs` runs, interleaved with the others so that load changes hit all.
declare -A samples
for _ in $(seq "$runs"); do
  samples[hello]+="$(time_ms "$scratch/hello") "
  samples[stage]+="$(time_ms "$build/nimbrel" nimbrel://bench) "
  samples[full]+="$(time_ms "$build/nimbrel-app" nimbrel://bench) "
done
stats() {
  tr ' ' '\n' <<< "${samples[$1]}" | grep . | sort -g |
    awk '{ v[NR] = $1 } END { printf "median %.1f ms, least %.1f ms", v[int((NR + 1) / 2)], v[1] }'
}
median() { tr ' ' '\n' <<< "${samples[$1]}" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

libs() { ldd "$1" | grep -c '=>' || true; }
echo "second start, $runs runs each; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  C++ hello-world ($(libs "$scratch/hello") libraries):         $(stats hello)"
echo "  before, the full program ($(libs "$build/nimbrel-app") libraries): $(stats full)"
echo "  now, the first stage ($(libs "$build/nimbrel") libraries):       $(stats stage)"
awk -v s="$(median stage)" -v f="$(median full)" -v h="$(median hello)" \
  'BEGIN { printf "  first stage / hello-world %.2f (goal <= 3); first stage / before %.2f\n", s / h, s / f }'
