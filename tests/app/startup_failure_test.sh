#!/usr/bin/env bash
# The real executable under Xvfb with a Firebase set-up that cannot work (no
# service-account file): it prints the configuration report twice and the
# set-up lines, shows a critical box, says why on standard error and exits 1
# once the box is closed.
set -euo pipefail
app="${1:?path of the orlune executable}"
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$work/out" || true; echo "--- stderr"; cat "$work/err" || true; exit 1; }

# Xvfb picks a free display and names it once it accepts connections.
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] && display=":$(head -1 "$work/display")"
[ -n "${display:-}" ] || fail "no Xvfb display"

# A clean environment (leaks of the X libraries at exit are not ours to judge): nothing reaches a real service, no emulator, no file.
env -i PATH="$PATH" HOME="$work" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" LSAN_OPTIONS="${LSAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
  FIREBASE_SERVICE_ACCOUNT_ABS="$work/missing-service-account.json" \
  "$app" >"$work/out" 2>"$work/err" </dev/null &
app_pid=$!

box=""
for _ in $(seq 200); do
  box=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Orlune$' 2>/dev/null | head -1 || true)
  [ -n "$box" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$box" ] || fail "no critical box appeared"
DISPLAY="$display" xdotool windowfocus --sync "$box" key Return
status=0
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "still running after the box was closed"
wait "$app_pid" || status=$?
app_pid=""

[ "$status" = 1 ] || fail "exit status $status, not 1"
[ "$(grep -c '^\[ENV LOADER\] Loading environment from: ' "$work/out")" = 2 ] || fail "the configuration was not loaded twice"
grep -qx 'Firebase Config:' "$work/out" || fail "no Firebase Config: line"
grep -q '^Error initializing Firebase Admin SDK: ' "$work/out" || fail "no admin set-up failure line"
grep -q '^ERROR:root:Orlune could not start: .*Realtime Database' "$work/err" || fail "no start-up failure on standard error"
echo "startup failure: critical box, reason on standard error, exit status 1"
