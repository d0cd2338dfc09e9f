#!/bin/sh
# cmake --install into a fresh prefix: the host's own folder with php/ and the engine process,
# links in PREFIX/bin, the desktop entry and icons; the linked runner finds its php/ folder and
# the engine process beside the real executable.
# usage: install_test.sh BUILD_DIR PREFIX
set -eu
build=$1 prefix=$2
fail() { echo "install test: $*" >&2; exit 1; }

rm -rf "$prefix"
DESTDIR= cmake --install "$build" --prefix "$prefix" >/dev/null
app="$prefix/lib/kestrin-host"
for file in kestrin_host kestrin_run kestrin_php_engine kestrin_php_bridge.so php/test_1.php \
            ../../share/applications/kestrin-host.desktop \
            ../../share/icons/hicolor/scalable/apps/kestrin-host.svg \
            ../../share/icons/hicolor/48x48/apps/kestrin-host.png; do
  [ -f "$app/$file" ] || fail "$file not installed"
done
for program in kestrin_host kestrin_run; do
  [ -L "$prefix/bin/$program" ] || fail "no link $prefix/bin/$program"
  [ "$(readlink -f "$prefix/bin/$program")" = "$(readlink -f "$app/$program")" ] ||
    fail "$prefix/bin/$program does not lead to $app/$program"
done
desktop="$prefix/share/applications/kestrin-host.desktop"
grep -qxF "Exec=$app/kestrin_host" "$desktop" ||
  fail "desktop entry does not start $app/kestrin_host"
grep -qx 'Icon=kestrin-host' "$desktop" || fail "desktop entry names another icon"
grep -qx 'Name=kestrin host' "$desktop" || fail "desktop entry has another name"
grep -q '^GenericName=.' "$desktop" || fail "desktop entry has no GenericName"
grep -q '^Comment=.' "$desktop" || fail "desktop entry has no Comment"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"
findings=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $findings"
[ -z "$findings" ] || fail "desktop-file-validate: $findings"

# Run through the link, from elsewhere: the functions come from the installed php/ folder.
output=$(cd / && "$prefix/bin/kestrin_run" test_1 '$x=1; $y=2; $z=3;') ||
  fail "the installed kestrin_run failed: $output"
echo "$output" | grep -qxF '  ... -> x=1, y=2, z=3' || fail "unexpected run: $output"
# Isolated, the runs go to the engine process installed beside the real executable.
output=$(cd / && "$prefix/bin/kestrin_run" --isolate test_1 '$x=1; $y=2; $z=3;') ||
  fail "the installed kestrin_run --isolate failed: $output"
echo "$output" | grep -qxF '  ... -> x=1, y=2, z=3' || fail "unexpected isolated run: $output"
output=$(cd / && "$prefix/bin/kestrin_run" no_such '' || true)
echo "$output" | grep -qxF "  x: File $app/php/no_such.php does not exists" ||
  fail "PhpDir is not the installed php/ folder: $output"
echo "install test: passed"
