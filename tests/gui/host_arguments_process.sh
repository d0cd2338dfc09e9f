#!/bin/sh
# The real kestrin_host, offscreen: arguments that are not its own or Qt's end it with status 2
# and the usage before any window; with --php-dir DIR or --php-dir=DIR (and Qt's options) it
# opens, and SIGTERM ends it with status 0. --help and --version answer with status 0 without a
# display; without a display the host ends with status 2 and says why.
# usage: host_arguments_process.sh KESTRIN_HOST FUNCTION_DIR
host=$1 functions=$2
export QT_QPA_PLATFORM=offscreen
# The host keeps the user's settings (its size and place, the last function): here in a
# folder of this run's own, so that no run starts from another's.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
failures=0

# expected status | a line that stderr must hold (Qt may add its own) | the arguments
while IFS='|' read -r status message args; do
  [ -n "$status" ] || continue
  # shellcheck disable=SC2086
  err=$(timeout 20 "$host" $args 2>&1 >/dev/null)
  got=$?
  if [ "$got" -ne "$status" ] || ! printf '%s\n' "$err" | grep -qxF -- "$message" ||
     ! printf '%s\n' "$err" | grep -q '^usage: kestrin_host '; then
    echo "kestrin_host $args: status $got, stderr '$err'; expected $status, '$message'" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
2|kestrin_host: --php-dir needs a value|--php-dir
2|kestrin_host: unknown option --verbose|--verbose
2|kestrin_host: unexpected argument default|default
2|kestrin_host: unknown option --verbose|-platform offscreen --verbose
2|kestrin_host: --php-dir needs a value|--php-dir=
CASES

# What --help and --version print, with no display at all.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$host" --help)
status=$?
if [ "$status" -ne 0 ] || ! printf '%s\n' "$help" | grep -q '^usage: kestrin_host ' ||
   ! printf '%s\n' "$help" | grep -q -- '--php-dir DIR' ||
   ! printf '%s\n' "$help" | grep -q '^Exit status: 0'; then
  echo "kestrin_host --help: status $status, stdout '$help'" >&2
  failures=$((failures + 1))
fi
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$host" --version)
status=$?
if [ "$status" -ne 0 ] || ! printf '%s\n' "$version" | head -n 1 | grep -qx 'kestrin_host [0-9.]*' ||
   ! printf '%s\n' "$version" | sed -n 2p | grep -qx 'PHP 8\.[0-9.]* (libphp8\.[0-9]*\.so)'; then
  echo "kestrin_host --version: status $status, stdout '$version'" >&2
  failures=$((failures + 1))
fi

# No display: status 2 and one line that says so, whatever Qt would have said.
for display in unset :77; do
  if [ "$display" = unset ]; then
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$host" 2>&1 >/dev/null)
  else
    err=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=$display timeout 20 "$host" 2>&1 >/dev/null)
  fi
  status=$?
  if [ "$status" -ne 2 ] || [ "$(printf '%s\n' "$err" | grep -v '^QStandardPaths: ' | wc -l)" -ne 1 ] ||
     ! printf '%s\n' "$err" | grep -q '^kestrin_host: no display to open the window on ('; then
    echo "kestrin_host with DISPLAY $display: status $status, stderr '$err'" >&2
    failures=$((failures + 1))
  fi
done

for args in "--php-dir $functions" "-platform offscreen --php-dir $functions" \
            "--php-dir=$functions"; do
  # shellcheck disable=SC2086
  "$host" $args 2>"${TMPDIR:-/tmp}/kestrin_host_args.$$" &
  pid=$!
  sleep 2
  kill -s TERM "$pid"
  wait "$pid"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "kestrin_host $args ended with status $status:" >&2
    cat "${TMPDIR:-/tmp}/kestrin_host_args.$$" >&2
    failures=$((failures + 1))
  fi
  rm -f "${TMPDIR:-/tmp}/kestrin_host_args.$$"
done

[ "$failures" -eq 0 ] || exit 1
echo "kestrin_host arguments: passed"
