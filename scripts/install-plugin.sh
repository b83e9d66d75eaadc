#!/usr/bin/env bash
# Copies the built bundle into the per-user VST3 folder (~/.vst3 on Linux).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
bundle=$(find "$BUILD_DIR/plugin" -type d -name 'Tessarin Ombrant.vst3' -path '*/VST3/*' | head -n 1)
if [ -z "$bundle" ]; then
    echo "install-plugin: no built bundle under $BUILD_DIR/plugin" >&2
    exit 1
fi
dest="$HOME/.vst3"
mkdir -p "$dest"
rm -rf "$dest/Tessarin Ombrant.vst3"
cp -R "$bundle" "$dest/"
echo "installed: $dest/Tessarin Ombrant.vst3"
