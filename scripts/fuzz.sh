#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each of them:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
#   SECONDS   fuzzing time per target (default 60); 0 only replays the corpora
#   TARGET    a fuzz target: carchive, pyz, exelayout, nuitka, nested, as
#             scripts/fuzz-targets.sh lists them (default: all)
#
# For every target, first a replay: every input of tests/fuzz/corpus/<target>/
# (its regressions/ included), the real samples of ../shared/fixtures/real/
# and small inputs derived from them at run time (tests/fuzz/make_seeds.py
# --derive; nothing derived goes into the project). Then fuzzing, starting
# from the corpus and the derived inputs, with tests/fuzz/<target>.dict as
# libFuzzer's dictionary. The build folder is build/fuzz
# (TARN_FUZZ_BUILD overrides); it keeps the grown corpus in corpus/<target>/
# between runs and every input that failed in artifacts/<target>/.
#
# Exits non-zero when a replay or a fuzzing run fails: a crash, a broken rule
# of the host boundary, a leak, a timeout or running out of memory. A failing
# input belongs, once fixed, in tests/fuzz/corpus/<target>/regressions/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root"

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }
shift || true
targets=("$@")
mapfile -t known < <(scripts/fuzz-targets.sh)
((${#targets[@]})) || targets=("${known[@]}")
for t in "${targets[@]}"; do
    [[ " ${known[*]} " == *" $t "* ]] || { echo "fuzz.sh: unknown target $t" >&2; exit 2; }
done

build=${TARN_FUZZ_BUILD:-build/fuzz}
real=../shared/fixtures/real

echo "== build $build" >&2
programs=()
for t in "${targets[@]}"; do programs+=("tarn_fuzz_$t"); done
TARN_BUILD_DIR=$build scripts/build.sh fuzz "${programs[@]}" || exit

# Inputs derived from the real samples, for this run only.
derived=$(mktemp -d "$build/seeds-real.XXXXXX")
trap 'rm -rf "$derived"' EXIT
replay_real=()
if [[ -d $real ]]; then
    python3 tests/fuzz/make_seeds.py --derive "$real" "$derived"
    replay_real=("$real")
else
    echo "fuzz.sh: no real samples at $real; only the project's corpus" >&2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for t in "${targets[@]}"; do
    program=$build/tarn_fuzz_$t
    work=$build/corpus/$t
    artifacts=$build/artifacts/$t
    mkdir -p "$work" "$artifacts" "$derived/$t" "$derived/$t-large"
    log=$build/$t.log

    echo "== replay $t" >&2
    start=$SECONDS
    # A scratch folder first: libFuzzer writes only into the first one.
    scratch=$(mktemp -d "$build/replay.XXXXXX")
    if ! "$program" -runs=0 -timeout=120 -rss_limit_mb=4096 \
            -artifact_prefix="$artifacts/" "$scratch" \
            tests/fuzz/corpus/"$t" "${replay_real[@]}" "$derived/$t" "$derived/$t-large" \
            >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        failed+=("replay-$t")
        rm -rf "$scratch"
        continue
    fi
    rm -rf "$scratch"
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" | tail -n 1 >&2 || true
    echo "   replayed in $((SECONDS - start)) s" >&2

    ((seconds > 0)) || continue
    echo "== fuzz $t for $seconds s" >&2
    # Nuitka's handler reads a file of up to 64 KiB once into memory and
    # larger ones from the host: its inputs go past that line.
    max_len=65536
    [[ $t == nuitka ]] && max_len=262144
    if ! "$program" -max_total_time="$seconds" -max_len=$max_len -timeout=25 \
            -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$artifacts/" \
            -dict=tests/fuzz/"$t".dict "$work" tests/fuzz/corpus/"$t" "$derived/$t" \
            >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz.sh: $t failed; the input is in $artifacts/ (log: $log)" >&2
        failed+=("fuzz-$t")
        continue
    fi
    stats='number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb'
    grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::($stats)" "$log" >&2 || true
done

if ((${#failed[@]})); then
    echo "fuzz.sh: failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz.sh: ${targets[*]}: no failure" >&2
