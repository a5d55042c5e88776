#!/usr/bin/env bash
# Builds the Debian package from the build folder (cpack -G DEB, into a
# temporary folder) and checks it: control fields, dependencies computed from
# the executables' libraries, the file list, the .desktop entry, Debian's own
# checker (lintian: no error, no warning, no hardening-* tag even among the
# informational ones), the example systemd unit's exposure as systemd scores
# it (at most 2.0), the shipped settings (gateway mode, public values only; no
# private key, paid key, client secret or service account in any file), and
# that the packaged application reads the user's settings, then those of
# <prefix>/share/orlune.
set -euo pipefail
cpack="${1:?cpack}"
build="${2:?build folder}"
version="${3:?package version}"
shift 3
executables=("$@")
[ ${#executables[@]} -gt 0 ] || { echo "FAIL: no executables named"; exit 1; }

work="$(mktemp -d)"
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
arch="$(dpkg --print-architecture)"
deb="$work/out/orlune_${version}_${arch}.deb"
[ -f "$deb" ] || { ls -l "$work/out"; fail "no $(basename "$deb")"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orlune ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Section)" ] || fail "no Section"
description="$(field Description)"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 2 ] || fail "Description has no long part: $description"

# Every library the executables link is named by the package that holds it,
# with the version dpkg-shlibdeps worked out.
depends="$(field Depends)"
wanted=(libc6 libstdc++6 libqt5core5a libqt5gui5 libqt5widgets5 libcurl4 libssl3 ca-certificates)
for exe in "${executables[@]}"; do
  if [ "$exe" = orlune-backend ]; then wanted+=(libsqlite3-0 libpq5); fi
done
# Package names of every alternative, one a line.
sed 's/ *[,|] */\n/g' <<<"$depends" | sed 's/ .*//' >"$work/depends"
for pkg in "${wanted[@]}"; do
  grep -Fqx "$pkg" "$work/depends" || fail "Depends lacks $pkg: $depends"
done
grep -Eq "(^|, )libqt5widgets5 \(>= [0-9]" <<<"$depends" || fail "Depends has no computed versions: $depends"

dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$work/files"
has() { grep -qx -e "$1 \\./$2" "$work/files" || fail "package lacks $2 ($1)"; }
for exe in "${executables[@]}"; do has -rwxr-xr-x "usr/bin/$exe"; done
has -rw-r--r-- usr/share/orlune/envorment.env.example
has -rw-r--r-- usr/share/orlune/database.rules.json
has -rw-r--r-- usr/share/orlune/servers.example.json
has -rw-r--r-- usr/share/applications/orlune.desktop
has -rw-r--r-- usr/share/icons/hicolor/scalable/apps/orlune.svg
has -rw-r--r-- usr/share/icons/hicolor/256x256/apps/orlune.png
has -rw-r--r-- usr/share/doc/orlune/copyright
has -rw-r--r-- usr/share/doc/orlune/changelog.gz
has -rw-r--r-- usr/share/doc/orlune/examples/orlune-backend.service
has -rw-r--r-- usr/share/doc/orlune/examples/nginx-orlune-backend.conf
for exe in "${executables[@]}"; do has -rw-r--r-- "usr/share/man/man1/$exe.1.gz"; done
# The shared settings of gateway mode ship; no service-account file does.
has -rw-r--r-- usr/share/orlune/envorment.env
if grep -Eq 'service-account' "$work/files"; then fail "package holds a service account: $(grep -E 'service-account' "$work/files")"; fi
if grep -Ev ' \./(usr/.*)?$' "$work/files"; then fail "files outside /usr"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop="$root/usr/share/applications/orlune.desktop"
desktop-file-validate "$desktop" >"$work/validate" 2>&1 || { cat "$work/validate"; fail "desktop-file-validate"; }
if grep -Ei 'error|warning' "$work/validate"; then fail "desktop-file-validate complains"; fi
grep -qx 'Exec=orlune' "$desktop" || fail "Exec is not orlune"
grep -qx 'Icon=orlune' "$desktop" || fail "Icon is not orlune"
# PNG header: width and height, big-endian, at bytes 16..23.
[ "$(od -An -tx1 -j16 -N8 "$root/usr/share/icons/hicolor/256x256/apps/orlune.png" | tr -d ' \n')" = 0000010000000100 ] ||
  fail "the PNG icon is not 256x256"
# Programs without symbols or debugging sections.
for exe in "${executables[@]}"; do
  if readelf -S "$root/usr/bin/$exe" | grep -Eq '\.(symtab|debug_info)\b'; then fail "$exe is not stripped"; fi
done
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/orlune/copyright" || fail "copyright is not in the machine-readable format"
zcat "$root/usr/share/doc/orlune/changelog.gz" | head -1 | grep -q "^orlune ($version) " ||
  fail "changelog does not start with version $version"

# Debian's checker: no error and no warning, and, with the informational tags
# shown, none about hardening (fortified functions, relro, bindnow, PIE). As
# root it also says that it would rather not run as root, which is no finding
# about the package.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps installs it)"
lintian -I --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian"; then fail "lintian reports errors or warnings"; fi
if grep -E '^[EWIP]: .* hardening-' "$work/lintian"; then fail "lintian finds programs built without hardening"; fi
grep -Ev '^(N|I|P|X|O): |root privileges' "$work/lintian" | grep . && fail "lintian said something unexpected"

# The example unit's exposure, scored from the file alone (no running systemd).
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (scripts/deps installs systemd)"
cp "$root/usr/share/doc/orlune/examples/orlune-backend.service" "$work/orlune-backend.service"
systemd-analyze security --offline=yes "$work/orlune-backend.service" >"$work/security" 2>&1 || true
exposure="$(sed -n 's/.*Overall exposure level for orlune-backend\.service: \([0-9.]*\) .*/\1/p' "$work/security")"
[ -n "$exposure" ] || { cat "$work/security"; fail "systemd-analyze scored nothing"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  { cat "$work/security"; fail "the example unit's exposure is $exposure, above 2.0"; }
# PostgreSQL on the same machine is reached through its socket.
grep -Eq '^RestrictAddressFamilies=.*AF_UNIX' "$work/orlune-backend.service" ||
  fail "the example unit takes AF_UNIX away"

# The shipped settings: gateway mode, public values only.
shipped="$root/usr/share/orlune/envorment.env"
public='ORLUNE_GATEWAY_URL|FIREBASE_API_KEY|FIREBASE_PROJECT_ID|FIREBASE_DATABASE_URL|FIREBASE_AUTH_DOMAIN|FIREBASE_STORAGE_BUCKET|FIREBASE_MESSAGING_SENDER_ID|FIREBASE_APP_ID|SPOTIFY_CLIENT_ID|SPOTIFY_REDIRECT_URL'
if grep -Ev '^(#.*|)$' "$shipped" | grep -Ev "^($public)="; then fail "envorment.env holds more than public values"; fi
grep -Eq '^ORLUNE_GATEWAY_URL=https://' "$shipped" || fail "envorment.env is not in gateway mode: $(cat "$shipped")"
# No file of the package holds a private key or a service-account key, and
# the example's secret entries are placeholders.
if grep -rlE -- '-----BEGIN [A-Z ]*PRIVATE KEY-----' "$root"; then fail "the package holds a private key"; fi
if grep -rlE '"(type)"[[:space:]]*:[[:space:]]*"service_account"|"private_key"[[:space:]]*:' "$root/usr/share"; then
  fail "the package holds a service-account key"
fi
if grep -E '^(SPOTIFY_CLIENT_SECRET|Chat_Gpt_Key|STABLE_DIFF_KEY_[A-Z0-9_]+)=' "$root/usr/share/orlune/envorment.env.example" |
  grep -Ev '=(your-|sk-example$|example-)'; then
  fail "envorment.env.example holds a real-looking secret"
fi

cmp -s "$root/usr/share/orlune/database.rules.json" "$(dirname "$0")/../../firebase/database.rules.json" ||
  fail "database.rules.json differs from the project's rules"

# The unpacked application is a packaged run: its settings come from
# <prefix>/share/orlune, and with usable ones it starts and stays up.
share="$root/usr/share/orlune"
sed -e 's|^FIREBASE_SERVICE_ACCOUNT_ABS=.*|FIREBASE_DATABASE_EMULATOR_HOST=127.0.0.1:9|' \
    -e 's|^# FIREBASE_SERVICE_ACCOUNT_BUNDLED=|FIREBASE_SERVICE_ACCOUNT_BUNDLED=|' \
    "$share/envorment.env.example" >"$share/envorment.env"
# The user's own file comes first; one that others can read is named, with the fix.
mkdir -p "$work/.config/orlune"
echo 'Gpt_ID=from-the-users-file' >"$work/.config/orlune/envorment.env"
chmod 644 "$work/.config/orlune/envorment.env"
env -i PATH="$PATH" HOME="$work" QT_QPA_PLATFORM=offscreen "$root/usr/bin/orlune" >"$work/app.out" 2>"$work/app.err" </dev/null &
app_pid=$!
for _ in $(seq 150); do
  grep -q '^Firebase Realtime Database reference set\.$' "$work/app.out" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 0.5
kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.out" "$work/app.err"; fail "the packaged application ended"; }
first="$(head -1 "$work/app.out")"
[ "$first" = "[ENV LOADER] Loading environment from: $work/.config/orlune/envorment.env" ] || fail "first line: $first"
second="$(sed -n 2p "$work/app.out")"
[ "$second" = "[ENV LOADER] Loading environment from: $share/envorment.env" ] || fail "second line: $second"
grep -qF "$work/.config/orlune/envorment.env holds keys and can be read by other users; make it private: chmod 600 $work/.config/orlune/envorment.env" \
  "$work/app.out" || { cat "$work/app.out"; fail "no warning about the readable settings file"; }
grep -qx 'Firebase Realtime Database reference set.' "$work/app.out" || { cat "$work/app.out"; fail "set-up incomplete"; }
if grep -q 'MISSING' "$work/app.out"; then cat "$work/app.out"; fail "settings missing in a packaged run"; fi

echo "package $(basename "$deb"): fields, Depends ($depends), ${#executables[@]} executables (stripped, with manual pages), copyright, changelog, lintian clean (hardening included), unit exposure $exposure, desktop entry, icons, packaged run all right"
