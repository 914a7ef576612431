#!/bin/sh
# Static checks: clang-tidy (the checks in .clang-tidy, every finding an
# error) over the logic and the POSIX layer, and clang-format over every
# C++ file the project tracks, so a change that is not formatted fails.
# Needs a configured build directory for its compile_commands.json.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/default}
cd "$top"
for tool in clang-tidy clang-format; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure that build first" >&2
  exit 1
fi

# The Win32 layer is left to the cross build: clang-tidy here has no
# Windows headers to parse it with.
git ls-files 'src/*.cc' | grep -v '^src/platform/win32/' |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null >"$build/clang-tidy.log" || true
if grep -E 'warning:|error:' "$build/clang-tidy.log"; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings"

unformatted=$(git ls-files '*.cc' '*.h' '*.c' | while read -r f; do
  clang-format --dry-run "$f" 2>&1 | grep -q 'warning:' && echo "$f"
done || true)
if [ -n "$unformatted" ]; then
  echo "clang-format: not formatted:" >&2
  echo "$unformatted" >&2
  exit 1
fi
echo "clang-format: every file formatted"
