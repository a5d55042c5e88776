#!/usr/bin/env bash
# Records in gateway mode between real processes: the stand-in services
# (orlune-devstack) and the backend (orlune-backend) with its own service
# account. A client signs up, claims its name and renames with its own ID token
# in one multi-path write each, as the app does; a name taken in another case
# is refused by the rules; sign-in by username goes through the backend (an
# unknown name and a wrong password answered alike, attempts limited); the
# index builder fills the index from records that collide.
set -euo pipefail
bin="${1:?the folder of orlune-devstack and orlune-backend}"
work=$(mktemp -d /tmp/orlune-records.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

"$bin/orlune-devstack" --run-dir "$work/stack" >"$work/devstack.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'orlune-devstack ready' "$work/devstack.out" && break; sleep 0.1; done
grep -q 'orlune-devstack ready' "$work/devstack.out" || { cat "$work/devstack.out"; fail "the stand-ins did not start"; }
stack="$work/stack/devstack.json"
db=$(json 'd["services"]["firebase-db"]["base_url"]' <"$stack")
auth=$(json 'd["services"]["firebase-auth"]["base_url"]' <"$stack")
key=$(sed -n 's/^FIREBASE_API_KEY=//p' "$work/stack/orlune.env")
demo_password=$(sed -n 's/.*password: \([^ ]*\).*/\1/p' "$work/devstack.out")

"$bin/orlune-backend" --listen 127.0.0.1:0 --no-auth --config "$work/stack/servers.json" --db "$work/backend.db" \
  --service-account "$work/stack/service-account.json" --database-url "$db" --firebase-api-key "$key" \
  --identity-toolkit "$auth/identitytoolkit.googleapis.com" >"$work/backend.out" 2>"$work/backend.err" &
pids+=($!)
for _ in $(seq 100); do grep -q 'signing in usernames' "$work/backend.out" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/backend.out")
[ -n "$port" ] || { cat "$work/backend.out" "$work/backend.err"; fail "the backend did not start"; }
backend="http://127.0.0.1:$port"

# status and body of a request, as "STATUS BODY"
call() {  # method url [body] [extra curl args...]
  local method=$1 url=$2 body=${3:-}
  shift 3 || shift $#
  curl -s -o "$work/body" -w '%{http_code}' -X "$method" -H 'Content-Type: application/json' \
    ${body:+--data "$body"} "$@" "$url"
  printf ' %s' "$(cat "$work/body")"
}
sign_up() {  # email -> "uid idToken"
  call POST "$auth/identitytoolkit.googleapis.com/v1/accounts:signUp?key=$key" \
    "{\"email\":\"$1\",\"password\":\"s3cret-pass\",\"returnSecureToken\":true}" >/dev/null
  json 'd["localId"] + " " + d["idToken"]' <"$work/body"
}
patch_as() {  # idToken body -> status
  call PATCH "$db/.json?auth=$1" "$2" | cut -d' ' -f1
}
sign_in() {  # username password -> "STATUS BODY"
  call POST "$backend/signInWithUsername" "{\"username\":\"$1\",\"password\":\"$2\"}" -D "$work/headers"
}

# The demo account's name is in the index: it signs in by name, in any case.
r=$(sign_in DeMo "$demo_password")
[ "${r%% *}" = 200 ] || fail "the demo account did not sign in by username: $r"

read -r alice alice_token < <(sign_up alice@example.com)
read -r bob bob_token < <(sign_up bob@example.com)
record() { echo "\"users/$1\": {\"email\": \"$2\", \"user_id\": \"$3\", \"first_name\": \"\", \"last_name\": \"\"}"; }
[ "$(patch_as "$alice_token" "{$(record "$alice" alice@example.com Alice), \"usernames/alice\": \"$alice\"}")" = 200 ] ||
  fail "alice could not claim her name"
[ "$(patch_as "$bob_token" "{$(record "$bob" bob@example.com ALICE), \"usernames/alice\": \"$bob\"}")" = 401 ] ||
  fail "bob took a name held in another case"
[ "$(call GET "$db/users/$bob.json?auth=$bob_token" | cut -d' ' -f2-)" = null ] || fail "a refused claim wrote a record"
[ "$(patch_as "$bob_token" "{$(record "$bob" bob@example.com Bob), \"usernames/bob\": \"$bob\"}")" = 200 ] ||
  fail "bob could not claim a free name"
[ "$(call GET "$db/users/$alice.json?auth=$bob_token" | cut -d' ' -f1)" = 401 ] || fail "bob read alice's record"

# Alice renames: the new name claimed and the old released in one write.
[ "$(patch_as "$alice_token" "{\"users/$alice/user_id\": \"Alicia\", \"usernames/alicia\": \"$alice\", \"usernames/alice\": null}")" = 200 ] ||
  fail "alice could not rename"
r=$(sign_in ALICIA s3cret-pass)
[ "${r%% *}" = 200 ] || fail "no sign-in by the new name: $r"
[ "$(json 'd["localId"]' <"$work/body")" = "$alice" ] || fail "the new name signed in another account"
unknown=$(sign_in alice s3cret-pass)
wrong=$(sign_in bob wrong-pass)
[ "${unknown%% *}" = 400 ] || fail "the released name still signs in: $unknown"
[ "$unknown" = "$wrong" ] || fail "an unknown name and a wrong password differ: '$unknown' / '$wrong'"

# Attempts per name are limited.
limited=""
for _ in $(seq 8); do
  r=$(sign_in bob wrong-pass)
  if [ "${r%% *}" = 429 ]; then limited=yes; break; fi
done
[ -n "$limited" ] || fail "eight failed attempts at one name were never limited"
grep -qi '^Retry-After: [0-9]' "$work/headers" || fail "a limited attempt has no Retry-After"

# Records from before the index, two names equal ignoring case: one keeps it.
read -r carol1 _ < <(sign_up carol1@example.com)
read -r carol2 _ < <(sign_up carol2@example.com)
for pair in "$carol1 Carol" "$carol2 cAROL"; do
  set -- $pair
  call PUT "$db/users/$1.json" "{\"email\": \"x@example.com\", \"user_id\": \"$2\"}" -H 'Authorization: Bearer owner' >/dev/null
done
call GET "$db/users.json" "" -H 'Authorization: Bearer owner' >/dev/null
cp "$work/body" "$work/users-before"
"$bin/orlune-backend" --build-username-index --service-account "$work/stack/service-account.json" \
  --database-url "$db" --identity-toolkit "$auth/identitytoolkit.googleapis.com" >"$work/index.out" 2>"$work/index.err" ||
  { cat "$work/index.err"; fail "the index builder failed"; }
call GET "$db/usernames/carol.json" "" -H 'Authorization: Bearer owner' >/dev/null
keeper=$(json 'd' <"$work/body")
case "$keeper" in "$carol1") other=$carol2 ;; "$carol2") other=$carol1 ;; *) fail "carol is held by '$keeper'" ;; esac
[ "$(wc -l <"$work/index.out")" = 1 ] || { cat "$work/index.out"; fail "not one record left without its name"; }
grep -Pq "^$other\t(Carol|cAROL)\tkept by $keeper\$" "$work/index.out" || { cat "$work/index.out"; fail "the listed record"; }
call GET "$db/users.json" "" -H 'Authorization: Bearer owner' >/dev/null
cmp -s "$work/body" "$work/users-before" || fail "the index builder changed a record"

# No password and no token in the backend's log.
for s in s3cret-pass "$demo_password" "$alice_token"; do
  if grep -qF -- "$s" "$work/backend.out" "$work/backend.err"; then fail "a secret reached the backend's log"; fi
done
echo "records in gateway mode: claims, rename, username sign-in (alike refusals, limits) and the index builder all right"
