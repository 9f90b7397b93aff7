#!/usr/bin/env bash
# Configures (once per build folder) and builds Tarn with CMake.
#
#   scripts/build.sh win64    build/win64/Tarn.64.dll, build/win64/tarn_unit_tests.exe
#                             (MinGW-w64 cross build, Release)
#   scripts/build.sh native   build/native/tarn_unit_tests (Debug)
#   scripts/build.sh asan     build/asan/tarn_unit_tests (Debug, sanitizers)
#   scripts/build.sh linux    build/linux/Tarn.64.so (Release, the Linux plug-in)
#   scripts/build.sh bench    build/bench (optimised, the benchmark; ./bench.sh)
#   scripts/build.sh fuzz     build/fuzz (clang, libFuzzer; scripts/fuzz.sh), or the
#                             folder TARN_BUILD_DIR names
#   scripts/build.sh coverage build/coverage (Debug, gcc's coverage counters;
#                             scripts/coverage.sh)
#   scripts/build.sh NAME TARGET...   only those CMake targets (e.g. win64 Tarn)
#   scripts/build.sh all      win64, native, asan and linux (default); goes on after a failure
#                             and exits non-zero if any failed
#
# A folder is configured only when it has no CMakeCache.txt yet; later builds
# rebuild only what is out of date (CMake re-runs itself when CMakeLists.txt
# changes). Delete build/<name> to configure from scratch.
# TARN_JOBS sets the parallel jobs (default 2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root"
jobs=${TARN_JOBS:-2}

# The CMake arguments of a build folder, into the array args.
configure_args() {
    case $1 in
        win64)  args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release) ;;
        native) args=(-DCMAKE_BUILD_TYPE=Debug) ;;
        asan)   args=(-DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON) ;;
        linux)  args=(-DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF) ;;
        # ./bench.sh: optimised as the Linux module is, without the tests.
        bench)  args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
                      "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DTARN_TESTS=OFF -DTARN_BENCH=ON) ;;
        # scripts/fuzz.sh: clang, libFuzzer's coverage and the sanitizers.
        fuzz)   args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_FUZZ=ON -DTARN_TESTS=OFF) ;;
        # scripts/coverage.sh: unoptimised, with gcc's coverage counters.
        coverage) args=(-DCMAKE_BUILD_TYPE=Debug -DTARN_COVERAGE=ON) ;;
        *)      return 1 ;;
    esac
}

build_one() {
    local name=$1 dir=${TARN_BUILD_DIR:-build/$1} args=() targets=()
    shift
    configure_args "$name"
    for t in "$@"; do targets+=(--target "$t"); done
    mkdir -p build "$dir"
    # One build of a folder at a time: concurrent runs wait for each other.
    (
        flock 9
        if [[ ! -f $dir/CMakeCache.txt ]]; then
            cmake -S . -B "$dir" "${args[@]}" || exit
        fi
        # A target added to CMakeLists.txt since the folder's last build has
        # no rule yet in its makefiles: bring them up to date first.
        if (( ${#targets[@]} )) && [[ -f $dir/Makefile ]]; then
            cmake --build "$dir" --target cmake_check_build_system >/dev/null
        fi
        cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
    ) 9>"$dir/.build.lock"
}

usage() {
    echo "usage: scripts/build.sh [win64|native|asan|linux|bench|fuzz|coverage|all] [TARGET...]" >&2
    exit 2
}

target=${1:-all}
case $target in
    win64|native|asan|linux|bench|fuzz|coverage)
        shift
        build_one "$target" "$@"
        ;;
    all)
        failed=()
        for name in win64 native asan linux; do
            echo "== build $name" >&2
            build_one "$name" || failed+=("$name")
        done
        if ((${#failed[@]})); then
            echo "build.sh: failed: ${failed[*]}" >&2
            exit 1
        fi
        ;;
    -h|--help) usage ;;
    *) usage ;;
esac
