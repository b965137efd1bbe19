#!/usr/bin/env bash
# Checks that every tracked C++ source and header is laid out as .clang-format
# says, and names the files that are not. Exits 1 if any is not.
#   tools/check_format.sh          check
#   tools/check_format.sh --fix    reformat those files in place
# CLANG_FORMAT names the binary (default clang-format). Layouts differ a
# little between clang-format releases: CI uses Debian's package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fmt=${CLANG_FORMAT:-clang-format}
if ! command -v "$fmt" >/dev/null 2>&1; then
  echo "check_format: $fmt not found (apt-get install clang-format)" >&2
  exit 2
fi
fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: tools/check_format.sh [--fix]" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no tracked C++ files found" >&2
  exit 2
fi
bad=()
for f in "${files[@]}"; do
  if ! "$fmt" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -eq 0 ]; then
  echo "check_format: ${#files[@]} files formatted ($("$fmt" --version))"
  exit 0
fi
if [ $fix -eq 1 ]; then
  "$fmt" --style=file -i "${bad[@]}"
  echo "check_format: reformatted ${#bad[@]} of ${#files[@]} files"
  exit 0
fi
for f in "${bad[@]}"; do
  changed=$("$fmt" --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true)
  echo "not formatted: $f ($changed lines differ)"
done
echo "check_format: ${#bad[@]} of ${#files[@]} files differ from .clang-format;" \
     "tools/check_format.sh --fix reformats them" >&2
exit 1
