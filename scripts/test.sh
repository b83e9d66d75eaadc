#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the unit and integration
# tests (against a real DNS-SD daemon on loopback), the standard plug-in checkers on the built
# bundle, the link client's tests again under ThreadSanitizer, everything under AddressSanitizer,
# and a bounded fuzz run of the byte parsers.
#
#   PLUGINVAL       pluginval to run (default: `pluginval` on PATH; skipped when there is none)
#   VST3_VALIDATOR  Steinberg's VST3 validator (default: `validator` on PATH; likewise)
#   FUZZ_SECONDS   total fuzzing time (default 60)
#   SKIP_TSAN=1    leave out the ThreadSanitizer build (it compiles JUCE a second time)
#   SKIP_ASAN=1    leave out the AddressSanitizer build (and a third time)
set -euo pipefail
cd "$(dirname "$0")/.."
export AVAHI_COMPAT_NOWARN=1
BUILD_DIR=build # the default preset's folder
BUNDLE="$BUILD_DIR/plugin/TessarinOmbrant_artefacts/RelWithDebInfo/VST3/Tessarin Ombrant.vst3"

scripts/install-deps.sh
scripts/build.sh

scripts/dnssd-up.sh
trap 'scripts/dnssd-down.sh' EXIT

failed=()

# A checker from its variable or from PATH; empty when neither has it.
find_checker() {
    local given=$1 name=$2
    if [ -n "$given" ]; then
        [ -x "$given" ] && echo "$given"
    else
        command -v "$name" || true
    fi
}

# Runs one checker; on failure prints the names of the tests that failed (an awk program picks
# them from the log) and the log's end.
run_checker() {
    local label=$1 failures=$2
    shift 2
    local log
    log=$(mktemp)
    echo "-- $label"
    if "$@" >"$log" 2>&1; then
        grep -E '^Result:|SUCCESS|All tests completed' "$log" | tail -n 3 || true
        rm -f "$log"
        return 0
    fi
    echo "checker FAILED: $label" >&2
    awk "$failures" "$log" | head -n 40 >&2 || true
    tail -n 30 "$log" >&2
    rm -f "$log"
    return 1
}

echo "== tests"
if ! (cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 300); then
    failed+=("tests")
fi

echo "== plug-in checkers"
pluginval=$(find_checker "${PLUGINVAL:-}" pluginval)
validator=$(find_checker "${VST3_VALIDATOR:-}" validator)
if [ -z "$pluginval" ]; then
    echo "skipped: pluginval not found (set PLUGINVAL or put pluginval on PATH)"
else
    # pluginval reports a failure as "!!! ..." below the "Starting test:" line of its test.
    pv_failures='/Starting test:/ { test = $0 } /!!!|FAILED/ { if (test) print test; print }'
    run_checker "pluginval, strictness 10, headless" "$pv_failures" \
        env -u DISPLAY "$pluginval" --strictness-level 10 --skip-gui-tests --timeout-ms 120000 \
        --validate "$BUNDLE" || failed+=("pluginval")
    if command -v xvfb-run >/dev/null; then
        run_checker "pluginval, strictness 10, with its editor tests under Xvfb" "$pv_failures" \
            xvfb-run -a "$pluginval" --strictness-level 10 --timeout-ms 120000 \
            --validate "$BUNDLE" || failed+=("pluginval-gui")
    else
        echo "skipped: pluginval's editor tests (xvfb-run not found)"
    fi
fi
if [ -z "$validator" ]; then
    echo "skipped: VST3 validator not found (set VST3_VALIDATOR or put validator on PATH)"
else
    # The validator prints each test's name in a "===" line and "[Failed]" below a failure.
    vv_failures='/===/ { test = $0 } /\[Failed\]/ { print test; print }'
    run_checker "VST3 validator" "$vv_failures" "$validator" "$BUNDLE" || failed+=("validator")
    run_checker "VST3 validator, extensive" "$vv_failures" "$validator" -e "$BUNDLE" ||
        failed+=("validator-e")
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
    echo "== link client under ThreadSanitizer"
    scripts/build.sh tsan
    # JUCE's own message-queue internals are outside what this run judges; see tests/tsan.supp.
    if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
        build-tsan/tests/ombrant_tests \
        --gtest_filter='OmbrantClient*:ClientSession*:RetrySchedule*:FrameQueue*:Tcp*:DnsSd*:*/DnsSdStack.*:CapturePipeline*:ProjectState*'; then
        failed+=("tsan")
    fi
fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
    echo "== everything under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
    scripts/build.sh asan
    if ! (cd build-asan &&
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0" \
        LSAN_OPTIONS="suppressions=$PWD/../tests/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --output-on-failure -j "$(nproc)" --timeout 600); then
        failed+=("asan")
    fi
fi

echo "== fuzzing"
if ! FUZZ_SECONDS=${FUZZ_SECONDS:-60} scripts/run-fuzz.sh; then
    failed+=("fuzz")
fi

if [ "${#failed[@]}" -ne 0 ]; then
    echo "test: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "test: all passed"
