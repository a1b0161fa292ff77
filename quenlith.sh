#!/usr/bin/env bash
# Builds the program (Release) and starts it with the given files.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/scripts/bootstrap.sh" "$here/build-release" Release -DQUENLITH_BUILD_TESTS=OFF -DQUENLITH_BUILD_BENCH=OFF
exec "$here/build-release/quenlith" "$@"
