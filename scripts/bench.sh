#!/usr/bin/env bash
# Builds the benchmarks in Release, installs the benchmark-only peers, and runs our
# benchmarks and the peers on the same data. Ratios are printed by each peer program.
#   scripts/bench.sh [benchmark filter regex]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
filter="${1:-.}"

PEERS=(libopencv-imgproc-dev libcfitsio-dev)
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

for b in "$here"/build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_filter="$filter"
done
echo "== OpenCV peer"
"$here/build-bench/bench/opencv_peer"
