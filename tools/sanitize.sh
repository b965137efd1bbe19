#!/usr/bin/env bash
# Builds the native libraries, their tests and the module with
# AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer, every
# finding fatal, and runs the whole native suite and the whole pytest suite on
# CPython under them. Exits non-zero on any failure or sanitizer report.
#   tools/sanitize.sh [PYTHON] [BUILD_DIR]
# PYTHON is a CPython with the test packages (default python3); BUILD_DIR
# defaults to build/sanitize. JOBS sets the build's parallelism (default: all
# processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$(command -v "${1:-python3}")
build=${2:-$root/build/sanitize}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cxx=${CXX:-g++}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DSPLAT_BUILD_TESTS=ON -DSPLAT_SANITIZE=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" >"$build/build.log" 2>&1 || {
  tail -50 "$build/build.log"; echo "sanitizer build failed"; exit 1; }

# Reports go to files as well as failing the process: a test that captures
# standard error, or a child process whose exit status a test ignores, cannot
# hide one.
logs="$build/sanitizer-logs"
rm -rf "$logs" && mkdir -p "$logs"
asan="detect_leaks=1:allocator_may_return_null=1:log_path=$logs/asan"
export ASAN_OPTIONS="$asan"
export LSAN_OPTIONS="suppressions=$root/tools/lsan-cpython.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
# Every Python object through malloc, so that the sanitizers see them.
export PYTHONMALLOC=malloc

status=0
echo "== native tests under the sanitizers"
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-$(nproc)}" || status=1

echo "== pytest on CPython under the sanitizers"
# The interpreter is not instrumented: the runtime must be loaded before
# anything else, and libstdc++ with it so that its exceptions are intercepted.
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
core=$(cd "$root/tests/python" && PYTHONPATH="$build/pkg" LD_PRELOAD="$preload" \
       "$py" -c 'import tarnbeck.splat._core as c; print(c.__file__)')
case "$core" in
  "$build"/*) ;;
  *) echo "the sanitized module is not the one imported: $core"; exit 1 ;;
esac
# Allocation stacks unwound in full: frames of the interpreter, built without
# frame pointers, would otherwise be cut off, and the suppressions name them.
(cd "$root/tests/python" && ASAN_OPTIONS="$asan:fast_unwind_on_malloc=0" \
 SPLAT_BINDING_PROBE="$build/probe" PYTHONPATH="$build/pkg" LD_PRELOAD="$preload" \
   "$py" -m pytest -p no:cacheprovider -q -rs .) || status=1

if compgen -G "$logs/*" >/dev/null; then
  echo "== sanitizer reports"
  for f in "$logs"/*; do echo "-- $f"; cat "$f"; done
  status=1
fi
[ $status -eq 0 ] && echo "sanitizer run clean"
exit $status
