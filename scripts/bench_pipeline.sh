#!/usr/bin/env bash
# The whole pipeline beside Siril 1.0.6 (package siril): generated bias, dark, flat and light
# frames through masters, calibration, star registration and a sigma-clipped stack, ours
# headless through the engine and Siril's siril-cli on the same frames. The nights are real
# ones: cosmic-ray hits (some beside the marked stars), hot pixels, flats of levels 1 % apart,
# a satellite trail, noise, and either sub-pixel dithers or a field rotation growing to 2
# degrees. The night "accidents" adds to the dithers what goes wrong under a real sky, drawn
# at random from each seed: meridian flips (178-180 degrees), re-pointings (40-300 px), thin
# cloud (10-50 % of the flux), trails across marks, hits and hot pixels 3-8 px beside marks,
# a faint or saturated mark, focus drift (1.4-1.8x, also on a curved field) and a vertical
# scale change; its first seed runs as the other nights do (beside Siril), and every seed's
# night then over every road of our registration (one mark, two marks, multipoint with 4 and
# 8 marks, centroid and "Kreuzkorrelation", one and two registering steps, "Add" and "Sigma";
# ours only), once, with the first core count. ("fixed-accidents" is the older night with its
# accidents at fixed places, registered with two marks and multipoint.) Prints each phase's
# seconds, ours/siril and peak memory (each tool's own
# process) for each night and core count, the FWHM and noise of both stacks, their flatness
# and each light's registration error against the known motions or the status line that left
# it out, and at the end the summary lines of every run (LIGHTS: every light within 0.1 px of
# the truth or left out with a line naming its file; per road ROAD: over the seeds, lights
# stacked off without a line, named in the stack, good lights lost, false reasons). The frames
# are written once per run of this script and removed at its end.
#   scripts/bench_pipeline.sh [build folder with bench/pipeline_bench]  (default build-bench)
# Environment: QUENLITH_PIPELINE_SIZE (WxH, default 4656x3520), QUENLITH_PIPELINE_LIGHTS (30),
# QUENLITH_PIPELINE_FRAMES (bias, dark and flat frames each, 10), QUENLITH_PIPELINE_CORES
# ("1 4 all": the runs to make), QUENLITH_PIPELINE_NIGHTS ("rotated dither"; "clean" is the
# night without hits, trail and flat levels; "accidents", at least 12 lights, is left out by
# default: its sweep over the roads takes long), QUENLITH_PIPELINE_SEEDS (the nights of
# "accidents": "1-3", a list "3,8,11" or one seed; default "random:3", three fresh seeds drawn
# and printed on every run), QUENLITH_PIPELINE_ROADS (the roads of "accidents": "all" or parts
# of their names such as "1 mark" or "xcorr", several separated by "|"). The nights of real
# optics and cameras ("distortion", "rotator", "mosaic", "hot-pixels", "block-hits", "sparse",
# and those made from the real frames of Debian's packages, "ccd-frame" and "hubble") run as
# "accidents" does, ours only (Siril is not asked), judged by the strict rules too; pinned to
# the first core count,
# QUENLITH_PIPELINE_ACCIDENT_SIZE (WxH of "accidents", default 2328x1760) and
# QUENLITH_PIPELINE_ACCIDENT_LIGHTS (its lights, default 20),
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
seeds="${QUENLITH_PIPELINE_SEEDS:-random:3}"
roads="${QUENLITH_PIPELINE_ROADS:-all}"
accidentSize="${QUENLITH_PIPELINE_ACCIDENT_SIZE:-2328x1760}"
accidentLights="${QUENLITH_PIPELINE_ACCIDENT_LIGHTS:-20}"

sweeps="accidents distortion rotator mosaic hot-pixels block-hits sparse ccd-frame hubble"
is_sweep() { case " $sweeps " in *" $1 "*) return 0 ;; esac; return 1; }
needs_siril=0
for n in $nights; do is_sweep "$n" && [ "$n" != accidents ] || needs_siril=1; done
if [ $needs_siril = 1 ]; then
  command -v siril-cli >/dev/null || { echo "bench_pipeline: siril-cli not found (package siril)" >&2; exit 1; }
fi
cmake --build "$build" --target pipeline_bench >/dev/null
if [ -n "${QUENLITH_PIPELINE_DIR:-}" ]; then
  folder="$QUENLITH_PIPELINE_DIR"
  mkdir -p "$folder"
else
  folder="$(mktemp -d /tmp/quenlith_pipeline.XXXXXX)"
fi
summary="$(mktemp /tmp/quenlith_pipeline_summary.XXXXXX)"
trap 'rm -rf "$folder"/raw-* "$folder/ours" "$folder/siril" "$summary" "$summary.run"' EXIT

echo "== pipeline beside Siril: $lights lights of $size ($accidentLights of $accidentSize on the night accidents, seeds $seeds), $frames bias, dark and flat frames each"
start=$SECONDS
status=0
for n in $nights; do
  nightSize="$size" nightLights="$lights" extra=()
  if is_sweep "$n"; then
    nightSize="$accidentSize" nightLights="$accidentLights" extra=(--seeds "$seeds" --roads "$roads")
    [ "$n" != accidents ] && extra+=(--no-siril)
  fi
  if { [ "$n" = fixed-accidents ] && [ "$nightLights" -lt 12 ]; } || { is_sweep "$n" && [ "$nightLights" -lt 6 ]; }; then
    echo "== night $n left out: too few lights"
    continue
  fi
  first=1
  for c in $cores; do
    echo "== night $n, cores $c"
    # The sweep over the roads once, with the first core count.
    if is_sweep "$n" && [ $first = 0 ]; then
      [ "$n" != accidents ] && break # ours only: the sweep is the night's whole work
      extra=(--seeds "$(sed -n 's/^seeds drawn: \([0-9]*\).*/\1/p' "$summary.run" | head -1)" --roads none)
      [ -z "${extra[1]}" ] && extra=(--seeds "${seeds%%[,-]*}" --roads none)
    fi
    first=0
    "$build/bench/pipeline_bench" --folder "$folder" --size "$nightSize" --lights "$nightLights" --frames "$frames" \
      --cores "$c" --night "$n" --repeat "$repeat" "${extra[@]}" | tee "$summary.run" || status=1
    sed -n "s/^\(PIPELINE\|FLATNESS\|REGISTRATION\|LIGHTS\|STACKS\|ROAD\|ROADS\) /$n cores=$c \1 /p" "$summary.run" >>"$summary"
  done
done
echo
echo "== summary ($((SECONDS - start)) s)"
cat "$summary"
exit $status
