#!/bin/sh
# The real kestrin_host read through AT-SPI, as a screen reader reads it (run under xvfb-run and
# dbus-run-session, which starts the accessibility bus on demand): atspi_tree.py checks the tree
# and presses start; then SIGTERM ends the host with status 0.
# usage: atspi_test.sh KESTRIN_HOST ATSPI_TREE_PY
set -u
host=$1 tree=$2
# The host keeps the user's settings (its size and place, the last function): here in a
# folder of this run's own, so that no run starts from another's.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$host" &
pid=$!
status=0
/usr/bin/python3 "$tree" || status=1
kill -s TERM "$pid"
wait "$pid" || { echo "atspi test: the host ended with status $?" >&2; status=1; }
exit "$status"
