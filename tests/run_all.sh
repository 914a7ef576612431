#!/bin/sh
# Builds dovrin and runs its unit and process tests through ctest; these
# change nothing outside the build tree and a scratch directory.
#
#   tests/run_all.sh [--e2e]
#
# With --e2e, or CI=true in the environment, it then runs the end-to-end
# test too, which needs root and changes the system while it runs: it
# installs uucp and exim4-daemon-light from Debian's archive when missing
# (they stay), installs the dovrin package with dpkg, adds users and edits
# /etc/uucp/sys and exim's configuration, and takes all that away again at
# the end (tests/e2e/uucp_e2e.sh says how); before it, the package's
# maintainer scripts are tried in a mount namespace of their own
# (tests/e2e/maintainer_scripts_test.sh); after it, both ends on two UUCP
# nodes of this machine (tests/e2e/two_node_e2e.sh). The package is DOVRIN_E2E_DEB
# when set; otherwise it is built into build/deb first, without its tests,
# which have just run.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

e2e=no
[ "${CI:-}" = true ] && e2e=ci
for arg in "$@"; do
  case $arg in
    --e2e) e2e=asked ;;
    *) echo "usage: $0 [--e2e]" >&2; exit 2 ;;
  esac
done

cmake --preset default
cmake --build --preset default
ctest --preset default

if [ "$e2e" = no ]; then
  echo "end-to-end test not run: it installs and configures system packages; run $0 --e2e as root for it"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "end-to-end test skipped: it needs root (it installs packages and edits /etc/uucp and exim's configuration)"
  [ "$e2e" = asked ] && exit 1
  exit 0
fi
deb=${DOVRIN_E2E_DEB:-}
if [ -z "$deb" ]; then
  changes=$(DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" tests/e2e/build_deb.sh build/deb)
  deb=${changes%.changes}.deb
fi
tests/e2e/maintainer_scripts_test.sh "$deb"
tests/e2e/uucp_e2e.sh "$deb"
tests/e2e/two_node_e2e.sh "$deb"
