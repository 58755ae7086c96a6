#!/bin/bash
# Runs one test binary with a display and a session bus of its own: a private Xvfb (it picks a
# free display itself) with a window manager on it (openbox: without one, maximize, fullscreen
# and minimize change nothing), a private D-Bus session, and HOME and the XDG folders in a
# throwaway folder, so nothing lands in the real home and no two runs share a display or a bus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mivo-shell-XXXXXX")
xvfb=""
wm=""
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config
export XDG_RUNTIME_DIR=$tmp/run
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1                 # no accessibility bus lookups
export MESA_SHADER_CACHE_DISABLE=true  # WebKit's children would write a shader cache
export GDK_BACKEND=x11
# GTK, GLib, fontconfig and WebKit keep allocations for the life of the process.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/displayfd" 2>"$tmp/xvfb.log" &
xvfb=$!
display=""
read -r -t 60 display < "$tmp/displayfd" || true
[ -n "$display" ] || { echo "run-headless: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

# The window manager says it is ready through its start-up command.
openbox --sm-disable --startup "touch $tmp/wm-ready" >"$tmp/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 600); do
    [ -e "$tmp/wm-ready" ] && break
    kill -0 "$wm" 2>/dev/null || { echo "run-headless: openbox ended" >&2; cat "$tmp/openbox.log" >&2; exit 1; }
    sleep 0.1
done
[ -e "$tmp/wm-ready" ] || { echo "run-headless: openbox did not start" >&2; exit 1; }

dbus-run-session -- "$@"
