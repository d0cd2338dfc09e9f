#!/usr/bin/env bash
# The bash completion of kestrin_run, sourced into this shell: options, a folder after
# --php-dir, nothing after --repeat and -d, and function names from the folder that the runner
# would use.
# usage: completion_test.sh COMPLETION_FILE KESTRIN_RUN
set -euo pipefail
completion=$1 runner=$2
export LC_ALL=C

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
functions=$scratch/functions
mkdir -p "$functions/sub.php" "$scratch/bin"
touch "$functions/test_1.php" "$functions/test_2.php" "$functions/other.php" \
      "$functions/-x.php" "$functions/notes.txt"
# A link to the real runner in a folder without php/: names come from beside the real one.
ln -s "$(readlink -f "$runner")" "$scratch/bin/kestrin_run"

# shellcheck source=/dev/null
. "$completion"
complete -p kestrin_run | grep -q -- '-F _kestrin_run' || { echo "not registered" >&2; exit 1; }

# The replies, sorted, for the words given; the last word is the one being completed.
replies() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kestrin_run
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ' -
}

failures=0
# expected replies | the words: DIR is the fixture folder, BIN the folder of the link to the
# runner, '' an empty word
while IFS='|' read -r expected line; do
  [ -n "$line" ] || continue
  line=${line//DIR/$functions}
  read -ra words <<<"${line//BIN/$scratch/bin}"
  for i in "${!words[@]}"; do [ "${words[i]}" != "''" ] || words[i]=""; done
  read -ra replies_expected <<<"${expected//DIR/$functions}"
  expected=${replies_expected[*]-}
  got=$(HOME=$scratch PATH="$scratch/bin:$PATH" replies "${words[@]}")
  if [ "$got" != "$expected" ]; then
    echo "completion of '${words[*]}': got '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
-- --help --isolate --json --php-dir --raw --repeat --vars-file --version | kestrin_run --
-- --help --isolate --json --php-dir --raw --repeat --vars-file --version -d -h -n | kestrin_run -
--repeat                     | kestrin_run --re
--raw --repeat               | kestrin_run --r
--isolate                    | kestrin_run --i
                             | kestrin_run -d ''
                             | kestrin_run --php-dir DIR -d p
test_1 test_2                | kestrin_run --php-dir DIR -d precision=5 te
test_1 test_2                | kestrin_run --php-dir DIR -dprecision=5 --json te
                             | kestrin_run --php-dir DIR -d precision=5 test_1 ''
test_1 test_2                | kestrin_run --raw --php-dir DIR te
test_1 test_2                | kestrin_run --isolate --php-dir DIR te
--help                       | kestrin_run --php-dir DIR test_1 --h
test_1 test_2                | kestrin_run --php-dir DIR te
-x other test_1 test_2       | kestrin_run --php-dir DIR ''
test_1 test_2                | kestrin_run --php-dir ~/functions te
other                        | kestrin_run --repeat 3 --php-dir DIR o
other                        | kestrin_run --php-dir DIR -- o
-x                           | kestrin_run --php-dir DIR -- -
                             | kestrin_run --php-dir DIR test_1 ''
                             | kestrin_run --php-dir DIR nothing
                             | kestrin_run --repeat ''
DIR/sub.php                  | kestrin_run --php-dir DIR/s
DIR/sub.php                  | kestrin_run --vars-file DIR/s
test_1 test_2                | kestrin_run --vars-file DIR/other.php --php-dir DIR te
lines log                    | kestrin_run l
lines log                    | BIN/kestrin_run l
CASES

[ "$failures" -eq 0 ] || exit 1
echo "completion test: passed"
