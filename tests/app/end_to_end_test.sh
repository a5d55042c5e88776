#!/usr/bin/env bash
# The real executable under Xvfb against the stand-in services and the real
# backend, in gateway mode (the app holds no paid key; the backend relays the
# language model and the image service): sign-in, Spotify consent in a
# browser, Start, an image and a prompt on screen, then the window closed.
# Checks the exit status, what each service was asked, and that no secret
# reached either output stream. Then the same without a Spotify account,
# following the stand-ins' desktop player.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/orlune-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
run="$work/demo"
mkdir -p "$run"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Whoever runs the demo keeps their own Spotify token cache: the run's app
# deletes and writes only the one in its run folder.
user_home="$work/user-home"
mkdir -p "$user_home"
printf 'the user'"'"'s own token' >"$user_home/.spotify_cache"

status=0
HOME="$user_home" "$root/scripts/demo" --headless --no-build --run-dir "$run" --image-timeout 120 \
  >"$run/demo.out" 2>&1 || status=$?
cat "$run/demo.out"
[ "$status" = 0 ] || fail "the headless run ended with status $status"
[ "$(cat "$user_home/.spotify_cache" 2>/dev/null)" = "the user's own token" ] ||
  fail "the demo deleted or wrote the user's ~/.spotify_cache"
[ -s "$run/home/.spotify_cache" ] || fail "the run's app kept no token cache in its run folder"
grep -q '^drive: image on screen' "$run/demo.out" || fail "no image reached the screen"
grep -q '^drive: prompt pane: ' "$run/demo.out" || fail "no prompt in the prompt pane"
grep -q '^drive: the app exited with status 0$' "$run/demo.out" || fail "the app did not exit with status 0"
[ -s "$run/screenshot.png" ] || fail "no screenshot"

out="$run/logs/app.out" err="$run/logs/app.err"
# The backend assigned a key and heard the user leave.
grep -q '^✅ Assigned to demo-1 with key STABLE\.\.\.$' "$out" || fail "no assignment line"
grep -q '^✅ Server user count decremented$' "$out" || fail "the leave request did not succeed"

# Gateway mode: the app had no paid key and no Spotify secret, said so, and the backend relayed.
for k in Chat_Gpt_Key STABLE_DIFF_KEY_A SPOTIFY_CLIENT_SECRET OPENAI_BASE_URL STABLE_DIFF_BASE_URL; do
  if grep -q "^$k=" "$run/app/share/orlune/envorment.env"; then fail "the app's settings hold $k"; fi
done
grep -q '^ORLUNE_GATEWAY_URL=http://127\.0\.0\.1:' "$run/app/share/orlune/envorment.env" || fail "the app was not in gateway mode"
grep -q '^FIREBASE_SERVICE_ACCOUNT_' "$run/app/share/orlune/envorment.env" && fail "the app's settings name a service account in gateway mode"
[ -e "$run/app/share/orlune/service-account.json" ] && fail "the app was given a service-account file in gateway mode"
grep -q '^\[ENV\] Chat_Gpt_Key = \[UNUSED: held by the gateway\]$' "$out" || fail "the report did not mark the chat key as the gateway's"
grep -q '^orlune-backend relaying to http://127\.0\.0\.1:' "$run/logs/backend.out" || fail "the backend did not relay"

# What each stand-in was asked.
/usr/bin/python3 - "$run/stack/stats.json" <<'PY' || fail "a service was not used as expected"
import json, sys
s = json.load(open(sys.argv[1]))
need = {"spotify": 3, "accounts": 2, "openai": 3, "images": 2, "firebase-auth": 1, "firebase-db": 1}
bad = [f"{k}: {s.get(k, {}).get('requests', 0)} < {n}" for k, n in need.items()
       if s.get(k, {}).get("requests", 0) < n]
if bad:
    print("too few requests: " + ", ".join(bad), file=sys.stderr)
    sys.exit(1)
PY

# No secret on either stream: the keys of the run, the private key, the password.
mapfile -t secrets < <(sed -n -e 's/^\(SPOTIFY_CLIENT_SECRET\|Chat_Gpt_Key\|STABLE_DIFF_KEY_A\|FIREBASE_API_KEY\)=//p' \
  "$run/stack/orlune.env")
secrets+=("$(sed -n 's/.*password: \([^ ]*\).*/\1/p' "$run/demo.out" | head -n 1)")
secrets+=("$(/usr/bin/python3 -c 'import json,sys; k=json.load(open(sys.argv[1]))["private_key"]; print(k.splitlines()[5])' \
  "$run/stack/service-account.json")")
[ "${#secrets[@]}" -ge 6 ] || fail "could not read the run's secrets"
for s in "${secrets[@]}"; do
  [ ${#s} -ge 8 ] || fail "a secret of the run is unexpectedly short"
  if grep -qF -- "$s" "$out" "$err"; then fail "a secret appeared on the app's output"; fi
done

# Standard error holds the log records only; no error or warning among them.
if grep -v -E '^(INFO|DEBUG):root:' "$err" | grep -E '^(ERROR|WARNING|CRITICAL):|^QObject|^QThread|^QWidget|^Qt' >&2; then
  fail "unexpected errors on standard error"
fi
# Without a Spotify account: the app follows the stand-ins' desktop player on
# the run's session bus, and asks Spotify nothing at all.
follow="$work/follow"
mkdir -p "$follow"
status=0
HOME="$user_home" "$root/scripts/demo" --headless --no-build --desktop-player --run-dir "$follow" --image-timeout 120 \
  >"$follow/demo.out" 2>&1 || status=$?
cat "$follow/demo.out"
[ "$status" = 0 ] || fail "the headless run that follows a desktop player ended with status $status"
grep -q '^drive: pressed Follow Demo Player$' "$follow/demo.out" || fail "the box offered no Follow Demo Player"
grep -q '^drive: song box: Following Demo Player$' "$follow/demo.out" || fail "the song box did not name the player"
grep -q '^drive: image on screen' "$follow/demo.out" || fail "no image reached the screen while following"
grep -q '^drive: the app exited with status 0$' "$follow/demo.out" || fail "the app did not exit with status 0"
[ -e "$follow/home/.spotify_cache" ] && fail "a run without Spotify wrote a token cache"
fout="$follow/logs/app.out" ferr="$follow/logs/app.err"
for k in SPOTIFY_CLIENT_ID SPOTIFY_CLIENT_SECRET SPOTIFY_REDIRECT_URL; do
  grep -q "^\[ENV\] $k = \[UNUSED: Spotify is not configured; a desktop player is followed\]$" "$fout" ||
    fail "the report did not mark $k unused"
done
grep -q '^\[ENV WARNING\] Missing keys: .*SPOTIFY' "$fout" && fail "the report called a Spotify entry missing"
/usr/bin/python3 - "$follow/stack/stats.json" <<'PY' || fail "a service was not used as expected while following"
import json, sys
s = json.load(open(sys.argv[1]))
asked = {k: s.get(k, {}).get("requests", 0) for k in ("spotify", "accounts", "openai", "images")}
bad = [f"{k}: {asked[k]} requests" for k in ("spotify", "accounts") if asked[k] != 0]
bad += [f"{k}: {asked[k]} < {n}" for k, n in (("openai", 3), ("images", 2)) if asked[k] < n]
if bad:
    print("following a desktop player: " + ", ".join(bad), file=sys.stderr)
    sys.exit(1)
PY
if grep -v -E '^(INFO|DEBUG):root:' "$ferr" | grep -E '^(ERROR|WARNING|CRITICAL):|^QObject|^QThread|^QWidget|^Qt' >&2; then
  fail "unexpected errors on standard error while following"
fi
echo "PASS"
