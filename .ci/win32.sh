#!/bin/bash
# CI step: dovrin cross-built for Windows with mingw-w64, its unit tests,
# the Win32 layer's tests and the process tests of dovrin.exe run under
# wine. Prints how long the step took.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

export DEBIAN_FRONTEND=noninteractive
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ ! -x /usr/lib/wine/wine64 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64 wine64 wine >/dev/null
fi

cmake --preset win32 >/dev/null
cmake --build --preset win32
# Once in about twenty runs here a test under wine failed at once and
# passed on every rerun, in the same build, alone, under load and with
# sixteen at a time (a pure check among them, so wine's own start). Such a
# test is run once more; its first failure stays in the log, and a test
# that fails twice fails the step.
ctest --preset win32 --repeat until-pass:2

echo "win32 step: $(( $(date +%s) - started )) s"
