#!/bin/sh
# Builds the Debian package from this tree with dpkg-buildpackage and moves
# what it makes (the .deb files, .buildinfo and .changes) from the parent
# directory, where dpkg-buildpackage leaves them, into OUTDIR.
#
#   tests/e2e/build_deb.sh OUTDIR [dpkg-buildpackage options]
#
# The package's build runs the tests unless DEB_BUILD_OPTIONS has nocheck.
# Needs dpkg-dev, debhelper and the package's build dependencies
# (dpkg-checkbuilddeps lists what is missing). Prints the .changes file.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: $0 OUTDIR [dpkg-buildpackage options]}
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$top"

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=../dovrin_${version}_${arch}.changes
# Products of an earlier build would otherwise be taken for this one's.
rm -f -- "$changes" "$out/${changes#../}"
# All cores, unless DEB_BUILD_OPTIONS names a parallel= of its own (debhelper
# takes the first one it finds).
case " ${DEB_BUILD_OPTIONS:-} " in
*" parallel="*) options=$DEB_BUILD_OPTIONS ;;
*) options="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" ;;
esac
DEB_BUILD_OPTIONS=$options dpkg-buildpackage -us -uc -b "$@" >&2
[ -f "$changes" ] || { echo "$0: no $changes" >&2; exit 1; }

# The Files section of the .changes names everything the build made.
sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes" |
  while read -r f; do mv -f -- "../$f" "$out/"; done
mv -f -- "$changes" "$out/"
echo "$out/${changes#../}"
