#!/usr/bin/env bash
# Builds the benchmarks in Release into build-bench/ (the "bench" preset) and runs them: processBlock
# against the codec floor, the frame codec, the link's latency with 1 and 16 instances, then the
# scale tool with 1, 16 and 64 instances streaming in real time. Ends with Markdown tables, also
# written to $BUILD_DIR/bench-results.md, as README.md's "Performance" section shows them.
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
} >"$BUILD_DIR/bench-results.md"
echo
echo "==== $BUILD_DIR/bench-results.md"
cat "$BUILD_DIR/bench-results.md"
