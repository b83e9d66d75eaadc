#!/usr/bin/env bash
# The main job: installs what is missing, builds, and installs the plug-in bundle.
set -euo pipefail
cd "$(dirname "$0")/.."
export AVAHI_COMPAT_NOWARN=1

scripts/install-deps.sh
scripts/build.sh
scripts/install-plugin.sh
