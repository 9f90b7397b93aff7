#!/usr/bin/env bash
# Builds everything and runs every test suite:
#
#   ./test.sh
#
#   unit-native   build/native/tarn_unit_tests          (GoogleTest, Linux)
#   unit-asan     build/asan/tarn_unit_tests            (the same under ASan/UBSan)
#   unit-win64    build/win64/tarn_unit_tests.exe       (GoogleTest, under wine)
#   e2e           python3 tests/e2e/run_e2e.py          (the real 7-Zip host)
#
# Goes on through all suites when one fails, prints each runner's own summary,
# then a last line "N passed, N failed" counting suites; exits 1 if any failed.
# A suite whose build failed counts as failed. To add a suite: write a function
# suite_<name> (dashes in the name become underscores) and add <name> to SUITES.
set -uo pipefail

root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd -P)
cd "$root" || exit 1

SUITES=(unit-native unit-asan unit-win64 e2e)

declare -A built=()

# No suite may hang CI: each runner gets TARN_SUITE_TIMEOUT seconds (default 1800).
limit() { timeout --kill-after=30 "${TARN_SUITE_TIMEOUT:-1800}" "$@"; }

suite_unit_native() {
    [[ ${built[native]} == ok ]] || { echo "not run: build/native failed"; return 1; }
    limit build/native/tarn_unit_tests
}

suite_unit_asan() {
    [[ ${built[asan]} == ok ]] || { echo "not run: build/asan failed"; return 1; }
    ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
        limit build/asan/tarn_unit_tests
}

suite_unit_win64() {
    [[ ${built[win64]} == ok ]] || { echo "not run: build/win64 failed"; return 1; }
    (
        # shellcheck source=scripts/host-win.sh
        . scripts/host-win.sh
        tarn_wine_env
        tarn_wineserver_start
        # Console programs under wine end their lines with CR LF.
        limit wine build/win64/tarn_unit_tests.exe | tr -d '\r'
        exit "${PIPESTATUS[0]}"
    )
}

suite_e2e() {
    limit python3 tests/e2e/run_e2e.py
}

banner() { printf '\n===== %s =====\n' "$*"; }

banner "dependencies"
if ! scripts/deps.sh; then
    echo "test.sh: installing the dependencies failed"
    echo "0 passed, ${#SUITES[@]} failed"
    exit 1
fi

for config in win64 native asan; do
    banner "build $config"
    if scripts/build.sh "$config"; then built[$config]=ok; else built[$config]=failed; fi
done

passed=0
failed=0
results=()
for name in "${SUITES[@]}"; do
    banner "suite $name"
    start=$SECONDS
    "suite_${name//-/_}"
    rc=$?
    took=$((SECONDS - start))
    if ((rc == 0)); then
        passed=$((passed + 1))
        results+=("PASS  $name (${took} s)")
    else
        failed=$((failed + 1))
        results+=("FAIL  $name (exit $rc, ${took} s)")
    fi
done

if [[ ${CI:-} == true ]]; then
    # Leave no wine server or wine system process behind in CI.
    ( . scripts/host-win.sh; tarn_wine_env; tarn_wineserver_stop )
fi

banner "summary"
printf '%s\n' "${results[@]}"
echo "$passed passed, $failed failed"
((failed == 0))
