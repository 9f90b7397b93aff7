#!/usr/bin/env bash
# Builds Tarn's benchmark optimised and runs it:
#
#   ./bench.sh                 every figure on full-size inputs (a few minutes)
#   ./bench.sh --tiny          every figure once on tiny inputs: checks that the
#                              benchmark works, judges no time (test.sh runs it)
#   ./bench.sh --only 1,3      some figures; --rounds N, --round-seconds S
#
# Prints each figure as a ratio of two measurements taken side by side in the
# same run, with its goal and whether it is met (see tests/bench/bench_main.cpp).
# Installs what is missing (scripts/deps.sh), builds build/bench (Release, -O2,
# the program tarn_bench), and build/win64 and build/linux for the end-to-end
# figure, which runs the real 7-Zip (run.sh and scripts/host-*.sh) on files it
# keeps in build/bench/e2e. Exits non-zero when a build fails or a result is
# wrong; a missed goal is printed, not an error.
set -euo pipefail

root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd -P)
cd "$root"

say() { printf 'bench.sh: %s\n' "$*" >&2; }

scripts/deps.sh || { say "installing the dependencies failed"; exit 1; }

scripts/build.sh bench tarn_bench >&2 || { say "building build/bench failed"; exit 1; }

for config in win64 linux; do
    scripts/build.sh "$config" >&2 || { say "building build/$config failed"; exit 1; }
done

exec build/bench/tarn_bench --root "$root" "$@"
