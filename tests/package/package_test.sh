#!/bin/sh
# The Debian package, built by cpack from this build tree: its files and links in place, its
# dependencies, a clean lintian, and a runner that runs the default function once unpacked.
# usage: package_test.sh BUILD_DIR SOURCE_DIR WITH_WINDOW(ON|OFF) RUNTIME_PACKAGE
# (RUNTIME_PACKAGE: the embeddable runtime built against, libphp8.4-embed say)
# Exits 77 (skipped) where the Debian tools are missing; scripts/setup test installs them.
set -eu
build=$1 source=$2 with_window=$3 runtime_package=$4
fail() { echo "package test: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps file lintian; do
  command -v "$tool" >/dev/null || { echo "package test: skipped, no $tool"; exit 77; }
done

scratch=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
set -- "$scratch"/kestrin-host_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "not one package: $*"
deb=$1

# Every entry of the package, as "TYPE PATH" with TYPE the first letter of its mode (and
# "PATH -> TARGET" for a link); all of them belong to root.
dpkg-deb --contents "$deb" >"$scratch/contents"
awk '$2 != "root/root" { bad = 1; print "not root/root: " $0 > "/dev/stderr" } END { exit bad }' \
  "$scratch/contents" || fail "entries that do not belong to root"
awk '{ line = substr($1, 1, 1) " " substr($6, 3); for (i = 7; i <= NF; ++i) line = line " " $i;
       print line }' "$scratch/contents" >"$scratch/entries"

# The files and links that must be there ("TYPE PATH"), and the executables of the host's folder.
app=usr/lib/kestrin-host
expected="
- $app/kestrin_php_bridge.so
- usr/share/man/man1/kestrin_run.1.gz
- usr/share/bash-completion/completions/kestrin_run
- usr/share/doc/kestrin-host/copyright
- usr/share/doc/kestrin-host/changelog.gz
l usr/bin/kestrin_run -> ../lib/kestrin-host/kestrin_run"
programs="kestrin_run kestrin_php_engine"
if [ "$with_window" = ON ]; then
  programs="$programs kestrin_host"
  expected="$expected
- usr/share/man/man1/kestrin_host.1.gz
- usr/share/applications/kestrin-host.desktop
- usr/share/icons/hicolor/scalable/apps/kestrin-host.svg
- usr/share/icons/hicolor/48x48/apps/kestrin-host.png
l usr/bin/kestrin_host -> ../lib/kestrin-host/kestrin_host"
fi
for function in "$source"/php/*.php; do
  expected="$expected
- $app/php/${function##*/}"
done
echo "$expected" | while IFS= read -r entry; do
  [ -z "$entry" ] || grep -qxF -- "$entry" "$scratch/entries" || fail "no entry '$entry'"
done
for program in $programs; do
  grep -qx -- "-rwxr-xr-x .* \./$app/$program" "$scratch/contents" ||
    fail "$app/$program is not an executable file"
done

# The control fields: shlibdeps found the linked libraries, and the runtime that the engine
# loads by name at run time is named by hand.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kestrin-host ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(field Depends)
needed="$runtime_package fonts-dejavu-core libc6 libstdc++6"
[ "$with_window" = ON ] && needed="$needed libqt6widgets6"
for package in $needed; do
  echo ", $depends," | grep -q ", $package[ ,(]" || fail "Depends lacks $package: $depends"
done

# Unpacked, the changelog's last entry is the package's version and the links work as
# installed: the runner finds its php/ folder beside the real executable.
dpkg-deb -x "$deb" "$scratch/root"
changelog_version=$(gzip -dc "$scratch/root/usr/share/doc/kestrin-host/changelog.gz" |
  sed -n '1s/^kestrin-host (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$(field Version)" ] ||
  fail "changelog's version '$changelog_version', package's $(field Version)"
if [ "$with_window" = ON ]; then
  grep -qxF "Exec=/$app/kestrin_host" "$scratch/root/usr/share/applications/kestrin-host.desktop" ||
    fail "the desktop entry does not start /$app/kestrin_host"
fi
output=$(cd / && "$scratch/root/usr/bin/kestrin_run") || fail "the unpacked kestrin_run failed: $output"
echo "$output" | grep -qxF '  ... -> 6' || fail "the default run did not give 6: $output"
output=$(cd / && "$scratch/root/usr/bin/kestrin_run" --isolate) ||
  fail "the unpacked kestrin_run --isolate failed: $output"
echo "$output" | grep -qxF '  ... -> 6' || fail "the isolated run did not give 6: $output"
output=$(cd / && "$scratch/root/usr/bin/kestrin_run" no_such '' || true)
echo "$output" | grep -qxF "  x: File $scratch/root/$app/php/no_such.php does not exists" ||
  fail "PhpDir is not the unpacked php/ folder: $output"

# No maintainer scripts: nothing to run at install (the bridge module is the host's own, for
# no ldconfig to know).
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '/(preinst|postinst|prerm|postrm)$' &&
  fail "maintainer scripts in the package"
lintian --fail-on error,warning "$deb" 2>"$scratch/lintian.err" ||
  { cat "$scratch/lintian.err" >&2; fail "lintian"; }
echo "package test: passed"
