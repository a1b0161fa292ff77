#!/usr/bin/env bash
# The whole pipeline beside Siril 1.0.6 (package siril): generated bias, dark, flat and light
# frames through masters, calibration, star registration and a sigma-clipped stack, ours
# headless through the engine and Siril's siril-cli on the same frames. The nights are real
# ones: cosmic-ray hits (some beside the marked stars), hot pixels, flats of levels 1 % apart,
# a satellite trail, noise, and either sub-pixel dithers or a field rotation growing to 2
# degrees. The night "accidents" adds to the dithers what goes wrong under a real sky: thin
# cloud, a satellite trail beside a marked star, a re-pointing, a light cut off and a
# meridian flip halfway through the night; ours registers it with two marks and again with
# multipoint marks. Prints each phase's seconds, ours/siril and peak memory (each tool's own
# process) for each night and core count, the FWHM and noise of both stacks, their flatness
# and each light's registration error against the known motions or the status line that left
# it out, and at the end the summary lines of every run (LIGHTS: every light within 0.1 px of
# the truth or left out with a line naming its file). The frames are written once per run of
# this script and removed at its end.
#   scripts/bench_pipeline.sh [build folder with bench/pipeline_bench]  (default build-bench)
# Environment: QUENLITH_PIPELINE_SIZE (WxH, default 4656x3520), QUENLITH_PIPELINE_LIGHTS (30),
# QUENLITH_PIPELINE_FRAMES (bias, dark and flat frames each, 10), QUENLITH_PIPELINE_CORES
# ("1 4 all": the runs to make), QUENLITH_PIPELINE_NIGHTS ("rotated dither"; "clean" is the
# night without hits, trail and flat levels; "accidents", at least 12 lights, is left out by
# default: with its second run it would make the full-size script half as long again),
# QUENLITH_PIPELINE_REPEAT (rounds of each run, medians printed;
# default 1), QUENLITH_PIPELINE_DIR (where the frames go, default a new
# folder under /tmp; about 4 GB per 30 full-size lights on each side).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
size="${QUENLITH_PIPELINE_SIZE:-4656x3520}"
lights="${QUENLITH_PIPELINE_LIGHTS:-30}"
frames="${QUENLITH_PIPELINE_FRAMES:-10}"
cores="${QUENLITH_PIPELINE_CORES:-1 4 all}"
nights="${QUENLITH_PIPELINE_NIGHTS:-rotated dither}"
repeat="${QUENLITH_PIPELINE_REPEAT:-1}"

command -v siril-cli >/dev/null || { echo "bench_pipeline: siril-cli not found (package siril)" >&2; exit 1; }
cmake --build "$build" --target pipeline_bench >/dev/null
if [ -n "${QUENLITH_PIPELINE_DIR:-}" ]; then
  folder="$QUENLITH_PIPELINE_DIR"
  mkdir -p "$folder"
else
  folder="$(mktemp -d /tmp/quenlith_pipeline.XXXXXX)"
fi
summary="$(mktemp /tmp/quenlith_pipeline_summary.XXXXXX)"
trap 'rm -rf "$folder"/raw-* "$folder/ours" "$folder/siril" "$summary" "$summary.run"' EXIT

echo "== pipeline beside Siril: $lights lights of $size, $frames bias, dark and flat frames each"
start=$SECONDS
status=0
for n in $nights; do
  if [ "$n" = accidents ] && [ "$lights" -lt 12 ]; then
    echo "== night accidents left out: it needs at least 12 lights"
    continue
  fi
  for c in $cores; do
    echo "== night $n, cores $c"
    "$build/bench/pipeline_bench" --folder "$folder" --size "$size" --lights "$lights" --frames "$frames" --cores "$c" \
      --night "$n" --repeat "$repeat" | tee "$summary.run" || status=1
    sed -n "s/^\(PIPELINE\|FLATNESS\|REGISTRATION\|LIGHTS\|STACKS\) /$n cores=$c \1 /p" "$summary.run" >>"$summary"
  done
done
echo
echo "== summary ($((SECONDS - start)) s)"
cat "$summary"
exit $status
