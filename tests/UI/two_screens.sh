#!/usr/bin/env bash
# Runs QtTest functions of a widget test on an Xvfb with two X screens, which
# the offscreen platform cannot give: usage two_screens.sh TEST FUNCTION...
set -euo pipefail
test_bin=${1:?test executable}
shift
run=$(mktemp -d /tmp/orlune-screens.XXXXXX)
xvfb=
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
Xvfb -displayfd 5 -screen 0 1280x800x24 -screen 1 1024x768x24 -nolisten tcp -noreset \
  5>"$run/display" 2>"$run/xvfb.err" &
xvfb=$!
for ((i = 0; i < 100; i++)); do [ -s "$run/display" ] && break; sleep 0.1; done
[ -s "$run/display" ] || { echo "Xvfb did not start: $(tail -n 3 "$run/xvfb.err")" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$run/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$run"
# No session bus: the screensaver hold finds none and carries on.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/no-bus"
# LeakSanitizer's exit-time tracer can fail on a real X connection's threads;
# the same test's offscreen runs check leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$test_bin" "$@"
