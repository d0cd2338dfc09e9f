#!/bin/sh
# The real kestrin_host on an X server with a window manager (openbox; run under xvfb-run), as a
# user drives it: a function name typed whole while its list of names is up, then one click on
# start runs it; Escape with the list up closes only the list; Down and Enter pick a name from
# it; one click into the variables box while it is up gives that box the focus; the Menu key in
# the log opens one menu. The log is read through the clipboard (Ctrl+A, Ctrl+C in the pane). Then the window's
# frame (the window manager's title bar and borders) at scale 1 is at the design's place with
# the design's client size, and at scale 2 lies inside the 1280 x 800 screen.
# usage: xvfb_window_manager.sh KESTRIN_HOST X11_CLIPBOARD WORK_DIR
set -eu

. "$(dirname "$0")/find_window.sh"

host=$1 x11_clipboard=$2 work=$3
rm -rf "$work"
mkdir -p "$work/php" "$work/config"
# The host keeps the user's settings (its size and place, the last function): here in a
# folder of this run's own, so that no run starts from another's.
export XDG_CONFIG_HOME="$work/config"
echo '<?php echo "mark ran";' >"$work/php/mark.php"
echo '<?php echo "markdown ran";' >"$work/php/markdown.php"

fail() { echo "xvfb window manager: $*" >&2; exit 1; }
# What the script was doing, said when it ends early: a command that fails under set -e ends it
# without a word of its own.
step="starting openbox"
wm=""
trap 'status=$?; kill "$wm" 2>/dev/null || true
  [ "$status" -eq 0 ] || echo "xvfb window manager: ended with status $status while $step" >&2' EXIT

# The X server answers first (after the smoke test, on CI, it once did not in time).
timeout 10 sh -c 'until xprop -root >/dev/null 2>&1; do sleep 0.1; done' ||
  fail "the X server on $DISPLAY does not answer"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
timeout 20 sh -c 'until xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"; do sleep 0.1; done' ||
  fail "openbox did not start: $(tail -n 5 "$work/openbox.log")"

# The host's visible windows: the main window, and a popup while one is up.
windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | wc -l; }
wait_windows() {
  timeout 5 sh -c "until [ \"\$(xdotool search --onlyvisible --pid $1 2>/dev/null | wc -l)\" -eq $2 ]; do sleep 0.05; done" ||
    fail "$3: $(windows "$1") visible windows, expected $2"
}
log_text() {
  xdotool mousemove --window "$1" 300 300 click 1 key ctrl+a key ctrl+c
  sleep 0.3
  "$x11_clipboard"
}
# The text of the box with the focus, through the clipboard.
box_text() {
  xdotool key ctrl+a key ctrl+c
  sleep 0.3
  "$x11_clipboard"
}
# Makes window $1 the active one. The request is sent again until the window manager has done
# it: one sent while the window was still being framed can be dropped, and `windowactivate
# --sync` then waits 15 s and fails without a word.
activate() {
  for _ in $(seq 50); do
    xdotool windowactivate "$1" 2>/dev/null || true
    sleep 0.2
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0
  done
  fail "window $1 did not become active; the active one is $(xdotool getactivewindow 2>&1)"
}
# Types $2 into the function box of window $1, replacing its text.
type_function() {
  xdotool mousemove --window "$1" 68 34 click 1 key ctrl+a
  xdotool type --delay 20 "$2"
}

step="starting the host"
"$host" --php-dir "$work/php" &
pid=$!
win=$(find_managed_window "kestrin host") || fail "no window 'kestrin host'"
activate "$win"
sleep 0.3

step="running mark with one click while the list is up"
type_function "$win" mark
wait_windows "$pid" 2 "the list of names after typing mark"
# One click on start (538,20 78 x 25 in the client area): the list closes and the run starts.
xdotool mousemove --window "$win" 577 32 click 1
wait_windows "$pid" 1 "the list after the click on start"
# The run ends in its own process, a moment later on a loaded machine.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  sleep 0.5
  log=$(log_text "$win")
  echo "$log" | grep -qxF '  ... -> mark ran' && break
done
echo "$log" | grep -qxF '  ... -> mark ran' || fail "one click on start did not run mark: $log"
[ "$(echo "$log" | grep -cxF 'Append variables...')" -eq 1 ] || fail "not one run: $log"

step="closing the list with Escape"
# Escape with the list up closes the list, and the window stays.
type_function "$win" mar
wait_windows "$pid" 2 "the list of names after typing mar"
xdotool key Escape
wait_windows "$pid" 1 "the list after Escape"
kill -0 "$pid" || fail "the host ended"

step="picking a name with Down and Enter"
# Down and Enter, typed into the box, pick the first name from the list and start nothing.
type_function "$win" mar
wait_windows "$pid" 2 "the list of names after typing mar again"
xdotool key Down key Return
wait_windows "$pid" 1 "the list after Down and Enter"
[ "$(box_text)" = mark ] || fail "Down and Enter did not pick mark: $(box_text)"
step="clicking into the variables box while the list is up"
# One click into the variables box while the list is up: the box takes the focus at once.
type_function "$win" mar
wait_windows "$pid" 2 "the list of names before the click into the variables box"
xdotool mousemove --window "$win" 332 34 click 1
wait_windows "$pid" 1 "the list after the click into the variables box"
[ "$(box_text)" = '$x=1; $y=2; $z=3;' ] ||
  fail "the click into the variables box did not give it the focus: $(box_text)"
log=$(log_text "$win")
[ "$(echo "$log" | grep -cxF 'Append variables...')" -eq 1 ] || fail "more than one run: $log"

step="opening the log's menu with the Menu key"
# The Menu key in the log opens its menu, once; Escape closes it.
xdotool mousemove --window "$win" 300 300 click 1
xdotool key Menu
wait_windows "$pid" 2 "the log's menu after the Menu key"
xdotool key Escape
wait_windows "$pid" 1 "the log's menu after Escape"

step="ending the host"
kill -s TERM "$pid"
ended=0
wait "$pid" || ended=$?
[ "$ended" -eq 0 ] || fail "host ended with status $ended"

# The frame of window $1 as "X Y WIDTH HEIGHT" on the screen, then the client's "WIDTH HEIGHT",
# from the client's place and the frame extents the window manager set.
frame_of() {
  geometry=$(xwininfo -id "$1")
  x=$(echo "$geometry" | sed -n 's/.*Absolute upper-left X: *//p')
  y=$(echo "$geometry" | sed -n 's/.*Absolute upper-left Y: *//p')
  w=$(echo "$geometry" | sed -n 's/.*Width: *//p')
  h=$(echo "$geometry" | sed -n 's/.*Height: *//p')
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
  # Not framed yet: a frame outside every screen.
  [ -n "$extents" ] || { echo "-1 -1 0 0 0 0"; return; }
  IFS=, read -r left right top bottom <<EXTENTS
$extents
EXTENTS
  echo "$((x - left)) $((y - top)) $((w + left + right)) $((h + top + bottom)) $w $h"
}

for scale in 1 2; do
  step="placing the window at scale $scale"
  # No size and place kept from the runs before.
  XDG_CONFIG_HOME="$work/config-$scale" QT_SCALE_FACTOR=$scale "$host" --php-dir "$work/php" &
  pid=$!
  win=$(find_managed_window "kestrin host") || fail "no window 'kestrin host' at scale $scale"
  # Framed and placed again a moment after it shows; on a loaded machine later.
  for _ in $(seq 20); do
    sleep 0.5
    read -r fx fy fw fh cw ch <<FRAME
$(frame_of "$win")
FRAME
    [ "$fx" -ge 0 ] && [ "$fy" -ge 0 ] && [ $((fx + fw)) -le 1280 ] && [ $((fy + fh)) -le 800 ] &&
      break
  done
  [ "$fw" -gt 0 ] || fail "the window manager set no frame extents at scale $scale"
  if [ "$scale" = 1 ]; then
    [ "$fx,$fy $cw x $ch" = "357,104 626 x 530" ] ||
      fail "at scale 1 the frame is at $fx,$fy and the client $cw x $ch"
  fi
  [ "$fx" -ge 0 ] && [ "$fy" -ge 0 ] && [ $((fx + fw)) -le 1280 ] && [ $((fy + fh)) -le 800 ] ||
    fail "at scale $scale the frame ${fw}x$fh at $fx,$fy leaves the 1280x800 screen"
  kill -s TERM "$pid"
  wait "$pid" || fail "host at scale $scale ended with status $?"
done
echo "xvfb window manager: passed"
