#!/usr/bin/env bash
# Makes the two Debian packages from a build (configured with -DCMAKE_INSTALL_PREFIX=/usr),
# checks them with lintian (no error, no warning), unpacks them into a scratch root and
# checks them as installed programs: their declared dependencies (the server's without the
# GUI libraries), their files, the manual pages (man --warnings, lexgrog), the service
# (systemd-analyze verify and security), the launcher entry and the metadata; then starts the
# installed server with the installed settings file and the installed client under Xvfb
# from that root, logs in through X input, opens the emoji chooser and checks that the
# client read its emoji images from the installed data folder. Output in <build>/package/
# (the .debs, the scratch root, logs, rendered manual pages and screenshots under
# package-check/).
#   scripts/package-check.sh [BUILD-DIR]   (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
packages=$build/package
OUT=$packages/package-check
scratch=$packages/root

rm -rf "$packages"
mkdir -p "$OUT/home"

echo "package-check: the emoji images and the package"
cmake --build "$build" --target emoji-images >"$OUT/emoji-images.log" 2>&1 \
  || { tail -20 "$OUT/emoji-images.log"; exit 1; }
(cd "$build" && cpack --config CPackConfig.cmake -B "$packages" >"$OUT/cpack.log" 2>&1) \
  || { tail -30 "$OUT/cpack.log"; exit 1; }
client_deb=$(ls "$packages"/parlox_*.deb 2>/dev/null || true)
server_deb=$(ls "$packages"/parlox-server_*.deb 2>/dev/null || true)
[ -f "$client_deb" ] && [ -f "$server_deb" ] \
  || { echo "package-check: no parlox_*.deb and parlox-server_*.deb in $packages"; exit 1; }

problems=()
problem() { problems+=("$*"); echo "  PROBLEM: $*"; }

# ---- lintian: no error and no warning (information and pedantic tags are shown only).
for deb in "$client_deb" "$server_deb"; do
  name=$(dpkg-deb -f "$deb" Package)
  echo "package-check: $(basename "$deb"), $(du -h "$deb" | cut -f1)"
  dpkg-deb -I "$deb" >"$OUT/$name.info"
  status=0
  lintian --fail-on error,warning --display-info "$deb" >"$OUT/$name.lintian.all" 2>&1 || status=$?
  # (lintian's own remark about running as root is no finding.)
  grep -v '^running with root privileges' "$OUT/$name.lintian.all" >"$OUT/$name.lintian" || true
  if [ "$status" != 0 ]; then
    cat "$OUT/$name.lintian"
    problem "lintian finds errors or warnings in $name (see $OUT/$name.lintian)"
  elif [ -s "$OUT/$name.lintian" ]; then
    sed 's/^/  lintian: /' "$OUT/$name.lintian"
  fi
done

# ---- Declared metadata and dependencies.
depends_of() {
  dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | grep .
}
for deb in "$client_deb" "$server_deb"; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] \
    || problem "$(basename "$deb"): architecture $(dpkg-deb -f "$deb" Architecture)"
  echo "  $(dpkg-deb -f "$deb" Package): Depends: $(dpkg-deb -f "$deb" Depends)"
  for name in $(depends_of "$deb"); do
    # Nothing for building or testing belongs in the dependencies of a program.
    case "$name" in
      *-dev | libqt5test5 | libqt5sql5-psql | clang* | llvm* | xvfb) problem "$(basename "$deb") depends on $name" ;;
    esac
  done
done
[ "$(dpkg-deb -f "$client_deb" Package)" = parlox ] || problem "the client's package is not named parlox"
[ "$(dpkg-deb -f "$server_deb" Package)" = parlox-server ] || problem "the server's package is not named parlox-server"
# What each program loads: the libraries it links, and the server the plug-in of its store.
for need in libc6 libstdc++6 libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5 libssl3; do
  depends_of "$client_deb" | grep -qxF "$need" || problem "parlox does not depend on $need"
done
for need in libc6 libstdc++6 libqt5core5a libqt5network5 libqt5sql5 libqt5sql5-sqlite; do
  depends_of "$server_deb" | grep -qxF "$need" || problem "parlox-server does not depend on $need"
done
for unwanted in libqt5gui5 libqt5widgets5; do
  depends_of "$server_deb" | grep -qxF "$unwanted" && problem "parlox-server depends on $unwanted"
done
# The dependencies must resolve on this system without removing anything, for each package
# alone and for both: apt's simulation installs nothing.
for set in "$client_deb" "$server_deb" "$client_deb $server_deb"; do
  # shellcheck disable=SC2086
  if apt-get -s install $set >"$OUT/apt-simulation.log" 2>&1; then
    for deb in $set; do
      grep -q "^Inst $(dpkg-deb -f "$deb" Package) " "$OUT/apt-simulation.log" \
        || problem "apt would not install $(basename "$deb")"
    done
    grep -q '^Remv ' "$OUT/apt-simulation.log" && problem "installing $set would remove packages"
  else
    tail -5 "$OUT/apt-simulation.log"
    problem "apt cannot install $set (see $OUT/apt-simulation.log)"
  fi
done

# ---- The files, unpacked into a scratch root.
rm -rf "$scratch"
dpkg-deb -x "$client_deb" "$scratch"
dpkg-deb -x "$server_deb" "$scratch"
dpkg-deb -c "$client_deb" >"$OUT/parlox.files"
dpkg-deb -c "$server_deb" >"$OUT/parlox-server.files"
for file in usr/bin/parlox \
            usr/share/applications/org.parlox.Parlox.desktop \
            usr/share/metainfo/org.parlox.Parlox.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/org.parlox.Parlox.svg \
            usr/share/icons/hicolor/48x48/apps/org.parlox.Parlox.png \
            usr/share/man/man1/parlox.1.gz \
            usr/share/doc/parlox/copyright usr/share/doc/parlox/changelog.gz; do
  grep -q " \./$file\$" "$OUT/parlox.files" || problem "not in parlox: /$file"
done
for file in usr/bin/parlox-server usr/share/man/man8/parlox-server.8.gz \
            lib/systemd/system/parlox-server.service etc/parlox-server/parlox-server.conf \
            usr/share/doc/parlox-server/copyright usr/share/doc/parlox-server/changelog.gz; do
  grep -q " \./$file\$" "$OUT/parlox-server.files" || problem "not in parlox-server: /$file"
done
grep -Eq ' \./usr/share/(parlox|applications|icons)/' "$OUT/parlox-server.files" \
  && problem "parlox-server carries files of the desktop client"
[ "$(dpkg-deb --ctrl-tarfile "$server_deb" | tar -xOf - ./conffiles)" = /etc/parlox-server/parlox-server.conf ] \
  || problem "the server's settings file is not its one conffile"
emoji_dir=$scratch/usr/share/parlox/emoticons/Twemoji/72x72
emoji_count=$(find "$emoji_dir" -name '*.png' 2>/dev/null | wc -l)
[ "$emoji_count" -gt 2000 ] || problem "only $emoji_count emoji images in the package"
[ -e "$scratch/usr/share/emoticons" ] && problem "the package puts files into the shared /usr/share/emoticons"
echo "  $emoji_count emoji images under /usr/share/parlox/emoticons/Twemoji/72x72"

# ---- The manual pages, as man shows them: no warning from groff, a name line for whatis.
for page in "$scratch"/usr/share/man/man1/parlox.1.gz "$scratch"/usr/share/man/man8/parlox-server.8.gz; do
  name=$(basename "$page" .gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$OUT/$name.txt")
  [ -z "$warnings" ] || { echo "$warnings"; problem "man --warnings complains about $name"; }
  lexgrog "$page" >/dev/null || problem "lexgrog finds no name line in $name"
  echo "  $name: $(wc -l <"$OUT/$name.txt") lines; $(grep -E '^[A-Z][A-Z ]+$' "$OUT/$name.txt" | paste -sd, -)"
done

# ---- The service: a valid unit, and its exposure as systemd rates it.
unit=$scratch/lib/systemd/system/parlox-server.service
# Verified as this machine would load it, with the program where the scratch root has it and
# the manual page that Documentation= names found in the scratch root.
mkdir -p "$OUT/unit"
sed "s|^ExecStart=/usr/bin/parlox-server |ExecStart=$scratch/usr/bin/parlox-server |" "$unit" \
  >"$OUT/unit/parlox-server.service"
if MANPATH=$scratch/usr/share/man SYSTEMD_LOG_LEVEL=warning systemd-analyze verify \
     "$OUT/unit/parlox-server.service" >"$OUT/unit-verify.log" 2>&1 \
   && ! grep -q . "$OUT/unit-verify.log"; then
  echo "  systemd-analyze verify: no complaint"
else
  cat "$OUT/unit-verify.log"
  problem "systemd-analyze verify complains about parlox-server.service"
fi
if systemd-analyze security --offline=yes --root="$scratch" --threshold=15 \
     /lib/systemd/system/parlox-server.service >"$OUT/unit-security.log" 2>&1; then
  echo "  systemd-analyze security: $(grep -o 'Overall exposure level.*' "$OUT/unit-security.log")"
else
  tail -5 "$OUT/unit-security.log"
  problem "systemd-analyze security rates parlox-server.service above 1.5"
fi
# The launcher's icon name must resolve in the installed hicolor theme.
icon=$(sed -n 's/^Icon=//p' "$scratch/usr/share/applications/org.parlox.Parlox.desktop")
ls "$scratch"/usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 \
  || problem "the launcher's icon $icon is not in the installed hicolor theme"
desktop-file-validate "$scratch"/usr/share/applications/*.desktop || problem "desktop entry invalid"
appstreamcli validate --no-net "$scratch"/usr/share/metainfo/*.metainfo.xml >"$OUT/appstream.log" 2>&1 \
  || { cat "$OUT/appstream.log"; problem "metadata invalid"; }
# Installed programs need nothing from the build tree.
if grep -lq -- "$build" "$scratch/usr/bin/parlox" "$scratch/usr/bin/parlox-server" "$unit"; then
  problem "an installed program refers to the build tree $build"
fi

# ---- The installed programs, started from the scratch root.
if [ -e /usr/share/parlox/emoticons/Twemoji/72x72 ]; then
  # The client prefers the installed data folder; with one present on this machine the check
  # below would not tell where the images came from.
  echo "  note: /usr/share/parlox/emoticons/Twemoji/72x72 exists on this machine; the image check is skipped"
fi
# shellcheck source=../tests/desktop/xdrive.sh
source "$root/tests/desktop/xdrive.sh"
trap stop_everything EXIT
trap 'exit 130' INT TERM
unset QT_QPA_PLATFORM QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS XDG_RUNTIME_DIR

start_desktop "$root/tests/desktop/tint2rc"
mkdir -p "$OUT/server"
# The installed settings file, with a scratch database and a free port instead of the
# service's; the account is made through the same file, as an operator would.
settings=$OUT/server/parlox-server.conf
sed -e "s|^db = .*|db = $OUT/server/parlox.db|" -e 's|^listen = .*|listen = 127.0.0.1:0|' \
  "$scratch/etc/parlox-server/parlox-server.conf" >"$settings"
"$scratch/usr/bin/parlox-server" user add 30001 --config "$settings" <<<"carolpw3" >/dev/null \
  || problem "the installed server cannot create an account"
server_log=$OUT/server.log
"$scratch/usr/bin/parlox-server" serve --config "$settings" >"$server_log" 2>&1 &
remember $!
SERVER_PID=$!
wait_until 20 grep -q '^listening on' "$server_log" || fail "parlox-server did not start (see $server_log)"
SERVER_PORT=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$server_log" | head -1)
echo "  installed parlox-server on 127.0.0.1:$SERVER_PORT"
# A hang-up (the service's reload) re-reads the settings and keeps serving.
kill -HUP "$SERVER_PID"
wait_until 10 grep -q 'SIGHUP: the settings file .* is unchanged' "$server_log" \
  || problem "the installed server did not re-read its settings on SIGHUP (see $server_log)"
kill -0 "$SERVER_PID" 2>/dev/null || problem "SIGHUP ended the installed server"
prepare_client carol 30001
# strace only watches which files the client opens; it changes nothing in the program.
start_client carol TRACER_PID "$scratch/usr/bin/parlox" \
  strace -f -qq -e trace=openat,stat,newfstatat,access -o "$OUT/carol.files"
# The windows carry the process ID of the client, the tracer's child.
wait_until 20 pgrep -P "$TRACER_PID" >/dev/null || problem "the installed client did not start"
CAROL_PID=$(pgrep -P "$TRACER_PID" | head -1)
login=$(wait_window "$CAROL_PID" '^Parlox$' 60)
activate "$login"
shot installed-login
click_in "$login" 250 210
type_text carolpw3
keys Return
main=$(wait_window "$CAROL_PID" ' - Parlox$' 60)
sleep 1
shot installed-main
click_in "$main" 51 -152 # the emoji chooser's button in the formatting bar
sleep 2
shot installed-emoji-chooser
# Quit through the application menu, as a person does.
click_in "$main" -19 17
sleep 0.3
keys Up Return
wait_until 30 process_gone "$CAROL_PID" \
  || problem "the installed client did not quit through its menu"
status=0
wait "$TRACER_PID" || status=$?
[ "$status" = 0 ] || problem "the installed client ended with status $status (see $OUT/carol.log)"

images_read=$(grep -c "\"$emoji_dir/[0-9a-f-]*\.png\"" "$OUT/carol.files" || true)
echo "  the installed client read $images_read emoji images from $emoji_dir"
if [ ! -e /usr/share/parlox/emoticons/Twemoji/72x72 ] && [ "$images_read" -lt 10 ]; then
  problem "the installed client did not read its emoji images from the installed data directory"
fi
# (The scratch root and the client's own folders lie in the build tree too; they do not count,
# nor do the folders above them, which resolving a path walks through.)
if grep "\"$build/" "$OUT/carol.files" | grep -qv "\"$packages[/\"]"; then
  problem "the installed client opened files in the build tree"
fi

if [ ${#problems[@]} -gt 0 ]; then
  printf 'package-check FAILED (%d problems; screenshots in %s)\n' "${#problems[@]}" "$OUT"
  exit 1
fi
echo "package-check: passed; screenshots in $OUT"
