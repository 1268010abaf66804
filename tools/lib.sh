# Shell pieces the tools' scripts share; sourced, never run.

# await FILE TEXT [COUNT] [SECONDS]: until FILE holds the line part TEXT COUNT
# times (default 1); false when SECONDS (default 30) run out first.
await() {
  local found
  found=$(timeout "${4:-30}" tail -n +1 -f "$1" 2>/dev/null | grep -c -m "${3:-1}" -F -- "$2" || true)
  [ "${found:-0}" -ge "${3:-1}" ]
}

# start_xvfb WIDTHxHEIGHT FOLDER: a private X display of that size, its
# output in FOLDER; sets xvfb_pid (for the caller's clean-up) and DISPLAY.
start_xvfb() {
  Xvfb -displayfd 4 -screen 0 "$1x24" -nolisten tcp 4>"$2/display" 2>"$2/xvfb.log" &
  xvfb_pid=$!
  await "$2/display" "" 1 10 || { cat "$2/xvfb.log" >&2; return 1; }
  DISPLAY=:$(head -n 1 "$2/display")
  export DISPLAY
}
