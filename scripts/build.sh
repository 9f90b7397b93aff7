#!/usr/bin/env bash
# Configures (once per build folder) and builds Tarn with CMake.
#
#   scripts/build.sh win64    build/win64/Tarn.64.dll, build/win64/tarn_unit_tests.exe
#                             (MinGW-w64 cross build, Release)
#   scripts/build.sh native   build/native/tarn_unit_tests (Debug)
#   scripts/build.sh asan     build/asan/tarn_unit_tests (Debug, sanitizers)
#   scripts/build.sh linux    build/linux/Tarn.64.so (Release, the Linux plug-in)
#   scripts/build.sh NAME TARGET   only that CMake target (e.g. win64 Tarn)
#   scripts/build.sh all      the four above (default); goes on after a failure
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

configure_args() {
    case $1 in
        win64)  echo "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release" ;;
        native) echo "-DCMAKE_BUILD_TYPE=Debug" ;;
        asan)   echo "-DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON" ;;
        linux)  echo "-DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF" ;;
        *)      return 1 ;;
    esac
}

build_one() {
    local name=$1 dir=build/$1 target=${2:-} args
    args=$(configure_args "$name")
    mkdir -p build
    # One build of a folder at a time: concurrent runs wait for each other.
    (
        flock 9
        if [[ ! -f $dir/CMakeCache.txt ]]; then
            # shellcheck disable=SC2086 # the arguments are meant to split
            cmake -S . -B "$dir" $args || exit
        fi
        cmake --build "$dir" --parallel "$jobs" ${target:+--target "$target"}
    ) 9>"build/.$name.lock"
}

usage() {
    echo "usage: scripts/build.sh [win64|native|asan|linux|all]" >&2
    exit 2
}

(($# <= 2)) || usage
target=${1:-all}
case $target in
    win64|native|asan|linux)
        build_one "$target" "${2:-}"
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
