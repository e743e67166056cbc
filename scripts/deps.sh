#!/usr/bin/env bash
# Installs the Debian packages that are not installed yet.
# Usage: scripts/deps.sh run|test
set -euo pipefail

build=(build-essential cmake ninja-build ccache pkg-config qt6-base-dev libgl-dev libjpeg-dev libssl-dev zlib1g-dev libisal-dev libexpat1-dev libarchive-dev liburing-dev)
run=(fonts-ipafont-gothic fonts-ipafont-mincho xdg-utils par2 qt6-translations-l10n)
test=(openssl 7zip libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev sharutils python3 inn2 xvfb xauth nodejs time desktop-file-utils man-db groff-base zip)

case "${1:-}" in
  run) want=("${build[@]}" "${run[@]}") ;;
  test) want=("${build[@]}" "${run[@]}" "${test[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
# npm builds the yEnc reference encoder of the fixtures and the benchmarks;
# some nodejs packages bring their own npm.
if [ "${1:-}" = test ] && ! command -v npm >/dev/null; then missing+=(npm); want+=(npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0

# An ordinary user installs through sudo.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}" || true

# inn2 will not configure on a machine without a domain name: give its
# inn.conf a domain and a path host, then finish its set-up.
if [ -f /etc/news/inn.conf ]; then
  grep -q '^domain:' /etc/news/inn.conf ||
    echo 'domain: localdomain' | "${as_root[@]}" tee -a /etc/news/inn.conf >/dev/null
  grep -q '^pathhost:' /etc/news/inn.conf ||
    echo 'pathhost: tamso-test.localdomain' | "${as_root[@]}" tee -a /etc/news/inn.conf >/dev/null
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive dpkg --configure -a
fi

# Fail here, not later, when something is still missing.
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' ||
    { echo "package $p could not be installed" >&2; exit 1; }
done
