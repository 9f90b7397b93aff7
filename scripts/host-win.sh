#!/usr/bin/env bash
# Runs the real Windows 7-Zip console (.deps/7zip-win/7z.exe) under wine with
# Tarn loaded from its Formats/ folder.
#
#   scripts/host-win.sh ARGS...      e.g.  scripts/host-win.sh l -slt some.pyz
#
# - Copies build/win64/Tarn.64.dll into .deps/7zip-win/Formats/ when it differs
#   (TARN_PLUGIN=<path> loads another DLL; TARN_PLUGIN= runs without a plug-in).
# - Runs from the caller's current folder: relative paths work, and absolute
#   Linux paths too (wine maps / to Z:).
# - stdout, stderr and the exit code are 7-Zip's own, byte for byte (7z.exe
#   writes CR LF line ends). If the host cannot be started at all: exit 125.
# - Keeps a wine server for the prefix .deps/wineprefix running between calls
#   so later starts are fast; it ends by itself after TARN_WINESERVER_LINGER
#   seconds without clients (default 300; "forever" keeps it until killed).
#
# Sourcing this file (". scripts/host-win.sh") only defines the functions
# tarn_wine_env, tarn_wineserver_start, tarn_wine_run and tarn_wineserver_stop,
# for running other Windows programs (e.g. the unit tests, another copy of
# 7-Zip) in the same prefix.

tarn_wine_env() {
    TARN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
    TARN_DEPS=$TARN_ROOT/.deps
    TARN_7ZIP_WIN=$TARN_DEPS/7zip-win
    TARN_WINEPREFIX=$TARN_DEPS/wineprefix
    export TARN_ROOT TARN_DEPS TARN_7ZIP_WIN TARN_WINEPREFIX
    export WINEPREFIX=$TARN_WINEPREFIX
    export WINEDEBUG=${WINEDEBUG:--all}
}

# Starts the prefix's persistent wine server unless one is running already
# (then wineserver exits at once with status 2), and with it wine's system
# processes (services.exe, winedevice.exe, ...), which live as long as the
# server. Neither may hold any of the caller's descriptors: the system
# processes inherit the standard handles of the program that starts them, and
# a pipe kept open there would make whoever reads our output wait minutes for
# the server to end. So both start here with /dev/null and nothing else open.
tarn_wineserver_start() {
    local linger=${TARN_WINESERVER_LINGER:-300} opt
    if [[ $linger == forever ]]; then opt=-p; else opt=-p$linger; fi
    [[ -d $WINEPREFIX ]] || return 0
    (
        local fd
        for fd in /proc/"$BASHPID"/fd/*; do
            fd=${fd##*/}
            ((fd > 2)) && eval "exec $fd>&-"
        done 2>/dev/null
        exec </dev/null >/dev/null 2>&1
        if wineserver "$opt"; then
            wine cmd.exe /c exit 0
        fi
    ) || true
}

# Runs a Windows program under wine (tarn_wine_run PROGRAM ARGS...). Wine,
# rarely (about one start in 600 here), fails to start a process without a
# word: a run that fails having printed nothing at all never reached the
# program (7-Zip prints its banner before anything else), so it is run once
# more, and that is said on stderr. Output to a terminal goes straight
# through (a password prompt must show at once), without the second try.
tarn_wine_run() {
    if [[ -t 1 || -t 2 ]]; then
        wine "$@"
        return
    fi
    local out err rc
    out=$(mktemp) && err=$(mktemp) || return 125
    wine "$@" >"$out" 2>"$err"
    rc=$?
    if ((rc != 0)) && [[ ! -s $out && ! -s $err ]]; then
        echo "host-win.sh: ${1##*/} ended $rc without any output; running it again" >&2
        wine "$@" >"$out" 2>"$err"
        rc=$?
    fi
    cat "$out"
    cat "$err" >&2
    rm -f "$out" "$err"
    return "$rc"
}

# Stops the prefix's wine server (and so its system processes).
tarn_wineserver_stop() {
    [[ -d $WINEPREFIX ]] || return 0
    wineserver -k </dev/null >/dev/null 2>&1 || true
}

_tarn_host_win_main() {
    tarn_wine_env
    local exe=$TARN_7ZIP_WIN/7z.exe formats=$TARN_7ZIP_WIN/Formats
    if [[ ! -f $exe || ! -f $WINEPREFIX/.tarn-ready ]]; then
        echo "host-win.sh: the Windows host is not prepared; run scripts/deps.sh" >&2
        return 125
    fi
    if ! command -v wine >/dev/null 2>&1; then
        echo "host-win.sh: wine is not installed; run scripts/deps.sh" >&2
        return 125
    fi

    local plugin=${TARN_PLUGIN-$TARN_ROOT/build/win64/Tarn.64.dll}
    local installed=$formats/Tarn.64.dll
    mkdir -p "$formats"
    if [[ -n $plugin && -f $plugin ]]; then
        if ! cmp -s "$plugin" "$installed"; then
            # Copy beside Formats/ and rename: a 7z.exe started meanwhile sees
            # either the old or the new DLL, never half a file or a temp name.
            local tmp=$TARN_7ZIP_WIN/.Tarn.64.dll.$$
            if ! { cp "$plugin" "$tmp" && mv -f "$tmp" "$installed"; }; then
                rm -f "$tmp"
                echo "host-win.sh: cannot install $plugin" >&2
                return 125
            fi
        fi
    elif [[ -e $installed ]]; then
        # No plug-in built (or none wanted): do not run a stale copy.
        rm -f "$installed"
    fi

    tarn_wineserver_start
    tarn_wine_run "$exe" "$@"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    _tarn_host_win_main "$@"
    exit
fi
