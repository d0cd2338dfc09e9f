#!/bin/sh
# The real kestrin_host, offscreen: arguments that are not its own or Qt's end it with status 2
# and the usage before any window; with --php-dir DIR (and Qt's options) it opens, and SIGTERM
# ends it with status 0.
# usage: host_arguments_process.sh KESTRIN_HOST FUNCTION_DIR
host=$1 functions=$2
export QT_QPA_PLATFORM=offscreen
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
CASES

for args in "--php-dir $functions" "-platform offscreen --php-dir $functions"; do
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
