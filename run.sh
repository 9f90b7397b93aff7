#!/usr/bin/env bash
# Runs 7-Zip with Tarn loaded.
#
#   ./run.sh [7-Zip arguments]    e.g.  ./run.sh l -slt app.exe
#                                       ./run.sh x -oout -tCArchive app.exe
#                                       ./run.sh i   (formats and libraries)
#   ./run.sh                      the demo: lists build/demo/demo.pydata, the
#                                 PYZ archive it holds (build/demo/demo.pyz) and a
#                                 Nuitka onefile program (build/demo/demo_nuitka)
#   ./run.sh --linux [...]        the same with the real Linux 7-Zip (Debian's
#                                 p7zip-full 7-Zip, a copy in .deps/7zip-linux)
#
# Installs what is missing (scripts/deps.sh), builds build/win64 when out of
# date (scripts/build.sh win64), then runs the Windows 7-Zip console under wine
# (scripts/host-win.sh) from the current folder, with the arguments unchanged.
# Without arguments it writes the demo files with tests/fixtures/make_fixture.py
# (again only when the generator changed) and runs `l` on them from the root.
# stdout is 7-Zip's output only; the exit code is 7-Zip's (0 ok, 1 warning,
# 2 error, 7 bad command line, ...), or 125 when install or build failed.
# Install/build output is shown on a terminal (CMake's lines for what was up
# to date left out, so that a call that changes nothing prints only 7-Zip's
# output) and kept in build/run.log otherwise (printed to stderr if a step
# fails); TARN_VERBOSE=1 always shows all of it.
set -uo pipefail

root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd -P)

host=win64
if [[ ${1-} == --linux ]]; then
    host=linux
    shift
fi

# CMake's lines that say nothing was to be done: a terminal is spared them.
quiet_lines='Built target |Checking that every include points down|^-- layers: every include points down|Consolidate compiler generated dependencies|^make(\[[0-9]+\])?: (Entering|Leaving|Nothing to be done)'

# Runs a preparation step with its output kept off stdout.
step() {
    if [[ ${TARN_VERBOSE:-} == 1 ]]; then
        "$@" >&2
    elif [[ -t 2 ]]; then
        # What is built or installed is shown as it happens; a build that
        # finds everything up to date prints nothing.
        "$@" 2>&1 | grep --line-buffered -vE "$quiet_lines" >&2
        return "${PIPESTATUS[0]}"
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
# Only the plug-in: a test program that does not build must not stop 7-Zip.
step "$root/scripts/build.sh" "$host" Tarn || { echo "run.sh: building build/$host failed" >&2; exit 125; }

# Writes the demo files in build/demo/ unless they are there and were made by
# the generator and Python as they are now (kept beside them: the hashes of the
# generator's files and the Python version, which shapes the marshal data).
make_demo() {
    local dir=$root/build/demo fixtures=$root/tests/fixtures stamp
    stamp=$(cd "$fixtures" && sha256sum make_fixture.py pyi_fixtures.py nuitka_fixtures.py &&
            python3 --version) || return
    if [[ -f $dir/demo.pydata && -f $dir/demo.pyz && -f $dir/demo_nuitka &&
          -f $dir/demo.stamp && $(<"$dir/demo.stamp") == "$stamp" ]]; then
        return 0
    fi
    mkdir -p "$dir" &&
        python3 "$fixtures/make_fixture.py" demo "$dir/demo.pydata.tmp" &&
        python3 "$fixtures/make_fixture.py" pyz-demo "$dir/demo.pyz.tmp" &&
        python3 "$fixtures/make_fixture.py" nuitka-demo "$dir/demo_nuitka.tmp" &&
        mv -f "$dir/demo.pydata.tmp" "$dir/demo.pydata" &&
        mv -f "$dir/demo.pyz.tmp" "$dir/demo.pyz" &&
        mv -f "$dir/demo_nuitka.tmp" "$dir/demo_nuitka" &&
        printf '%s\n' "$stamp" >"$dir/demo.stamp"
}

if (($# == 0)); then
    step make_demo || { echo "run.sh: writing the demo package failed" >&2; exit 125; }
    cd "$root" || exit 125
    # The package, then the PYZ archive it holds (the same bytes as its
    # PYZ-00.pyz entry), then a Nuitka onefile program.
    set -- l -an '-ai!build/demo/demo.pydata' '-ai!build/demo/demo.pyz' '-ai!build/demo/demo_nuitka'
fi
if [[ $host == linux ]]; then
    exec "$root/scripts/host-linux.sh" "$@"
fi
exec "$root/scripts/host-win.sh" "$@"
