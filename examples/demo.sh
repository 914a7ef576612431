#!/bin/sh
# Builds dovrin, then feeds it examples/sample.batch with the example rmail,
# and shows where the mail went. With "broken" it feeds a batch whose last
# record is damaged, to show the saved rest and the notice to postmaster.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# A build of its own, without the tests and with warnings left as warnings:
# cmake, a C++ compiler and ninja are all it needs.
cmake -S . -B build/demo-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo-build --target dovrin >/dev/null

batch=examples/sample.batch
[ "${1:-}" = broken ] && batch=examples/broken.batch
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/base"
export DEMO_MBOX="$top/$demo/mbox"
status=0
PATH="$top/examples:/usr/bin:/bin" DOVRIN="$top/$demo/base" \
  "$top/build/demo-build/dovrin" < "$batch" || status=$?
sleep 1  # rmail runs on its own; give the last one a moment
echo
echo "dovrin exited with status $status"
echo "rmail was called for:"
cat "$demo/mbox.log"
echo "and the mail went to $demo/mbox:"
echo "----------------------------------------------------------------"
cat "$demo/mbox"
if [ -d "$demo/base/Errors" ]; then
  echo "----------------------------------------------------------------"
  for f in "$demo"/base/Errors/*; do
    echo "the rest of the batch was saved in $f:"
    cat "$f"
  done
fi
