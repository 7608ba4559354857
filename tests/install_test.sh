#!/usr/bin/env bash
# The install target, the bash completion and the Debian package, from a
# finished build folder:  install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- cmake --install into a temporary prefix"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
for file in bin/zentrak share/man/man1/zentrak.1 share/bash-completion/completions/zentrak; do
  [ -f "$work/prefix/$file" ] || fail "the install lacks $file"
done
[ -x "$work/prefix/bin/zentrak" ] || fail "bin/zentrak is not executable"

echo "-- the completion offers the five options"
complete_words() {
  bash -c 'source "$1"; COMP_WORDS=(zentrak "$2"); COMP_CWORD=1; _zentrak; echo "${COMPREPLY[*]}"' _ \
    "$work/prefix/share/bash-completion/completions/zentrak" "$1" 2>/dev/null
}
[ "$(complete_words --)" = "--memory --cpu --cores --samples= --tdelay=" ] || fail "completion of --: $(complete_words --)"
[ "$(complete_words --c)" = "--cpu --cores" ] || fail "completion of --c: $(complete_words --c)"
[ "$(complete_words --t)" = "--tdelay=" ] || fail "completion of --t: $(complete_words --t)"

echo "-- cpack -G DEB makes a package that installs and runs"
(cd "$build_dir" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(zentrak VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb=$(ls "$build_dir"/zentrak_"$version"_*.deb)
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependencies found by shlibdeps"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
dpkg-deb -x "$deb" "$work/root"
for file in usr/bin/zentrak usr/share/man/man1/zentrak.1.gz usr/share/bash-completion/completions/zentrak; do
  [ -f "$work/root/$file" ] || fail "the package lacks /$file"
done
gzip -t "$work/root/usr/share/man/man1/zentrak.1.gz" || fail "the man page is not a gzip file"
status=0
usage=$("$work/root/usr/bin/zentrak" --bogus) || status=$?
[ "$status" -eq 1 ] || fail "the packaged binary gave status $status for --bogus"
[ "$usage" = "Unknown flag --bogus
Usage: zentrak  [samples [tdelay]] [--memory] [--cpu] [--cores] [--samples=N] [--tdelay=T]" ] || fail "usage: $usage"
screens=$("$work/root/usr/bin/zentrak" --memory 2 1000)
[ "$(grep -c -- "- Memory Used: " <<<"$screens")" -eq 2 ] || fail "the packaged binary did not show two memory panels"
echo "ok"
