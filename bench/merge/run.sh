#!/usr/bin/env bash
# Builds the module in a development build folder and runs the merge
# benchmark (merge_ply_files_py against `cat` of the same inputs) with it:
#   bench/merge/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default a temporary folder) receives the four inputs of 256 MiB
# and the outputs. REPEAT (default 3) sets the timings of each; PYTHON
# (default python3) the interpreter.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
[ -z "${2:-}" ] || mkdir -p "$2"
cmake --build "$build" --target _core >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$build/pkg" "${PYTHON:-python3}" "$here/bench/merge/bench_merge.py" \
  ${2:+--dir "$2"} --repeat "${REPEAT:-3}"
