#!/usr/bin/env bash
# Builds and runs the planner benchmark against the libraries of a build
# folder made by tools/devbuild (any configuration; Release is what counts).
#   bench/patches/run.sh BUILD_DIR [REPEAT]
# The planner's closing lines go to standard output, the times to standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: bench/patches/run.sh BUILD_DIR [REPEAT]}" && pwd)
cmake --build "$build" --target splat_patches >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -ffp-contract=off -I"$here/native" "$here/bench/patches/bench_patches.cpp" \
  "$build/libsplat_patches.a" "$build/libsplat_console.a" "$build/libsplat_common.a" \
  -fopenmp -pthread -o "$out/bench_patches"
"$out/bench_patches" "${2:-5}" >/dev/null
