#!/bin/sh
# Builds the Debian package from a configured build directory and checks it
# with lintian; fails on any lintian error. Warnings are printed.
set -eu
build=${1:-build/default}
cmake --build "$build" --target dovrin dovrin_docs
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/dovrin_*.deb)
dpkg-deb -c "$deb"
lintian --fail-on error --info "$deb"
echo "lintian: no errors in $deb"
