#!/bin/sh
# Builds dovrin and runs every test: unit and process tests through ctest,
# then, when run as root, the end-to-end test with the real UUCP transport
# and a real rmail (it installs them from Debian's archive if missing).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset default
cmake --build --preset default
ctest --preset default
if [ -x tests/e2e/uucp_e2e.sh ]; then
  if [ "$(id -u)" -eq 0 ]; then
    tests/e2e/uucp_e2e.sh "$top/build/default/dovrin"
  else
    echo "end-to-end test skipped: it needs root (it installs and configures uucp and exim)"
  fi
fi
