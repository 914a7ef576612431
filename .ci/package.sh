#!/bin/sh
# CI: the Debian package. Builds it with dpkg-buildpackage -us -uc -b (with
# Debian's build flags, its tests run by dh_auto_test unless DEB_BUILD_OPTIONS
# has nocheck), checks the binary and the source package with lintian at
# every level (any error or warning fails), the installed programs with
# hardening-check, the maintainer scripts on every state of the spool and
# the wrapper on every set-up it must refuse or let through.
#
#   .ci/package.sh OUTDIR        (the .deb and .changes end up in OUTDIR)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 OUTDIR}
cd "$top"

changes=$(tests/e2e/build_deb.sh "$out")
deb=${changes%.changes}.deb
echo "built $deb"

# The source package as it would be uploaded: the tracked files alone, not
# the build trees beside them.
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
version=$(dpkg-parsechangelog -S Version)
mkdir "$src/dovrin-$version"
git ls-files -z | xargs -0 tar -c | tar -x -C "$src/dovrin-$version"
(cd "$src" && dpkg-source -b "dovrin-$version" >/dev/null)

lintian --pedantic -I -E --fail-on error,warning "$changes" "$src/dovrin_$version.dsc"
echo "lintian: no error or warning"

# Bookworm's hardening=+all (dpkg 1.21) passes no -fcf-protection, and its
# C start files (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK property
# either, so no program built there, dpkg's own included, is marked for
# control-flow protection; that check is left out. /usr/sbin/dovrin is the
# wrapper script; the programs are the ELF files.
dpkg-deb -x "$deb" "$src/root"
hardening-check --nocfprotection "$src/root/usr/libexec/dovrin/receive"
hardening-check --nocfprotection "$src/root/usr/sbin/dovrin-batch"
# dovrin-check's own presence is the autopkgtest's to check.
if [ -e "$src/root/usr/bin/dovrin-check" ]; then
    hardening-check --nocfprotection "$src/root/usr/bin/dovrin-check"
fi

tests/e2e/maintainer_scripts_test.sh "$deb"
tests/e2e/wrapper_test.sh "$deb"
