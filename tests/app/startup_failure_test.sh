#!/usr/bin/env bash
# The real executable under Xvfb with a Firebase set-up that cannot work (no
# service-account file, or a relative path to one): it prints the configuration report twice and the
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

# One start with FIREBASE_SERVICE_ACCOUNT_ABS set to $1 (and ORLUNE_GATEWAY_URL
# to $3 when given); the reason on standard error must match $2.
run_case() {
  local abs=$1 reason=$2 gateway=${3:-} box="" status=0
  : >"$work/out"; : >"$work/err"
  # A clean environment (leaks of the X libraries at exit are not ours to judge): nothing reaches a real service, no emulator, no file.
  # The working folder holds a service-account file: a relative path must not lead to it or any other.
  ( cd "$work" && exec env -i PATH="$PATH" HOME="$work" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" LSAN_OPTIONS="${LSAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    FIREBASE_SERVICE_ACCOUNT_ABS="$abs" ${gateway:+ORLUNE_GATEWAY_URL="$gateway"} \
    "$app" >"$work/out" 2>"$work/err" </dev/null ) &
  app_pid=$!

  for _ in $(seq 200); do
    box=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Orlune$' 2>/dev/null | head -1 || true)
    [ -n "$box" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$box" ] || fail "$abs: no critical box appeared"
  DISPLAY="$display" xdotool windowfocus --sync "$box" key Return
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "$abs: still running after the box was closed"
  wait "$app_pid" || status=$?
  app_pid=""

  [ "$status" = 1 ] || fail "$abs: exit status $status, not 1"
  [ "$(grep -c '^\[ENV LOADER\] Loading environment from: ' "$work/out")" = 2 ] || fail "$abs: the configuration was not loaded twice"
  grep -qx 'Firebase Config:' "$work/out" || fail "$abs: no Firebase Config: line"
  grep -q '^Error initializing Firebase Admin SDK: ' "$work/out" || fail "$abs: no admin set-up failure line"
  local why=".*Realtime Database.*$reason"
  [ -z "$gateway" ] || why="$reason"
  grep -q "^ERROR:root:Orlune could not start: $why" "$work/err" ||
    fail "$abs: no start-up failure naming the reason on standard error"
}

printf '{}' >"$work/service-account.json"
run_case "$work/missing-service-account.json" "missing-service-account.json"
run_case "service-account.json" "FIREBASE_SERVICE_ACCOUNT_ABS must be an absolute path"
# A gateway address that cannot carry a token safely stops the start, never falls back to direct mode.
run_case "$work/missing-service-account.json" "ORLUNE_GATEWAY_URL must use https:// unless it names a loopback address" \
  "http://gateway.example.org"
echo "startup failure: critical box, reason on standard error, exit status 1"
