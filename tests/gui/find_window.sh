# Sourced by the Xvfb tests: find_window NAME prints the id of the one visible window whose name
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
