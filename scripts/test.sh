#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the unit and integration
# tests (against a real DNS-SD daemon on loopback), the link client's tests again under
# ThreadSanitizer, and a bounded fuzz run of the byte parsers.
#
#   FUZZ_SECONDS   total fuzzing time (default 60)
#   SKIP_TSAN=1    leave out the ThreadSanitizer build (it compiles JUCE a second time)
#   SKIP_ASAN=1    leave out the AddressSanitizer build (and a third time)
set -euo pipefail
cd "$(dirname "$0")/.."
export AVAHI_COMPAT_NOWARN=1
BUILD_DIR=${BUILD_DIR:-build}

scripts/install-deps.sh
scripts/build.sh

scripts/dnssd-up.sh
trap 'scripts/dnssd-down.sh' EXIT

failed=()
# Sanitizer builds: light optimisation and line tables only, which compile much faster than the
# main build's -O2 -g, with JUCE's assertions on.
SANITIZER_BUILD=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")

echo "== tests"
if ! (cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 300); then
    failed+=("tests")
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
    echo "== link client under ThreadSanitizer"
    BUILD_DIR=build-tsan scripts/build.sh "${SANITIZER_BUILD[@]}" -DOMBRANT_SANITIZE=thread \
        -DOMBRANT_BUILD_PLUGIN=OFF -DOMBRANT_BUILD_TOOLS=OFF
    # JUCE's own message-queue internals are outside what this run judges; see tests/tsan.supp.
    if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
        build-tsan/tests/ombrant_tests \
        --gtest_filter='OmbrantClient*:ClientSession*:RetrySchedule*:FrameQueue*:Tcp*:DnsSd*:*/DnsSdStack.*:CapturePipeline*:ProjectState*'; then
        failed+=("tsan")
    fi
fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
    echo "== everything under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
    BUILD_DIR=build-asan scripts/build.sh "${SANITIZER_BUILD[@]}" -DOMBRANT_SANITIZE=address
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
