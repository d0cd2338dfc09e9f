#!/bin/sh
# The real kestrin_host, offscreen: SIGTERM and SIGINT each end it with status 0.
host=$1
# The host keeps the user's settings (its size and place, the last function): here in a
# folder of this run's own, so that no run starts from another's.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
for sig in TERM INT; do
  QT_QPA_PLATFORM=offscreen "$host" &
  pid=$!
  sleep 2
  kill -s "$sig" "$pid"
  wait "$pid"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "kestrin_host ended with status $status after SIG$sig"
    exit 1
  fi
  echo "SIG$sig: status 0"
done
