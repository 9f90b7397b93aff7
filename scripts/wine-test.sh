#!/usr/bin/env bash
# Runs a test program of the Windows build under wine: the emulator that
# cmake/mingw-w64.cmake gives CTest, which runs
# "scripts/wine-test.sh tarn_unit_tests.exe ARGS..." (also to list the tests).
#
# Wine, rarely, fails to start a process: the program prints nothing at all,
# and wine ends with a failure code, saying on stderr at most lines of its
# own ("wine: ...", "0024:err:..."). Such a run never reached the program, so
# it is run once more, and that is said on stderr. A run whose program printed
# anything, on either stream, reached it (a test that ran and failed, or a
# program that crashed after its first line) and is never run again; nor is
# a run that ended with code 0. stdout, stderr and the exit code are the
# last run's. TARN_WINE names the wine program (default: wine).
set -uo pipefail

wine=${TARN_WINE:-wine}
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT

# Whether the last run reached the program.
reached() {
    ((rc == 0)) || [[ -s $out ]] ||
        grep -qvE '^(wine: |wine client error|[0-9a-f]{4}:(err|fixme|warn|trace):)' "$err"
}

"$wine" "$@" >"$out" 2>"$err"
rc=$?
if ! reached; then
    {
        echo "wine-test.sh: wine did not start ${1##*/} (exit $rc, nothing printed by it);" \
            "running it again"
        cat "$err"
    } >&2
    "$wine" "$@" >"$out" 2>"$err"
    rc=$?
fi
cat "$out"
cat "$err" >&2
exit "$rc"
