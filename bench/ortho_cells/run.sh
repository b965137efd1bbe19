#!/usr/bin/env bash
# Builds the module in a development build folder and runs the OrthoCells
# benchmark (against the numpy reference and plain reading and writing)
# with it:
#   bench/ortho_cells/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default a temporary folder) receives the scene of 248 MB and the
# outputs. REPEAT (default 5) sets the rounds; PYTHON (default python3) the
# interpreter, which needs numpy.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
[ -z "${2:-}" ] || mkdir -p "$2"
cmake --build "$build" --target _core >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$build/pkg" "${PYTHON:-python3}" "$here/bench/ortho_cells/bench_ortho_cells.py" \
  ${2:+--dir "$2"} --repeat "${REPEAT:-5}"
