#!/bin/sh
# Builds dovrin and runs its unit and process tests through ctest; these
# change nothing outside the build tree and a scratch directory. It ends
# with a summary: how ctest's run went, every test that was skipped with
# the reason it gave, and whether the end-to-end test ran.
#
#   tests/run_all.sh [--e2e]
#
# What it needs first (cmake, ninja, g++ and GoogleTest) it looks for
# before it builds anything, and names in one line what is missing.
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

# Found missing by the build, each of these ends in a message that does not
# name it ("CMake was unable to find a build program", "No tests were
# found!!!"); the Debian package that brings each is named beside it.
missing=
command -v cmake >/dev/null 2>&1 || missing="$missing cmake (cmake)"
command -v ninja >/dev/null 2>&1 || missing="$missing ninja (ninja-build)"
if ! command -v g++ >/dev/null 2>&1; then
  missing="$missing g++ (g++)"
elif ! printf '#include <gtest/gtest.h>\n#include <gmock/gmock.h>\n' |
  g++ -std=c++20 -E -x c++ -o /dev/null - >/dev/null 2>&1; then
  missing="$missing GoogleTest (libgtest-dev libgmock-dev)"
fi
if [ -n "$missing" ]; then
  echo "$0: cannot build and test: missing$missing; on Debian, apt-get install the packages named" >&2
  exit 1
fi

cmake --preset default
if [ ! -f build/default/tests/CTestTestfile.cmake ]; then
  echo "$0: no test was built: CMake found no GoogleTest (libgtest-dev libgmock-dev), or build/default has DOVRIN_BUILD_TESTS=OFF" >&2
  exit 1
fi
cmake --build --preset default
results=build/default/ctest-results.xml
rm -f "$results"
ctest_status=0
ctest --preset default --output-junit "$top/$results" || ctest_status=$?

# summary [END-TO-END]: the closing lines.
summary() {
  echo
  echo "==== summary ===="
  if [ "$ctest_status" -eq 0 ]; then
    echo "ctest: every test run passed"
  else
    echo "ctest: failures, status $ctest_status (the failing tests are listed above)"
  fi
  tests/ctest_skips.sh "$results" || echo "the skipped tests could not be read from $results"
  [ -z "${1:-}" ] || echo "$1"
}

if [ "$ctest_status" -ne 0 ]; then
  summary
  exit "$ctest_status"
fi
if [ "$e2e" = no ]; then
  summary "end-to-end test not run: it installs and configures system packages; run $0 --e2e as root for it"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  summary "end-to-end test skipped: it needs root (it installs packages and edits /etc/uucp and exim's configuration)"
  [ "$e2e" = asked ] && exit 1
  exit 0
fi
deb=${DOVRIN_E2E_DEB:-}
if [ -z "$deb" ]; then
  changes=$(DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" tests/e2e/build_deb.sh build/deb)
  deb=${changes%.changes}.deb
fi
status=0
tests/e2e/maintainer_scripts_test.sh "$deb" && tests/e2e/uucp_e2e.sh "$deb" &&
  tests/e2e/two_node_e2e.sh "$deb" || status=$?
if [ "$status" -eq 0 ]; then
  summary "end-to-end test: passed, with the maintainer scripts' test before it and the two-node test after it"
else
  summary "end-to-end test: failed, status $status (see its lines above)"
fi
exit "$status"
