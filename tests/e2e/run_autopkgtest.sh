#!/bin/sh
# Runs the package's autopkgtest (debian/tests) against a built .deb on this
# machine itself, with autopkgtest's null testbed:
#
#   tests/e2e/run_autopkgtest.sh dovrin_VERSION_ARCH.deb   (as root)
#
# autopkgtest gets a copy of the tracked files (the build trees beside them
# would only be copied along) and the .deb, which it installs with apt
# together with the tests' dependencies, uucp and exim4-daemon-light (they
# stay installed, as after tests/e2e/uucp_e2e.sh), and for the last test
# Postfix in exim's place: exim4-daemon-light is put back afterwards and
# Postfix purged, where Postfix was not installed before. The tests put back what
# they change; the dovrin package itself, which autopkgtest leaves
# installed, is purged here afterwards. Like uucp_e2e.sh it refuses to run
# where dovrin is installed already. Not as root it skips. Exits with
# autopkgtest's status: 0 when every test passed.
set -eu
me=run_autopkgtest
if [ "$(id -u)" -ne 0 ]; then
    echo "$me: SKIP: must run as root (autopkgtest's null testbed is this machine; the tests need root)"
    exit 0
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath -- "${1:?usage: $0 PATH-TO-dovrin.deb}")
cd "$top"

case $(dpkg-query -W -f='${db:Status-Status}' dovrin 2>/dev/null) in
'' | not-installed | config-files) ;;
*) echo "$me: the dovrin package is installed; autopkgtest would replace it (dpkg --purge dovrin first)" >&2; exit 2 ;;
esac
command -v autopkgtest >/dev/null || { echo "$me: no autopkgtest (apt-get install autopkgtest)" >&2; exit 2; }

version=$(dpkg-parsechangelog -S Version)
tmp=$(mktemp -d)
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
# postfix-chain installs Postfix, which takes exim's place; exim goes back
# afterwards, as the later tests and the machine's other users expect it.
had_postfix=no
installed postfix && had_postfix=yes
cleanup() {
    dpkg --purge dovrin >/dev/null 2>&1 || echo "$me: dpkg --purge dovrin failed" >&2
    if [ "$had_postfix" = no ] && installed postfix; then
        postfix stop >/dev/null 2>&1 || :
        { DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends exim4-daemon-light postfix- &&
            DEBIAN_FRONTEND=noninteractive apt-get purge -y -q postfix; } >"$tmp/exim-back.log" 2>&1 ||
            { tail -n 20 "$tmp/exim-back.log" >&2; echo "$me: could not put exim4-daemon-light back in Postfix's place" >&2; }
    fi
    rm -rf -- "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/dovrin-$version"
git ls-files -z | xargs -0 tar -c | tar -x -C "$tmp/dovrin-$version"

# -B: the tests run on the given .deb; nothing is built from the source tree.
set +e
autopkgtest -B -o "$tmp/out" "$deb" "$tmp/dovrin-$version/" -- null
rc=$?
set -e
[ -f "$tmp/out/summary" ] && { echo "$me: summary:"; cat "$tmp/out/summary"; }
exit "$rc"
