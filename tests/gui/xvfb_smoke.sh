#!/bin/sh
# Smoke test of the real kestrin_host on an X server (run under xvfb-run): the window appears
# with its caption, "start" is clicked, the window is closed, and the host ends with status 0.
# A second start without the PHP runtime shows the error report first. Screenshots go to
# SHOTS.
# usage: xvfb_smoke.sh KESTRIN_HOST X11_CLOSE WITHOUT_PHP_LIBRARY SHOTS
set -eu
host=$1 x11_close=$2 without_php=$3 shots=$4
mkdir -p "$shots"

fail() { echo "xvfb smoke: $*" >&2; exit 1; }

# The one visible window whose name is exactly $1.
find_window() {
  timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1
}

expect_name() {
  name=$(xdotool getwindowname "$1")
  [ "$name" = "$2" ] || fail "window title is '$name', expected '$2'"
  xprop -id "$1" _NET_WM_NAME | grep -qF "= \"$2\"" || fail "_NET_WM_NAME of '$2' is not exact"
}

# Differing pixels between two screenshots in the log pane's area below its first line.
log_change() {
  convert "$1" -crop 300x120+370+180 +repage "$shots/.before.png"
  convert "$2" -crop 300x120+370+180 +repage "$shots/.after.png"
  compare -metric AE "$shots/.before.png" "$shots/.after.png" null: 2>&1 || true
  rm -f "$shots/.before.png" "$shots/.after.png"
}

# Waits for the host to end; its exit status must be 0.
expect_exit_0() {
  status=0
  timeout 20 sh -c "while kill -0 $1 2>/dev/null; do sleep 0.1; done" || fail "host did not end"
  wait "$1" || status=$?
  [ "$status" -eq 0 ] || fail "host ended with status $status"
}

# The normal start: caption, place and size, a run, the close.
"$host" &
pid=$!
win=$(find_window "kestrin host") || fail "no window 'kestrin host'"
[ -n "$win" ] || fail "no window 'kestrin host'"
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
