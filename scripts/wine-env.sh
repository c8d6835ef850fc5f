# Shared by scripts/wine and scripts/test: the project's Wine setup. Sourced, not run.
#
# One private prefix inside build/, one Xvfb display and one wineserver started inside that
# display. A wineserver started without a display makes DXGI unusable for every later process of
# the prefix, so nothing here runs Wine before the display is up.

qs_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qs_wine_dir="${QS_WINE_DIR:-$qs_top/build/wine}"
qs_session_file="$qs_wine_dir/session"

export WINEPREFIX="${QS_WINEPREFIX:-$qs_top/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# winedbg off: a program that calls a function Wine lacks then exits at once instead of hanging in
# the debugger until its test times out.
export WINEDLLOVERRIDES="mscoree,mshtml=;wintab32=n;winedbg.exe=d"
export WINEARCH=win64

qs_wine_bin() {
    local name=$1
    if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return; fi
    command -v "$name" || { echo "scripts/wine: $name not found (run scripts/setup)" >&2; return 1; }
}
QS_WINE=$(qs_wine_bin wine64)
QS_WINESERVER=$(qs_wine_bin wineserver64 2>/dev/null || qs_wine_bin wineserver)

# True while the process runs: `kill -0` alone also answers for one that has ended but is not yet
# reaped (state Z in /proc/PID/stat), and a program started into an Xvfb in that state gets no
# display. With a name, the process must also be that program (the id may have been reused).
qs_pid_running() {
    local pid=${1:-} name=${2:-} state
    [ -n "$pid" ] || return 1
    state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$pid/stat" 2>/dev/null) || return 1
    case "$state" in '' | Z | X | x) return 1 ;; esac
    [ -z "$name" ] || case "$(cat "/proc/$pid/comm" 2>/dev/null)" in "$name"*) ;; *) return 1 ;; esac
}

# Loads the session file of this prefix, whatever state its processes are in.
qs_session_load() {
    [ -f "$qs_session_file" ] || return 1
    # shellcheck disable=SC1090
    . "$qs_session_file"
    [ "${QS_SESSION_PREFIX:-}" = "$WINEPREFIX" ]
}

# Reads the running session (display, Xvfb pid, wineserver pid) when it can still serve a program:
# its Xvfb and its wineserver run. (The display's socket file is no sign: an Xvfb that starts
# elsewhere on the machine may take that number's file over while this one still serves.)
qs_session_read() {
    qs_session_load || return 1
    qs_pid_running "${QS_XVFB_PID:-}" Xvfb || return 1
    qs_pid_running "${QS_WINESERVER_PID:-}" wineserver || return 1
}

# Why the session cannot serve a program, in one line (empty when it can).
qs_session_problem() {
    qs_session_load || { echo "there is no session file for this prefix"; return 0; }
    qs_pid_running "${QS_XVFB_PID:-}" Xvfb || echo "Xvfb pid ${QS_XVFB_PID:-?} $(qs_pid_state "${QS_XVFB_PID:-}")"
    qs_pid_running "${QS_WINESERVER_PID:-}" wineserver ||
        echo "wineserver pid ${QS_WINESERVER_PID:-?} $(qs_pid_state "${QS_WINESERVER_PID:-}")"
}

# What /proc says of a process: its name and state, or that it has gone.
qs_pid_state() {
    local pid=${1:-}
    [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || { echo "has gone"; return 0; }
    echo "is $(cat "/proc/$pid/comm" 2>/dev/null) in state $(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$pid/stat" 2>/dev/null)"
}

# Starts Xvfb on a free display number and waits until it answers.
qs_start_xvfb() {
    mkdir -p "$qs_wine_dir"
    local fifo="$qs_wine_dir/displayfd.$$"
    rm -f "$fifo"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$qs_wine_dir/xvfb.log" 2>&1 &
    QS_XVFB_PID=$!
    local num=""
    read -r -t 20 num <"$fifo" || true
    rm -f "$fifo"
    if [ -z "$num" ]; then
        echo "scripts/wine: Xvfb did not start (see $qs_wine_dir/xvfb.log)" >&2
        kill "$QS_XVFB_PID" 2>/dev/null || true
        return 1
    fi
    export DISPLAY=":$num"
}

# Creates the prefix once (Windows 10), inside the current display.
qs_ensure_prefix() {
    [ -f "$WINEPREFIX/.qs-ready" ] && return 0
    echo "[wine] creating prefix $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX"
    "$QS_WINE" wineboot -i >/dev/null 2>&1
    "$QS_WINE" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    "$QS_WINESERVER" -w
    touch "$WINEPREFIX/.qs-ready"
}

# Starts a session: Xvfb (unless DISPLAY is given), the prefix, a persistent wineserver.
qs_session_start() {
    if qs_session_read; then
        echo "[wine] reusing display $QS_DISPLAY (Xvfb pid $QS_XVFB_PID)" >&2
        export DISPLAY=$QS_DISPLAY
        return 0
    fi
    # A session that is ending or half gone is not reused: what is left of it goes first.
    if qs_session_load; then
        echo "[wine] the last session is gone or ending; starting a new one" >&2
        qs_session_stop
    fi
    mkdir -p "$qs_wine_dir"
    qs_start_xvfb || return 1
    # Any wineserver left from an earlier run may have been started without this display.
    "$QS_WINESERVER" -k 2>/dev/null || true
    "$QS_WINESERVER" -w 2>/dev/null || true
    qs_kill_prefix_leftovers
    qs_ensure_prefix
    # The persistent server is up and listening before any program runs: `wineserver -p` returns
    # once its background copy holds the prefix's lock and socket. A program that found no server
    # would start one of its own, which leaves a few seconds after its last program, and the
    # session would then name a server that has gone.
    if ! "$QS_WINESERVER" -p >/dev/null 2>&1; then
        echo "scripts/wine: the wineserver did not start" >&2
        kill "$QS_XVFB_PID" 2>/dev/null || true
        return 1
    fi
    local ws_pid
    ws_pid=$(qs_prefix_wineserver) || {
        echo "scripts/wine: the wineserver started and left at once" >&2
        kill "$QS_XVFB_PID" 2>/dev/null || true
        return 1
    }
    # A Wine program passes its standard error on to every program it starts, whatever handles
    # it gives them. The first program of a fresh server starts the prefix's background processes
    # (services, plugplay ...), and the first one that needs the desktop starts explorer.exe,
    # which serves the desktop while any program is on it. Either, started by a test, would keep
    # that test's output pipe open, and ctest would wait for the test until the session ends. So
    # a console that idles for the whole session, reading a pipe that never speaks, is the first
    # program here, and the desktop is made at once by a program whose output goes nowhere; the
    # idle console keeps that explorer.exe for the session.
    local feed="$qs_wine_dir/desktop-holder.fifo"
    rm -f "$feed"
    mkfifo "$feed" 2>/dev/null || [ -p "$feed" ]
    sleep infinity 1<>"$feed" 2>/dev/null </dev/null &
    local feed_pid=$!
    "$QS_WINE" cmd.exe /q /k <"$feed" >/dev/null 2>&1 &
    "$QS_WINE" wineboot </dev/null >/dev/null 2>&1 || true
    "$QS_WINE" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
    qs_remove_leftover_service
    cat >"$qs_session_file" <<EOT
QS_DISPLAY=$DISPLAY
QS_XVFB_PID=$QS_XVFB_PID
QS_WINESERVER_PID=$ws_pid
QS_HOLDER_FEED_PID=$feed_pid
QS_SESSION_PREFIX=$WINEPREFIX
EOT
    echo "[wine] session on display $DISPLAY (Xvfb pid $QS_XVFB_PID, wineserver pid $ws_pid)" >&2
}

# A QuillSpringKeeper service left installed by a run that was killed starts again with every
# session of the prefix and would then work on the prefix's system folders; remove it.
qs_remove_leftover_service() {
    grep -q 'Services\\\\QuillSpringKeeper\]' "$WINEPREFIX/system.reg" 2>/dev/null || return 0
    echo "[wine] removing a leftover QuillSpringKeeper service" >&2
    "$QS_WINE" sc stop QuillSpringKeeper </dev/null >/dev/null 2>&1 || true
    "$QS_WINE" sc delete QuillSpringKeeper </dev/null >/dev/null 2>&1 || true
}

# The process id of the wineserver that serves this prefix; fails when none runs.
qs_prefix_wineserver() {
    local dir exe
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        case "$exe" in */wineserver | */wineserver64) ;; *) continue ;; esac
        qs_pid_running "${dir#/proc/}" || continue
        if tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            echo "${dir#/proc/}"
            return 0
        fi
    done
    return 1
}

# Wine processes of this prefix whose server is gone (a run that was killed, or a crash whose
# debugger outlived it) never end on their own and may hold a test's pipes. The prefix is this
# tree's own, so each of them is ours.
qs_kill_prefix_leftovers() {
    local dir exe
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        case "$exe" in */wine64 | */wine | */wine64-preloader | */wine-preloader) ;; *) continue ;; esac
        if tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            kill -9 "${dir#/proc/}" 2>/dev/null || true
        fi
    done
}

# The programs of this prefix that a test started and did not end: any program from outside the
# Windows folder (the tests' own, the host, the runners), and any command prompt but the session's
# idle one. Wine's own background programs are not listed. One line each: process id and command.
qs_stray_processes() {
    local dir exe command input
    local holder="$qs_wine_dir/desktop-holder.fifo"
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        case "$exe" in */wine64 | */wine | */wine64-preloader | */wine-preloader) ;; *) continue ;; esac
        tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        command=$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | sed 's/ *$//')
        case "${command,,}" in
            c:\\windows\\system32\\cmd.exe* | start.exe\ /exec\ cmd.exe*)
                input=$(readlink "$dir/fd/0" 2>/dev/null)
                [ "$input" = "$holder" ] && continue ;;
            c:\\windows\\* | start.exe* | "") continue ;;
        esac
        echo "${dir#/proc/} $command"
    done
}

# Ends the session: the wineserver first (it ends the prefix's processes), then Xvfb, each checked
# by its own process id.
qs_session_stop() {
    qs_session_load || { rm -f "$qs_session_file"; return 0; }
    if qs_pid_running "${QS_WINESERVER_PID:-}" wineserver; then
        # Asking the server to end kills the prefix's processes with it; a bare kill of the
        # server would leave services.exe, explorer.exe and friends running unattached.
        "$QS_WINESERVER" -k 2>/dev/null || true
        for _ in $(seq 50); do qs_pid_running "$QS_WINESERVER_PID" || break; sleep 0.1; done
        if qs_pid_running "$QS_WINESERVER_PID" wineserver; then
            kill "$QS_WINESERVER_PID" 2>/dev/null || true
            for _ in $(seq 50); do qs_pid_running "$QS_WINESERVER_PID" || break; sleep 0.1; done
            if qs_pid_running "$QS_WINESERVER_PID" wineserver; then kill -9 "$QS_WINESERVER_PID"; fi
        fi
    fi
    qs_kill_prefix_leftovers
    if qs_pid_running "${QS_HOLDER_FEED_PID:-}" sleep; then kill "$QS_HOLDER_FEED_PID"; fi
    rm -f "$qs_wine_dir/desktop-holder.fifo"
    if qs_pid_running "${QS_XVFB_PID:-}" Xvfb; then
        kill "$QS_XVFB_PID" 2>/dev/null || true
        for _ in $(seq 50); do qs_pid_running "$QS_XVFB_PID" || break; sleep 0.1; done
        if qs_pid_running "$QS_XVFB_PID" Xvfb; then kill -9 "$QS_XVFB_PID"; fi
    fi
    rm -f "$qs_session_file"
    echo "[wine] session stopped" >&2
}
