#!/usr/bin/env bash
# The program left alone on a machine without a sound server and without a network (so its
# model download fails and is retried): the processor time and context switches of its main
# process over a window once it has settled, with the machine's load. WebKit's processes (its
# children) are not counted. Runs in a scratch home with its own runtime folder, on a virtual
# X server with a private session bus, in a network namespace of its own:
#
#   scripts/in-root --no-setup bench/idle_program.sh [PROGRAM] [SECONDS] [SETTLE_SECONDS]
#
# PROGRAM defaults to build/nimbrel-app; SECONDS (the window) to 60; SETTLE_SECONDS (from the
# start to the window) to 20.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$(realpath "${1:-$here/../build/nimbrel-app}")
seconds=${2:-60}
settle=${3:-20}

if [ -z "${NIMBREL_BENCH_NO_NETWORK:-}" ]; then
  export NIMBREL_BENCH_NO_NETWORK=1
  exec unshare --net -- "$0" "$program" "$seconds" "$settle"
fi
source "$here/session.sh" "$program" "$seconds" "$settle"

scratch_home
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PULSE_RUNTIME_PATH NIMBREL_LOG

# Processor time of the whole process in ns (every thread, ended ones too, from its clock ticks)
# and of its live threads (their schedstat); context switches and run time of its live threads,
# by thread.
ticks_ns() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1e9 / hz }' "/proc/$pid/stat"; }
threads_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
by_thread() {
  for task in /proc/"$pid"/task/*; do
    local n run
    n=$(awk '/ctxt_switches/ { s += $2 } END { print s }' "$task/status" 2>/dev/null) || continue
    run=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null) || continue
    echo "${task##*/} $n $run $(tr -d ' ' < "$task/comm" 2>/dev/null)"
  done
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) hardware threads)"
echo "program: $program"
"$program" > "$scratch/output.txt" 2>&1 &
pid=$!
scratch_pid=$pid
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "the program ended:"; cat "$scratch/output.txt"; exit 1; }

by_thread > "$scratch/before"
t0=$(date +%s%N); ticks0=$(ticks_ns); run0=$(threads_ns)
sleep "$seconds"
t1=$(date +%s%N); ticks1=$(ticks_ns); run1=$(threads_ns)
by_thread > "$scratch/after"

awk -v t="$((t1 - t0))" -v ticks="$((ticks1 - ticks0))" -v run="$((run1 - run0))" 'BEGIN {
  printf "main process over %.1f s: %.3f%% of one core (clock ticks), %.3f%% (live threads run time)\n",
         t / 1e9, 100 * ticks / t, 100 * run / t }'
join <(sort "$scratch/before") <(sort "$scratch/after") | awk -v t="$((t1 - t0))" '
  { d = $5 - $2; total += d
    if (d > 0 || $6 > $3) printf "  %8.2f switches/s  %7.3f%% of a core  thread %s (%s)\n", d / (t / 1e9), 100 * ($6 - $3) / t, $1, $4 > "/dev/stderr" }
  END { printf "context switches of its live threads: %.1f a second; the busiest:\n", total / (t / 1e9) }' 2> "$scratch/threads"
sort -rn "$scratch/threads" | head -10
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "its errors:"; tail -5 "$scratch/output.txt"
