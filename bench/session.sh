# Sourced by the bench scripts that run the program: runs the calling script again, with the
# same arguments, inside a private session bus and a virtual X server (1280 x 800), once.
if [ -z "${NIMBREL_BENCH_SESSION:-}" ]; then
  export NIMBREL_BENCH_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
