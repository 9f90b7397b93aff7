#!/usr/bin/env bash
# Static analysis of the tree; a warning of any tool fails it:
#
#   scripts/lint.sh [TOOL...]    the tools named, or all five:
#                                clang-tidy clang-tidy-win64 cppcheck shellcheck pyflakes
#
#   clang-tidy        over build/native/compile_commands.json, with .clang-tidy
#                     (and tests/.clang-tidy for the tests): every C++ file of
#                     the library, the fake host and the tests, and the
#                     project's headers they include
#   clang-tidy-win64  the same over build/win64's (MinGW) database, for the
#                     files that hold Windows-only code; clang reads them with
#                     MinGW's own C++ library headers
#   cppcheck          the native database, --enable=warning,performance,portability
#   (shell scripts)   shellcheck on every shell script of the tree (git's
#                     *.sh and those that start with a shell's #! line)
#   (Python)          pyflakes on every Python file of the tree
#
# Needs the native and the win64 build folders (scripts/build.sh native,
# scripts/build.sh win64; ./test.sh lint builds them). TARN_JOBS sets the
# parallel jobs (default 2). Prints each tool's findings and a line per tool.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root" || exit 1
jobs=${TARN_JOBS:-2}

tools=("$@")
((${#tools[@]})) || tools=(clang-tidy clang-tidy-win64 cppcheck shellcheck pyflakes)

# The project's own folders: clang-tidy reports findings in their headers,
# not in the system's, googletest's or the cross-built libraries'.
header_filter="^$root/(archive|crypto|formats|inflate|library|platform|plugin|streams|tests)/"

# The project's C++ files of a build folder's compile database.
database_files() {
    python3 - "$1/compile_commands.json" "$root/" <<'EOF'
import json, sys
database, root = sys.argv[1], sys.argv[2]
files = sorted({e["file"] for e in json.load(open(database))
                if e["file"].startswith(root) and "/.deps/" not in e["file"]})
print("\n".join(files))
EOF
}

need_database() {
    if [[ ! -f $1/compile_commands.json ]]; then
        echo "lint.sh: no $1/compile_commands.json: run scripts/build.sh ${1#build/}" >&2
        return 1
    fi
}

# clang-tidy on each file (in parallel); fails when any run reports.
run_tidy() {
    local build=$1
    shift
    local log rc=0
    log=$(mktemp)
    xargs -d '\n' -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --header-filter="$header_filter" "$@" \
        >"$log" 2>&1 || rc=1
    # clang-tidy says how many warnings it generated in other files; the
    # findings are the lines with a place.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log"
    rm -f "$log"
    return "$rc"
}

lint_clang_tidy() {
    need_database build/native || return 1
    database_files build/native | run_tidy build/native
}

lint_clang_tidy_win64() {
    need_database build/win64 || return 1
    # The MinGW compiler's own C++ library headers, which clang does not
    # find by itself for Debian's x86_64-w64-mingw32-g++-posix.
    local compiler dir extra=(--extra-arg-before=--target=x86_64-w64-mingw32)
    compiler=$(python3 -c '
import json, shlex, sys
print(shlex.split(json.load(open(sys.argv[1]))[0]["command"])[0])' build/win64/compile_commands.json)
    while read -r dir; do
        [[ $dir == */include/c++* ]] && extra+=("--extra-arg=-isystem$dir")
    done < <("$compiler" -E -x c++ -v /dev/null 2>&1 | sed -n '/^#include <...>/,/^End of/{s/^ //p}')
    # gcc's gnu_printf format attribute (MinGW's printf), which clang does
    # not know: only the warning that it ignores it is silenced.
    extra+=(--extra-arg=-Wno-ignored-attributes)
    # The files with code for Windows alone.
    database_files build/win64 | xargs -d '\n' grep -l -E '_WIN32|__MINGW' |
        run_tidy build/win64 "${extra[@]}"
}

lint_cppcheck() {
    need_database build/native || return 1
    local work rc=0
    work=$(mktemp -d)
    # The database less googletest's own sources: the project's files only.
    python3 -c '
import json, sys
database, root = sys.argv[1], sys.argv[2]
print(json.dumps([e for e in json.load(open(database))
                  if e["file"].startswith(root) and "/.deps/" not in e["file"]]))
' build/native/compile_commands.json "$root/" >"$work/compile_commands.json"
    mkdir -p "$work/cache"
    # The headers of the system and of googletest are not read (cppcheck
    # needs none of them); its findings in the project's headers count.
    cppcheck --project="$work/compile_commands.json" --enable=warning,performance,portability \
        --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 --quiet -j "$jobs" \
        --cppcheck-build-dir="$work/cache" \
        --template='{file}:{line}:{column}: {severity}: {message} [{id}]' || rc=1
    rm -rf "$work"
    return "$rc"
}

lint_shellcheck() {
    local files=() f
    while read -r f; do
        [[ -f $f ]] || continue
        if [[ $f == *.sh ]] || head -n 1 "$f" | grep -qE '^#!.*\b(ba)?sh\b'; then files+=("$f"); fi
    done < <(git ls-files --cached --others --exclude-standard)
    shellcheck -x "${files[@]}"
}

lint_pyflakes() {
    local files=()
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.py')
    pyflakes3 "${files[@]}"
}

failed=()
for tool in "${tools[@]}"; do
    case $tool in
        clang-tidy|clang-tidy-win64|cppcheck|shellcheck|pyflakes) ;;
        *) echo "lint.sh: unknown tool $tool" >&2; exit 2 ;;
    esac
    echo "== $tool"
    start=$SECONDS
    if "lint_${tool//-/_}"; then
        echo "lint $tool: clean ($((SECONDS - start)) s)"
    else
        echo "lint $tool: FAILED ($((SECONDS - start)) s)"
        failed+=("$tool")
    fi
done
if ((${#failed[@]})); then
    echo "lint.sh: findings of ${failed[*]}" >&2
    exit 1
fi
