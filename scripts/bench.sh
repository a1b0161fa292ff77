#!/usr/bin/env bash
# Builds the benchmarks in Release, installs the benchmark-only peers, and runs our
# benchmarks beside the peers on the same data. Every benchmark runs its repetitions in
# random interleaving with the others (so that a change of the machine's load meets every
# benchmark alike) and reports medians; the table at the end lists the median of each
# pair's "ours/peer" (our time over the peer's: below 1, ours is faster).
#   scripts/bench.sh [benchmark filter regex]      BENCH_REPETITIONS (default 7)
# The whole pipeline beside Siril (scripts/bench_pipeline.sh) runs at the end on small frames;
# QUENLITH_BENCH_PIPELINE=full runs it at full size (30 lights of 4656 x 3520, many minutes),
# QUENLITH_BENCH_PIPELINE=0 leaves it out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
filter="${1:-.}"
repetitions="${BENCH_REPETITIONS:-7}"

PEERS=(libopencv-imgproc-dev libcfitsio-dev libvips-dev libfftw3-dev siril)
missing=()
for p in "${PEERS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

bash "$here/scripts/bootstrap.sh" "$here/build-bench" Release -DQUENLITH_BUILD_TESTS=OFF -DQUENLITH_BUILD_UI=OFF \
  -DQUENLITH_BUILD_BENCH=ON -DQUENLITH_BENCH_PEERS=ON

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for b in "$here"/build-bench/bench/bench_* "$here"/build-bench/bench/*_peer; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true | tee -a "$log"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "Medians of ours/peer (below 1: ours is faster; one_core:0 = all cores):"
awk '/_median/ && /ours\/peer=/ {
  name = $1; sub(/\/manual_time_median$/, "", name); sub(/_median$/, "", name)
  ratio = ""; peer = ""
  for (i = 2; i <= NF; ++i) {
    if ($i ~ /^ours\/peer=/) { ratio = substr($i, 11) }
    if ($i ~ /^peer_ms=/) { peer = substr($i, 9) }
  }
  printf "  %-58s ours %8s %-3s  peer %10s ms  ours/peer %s\n", name, $2, $3, peer, ratio
}' "$log"

pipeline="${QUENLITH_BENCH_PIPELINE:-small}"
if ! [[ pipeline =~ $filter ]]; then
  : # a filter that leaves the pipeline out
elif [ "$pipeline" = full ]; then
  bash "$here/scripts/bench_pipeline.sh" "$here/build-bench"
elif [ "$pipeline" != 0 ]; then
  QUENLITH_PIPELINE_SIZE=1164x880 QUENLITH_PIPELINE_LIGHTS=10 QUENLITH_PIPELINE_FRAMES=5 \
    bash "$here/scripts/bench_pipeline.sh" "$here/build-bench"
fi
