# The processes of a start of the launcher, found through /proc without starting any, for the
# launcher's signal checks (sourced by tests/launcher/signals.sh, which sets repo, native, log and,
# for each start, top and whom).
declare -A seen=()  # "PID" -> its start time, for every process of the start seen so far
# argv_of PID: sets argv to the process's arguments.
argv_of() { argv=(); mapfile -d '' argv 2>/dev/null <"/proc/$1/cmdline" || true; }
# kids_of PID: sets kids to the process's children.
kids_of() {
  local t c
  kids=()
  for t in /proc/"$1"/task/*/children; do
    c=()
    read -r -a c 2>/dev/null <"$t"
    kids+=("${c[@]}")
  done
}
# started_at PID: prints nothing; sets since to the process's start time (empty when gone).
started_at() {
  local line= rest f
  since=
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  rest=${line##*) }
  read -r -a f <<<"$rest"
  since=${f[19]:-}
}
note() { started_at "$1"; [ -z "$since" ] || seen[$1]=$since; }
has_arg() {
  local a
  for a in "${argv[@]:1}"; do [ "$a" = "$1" ] && return 0; done
  return 1
}
# scan: the roles of the processes below $top now: unshare, first (the namespace's first
# process), init (first, once it is nimbrel-init), headless, xserver, bus, program.
scan() {
  local p k
  unshare= first= init= headless= xserver= bus= program=
  note "$top"
  if [ -n "$native" ]; then
    argv_of "$top"
    [ "${argv[1]:-}" = "$repo/scripts/headless" ] || return 0
    headless=$top
    scan_headless
    return 0
  fi
  kids_of "$top"
  for p in "${kids[@]}"; do
    note "$p"
    argv_of "$p"
    case ${argv[0]:-} in */setpriv|setpriv|*/unshare|unshare) unshare=$p ;; esac
  done
  [ -n "$unshare" ] || return 0
  kids_of "$unshare"
  first=${kids[0]:-}
  [ -n "$first" ] || return 0
  note "$first"
  argv_of "$first"
  [ "${argv[1]:-}" = -c ] && [ "${argv[3]:-}" = nimbrel-init ] || return 0
  init=$first
  # The program (or scripts/headless) runs under nimbrel-init's keeper (a subshell of
  # nimbrel-init until it becomes the keeper).
  kids_of "$init"
  local below=()
  for p in "${kids[@]}"; do
    note "$p"
    argv_of "$p"
    is_keeper || { [ "${argv[1]:-}" = -c ] && [ "${argv[3]:-}" = nimbrel-init ]; } || continue
    kids_of "$p"
    below+=("${kids[@]}")
  done
  for p in "${below[@]}"; do
    note "$p"
    argv_of "$p"
    # (scripts/headless as the launcher's text, or, run by scripts/in-root, as its own file.)
    if [ "${argv[1]:-}" = -c ] && [ "${argv[3]:-}" = headless ]; then headless=$p
    elif [ "${argv[1]:-}" = "$repo/scripts/headless" ]; then headless=$p
    else program=$p; fi
  done
  [ -n "$headless" ] || return 0
  program=
  scan_headless
}
# is_keeper: whether argv is that of a keeper (scripts/keeper), or of the setpriv it starts as.
is_keeper() {
  has_arg keeper && { [ "${argv[1]:-}" = -c ] || [ "${argv[0]##*/}" = setpriv ]; }
}
scan_headless() {
  local k q
  kids_of "$headless"
  for k in "${kids[@]}"; do
    note "$k"
    argv_of "$k"
    if is_keeper; then
      kids_of "$k"
      for q in "${kids[@]}"; do note "$q"; program=$q; done
      continue
    fi
    # (A subshell of scripts/headless itself, before it becomes the keeper.)
    [ "${argv[1]:-}" != -c ] && [ "${argv[1]:-}" != "$repo/scripts/headless" ] || continue
    if has_arg Xvfb || [ "${argv[0]:-}" = Xvfb ]; then xserver=$k
    elif has_arg dbus-daemon || [ "${argv[0]:-}" = dbus-daemon ]; then bus=$k; fi
  done
}
# catches PID: whether the process has a handler for SIGTERM.
catches() {
  local key value
  while read -r key value; do
    [ "$key" = SigCgt: ] && { (( 16#$value & 0x4000 )) && return 0; return 1; }
  done 2>/dev/null <"/proc/$1/status"
  return 1
}
# reached MOMENT: whether the start has come to MOMENT; sets `target` to the process of $whom.
reached() {
  scan
  case $1 in
    start) ;;
    unshare) [ -n "$unshare" ] || return 1 ;;
    first) [ -n "$first" ] || return 1 ;;
    nimbrel-init) [ -n "$init" ] || return 1 ;;
    headless) [ -n "$headless" ] || return 1 ;;
    xserver) [ -n "$xserver" ] || return 1 ;;
    bus) [ -n "$bus" ] || return 1 ;;
    program) [ -n "$program" ] || return 1 ;;
    runs) grep -q 'the stand-in runs' "$log" || return 1 ;;
  esac
  case $whom in
    launcher) target=$top ;;
    nimbrel-init) target=$init; [ -n "$init" ] && catches "$init" || return 1 ;;
    group) target=-$top ;;  # the process group, as Ctrl-C in a terminal
    headless) target=$headless; [ -n "$headless" ] || return 1 ;;
  esac
}
# ended_within SECONDS PID: whether PID (the test's child) ended; the status in `code`.
ended_within() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$2" 2>/dev/null && return 1
  wait "$2" 2>/dev/null
  code=$?
}
# left: the processes of the start still running (each once it is seen to have ended is let go).
left() {
  local p
  for p in "${!seen[@]}"; do
    started_at "$p"
    [ "$since" = "${seen[$p]}" ] || unset "seen[$p]"
  done
  [ ${#seen[@]} -gt 0 ]
}
