#!/bin/sh
# Smoke test of the real kestrin_host on an X server (run under xvfb-run): the window appears
# with its caption, "start" is clicked, the window is closed, and the host ends with status 0.
# Then runs in their own processes: the window repaints during a 10 s run whose button reads
# "stop", a second click stops it instead of running again, a run's process killed by SIGKILL
# ends only its run, and a close during a run that never ends closes within 2 s. A last start
# without the PHP runtime shows the error report first. Screenshots go to SHOTS; the log is
# read through the clipboard (Ctrl+A, Ctrl+C in the pane).
# usage: xvfb_smoke.sh KESTRIN_HOST X11_CLOSE WITHOUT_PHP_LIBRARY SHOTS X11_CLIPBOARD FIXTURES
set -eu
host=$1 x11_close=$2 without_php=$3 shots=$4 x11_clipboard=$5 fixtures=$6
mkdir -p "$shots"
# The host keeps the user's settings (its size and place, the last function): here in a
# folder of this run's own, so that no run starts from another's.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
# What the script was doing, said when it ends early: a command that fails under set -e ends it
# without a word of its own.
step="starting"
trap 'status=$?; rm -rf "$XDG_CONFIG_HOME"
  [ "$status" -eq 0 ] || echo "xvfb smoke: ended with status $status while $step" >&2' EXIT

fail() { echo "xvfb smoke: $*" >&2; exit 1; }

. "$(dirname "$0")/find_window.sh"

expect_name() {
  name=$(xdotool getwindowname "$1")
  [ "$name" = "$2" ] || fail "window title is '$name', expected '$2'"
  xprop -id "$1" _NET_WM_NAME | grep -qF "= \"$2\"" || fail "_NET_WM_NAME of '$2' is not exact"
}

# Differing pixels between two screenshots in the log pane's area below its first line.
log_change() {
  convert "$1" -crop 580x440+370+180 +repage "$shots/.before.png"
  convert "$2" -crop 580x440+370+180 +repage "$shots/.after.png"
  compare -metric AE "$shots/.before.png" "$shots/.after.png" null: 2>&1 || true
  rm -f "$shots/.before.png" "$shots/.after.png"
}

# Differing pixels of the button "start" (538,20 78x25 in the client area at 357,104).
button_change() {
  convert "$1" -crop 78x25+895+124 +repage "$shots/.before.png"
  convert "$2" -crop 78x25+895+124 +repage "$shots/.after.png"
  compare -metric AE "$shots/.before.png" "$shots/.after.png" null: 2>&1 || true
  rm -f "$shots/.before.png" "$shots/.after.png"
}

# Types $2 into the edit box at client position $3,$4 of window $1, replacing its text; a click
# on the window's empty top right corner then closes the list of function names that typing
# into the function box may have opened (without a window manager the list keeps the keys).
type_into() {
  xdotool mousemove --window "$1" "$3" "$4" click 1 key ctrl+a
  xdotool type --delay 1 "$2"
  sleep 0.3
  xdotool mousemove --window "$1" 610 6 click 1
  sleep 0.1
}

# The log pane's text, copied from the pane of window $1.
log_text() {
  xdotool mousemove --window "$1" 300 300 click 1 key ctrl+a key ctrl+c
  sleep 0.3
  "$x11_clipboard"
}

# Waits for the host to end; its exit status must be 0.
expect_exit_0() {
  status=0
  timeout 20 sh -c "while kill -0 $1 2>/dev/null; do sleep 0.1; done" || fail "host did not end"
  wait "$1" || status=$?
  [ "$status" -eq 0 ] || fail "host ended with status $status"
}

step="waiting for the X server"
# The X server answers before the first start (it runs with -noreset, so that this client's
# leaving does not reset it under the host's start).
timeout 10 sh -c 'until xprop -root >/dev/null 2>&1; do sleep 0.1; done' ||
  fail "the X server on $DISPLAY does not answer"

step="the normal start"
# The normal start: caption, place and size, a run, the close.
"$host" &
pid=$!
win=$(find_window "kestrin host") || fail "no window 'kestrin host'"
expect_name "$win" "kestrin host"
xdotool getwindowgeometry "$win" | grep -q "Position: 357,104" || fail "window not at 357,104"
xdotool getwindowgeometry "$win" | grep -q "Geometry: 626x530" || fail "client area not 626x530"
sleep 0.5
import -window root "$shots/started.png"
# "start" is at 538,20 (78 x 25) in the client area.
xdotool mousemove --window "$win" 577 32 click 1
sleep 0.5
import -window root "$shots/after_start.png"
[ "$(log_change "$shots/started.png" "$shots/after_start.png")" != 0 ] ||
  fail "the click on start wrote nothing into the log pane"
"$x11_close" "$win"
expect_exit_0 "$pid"

step="isolated runs in the real window"
# Isolated runs in the real window. Function names are used as typed: the fixtures' relative to
# the window's php/ folder.
fixture() { realpath --relative-to="$(dirname "$host")/php" "$fixtures/$1"; }
"$host" &
pid=$!
win=$(find_window "kestrin host") || fail "no window 'kestrin host'"
xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 577 32 click 1
sleep 0.5
import -window root "$shots/idle.png"
type_into "$win" "$(fixture ticking)" 68 34
xdotool mousemove --window "$win" 577 32 click 1
sleep 1.5
import -window root "$shots/ticking_1.png"
sleep 1.5
import -window root "$shots/ticking_2.png"
step="stopping a run with a second click"
# The second click, well before the run's end, stops the run; it does not run again.
xdotool mousemove --window "$win" 577 32 click 1
[ "$(log_change "$shots/ticking_1.png" "$shots/ticking_2.png")" != 0 ] ||
  fail "the window did not repaint the run's lines during the run"
[ "$(button_change "$shots/idle.png" "$shots/ticking_1.png")" != 0 ] ||
  fail "the button looks the same during the run"
sleep 1
import -window root "$shots/stopped.png"
[ "$(button_change "$shots/idle.png" "$shots/stopped.png")" = 0 ] ||
  fail "the button does not read start again after the stop"
log=$(log_text "$win")
[ "$(echo "$log" | grep -cxF 'Append variables...')" -eq 2 ] || fail "not two runs: $log"
echo "$log" | grep -q '^phpEngine: The script was interrupted by SIGTERM at line ' ||
  fail "the second click did not stop the run: $log"
echo "$log" | grep -qxF 'phpEngine: tick 10' && fail "the run went on to its end: $log"

step="killing a run's process from outside"
# A run's process killed from outside: that run ends with how, and the next run works.
type_into "$win" "$(fixture pid_file)" 68 34
type_into "$win" "\$pid_file=$shots/pid" 332 34
rm -f "$shots/pid"
xdotool mousemove --window "$win" 577 32 click 1
timeout 10 sh -c "while [ ! -s '$shots/pid' ]; do sleep 0.1; done" || fail "the run did not start"
kill -KILL "$(cat "$shots/pid")"
sleep 0.5
type_into "$win" test_1 68 34
type_into "$win" '$x=1; $y=2; $z=3;' 332 34
xdotool mousemove --window "$win" 577 32 click 1
sleep 0.5
log=$(log_text "$win")
echo "$log" | grep -qxF '  x: The PHP process ended: killed by signal 9 (SIGKILL)' ||
  fail "no line for the killed run: $log"
[ "$(echo "$log" | tail -n 1)" = '  ... -> 6' ] || fail "the run after the kill: $log"

step="closing during a run that waits in C"
# A close during a run that waits in C: the run is stopped, the host ends within 2 s.
type_into "$win" "$(fixture blocking)" 68 34
type_into "$win" '$how=system' 332 34
xdotool mousemove --window "$win" 577 32 click 1
sleep 1
closed=$(date +%s%N)
"$x11_close" "$win"
expect_exit_0 "$pid"
took=$(( ($(date +%s%N) - closed) / 1000000 ))
[ "$took" -lt 2000 ] || fail "the close during a run took $took ms"

step="starting without the PHP runtime"
# Without the PHP runtime: the error report, then the window.
LD_PRELOAD=$without_php "$host" &
pid=$!
box=$(find_window "Kestrin_host") || fail "no error report 'Kestrin_host'"
[ -n "$box" ] || fail "no error report 'Kestrin_host'"
expect_name "$box" "Kestrin_host"
sleep 0.5
import -window root "$shots/error_report.png"
xdotool windowfocus --sync "$box" key Return
win=$(find_window "kestrin host") || fail "no window after the report"
[ -n "$win" ] || fail "no window after the report"
xdotool mousemove --window "$win" 577 32 click 1
sleep 0.5
import -window root "$shots/without_runtime.png"
"$x11_close" "$win"
expect_exit_0 "$pid"
echo "xvfb smoke: passed; screenshots in $shots"
