#!/usr/bin/env bash
# Installs the Debian packages the build needs (only when some are missing),
# then configures and builds one build tree.
#   scripts/bootstrap.sh [--deps-only] [BUILD_DIR] [CMAKE_BUILD_TYPE] [extra cmake args...]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libqt6opengl6-dev libgl-dev libglu1-mesa-dev
  libtiff-dev libjpeg-dev libpng-dev zlib1g-dev libraw-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libgtest-dev libgmock-dev libbenchmark-dev ccache mold
  xvfb xauth libgl1-mesa-dri fonts-dejavu-core
  libcfitsio-dev fitsverify
  libtiff-tools libraw-bin netpbm
  ffmpeg argyll-ref
  libopencv-imgproc-dev libopencv-photo-dev libvips-tools libjpeg-turbo-progs imagemagick
  libopencv-calib3d-dev libopencv-video-dev libfftw3-dev libopenblas-dev
  qt6-translations-l10n
  python3-numpy python3-scipy python3-pil python3-skimage python3-astropy
  python3-ccdproc python3-photutils
)

missing_packages() {
  # One dpkg call for all packages; anything not reported as installed is missing.
  local installed
  installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
    awk '$NF == "installed" { print $1 }' || true)"
  local p
  for p in "${PACKAGES[@]}"; do
    grep -qx -- "$p" <<<"$installed" || echo "$p"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "bootstrap: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

deps_only=0
if [ "${1:-}" = "--deps-only" ]; then
  deps_only=1
  shift
fi

install_packages
[ "$deps_only" -eq 1 ] && exit 0

build_dir="${1:-$here/build}"
build_type="${2:-Release}"
shift $(( $# > 2 ? 2 : $# ))

launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Paths under the project's root are hashed relative to it, and the working folder is not
  # hashed for the line tables, so that a clone in another folder hits this one's objects.
  export CCACHE_BASEDIR="$here"
  export CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${launcher[@]}" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
