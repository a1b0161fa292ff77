#!/usr/bin/env bash
# The whole pipeline beside Siril 1.0.6 (package siril): generated bias, dark, flat and light
# frames through masters, calibration, star registration and a sigma-clipped stack, ours
# headless through the engine and Siril's siril-cli on the same frames. Prints each phase's
# seconds, ours/siril and peak memory, on all cores and on one core, and the FWHM and noise
# of both stacks. The frames are written once per run of this script and removed at its end.
#   scripts/bench_pipeline.sh [build folder with bench/pipeline_bench]  (default build-bench)
# Environment: QUENLITH_PIPELINE_SIZE (WxH, default 4656x3520), QUENLITH_PIPELINE_LIGHTS (30),
# QUENLITH_PIPELINE_FRAMES (bias, dark and flat frames each, 10), QUENLITH_PIPELINE_CORES
# ("all 1": the runs to make), QUENLITH_PIPELINE_REPEAT (rounds of each run, medians printed;
# default 1), QUENLITH_PIPELINE_DIR (where the frames go, default a new
# folder under /tmp; about 4 GB per 30 full-size lights on each side).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
size="${QUENLITH_PIPELINE_SIZE:-4656x3520}"
lights="${QUENLITH_PIPELINE_LIGHTS:-30}"
frames="${QUENLITH_PIPELINE_FRAMES:-10}"
cores="${QUENLITH_PIPELINE_CORES:-all 1}"
repeat="${QUENLITH_PIPELINE_REPEAT:-1}"

command -v siril-cli >/dev/null || { echo "bench_pipeline: siril-cli not found (package siril)" >&2; exit 1; }
cmake --build "$build" --target pipeline_bench >/dev/null
if [ -n "${QUENLITH_PIPELINE_DIR:-}" ]; then
  folder="$QUENLITH_PIPELINE_DIR"
  mkdir -p "$folder"
else
  folder="$(mktemp -d /tmp/quenlith_pipeline.XXXXXX)"
fi
trap 'rm -rf "$folder/raw" "$folder/ours" "$folder/siril"' EXIT

echo "== pipeline beside Siril: $lights lights of $size, $frames bias, dark and flat frames each"
for c in $cores; do
  "$build/bench/pipeline_bench" --folder "$folder" --size "$size" --lights "$lights" --frames "$frames" --cores "$c" \
    --repeat "$repeat"
done
