# Sourced by the bench scripts that run the program: runs the calling script again, with the
# same arguments, inside a private session bus and a virtual X server (1280 x 800), once.
if [ -z "${NIMBREL_BENCH_SESSION:-}" ]; then
  export NIMBREL_BENCH_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

# A scratch home for the program: $scratch (removed at exit) holding HOME and the XDG data and
# configuration folders; the process whose id is put in $scratch_pid is ended at exit.
scratch_home() {
  scratch=$(mktemp -d)
  scratch_pid=
  trap 'if [ -n "$scratch_pid" ]; then kill "$scratch_pid" 2>/dev/null || true; wait "$scratch_pid" 2>/dev/null || true; fi
        rm -rf "$scratch"' EXIT
  export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share XDG_CONFIG_HOME=$scratch/home/.config
  mkdir -p "$HOME"
}

# probed_run HOME PROBE REPORT SECONDS [VAR=VALUE...]: runs the test build's bridge app
# ($build/nimbrel_bridge_app) with HOME (its transcripts in HOME/meetings), TZ=UTC, the given
# variables and the page probes kit.js and PROBE (files of tests/data/page_probe/), until the
# probe writes HOME/reports/REPORT or SECONDS pass, then ends it. Without the report it prints the
# app's last output and the reports so far, and fails.
probed_run() {
  local home=$1 probe=$2 report=$3 seconds=$4
  shift 4
  local probes=$here/../tests/data/page_probe
  mkdir -p "$home/reports"
  env "$@" HOME="$home" XDG_DATA_HOME= XDG_CONFIG_HOME= TZ=UTC NIMBREL_TEST_REPORT="$home/reports" \
    NIMBREL_TEST_PROBE="$probes/kit.js:$probes/$probe" "$build/nimbrel_bridge_app" > "$home/app.txt" 2>&1 &
  local pid=$!
  for _ in $(seq $((seconds * 20))); do [ -e "$home/reports/$report" ] && break; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ ! -e "$home/reports/$report" ] || return 0
  echo "no report $report from the page; its output:" >&2
  tail -20 "$home/app.txt" >&2
  ls "$home/reports" >&2
  cat "$home/reports"/*so-far* >&2 2>/dev/null || true
  return 1
}
