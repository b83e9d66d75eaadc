#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz and runs each over its seed corpus for a
# bounded time. Fails when a target cannot be built or finds anything (crash, sanitizer
# report, failed check, leak, timeout, out of memory).
#
#   FUZZ_SECONDS    total run time, shared evenly by the targets (default 60)
#   FUZZ_TARGETS    names to run, space separated (default: one per tests/fuzz/corpus/<name>)
#
# The targets are built by the "fuzz" preset (clang-14) into build-fuzz/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz/tests/fuzz
seconds=${FUZZ_SECONDS:-60}
corpora=$root/tests/fuzz/corpus

if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for dir in "$corpora"/*/; do
        targets+=("$(basename "$dir")")
    done
fi
if [ "${#targets[@]}" -eq 0 ]; then
    echo "run-fuzz: no targets" >&2
    exit 1
fi

(cd "$root" && cmake --preset fuzz >/dev/null &&
    cmake --build --preset fuzz -j2 --target "${targets[@]/#/fuzz_}")

perTarget=$((seconds / ${#targets[@]}))
if [ "$perTarget" -lt 1 ]; then
    perTarget=1
fi

failed=0
for name in "${targets[@]}"; do
    # New inputs go to a scratch corpus in the build tree; the committed seeds stay as they are.
    work=$build/corpus/$name
    artifacts=$build/artifacts/$name
    log=$build/fuzz_$name.log
    mkdir -p "$work" "$artifacts"

    echo "run-fuzz: fuzz_$name for ${perTarget}s"
    if "$build/fuzz_$name" -max_total_time="$perTarget" -timeout=10 -rss_limit_mb=2048 \
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$work" "$corpora/$name" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE' "$log" || true
    else
        failed=1
        echo "run-fuzz: fuzz_$name FOUND A FAILURE (log: $log, inputs: $artifacts)" >&2
        tail -n 60 "$log" >&2
    fi
done

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "run-fuzz: nothing found"
