#!/usr/bin/env bash
# The Debian package from end to end: builds it with CPack, checks it with
# desktop-file-validate, appstreamcli and lintian, installs it with apt-get, starts
# the installed program as an ordinary user with an empty home folder, and purges
# it again, checking that nothing of it is left outside that home.
#
#   package_check.sh BUILD_DIR SOURCE_DIR WORK_DIR
#
# Installing a package needs root (as in CI); run by anybody else the test says so
# and is skipped (exit code 77). It is also skipped when a pellimore package is
# already installed: it would replace it and purge it.
set -euo pipefail

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo; echo "=== $*"; }

[[ $(id -u) -eq 0 ]] || skip "installing the package needs root; run the test as root (as CI does)"

build=$(realpath "$1")
source=$(realpath "$2")
work=$3
if dpkg-query -W -f='${Status}' pellimore 2>/dev/null | grep -q 'installed'; then
  skip "a pellimore package is already installed here; this test would replace and purge it"
fi
for tool in cpack dpkg-deb dpkg-shlibdeps lintian appstreamcli desktop-file-validate apt-get setpriv sqlite3 ldd; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages-test.txt lists its package)"
done

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
# apt's download user must be able to read the package: it gets a folder of its own.
debdir=$(mktemp -d /tmp/pellimore-deb.XXXXXX)
home=$(mktemp -d /tmp/pellimore-home.XXXXXX)
user_id=65534  # nobody: an ordinary user with no home of its own
app_pid=""
installed=0
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q pellimore >/dev/null 2>&1 || true
  fi
  rm -rf "$debdir" "$home"
}
trap cleanup EXIT

step "Building the package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$work"/cpack/pellimore_*_amd64.deb)
((${#debs[@]} == 1)) || fail "expected one pellimore_<version>_amd64.deb, found: ${debs[*]:-none}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[[ $(basename "$deb") == "pellimore_${version}_amd64.deb" ]] || fail "package file name $(basename "$deb")"
cp "$deb" "$debdir/"
chmod 755 "$debdir"
chmod 644 "$debdir"/*.deb
deb=$debdir/$(basename "$deb")
dpkg-deb -I "$deb"
echo
dpkg-deb -c "$deb"

step "Control fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
# What the binaries link (found by dpkg-shlibdeps) and what the program loads as it runs.
for need in libc6 libqt6core6 libqt6widgets6 libqt6sql6 libqt6webenginecore6 libmdb3 \
            libqt6svg6 qt6-translations-l10n libqt6sql6-sqlite libqt6sql6-mysql libqt6sql6-odbc tdsodbc \
            libqt6webenginecore6-bin libsecret-1-0; do
  grep -qE "(^|, )$need( |,|$)" <<<"$depends" || fail "Depends lacks $need"
done
[[ $(dpkg-deb -f "$deb" Recommends) == "kdeconnect, gnome-keyring | kwalletmanager" ]] || fail "Recommends"
[[ $(dpkg-deb -f "$deb" Architecture) == amd64 ]] || fail "Architecture"
[[ -n $(dpkg-deb -f "$deb" Homepage) ]] || fail "no Homepage"
# The description is plain text (CPack writes some characters as XML entities).
if dpkg-deb -f "$deb" Description | grep -E '&[a-z]+;'; then fail "the description holds escaped characters"; fi

step "Contents"
dpkg-deb -x "$deb" "$work/root"
root=$work/root
app_id=$(basename "$root"/usr/share/applications/*.desktop .desktop)
for f in usr/bin/pellimore usr/lib/pellimore/pellimore-mdbread usr/share/pellimore/DB.sqlite \
         usr/share/pellimore/Ayuda.pdf "usr/share/applications/$app_id.desktop" \
         "usr/share/metainfo/$app_id.metainfo.xml" "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
         usr/share/doc/pellimore/copyright usr/share/doc/pellimore/changelog.gz \
         usr/share/man/man1/pellimore.1.gz; do
  [[ -f $root/$f ]] || fail "not in the package: /$f"
done
[[ $(stat -c %a "$root/usr/bin/pellimore") == 755 ]] || fail "/usr/bin/pellimore is not 755"
[[ $(stat -c %a "$root/usr/share/pellimore/DB.sqlite") == 644 ]] || fail "the template database is not 644"
[[ $(readlink -f "$root/usr/share/doc/pellimore/Ayuda.pdf") == "$root/usr/share/pellimore/Ayuda.pdf" ]] \
  || fail "/usr/share/doc/pellimore/Ayuda.pdf does not lead to the help"
# Only the program's own files: no test data, no test programs, nothing outside /usr.
if dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '^\./(etc|var|opt|home)/|/usr/local/|fixtures|/tst_|\.(mdb|accdb|xls|xlsx)$'; then
  fail "the package holds files that are not the program's"
fi
grep -q "^License: GPL-3.0-or-later" "$root/usr/share/doc/pellimore/copyright" || fail "copyright: no GPL-3.0-or-later"
if grep -q "Apache" "$root/usr/share/doc/pellimore/copyright"; then
  fail "copyright names the Apache licence of test files that are not shipped"
fi

step "desktop-file-validate"
out=$(desktop-file-validate "$root/usr/share/applications/$app_id.desktop" 2>&1) || { echo "$out"; fail "desktop-file-validate"; }
echo "${out:-no messages}"
# Hints are not faults (the three main categories are meant).
if grep -E "error:|warning:" <<<"$out"; then fail "desktop-file-validate"; fi

step "appstreamcli validate --no-net"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli validate"
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"
# Every screenshot it shows is one the project makes.
for url in $(grep -o '<image[^>]*>[^<]*' "$root/usr/share/metainfo/$app_id.metainfo.xml" | sed 's/.*>//'); do
  [[ -f $source/docs/screenshots/$(basename "$url") ]] || fail "the AppStream screenshot $url is not in docs/screenshots"
done

step "lintian"
# Every warning kept is listed, with its reason, in lintian-kept.txt; errors never are.
kept=$( (grep -vE '^\s*(#|$)' "$source/tests/packaging/lintian-kept.txt" || true) | awk '{print $1}' | sort -u)
# Exit status 1 means tags at the failing level (errors); above that, lintian itself failed.
rc=0
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || rc=$?
cat "$work/lintian.log"
((rc <= 1)) || fail "lintian did not run (exit status $rc)"
if grep -E "^E: " "$work/lintian.log"; then fail "lintian reports errors"; fi
((rc == 0)) || fail "lintian failed"
while read -r tag; do
  [[ -z $tag ]] && continue
  grep -qxF "$tag" <<<"$kept" || fail "lintian warning $tag is not among the kept ones (tests/packaging/lintian-kept.txt)"
done < <(grep -E "^W: " "$work/lintian.log" | awk '{print $3}' | sort -u)
echo "lintian: no errors; warnings: $(grep -cE '^W: ' "$work/lintian.log" || true)"

step "apt-get install"
snapshot() { find /usr /etc /opt /var/lib -xdev -iname '*pellimore*' -not -path '/var/lib/apt/*' 2>/dev/null | sort; }
snapshot >"$work/before.txt"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" || fail "apt-get install"
dpkg -L pellimore | sort >"$work/files.txt"
grep -qx /usr/bin/pellimore "$work/files.txt" || fail "dpkg -L does not list /usr/bin/pellimore"
for binary in /usr/bin/pellimore /usr/lib/pellimore/pellimore-mdbread; do
  if ldd "$binary" | grep "not found"; then fail "$binary: libraries missing after installing the package"; fi
done

step "The menu entry's Exec and Icon"
entry=/usr/share/applications/$app_id.desktop
exec_cmd=$(sed -n 's/^Exec=//p' "$entry" | awk '{print $1}')
exec_path=$(command -v "$exec_cmd") || fail "Exec=$exec_cmd is not a command"
[[ $(realpath "$exec_path") == /usr/bin/pellimore ]] || fail "Exec=$exec_cmd resolves to $exec_path"
icon=$(sed -n 's/^Icon=//p' "$entry")
icons=(/usr/share/icons/hicolor/*/apps/"$icon".{svg,png})
((${#icons[@]} > 0)) || fail "Icon=$icon is not in the hicolor theme"
grep -qxF "${icons[0]}" "$work/files.txt" || fail "${icons[0]} is not the package's"
echo "Exec=$exec_cmd -> $exec_path; Icon=$icon -> ${icons[*]}"

step "Starting the installed program as an ordinary user with an empty home folder"
chown "$user_id:$user_id" "$home"
chmod 700 "$home"
as_user() {
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/.run" \
    QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pellimore-package-check \
    setpriv --reuid="$user_id" --regid="$user_id" --clear-groups "$@"
}
as_user mkdir -m 700 "$home/.run"
as_user "$exec_cmd" >"$work/app.log" 2>&1 &
app_pid=$!
data=$home/.local/share/Pellimore
for _ in $(seq 60); do
  [[ -f $data/pellimore.lock ]] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "the program ended at start"; }
  sleep 0.5
done
[[ -f $data/pellimore.lock ]] || { cat "$work/app.log"; fail "the program did not start on $data"; }
schema=""
for _ in $(seq 60); do
  schema=$(as_user sqlite3 -readonly "$data/DB.sqlite" "SELECT DBVersion FROM SETTINGS" 2>/dev/null || true)
  [[ -n $schema && $schema != 0 ]] && break
  sleep 0.5
done
[[ -n $schema && $schema != 0 ]] || fail "the database in $data was not upgraded (DBVersion '$schema')"
# The window is up: the program keeps running.
sleep 5
kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "the program ended"; }
ls -la "$data"
[[ $(stat -c %a "$data") == 700 ]] || fail "$data is not 700"
[[ $(stat -c %a "$data/DB.sqlite") == 600 ]] || fail "$data/DB.sqlite is not 600"
[[ $(stat -c %u "$data/DB.sqlite") == "$user_id" ]] || fail "$data/DB.sqlite does not belong to the user"
echo "DB.sqlite at schema version $schema; folder $(stat -c %a "$data"), database $(stat -c %a "$data/DB.sqlite")"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""

step "apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q pellimore || fail "apt-get purge"
installed=0
dpkg-query -W -f='${Status}' pellimore 2>/dev/null | grep -q 'installed' && fail "pellimore is still installed"
left=0
while read -r path; do
  [[ -e $path || -L $path ]] || continue
  # A folder that other packages share stays.
  if [[ -d $path && ! -L $path ]] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  echo "left behind: $path"
  left=1
done <"$work/files.txt"
((left == 0)) || fail "files of the package are left after the purge"
snapshot >"$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt"; then fail "files named after pellimore are left after the purge"; fi
[[ -f $data/DB.sqlite ]] || fail "the purge touched the user's data"

echo
echo "PASSED: $(basename "$deb") builds, validates, installs, starts for an ordinary user and purges cleanly"
