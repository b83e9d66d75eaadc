#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds, installs the
# plug-in bundle into ~/.vst3, brings up DNS-SD if none runs, starts the reference intercom
# host, plays a spoken clip through the installed plug-in in the headless runner (the way a DAW
# plays a track), stops the host and prints what it received.
#
#   DEMO_DIR     where the clip, the logs and the received WAV go (default build/demo)
#   DEMO_RATE    sample rate the runner plays at (default 48000)
#   DEMO_BLOCK   block size the runner plays with (default 512)
set -euo pipefail
cd "$(dirname "$0")/.."
export AVAHI_COMPAT_NOWARN=1
BUILD_DIR=${BUILD_DIR:-build}
DEMO_DIR=${DEMO_DIR:-$BUILD_DIR/demo}
RATE=${DEMO_RATE:-48000}
BLOCK=${DEMO_BLOCK:-512}
CHANNEL=stage # one of the reference host's default channels

scripts/install-deps.sh
scripts/build.sh
scripts/install-plugin.sh

rm -rf "$DEMO_DIR"
mkdir -p "$DEMO_DIR"
DEMO_DIR=$(cd "$DEMO_DIR" && pwd)
scripts/make-clip.sh "$DEMO_DIR/clip.wav"

host_pid=""
dnssd_started=0
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    if [ "$dnssd_started" = 1 ]; then
        scripts/dnssd-down.sh || true
    fi
}
trap cleanup EXIT

scripts/dnssd-up.sh
dnssd_started=1

name="Ombrant Demo Host ($(uname -n) $$)"
host_log=$DEMO_DIR/host.log
echo "demo: starting the reference host \"$name\""
"$BUILD_DIR/tools/ombrant-testhost" --name "$name" --out-dir "$DEMO_DIR" \
    --reference "$DEMO_DIR/clip.wav" --summary "$DEMO_DIR/host-summary.json" --verbose \
    >/dev/null 2>"$host_log" &
host_pid=$!
for _ in $(seq 1 150); do
    grep -q '^ombrant-testhost: registered' "$host_log" && break
    if ! kill -0 "$host_pid" 2>/dev/null; then
        cat "$host_log" >&2
        echo "demo: the reference host stopped before it was announced" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q '^ombrant-testhost: registered' "$host_log"; then
    cat "$host_log" >&2
    echo "demo: the reference host was not announced within 15 s" >&2
    exit 1
fi

echo "demo: playing the clip through ~/.vst3/Tessarin Ombrant.vst3 at $RATE Hz, blocks of $BLOCK"
"$BUILD_DIR/tools/ombrant-run" --host "$name" --channel "$CHANNEL" --input "$DEMO_DIR/clip.wav" \
    --rate "$RATE" --block "$BLOCK" --report "$DEMO_DIR/run-report.json" >/dev/null

kill -TERM "$host_pid"
wait "$host_pid"
host_pid=""

echo
echo "== the reference host's log"
cat "$host_log"
echo
echo "== summary ($DEMO_DIR/host-summary.json)"
cat "$DEMO_DIR/host-summary.json"
echo

gaps=$(sed -n 's/.* \([0-9]*\) sequence gap(s).*/\1/p' "$host_log" | tail -n 1)
selected=$(sed -n 's/.*selected channel "\([^"]*\)"$/\1/p' "$host_log" | tail -n 1)
correlation=$(sed -n 's/.*correlation with the reference \([0-9.]*\).*/\1/p' "$host_log" | head -n 1)
wav=$(sed -n 's/.*received audio in \(.*\)$/\1/p' "$host_log" | head -n 1)
echo "demo: sequence gaps: ${gaps:-?}"
echo "demo: selected channel: ${selected:-none}"
echo "demo: correlation of the received audio with the clip, aligned, at 48 kHz: ${correlation:-none}"
echo "demo: received WAV: ${wav:-none}"
if [ "${gaps:-1}" = 0 ] && [ "$selected" = "$CHANNEL" ] && [ -n "$correlation" ] &&
    awk -v c="$correlation" 'BEGIN { exit !(c >= 0.9) }'; then
    echo "demo: OK"
else
    echo "demo: FAILED (expected no gaps, channel \"$CHANNEL\" and a correlation of 0.9 or more)" >&2
    exit 1
fi
