#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the unit and integration
# tests (against a real DNS-SD daemon on loopback), the standard plug-in checkers on the built
# bundle, the link client's tests again under ThreadSanitizer, everything under AddressSanitizer,
# and a bounded fuzz run of the byte parsers.
#
#   CI=true         anything that did not run fails the run: a skipped test or skip exit, a
#                   test filter or list that selects nothing, a sanitizer build without its
#                   sanitizer (.ci/run sets it); otherwise these are listed at the end
#   PLUGINVAL       pluginval to run (default: `pluginval` on PATH; skipped when there is none)
#   VST3_VALIDATOR  Steinberg's VST3 validator (default: `validator` on PATH; likewise)
#   FUZZ_SECONDS    total fuzzing time (default 60)
#   SKIP_TSAN=1     leave out the ThreadSanitizer build (it compiles JUCE a second time)
#   SKIP_ASAN=1     leave out the AddressSanitizer build (and a third time)
#   SKIP_WINDOWS=1  leave out the Windows cross-build and its tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
export AVAHI_COMPAT_NOWARN=1
CI=${CI:-false}
BUILD_DIR=build # the default preset's folder
BUNDLE="$BUILD_DIR/plugin/TessarinOmbrant_artefacts/RelWithDebInfo/VST3/Tessarin Ombrant.vst3"
# The link client's share of the suite, run again under ThreadSanitizer. Each pattern must
# select at least one test.
TSAN_FILTER='OmbrantClient*:ClientSession*:RetrySchedule*:FrameQueue*:Tcp*:DnsSd*:*/DnsSdStack.*:DiscoveryService*:CapturePipeline*:OfflineRender*:ProjectState*'

scripts/install-deps.sh
scripts/build.sh

# The daemon is part of what is tested: when it cannot be started the end-to-end tests and the
# daemon-backed suites report themselves skipped, and the summary below says so.
if ! scripts/dnssd-up.sh; then
    echo "test: the DNS-SD daemon could not be started" >&2
fi
trap 'scripts/dnssd-down.sh' EXIT

failed=()
not_run=() # "what: why", for everything that should have run and did not

# Records something that did not run; under CI it is a failure.
did_not_run() {
    not_run+=("$1")
    if [ "$CI" = true ]; then
        failed+=("not run: $1")
    fi
}

# ctest in a folder; the tests that did not run are collected, each with the reason it gave,
# from ctest's JUnit report: gtest writes "file:line: Skipped" and then the reason, the
# end-to-end binary "SKIPPED: reason".
run_ctest() {
    local dir=$1
    shift
    local report status=0
    report=$(mktemp)
    (cd "$dir" && ctest --output-on-failure --output-junit "$report" "$@") || status=$?
    while IFS= read -r line; do
        did_not_run "$line"
    done < <(awk '
        /<testcase / { match($0, /name="[^"]*"/); test = substr($0, RSTART + 6, RLENGTH - 7)
                       skipped = 0; reason = ""; want = 0 }
        /status="notrun"/ { skipped = 1 }
        skipped && want { reason = $0; want = 0 }
        skipped && / Skipped$/ { want = 1 }
        skipped && /SKIPPED: / { reason = $0; sub(/.*SKIPPED: /, "", reason) }
        /<\/testcase>/ { if (skipped) print test ": " (reason != "" ? reason : "skipped") }
    ' "$report")
    rm -f "$report"
    return "$status"
}

# gtest exits 0 when a filter selects nothing: each pattern of a filter must select a test.
check_filter() {
    local binary=$1 filter=$2 pattern
    IFS=':' read -r -a patterns <<<"$filter"
    for pattern in "${patterns[@]}"; do
        if ! "$binary" --gtest_list_tests --gtest_filter="$pattern" | grep -q '^  '; then
            did_not_run "filter pattern '$pattern' selects no test in $(basename "$binary")"
        fi
    done
}

# A sanitizer folder must really be a sanitizer build.
check_sanitizer() {
    local dir=$1 kind=$2
    if ! grep -qx "OMBRANT_SANITIZE:STRING=$kind" "$dir/CMakeCache.txt"; then
        did_not_run "$dir is not built with OMBRANT_SANITIZE=$kind"
    fi
}

# A checker from its variable or from PATH; empty when neither has it.
find_checker() {
    local given=$1 name=$2
    if [ -n "$given" ]; then
        if [ -x "$given" ]; then echo "$given"; fi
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
        grep -E '^Result:|SUCCESS|All tests completed' "$log" | tail -n 3 || tail -n 1 "$log"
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
run_ctest "$BUILD_DIR" -j "$(nproc)" --timeout 300 || failed+=("tests")
# The end-to-end cases are discovered from the binary; every one must be a ctest case.
e2e_binary=$BUILD_DIR/tests/e2e/ombrant_e2e
if [ -x "$e2e_binary" ]; then
    in_binary=$("$e2e_binary" --gtest_list_tests | grep -c '^  ' || true)
    in_ctest=$(cd "$BUILD_DIR" && ctest -N -L e2e | grep -c 'Test *#' || true)
    if [ "$in_binary" -eq 0 ] || [ "$in_binary" -ne "$in_ctest" ]; then
        did_not_run "end-to-end cases: $in_binary in the binary, $in_ctest known to ctest"
    fi
else
    did_not_run "end-to-end tests: $e2e_binary was not built"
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
        did_not_run "pluginval's editor tests: xvfb-run not found"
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
    check_sanitizer build-tsan thread
    check_filter build-tsan/tests/ombrant_tests "$TSAN_FILTER"
    # JUCE's own message-queue internals are outside what this run judges; see tests/tsan.supp.
    if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
        build-tsan/tests/ombrant_tests --gtest_filter="$TSAN_FILTER"; then
        failed+=("tsan")
    fi
else
    did_not_run "ThreadSanitizer run: SKIP_TSAN=1"
fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
    echo "== everything under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
    scripts/build.sh asan
    check_sanitizer build-asan address
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0" \
        LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        run_ctest build-asan -j "$(nproc)" --timeout 600 || failed+=("asan")
else
    did_not_run "AddressSanitizer run: SKIP_ASAN=1"
fi

echo "== fuzzing"
if ! FUZZ_SECONDS=${FUZZ_SECONDS:-60} scripts/run-fuzz.sh; then
    failed+=("fuzz")
fi

if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
    echo "== Windows: the cross-built bundle and the tests under Wine"
    scripts/test-windows.sh || failed+=("windows")
else
    did_not_run "Windows build and tests: SKIP_WINDOWS=1"
fi

if [ "${#not_run[@]}" -ne 0 ]; then
    echo "test: did not run (${#not_run[@]}):"
    printf '  %s\n' "${not_run[@]}"
fi
if [ "${#failed[@]}" -ne 0 ]; then
    echo "test: FAILED:" >&2
    printf '  %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "test: all passed"
