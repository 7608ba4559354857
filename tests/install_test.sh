#!/usr/bin/env bash
# The install target, the bash completion and the Debian package, from a
# finished build folder:  install_test.sh SOURCE_DIR BUILD_DIR [EMULATOR...]
# (the emulator runs the binary of a cross build)
set -euo pipefail
source_dir=$1
build_dir=$2
shift 2
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- cmake --install into a temporary prefix"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
for file in bin/zentrak share/man/man1/zentrak.1 share/bash-completion/completions/zentrak \
  share/doc/zentrak/copyright share/doc/zentrak/changelog; do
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
# Under a strict umask too, whose folders would be 0700 if taken as they come.
(cd "$build_dir" && umask 077 && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(zentrak VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb=$(ls "$build_dir"/zentrak_"$version"_*.deb)
checks=${ZENTRAK_PACKAGE_CHECKS:-plain}
depends=$(dpkg-deb -f "$deb" Depends)
[ "$checks" = static ] || grep -q 'libc6 (>= 2\.[0-9]*)' <<<"$depends" || fail "no libc6 dependency: $depends"
[[ "$(dpkg-deb -f "$deb" Description | head -n 1)" != [Aa]\ * ]] || fail "the synopsis starts with an article"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
modes=$(dpkg-deb -c "$deb" | awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/')
[ -z "$modes" ] || fail "members of other modes than 0755 and 0644: $modes"
arch=$(dpkg-deb -f "$deb" Architecture)
case $(file -b "$build_dir/zentrak") in
  *x86-64*) expected=amd64 ;; *aarch64*) expected=arm64 ;;
  *"ARM, EABI5"*)
    expected=armel
    attributes=$(readelf -A "$build_dir/zentrak")
    ! grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attributes" || expected=armhf ;;
  *80386*) expected=i386 ;; *RISC-V*) expected=riscv64 ;; *"64-bit PowerPC"*) expected=ppc64el ;;
  *S/390*) expected=s390x ;; *) expected=unknown ;;
esac
[ "$arch" = "$expected" ] || fail "Architecture: $arch for a binary of $expected"
dpkg-deb -x "$deb" "$work/root"
for file in usr/bin/zentrak usr/share/man/man1/zentrak.1.gz usr/share/bash-completion/completions/zentrak \
  usr/share/doc/zentrak/copyright usr/share/doc/zentrak/changelog.gz; do
  [ -f "$work/root/$file" ] || fail "the package lacks /$file"
done
gzip -t "$work/root/usr/share/man/man1/zentrak.1.gz" || fail "the man page is not a gzip file"
gzip -t "$work/root/usr/share/doc/zentrak/changelog.gz" || fail "the changelog is not a gzip file"
# The libc the package asks for has every symbol version that the binary needs.
if [ "$checks" != static ]; then
  needed=$(objdump -T "$work/root/usr/bin/zentrak" | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2 -n -u | tail -n 1)
  asked=$(grep -o 'libc6 (>= 2\.[0-9]*)' <<<"$depends" | grep -o '2\.[0-9]*')
  [ "${needed#GLIBC_2.}" -le "${asked#2.}" ] || fail "the binary needs $needed, the package asks for libc6 >= $asked"
fi
if [ "$checks" = release ] && command -v lintian >/dev/null; then
  echo "-- lintian: no error, no warning, no hardening tag"
  tags=$(lintian -I --tag-display-limit 0 "$deb" 2>&1 | grep -E '^(E|W):|hardening' || true)
  [ -z "$tags" ] || fail "lintian: $tags"
fi
echo "-- the uninstall removes the install's files alone, after cpack too"
# Beside the install: a file of the package's, and another program's.
mkdir -p "$work/prefix/share/doc/other"
cp "$work/root/usr/share/doc/zentrak/copyright" "$work/prefix/share/doc/other/copyright"
touch "$work/prefix/bin/other"
before_package=$(cd "$work/root" && find . | sort)
cmake -DPREFIX="$work/prefix" -P "$build_dir/uninstall.cmake" >/dev/null
left=$(cd "$work/prefix" && find . -name '*zentrak*')
[ -z "$left" ] || fail "the uninstall left $left"
[ -f "$work/prefix/bin/other" ] && [ -f "$work/prefix/share/doc/other/copyright" ] ||
  fail "the uninstall removed what the install had not put there"
[ -d "$work/prefix/share/man/man1" ] || fail "the uninstall removed a folder that others share"
[ "$(cd "$work/root" && find . | sort)" = "$before_package" ] || fail "the uninstall touched the package's files"
echo "-- the uninstall with DESTDIR removes the staged copy alone; a folder with another's file stays"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
DESTDIR="$work/stage" cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
[ -x "$work/stage$work/prefix/bin/zentrak" ] || fail "the staged install lacks bin/zentrak"
touch "$work/prefix/share/doc/zentrak/NOTES"
DESTDIR="$work/stage" cmake -DPREFIX="$work/prefix" -P "$build_dir/uninstall.cmake" >/dev/null
left=$(cd "$work/stage" && find . -type f)
[ -z "$left" ] || fail "the uninstall with DESTDIR left $left"
[ -x "$work/prefix/bin/zentrak" ] || fail "the uninstall with DESTDIR removed the real install"
cmake -DPREFIX="$work/prefix" -P "$build_dir/uninstall.cmake" >/dev/null
[ ! -e "$work/prefix/bin/zentrak" ] || fail "the uninstall left bin/zentrak"
[ -f "$work/prefix/share/doc/zentrak/NOTES" ] || fail "the uninstall removed a file that is not zentrak's"
said=$(cmake -DPREFIX="$work/elsewhere" -P "$build_dir/uninstall.cmake" 2>&1)
grep -q "nothing of zentrak was found under $work/elsewhere" <<<"$said" || fail "an uninstall under the wrong prefix said: $said"
status=0
usage=$("${emulator[@]}" "$work/root/usr/bin/zentrak" --bogus) || status=$?
[ "$status" -eq 1 ] || fail "the packaged binary gave status $status for --bogus"
[ "$usage" = "Unknown flag --bogus
Usage: zentrak  [samples [tdelay]] [--memory] [--cpu] [--cores] [--samples=N] [--tdelay=T]" ] || fail "usage: $usage"
screens=$("${emulator[@]}" "$work/root/usr/bin/zentrak" --memory 2 1000)
[ "$(grep -c -- "- Memory Used: " <<<"$screens")" -eq 2 ] || fail "the packaged binary did not show two memory panels"
echo "ok"
