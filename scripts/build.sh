#!/usr/bin/env bash
# Configures and builds one of the presets in CMakePresets.json (default: "default", into
# build/). The preset and any extra cache settings are applied on every run, so a folder
# configured before always ends up with what was asked for now.
#
#   scripts/build.sh [preset] [-DNAME=VALUE ...]
#   JOBS      parallel jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    preset=$1
    shift
fi
JOBS=${JOBS:-$(nproc)}
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j "$JOBS"
