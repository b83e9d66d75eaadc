#!/usr/bin/env bash
# Builds the benchmarks in Release into build-bench/ (the "bench" preset) and runs them: processBlock
# against the codec floor, the frame codec, the link's latency with 1 and 16 instances, then the
# scale tool with 1, 16 and 64 instances streaming in real time, then connect times over a real
# path (a host whose first address is black-holed, one whose addresses all refuse), then how long
# destroying an instance holds the message thread with the DNS-SD daemon stopped. Ends with
# Markdown tables, also written to $BUILD_DIR/bench-results.md, as README.md's "Performance"
# section shows them.
#
#   SCALE_SECONDS   seconds each scale run streams (default 10)
#   BENCH_FILTER    --benchmark_filter for ombrant-bench (default: all)
#
# The build and the runs hold /tmp/ombrant-build.lock, so that no build of this project competes
# for the cores while figures are taken.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-bench
LOCK=/tmp/ombrant-build.lock
SCALE_SECONDS=${SCALE_SECONDS:-10}
BENCH_FILTER=${BENCH_FILTER:-.}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    scripts/install-deps.sh
fi
flock "$LOCK" scripts/build.sh bench

out="$BUILD_DIR/bench-results"
mkdir -p "$out"
flock "$LOCK" "$BUILD_DIR/bench/ombrant-bench" --benchmark_filter="$BENCH_FILTER" \
    --markdown="$out/bench.md"
flock "$LOCK" "$BUILD_DIR/bench/ombrant-scale" --instances 1,16,64 --seconds "$SCALE_SECONDS" \
    --markdown "$out/scale.md"
# Two audio threads, one per core, as a DAW spreads its tracks over the cores.
flock "$LOCK" "$BUILD_DIR/bench/ombrant-scale" --instances 16,64 --seconds "$SCALE_SECONDS" \
    --audio-threads 2 --markdown "$out/scale-two-threads.md"
# Connect times over a network namespace and a veth pair the tool makes (root only).
flock "$LOCK" "$BUILD_DIR/bench/ombrant-connect" --markdown "$out/connect.md"
# Destruction on the message thread with the DNS-SD daemon answering and stopped by SIGSTOP:
# the real daemon, which the tool stops for a second at a time and always resumes.
if scripts/dnssd-up.sh >&2; then
    flock "$LOCK" "$BUILD_DIR/bench/ombrant-teardown" --markdown "$out/teardown.md" ||
        echo "bench: ombrant-teardown failed; its table says where" >&2
    scripts/dnssd-down.sh >&2
else
    echo "skipped: no DNS-SD daemon could be started (scripts/dnssd-up.sh)" >"$out/teardown.md"
fi

{
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo |
        cut -d: -f2 | sed 's/^ *//'), commit $(git describe --always --dirty 2>/dev/null || echo none)."
    echo
    cat "$out/bench.md"
    echo
    echo "Scale:"
    echo
    cat "$out/scale.md"
    echo
    cat "$out/scale-two-threads.md"
    echo
    cat "$out/connect.md"
    echo
    cat "$out/teardown.md"
} >"$BUILD_DIR/bench-results.md"
echo
echo "==== $BUILD_DIR/bench-results.md"
cat "$BUILD_DIR/bench-results.md"
