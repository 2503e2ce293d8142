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
