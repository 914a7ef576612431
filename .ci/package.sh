#!/bin/sh
# CI: the Debian package. Builds it with dpkg-buildpackage -us -uc -b (with
# Debian's build flags, its tests run by dh_auto_test unless DEB_BUILD_OPTIONS
# has nocheck), checks the binary and the source package with lintian at
# every level (any error or warning fails), the installed program with
# hardening-check, and the maintainer scripts on every state of the spool.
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

# Bookworm's C start files (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK
# property, so no program linked on it, dpkg's own included, is marked for
# control-flow protection; the check is left out until the toolchain has it.
dpkg-deb -x "$deb" "$src/root"
hardening-check --nocfprotection "$src/root/usr/sbin/dovrin"

tests/e2e/maintainer_scripts_test.sh "$deb"
