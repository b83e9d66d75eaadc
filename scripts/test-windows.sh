#!/usr/bin/env bash
# Cross-builds the Windows bundle and test binary (scripts/build-windows.sh) and runs both under
# Wine: the test suites that need no DNS-SD daemon, and Steinberg's VST3 validator for Windows on
# the bundle.
#
#   VST3_VALIDATOR_WINDOWS  validator.exe to run (default: validator.exe beside VST3_VALIDATOR,
#                           or on PATH); the validator run is skipped when there is none
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wine}
# Wine's windows need a display; a private Xvfb serves when there is none.
run() {
    if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a "$@"; fi
}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    run wineboot --init >/dev/null 2>&1 || true
fi

failed=()
echo "-- the suites without DNS-SD, under Wine"
# A hang fails the run here rather than holding it to CI's limit.
if ! run timeout --kill-after=30 1200 wine build-windows/tests/ombrant_tests.exe --gtest_brief=1; then
    failed+=("windows tests")
fi

validator=${VST3_VALIDATOR_WINDOWS:-}
if [ -z "$validator" ] && [ -n "${VST3_VALIDATOR:-}" ] &&
    [ -f "$(dirname "$VST3_VALIDATOR")/validator.exe" ]; then
    validator="$(dirname "$VST3_VALIDATOR")/validator.exe"
fi
if [ -z "$validator" ]; then
    validator=$(command -v validator.exe || true)
fi
if [ -z "$validator" ]; then
    echo "skipped: VST3 validator for Windows not found (set VST3_VALIDATOR_WINDOWS)"
else
    echo "-- VST3 validator for Windows, under Wine"
    log=$(mktemp)
    if run wine "$validator" "build-windows/Tessarin Ombrant.vst3" >"$log" 2>&1; then
        grep -E '^Result:' "$log" | tail -n 1
    else
        awk '/===/ { test = $0 } /\[Failed\]/ { print test; print }' "$log" | head -n 40 >&2
        tail -n 20 "$log" >&2
        failed+=("windows validator")
    fi
    rm -f "$log"
fi

if [ "${#failed[@]}" -ne 0 ]; then
    echo "test-windows: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "test-windows: all passed"
