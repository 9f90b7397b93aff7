#!/usr/bin/env bash
# Runs the real Linux 7-Zip (.deps/7zip-linux/7z, a copy of Debian's
# /usr/lib/p7zip) with Tarn loaded from its Formats/ folder.
#
#   scripts/host-linux.sh ARGS...    e.g.  scripts/host-linux.sh l -slt some.pyz
#
# - Copies build/linux/Tarn.64.so into .deps/7zip-linux/Formats/ when it
#   differs (TARN_PLUGIN=<path> loads another module; TARN_PLUGIN= none).
# - The host finds Formats/ beside argv[0], so it is called by its full path.
# - stdout, stderr and the exit code are 7-Zip's own; 125 if the host is not
#   prepared. TARN_HOST_WRAPPER (e.g. "valgrind --error-exitcode=99") runs the
#   host under another program.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
host=$root/.deps/7zip-linux
if [[ ! -x $host/7z ]]; then
    echo "host-linux.sh: the Linux host is not prepared; run scripts/deps.sh" >&2
    exit 125
fi
plugin=${TARN_PLUGIN-$root/build/linux/Tarn.64.so}
installed=$host/Formats/Tarn.64.so
mkdir -p "$host/Formats"
if [[ -n $plugin && -f $plugin ]]; then
    if ! cmp -s "$plugin" "$installed"; then
        tmp=$host/.Tarn.64.so.$$
        if ! { cp "$plugin" "$tmp" && mv -f "$tmp" "$installed"; }; then
            rm -f "$tmp"
            echo "host-linux.sh: cannot install $plugin" >&2
            exit 125
        fi
    fi
elif [[ -e $installed ]]; then
    rm -f "$installed"
fi
# shellcheck disable=SC2086 # the wrapper is a command line
exec ${TARN_HOST_WRAPPER:-} "$host/7z" "$@"
