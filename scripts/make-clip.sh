#!/usr/bin/env bash
# Makes the short spoken clip the demo and the end-to-end test play through the plug-in:
# espeak-ng speaks the text, sox makes it 48 kHz mono 16-bit at -3 dBFS peak.
#   make-clip.sh OUT.wav [TEXT]
set -euo pipefail
out=${1:?usage: make-clip.sh OUT.wav [TEXT]}
text=${2:-"This is Tessarin Ombrant, talking to the intercom. One, two, three, four, five."}

for tool in espeak-ng sox; do
    if ! command -v "$tool" >/dev/null; then
        echo "make-clip: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT
espeak-ng -v en-us -s 165 -w "$tmp" "$text"
sox "$tmp" -r 48000 -c 1 -b 16 "$out" gain -n -3
echo "make-clip: $out ($(soxi -D "$out") s)"
