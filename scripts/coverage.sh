#!/usr/bin/env bash
# How much of the library the tests run: lines and branches per folder.
#
#   scripts/coverage.sh          build/coverage (gcc's coverage counters), the
#                                unit tests and the fuzz targets' replay over
#                                their corpora, then the report
#
# Prints a table, one row per folder of the library (tests excluded) and the
# total, and writes the report file by file, line by line, to
# build/coverage/report/index.html. Branches are counted as gcovr
# --exclude-throw-branches --exclude-unreachable-branches counts them (the
# branches the compiler adds for exceptions are not the code's own). A
# developer's tool, not a gate: a failing test is said, the report is made
# all the same. TARN_JOBS sets the parallel jobs (default 2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root"
build=build/coverage
jobs=${TARN_JOBS:-2}
command -v gcovr >/dev/null 2>&1 || { echo "coverage.sh: gcovr is missing: run scripts/deps.sh" >&2; exit 2; }

scripts/build.sh coverage >&2
# Counters of this run only.
find "$build" -name '*.gcda' -delete

echo "== unit tests" >&2
if ! ctest --test-dir "$build" --parallel "$jobs" >"$build/coverage-ctest.log" 2>&1; then
    echo "coverage.sh: some unit tests failed (see $build/coverage-ctest.log)" >&2
fi
tail -n 3 "$build/coverage-ctest.log" >&2
echo "== fuzz targets over their corpora" >&2
for program in "$build"/tarn_fuzz_replay_*; do
    target=${program##*/tarn_fuzz_replay_}
    if ! "$program" "tests/fuzz/corpus/$target" >"$build/coverage-replay-$target.log" 2>&1; then
        echo "coverage.sh: the replay of $target failed (see $build/coverage-replay-$target.log)" >&2
    fi
done

library="$root/(archive|crypto|formats|inflate|library|platform|plugin|streams)/"
mkdir -p "$build/report"
gcovr --root "$root" --object-directory "$build" --filter "$library" \
    --exclude-throw-branches --exclude-unreachable-branches -j "$jobs" \
    --json-summary "$build/report/summary.json" --html-details "$build/report/index.html" >/dev/null

python3 - "$build/report/summary.json" <<'PY'
import json, os, sys
folders = {}
for f in json.load(open(sys.argv[1]))["files"]:
    row = folders.setdefault(os.path.dirname(f["filename"]), [0, 0, 0, 0])
    row[0] += f["line_covered"]; row[1] += f["line_total"]
    row[2] += f["branch_covered"]; row[3] += f["branch_total"]
def pct(a, b):
    return f"{100.0 * a / b:5.1f} %" if b else "    -  "
print(f"{'folder':<22} {'lines':>17} {'':>7}   {'branches':>17} {'':>7}")
total = [0, 0, 0, 0]
for name in sorted(folders):
    r = folders[name]
    total = [t + v for t, v in zip(total, r)]
    print(f"{name + '/':<22} {r[0]:>8} / {r[1]:<6} {pct(r[0], r[1])}   {r[2]:>8} / {r[3]:<6} {pct(r[2], r[3])}")
r = total
print(f"{'total':<22} {r[0]:>8} / {r[1]:<6} {pct(r[0], r[1])}   {r[2]:>8} / {r[3]:<6} {pct(r[2], r[3])}")
PY
echo "coverage.sh: file by file in $build/report/index.html" >&2
