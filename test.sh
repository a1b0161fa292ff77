#!/usr/bin/env bash
# Builds and runs every test: the layer check of the source tree, the normal build (engine,
# UI and program, GUI tests offscreen), then the engine and its tests once more under
# AddressSanitizer + UndefinedBehaviorSanitizer. Both builds treat warnings as errors.
# The test build is optimised like RelWithDebInfo (-O2) but without debug info, and the
# sanitizer build keeps line tables only (-g1): with full debug info the few hundred test
# programs, each linked statically against the engine and the UI, take over 15 GB of disk.
# The test programs' own sources compile at -O1 (-O0 under the sanitizer): tests/CMakeLists.txt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
jobs="$(nproc)"
# New plane floats are a finite poison in every test program, so that a command reading a
# sample it never wrote shows in its results ("nan", "0" or a number chooses another).
export QUENLITH_POISON_PLANES="${QUENLITH_POISON_PLANES:-finite}"

# Each phase's wall time, printed when it ends ("test.sh: <phase>: 123 s").
phase() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name: $((SECONDS - start)) s"
}

phase "layer check" bash scripts/check_layers.sh

phase "build" bash scripts/bootstrap.sh "$here/build" Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DQUENLITH_BUILD_BENCH=ON -DQUENLITH_WERROR=ON
QT_QPA_PLATFORM=offscreen phase "tests" ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

phase "sanitizer build" bash scripts/bootstrap.sh "$here/build-asan" Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQUENLITH_SANITIZE=ON -DQUENLITH_BUILD_UI=OFF \
  -DQUENLITH_BUILD_BENCH=OFF -DQUENLITH_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase "sanitizer tests" ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs"
