#!/usr/bin/env bash
# Type-checks every file of the Windows forwarding layer against the mingw-w64 headers.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null 2>&1 || cxx=x86_64-w64-mingw32-g++
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check-windows: the mingw-w64 cross compiler is not installed (run tools/setup.sh)" >&2
  exit 1
fi
shopt -s nullglob
files=("$root"/platform/windows/*.cpp)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-windows: no files under platform/windows" >&2
  exit 1
fi
status=0
for f in "${files[@]}"; do
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE \
      -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00 -I"$root" "$f"; then
    echo "check-windows: $f does not compile for Windows" >&2
    status=1
  fi
done
# This check compiles platform/windows/ alone, so a Windows branch anywhere else would be
# compiled by no configuration: such code goes behind a platform/ function instead.
for dir in "$root"/*/; do
  name=$(basename "$dir")
  [ "$name" = platform ] && continue
  [ -f "$dir/CMakeCache.txt" ] && continue  # a build folder
  while IFS= read -r hit; do
    echo "check-windows: $hit: a Windows branch outside platform/" >&2
    status=1
  done < <(grep -rn --include='*.cpp' --include='*.h' -e '_WIN32' "$dir" || true)
done
[ $status -eq 0 ] && echo "check-windows: ${#files[@]} files compile for Windows"
exit $status
