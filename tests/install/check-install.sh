#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a user gets:
# every file, a menu entry the desktop accepts, manual pages that render,
# one version, and an installed tamso-run that keeps its files under the
# user's directories.
# Usage: check-install.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root="$dest$prefix"

for f in bin/tamso bin/tamso-run bin/tamso-decode libexec/tamso/hupa; do
  [ -x "$root/$f" ] || fail "$f is not installed"
done
for f in share/applications/tamso.desktop share/icons/hicolor/scalable/apps/tamso.svg \
         share/tamso/tamso-help.html share/man/man1/tamso.1 share/man/man1/tamso-run.1 \
         share/man/man1/tamso-decode.1; do
  [ -s "$root/$f" ] || fail "$f is not installed"
done

desktop-file-validate "$root/share/applications/tamso.desktop" || fail "tamso.desktop is not valid"
grep -q '^Name\[ja\]=' "$root/share/applications/tamso.desktop" || fail "no Japanese name"

for page in tamso tamso-run tamso-decode; do
  # groff's warnings go to stderr; a page that renders has its name and no warning.
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man1/$page.1" 2>"$dest/warn")
  [ -s "$dest/warn" ] && fail "man -l $page.1: $(cat "$dest/warn")"
  grep -q "$page" <<<"$out" || fail "man -l $page.1 renders nothing"
  grep -q "$version" <<<"$out" || fail "$page.1 does not name version $version"
done

for program in tamso tamso-run tamso-decode; do
  got=$(QT_QPA_PLATFORM=offscreen "$root/bin/$program" --version)
  [ "$got" = "$program $version" ] || fail "$program --version says '$got'"
done

home="$dest/home"
mkdir -p "$home"
shown=$(env -i HOME="$home" XDG_RUNTIME_DIR="$dest" LC_ALL=C.UTF-8 "$root/bin/tamso-run" --show 2>&1)
grep -q "^settings $home/.config/tamso/tamso.ini$" <<<"$shown" || fail "installed tamso-run: $shown"
grep -q "^read state $home/.local/state/tamso/dedarud$" <<<"$shown" || fail "installed tamso-run: $shown"
echo "install check passed"
