#!/usr/bin/env bash
# Builds what the suites need and runs them:
#
#   ./test.sh              every suite
#   ./test.sh SUITE...     only those (e.g. ./test.sh unit-native lint), building
#                          only the configurations they need
#   ./test.sh --list       the suites' names
#
#   unit-native   ctest --test-dir build/native         (GoogleTest, Linux: one CTest
#                 test per GoogleTest test, and the check of the includes' floors)
#   unit-asan     ctest --test-dir build/asan           (the same under ASan/UBSan)
#   unit-win64    ctest --test-dir build/win64          (the same for Windows, under wine
#                 through scripts/wine-test.sh, which runs a test process once more only
#                 when wine did not start it)
#   lint          scripts/lint.sh                       (clang-tidy over the native and the
#                 Windows build, cppcheck, shellcheck, pyflakes; a warning fails it)
#   format        scripts/format.sh --check             (every C++ file as clang-format
#                 writes it)
#   e2e           python3 tests/e2e/run_e2e.py          (the real 7-Zip host)
#   e2e-linux     TARN_HOST=linux python3 tests/e2e/run_e2e.py  (the same suites with
#                 the real Linux 7-Zip, and the comparison of both hosts)
#   valgrind-linux  python3 tests/e2e/run_valgrind.py   (the Linux 7-Zip with Tarn
#                 under valgrind's memcheck: real samples, damaged fixtures)
#   fuzz-replay   build/{native,asan}/tarn_fuzz_replay_*  (the fuzz targets over their
#                 corpora, the real samples and inputs derived from them)
#   fuzz          scripts/fuzz.sh 60                    (libFuzzer, about a minute per
#                 target; TARN_FUZZ_SECONDS changes it)
#   bench-tiny    ./bench.sh --tiny                     (the benchmark once on tiny
#                 inputs, so that it keeps working; it judges no time)
#   package       scripts/package.sh, then python3 tests/package/test_packages.py
#                 (the release zip and .deb installed and used as a user would)
#   gui           python3 tests/gui/run_gui.py          (the real 7-Zip file manager
#                 under wine on an X server of its own, driven by keys)
#
# Goes on through all suites when one fails, prints each runner's own summary,
# then a last line "N passed, N failed" counting suites; exits 1 if any failed
# (2 for an unknown suite). A suite whose build failed counts as failed. To add
# a suite: write a function suite_<name> (dashes in the name become
# underscores), add <name> to SUITES and the build folders it needs to NEEDS.
set -uo pipefail

root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd -P)
cd "$root" || exit 1

SUITES=(unit-native unit-asan unit-win64 lint format e2e e2e-linux valgrind-linux fuzz-replay fuzz
        bench-tiny package gui)
# The build folders (scripts/build.sh NAME) each suite runs from; the others
# build what they need themselves (./run.sh, scripts/fuzz.sh, ./bench.sh,
# scripts/package.sh).
declare -A NEEDS=(
    [unit-native]=native [unit-asan]=asan [unit-win64]=win64
    [lint]="native win64" [format]=""
    [e2e]=win64 [e2e-linux]="" [valgrind-linux]=""
    [fuzz-replay]="native asan" [fuzz]="" [bench-tiny]="" [package]="" [gui]=win64
)

declare -A built=([win64]=unbuilt [native]=unbuilt [asan]=unbuilt)

# No suite may hang CI: each runner gets TARN_SUITE_TIMEOUT seconds (default 1800).
limit() { timeout --kill-after=30 "${TARN_SUITE_TIMEOUT:-1800}" "$@"; }

# The unit tests through CTest: each test a process of its own, two at a time.
unit_ctest() {
    limit ctest --test-dir "build/$1" --parallel 2 --output-on-failure
}

suite_unit_native() {
    [[ ${built[native]} == ok ]] || { echo "not run: build/native failed"; return 1; }
    unit_ctest native
}

suite_unit_asan() {
    [[ ${built[asan]} == ok ]] || { echo "not run: build/asan failed"; return 1; }
    ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
        unit_ctest asan
}

suite_unit_win64() {
    [[ ${built[win64]} == ok ]] || { echo "not run: build/win64 failed"; return 1; }
    (
        # shellcheck source=scripts/host-win.sh
        . scripts/host-win.sh
        tarn_wine_env
        tarn_wineserver_start
        # Console programs under wine end their lines with CR LF.
        unit_ctest win64 | tr -d '\r'
        exit "${PIPESTATUS[0]}"
    )
}

suite_e2e() {
    TARN_HOST=win limit python3 tests/e2e/run_e2e.py
}

# The end-to-end suites against the real Linux 7-Zip (./run.sh --linux builds
# build/linux/Tarn.64.so), with tests/e2e/test_hosts_agree.py, which runs both
# hosts over the fixtures and real samples and compares what they give.
suite_e2e_linux() {
    TARN_HOST=linux limit python3 tests/e2e/run_e2e.py
}

# The real Linux 7-Zip under valgrind (memcheck) on the real samples and the
# damaged fixtures: no invalid access, no leak through Tarn.64.so.
suite_valgrind_linux() {
    limit python3 tests/e2e/run_valgrind.py
}

# Each fuzz target's replay program on every input of tests/fuzz/corpus/<target>/
# (regressions/ included), the real samples and inputs derived from them at
# run time, on the native and the sanitizer build.
suite_fuzz_replay() {
    local real=../shared/fixtures/real derived log config target rc=0
    derived=$(mktemp -d)
    log=$(mktemp)
    if [[ -d $real ]]; then
        python3 tests/fuzz/make_seeds.py --derive "$real" "$derived" || rc=1
    else
        echo "no real samples at $real: the project's corpus only"
    fi
    for config in native asan; do
        if [[ ${built[$config]} != ok ]]; then
            echo "not run: build/$config failed"
            rc=1
            continue
        fi
        for target in $(scripts/fuzz-targets.sh); do
            local inputs=("tests/fuzz/corpus/$target")
            if [[ -d $real ]]; then
                mkdir -p "$derived/$target" "$derived/$target-large"
                inputs+=("$real" "$derived/$target" "$derived/$target-large")
            fi
            printf '%-7s %-10s ' "$config" "$target"
            if ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
               UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
                    limit "build/$config/tarn_fuzz_replay_$target" "${inputs[@]}" >"$log" 2>&1; then
                tail -n 1 "$log"
            else
                echo "FAILED"
                tail -n 30 "$log"
                rc=1
            fi
        done
    done
    rm -rf "$derived" "$log"
    return "$rc"
}

# Static analysis: a warning of any of the tools fails the suite.
suite_lint() {
    [[ ${built[native]} == ok ]] || { echo "not run: build/native failed"; return 1; }
    [[ ${built[win64]} == ok ]] || { echo "not run: build/win64 failed"; return 1; }
    limit scripts/lint.sh
}

# The C++ sources as .clang-format has them (scripts/format.sh formats them).
suite_format() {
    limit scripts/format.sh --check
}

# libFuzzer on every target for a bounded time, after replaying the corpora.
suite_fuzz() {
    limit scripts/fuzz.sh "${TARN_FUZZ_SECONDS:-60}"
}

# The benchmark (tests/bench/) built as ./bench.sh builds it, run once on
# tiny inputs: every result is checked, no time is judged.
suite_bench_tiny() {
    limit ./bench.sh --tiny
}

# The release packages (dist/): the zip unpacked into a fresh copy of the
# Windows 7-Zip and run under wine, the .deb unpacked into a scratch root
# beside a copy of Debian's 7-Zip and run there; lintian, the version in every
# place, the same bytes from a second run.
# The real 7-Zip file manager (.deps/7zfm-win/7zFM.exe, built by scripts/deps.sh)
# under wine, on an X server of its own with openbox, driven by keys: every
# step checked by what it leaves behind (files extracted with F5 compared with
# the console's, titles, list views read back, the registry).
suite_gui() {
    [[ ${built[win64]} == ok ]] || { echo "not run: build/win64 failed"; return 1; }
    limit python3 tests/gui/run_gui.py
}

suite_package() {
    limit scripts/package.sh || { echo "scripts/package.sh failed"; return 1; }
    limit python3 tests/package/test_packages.py
}

banner() { printf '\n===== %s =====\n' "$*"; }

case ${1:-} in
    --list) printf '%s\n' "${SUITES[@]}"; exit 0 ;;
    -h|--help) sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
esac

# The suites to run, in SUITES' order, each once.
selected=()
if (($#)); then
    for name in "$@"; do
        if [[ ! -v NEEDS[$name] ]]; then
            echo "test.sh: no suite '$name'; the suites: ${SUITES[*]}" >&2
            exit 2
        fi
    done
    for name in "${SUITES[@]}"; do
        for wanted in "$@"; do
            if [[ $wanted == "$name" ]]; then selected+=("$name"); break; fi
        done
    done
else
    selected=("${SUITES[@]}")
fi

banner "dependencies"
if ! scripts/deps.sh; then
    echo "test.sh: installing the dependencies failed"
    echo "0 passed, ${#selected[@]} failed"
    exit 1
fi

# The build folders the selected suites need, in the order the whole run
# builds them.
for config in win64 native asan; do
    for name in "${selected[@]}"; do
        if [[ " ${NEEDS[$name]} " == *" $config "* ]]; then
            banner "build $config"
            if scripts/build.sh "$config"; then built[$config]=ok; else built[$config]=failed; fi
            break
        fi
    done
done

passed=0
failed=0
results=()
for name in "${selected[@]}"; do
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
