# Sourced by the Xvfb tests. find_window NAME prints the id of the one visible window whose name
# is exactly NAME, waiting up to 20 s for it to show. It asks again until it answers: a window
# that goes while xdotool reads the tree (a report box closing as the window shows) makes a
# search fail with BadWindow.
find_window() {
  for _ in $(seq 200); do
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  return 1
}

# Under a window manager: find_managed_window NAME prints the id of the one viewable window that
# the window manager manages (its _NET_CLIENT_LIST) whose name is exactly NAME, waiting up to
# 20 s. It reads only the managed windows, not the whole tree, so windows that come and go
# while it looks cannot make it fail. When none comes, it lists what there was on stderr.
managed_windows() { xprop -root _NET_CLIENT_LIST 2>/dev/null | sed -n 's/.*# //p' | tr ',' ' '; }
find_managed_window() {
  for _ in $(seq 200); do
    for id in $(managed_windows); do
      name=$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
      [ "$name" = "$1" ] || continue
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
      printf '%d\n' "$id"
      return 0
    done
    sleep 0.1
  done
  {
    echo "no managed window '$1'; the managed ones:"
    for id in $(managed_windows); do
      echo "  $id $(xprop -id "$id" _NET_WM_NAME 2>&1) $(xwininfo -id "$id" 2>&1 | grep 'Map State')"
    done
    echo "visible windows by name: $(xdotool search --onlyvisible --name . 2>&1 | tr '\n' ' ')"
  } >&2
  return 1
}
