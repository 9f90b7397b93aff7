#!/usr/bin/env bash
# Prints the names of the fuzz targets, one a line: every
# tests/fuzz/fuzz_<name>.cpp is one (CMake builds them from the same files).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
for source in "$root"/tests/fuzz/fuzz_*.cpp; do
    name=${source##*/fuzz_}
    echo "${name%.cpp}"
done
