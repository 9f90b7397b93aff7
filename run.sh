#!/usr/bin/env bash
# Runs 7-Zip with Tarn loaded.
#
#   ./run.sh [7-Zip arguments]    e.g.  ./run.sh l -slt app.exe
#                                       ./run.sh x -oout -tCArchive app.exe
#   ./run.sh                      the same as ./run.sh i (formats and libraries)
#   ./run.sh --linux [...]        the Linux host (not yet available)
#
# Installs what is missing (scripts/deps.sh), builds build/win64 when out of
# date (scripts/build.sh win64), then runs the Windows 7-Zip console under wine
# (scripts/host-win.sh) from the current folder, with the arguments unchanged.
# stdout is 7-Zip's output only; the exit code is 7-Zip's (0 ok, 1 warning,
# 2 error, 7 bad command line, ...), or 125 when install or build failed.
# Install/build output is shown on a terminal and kept in build/run.log
# otherwise (printed to stderr if a step fails); TARN_VERBOSE=1 always shows it.
set -uo pipefail

root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd -P)

if [[ ${1-} == --linux ]]; then
    echo "run.sh: the Linux host is not yet available" >&2
    exit 2
fi

# Runs a preparation step with its output kept off stdout.
step() {
    if [[ ${TARN_VERBOSE:-} == 1 || -t 2 ]]; then
        "$@" >&2
    else
        mkdir -p "$root/build"
        "$@" >"$root/build/run.log" 2>&1 || {
            local rc=$?
            cat "$root/build/run.log" >&2
            return "$rc"
        }
    fi
}

step "$root/scripts/deps.sh" || { echo "run.sh: installing the dependencies failed" >&2; exit 125; }
step "$root/scripts/build.sh" win64 || { echo "run.sh: building build/win64 failed" >&2; exit 125; }

(($#)) || set -- i
exec "$root/scripts/host-win.sh" "$@"
