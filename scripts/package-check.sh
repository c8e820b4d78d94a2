#!/usr/bin/env bash
# Makes the Debian package from a build, unpacks it into a scratch root and checks it as an
# installed program: its declared dependencies, its files, the launcher entry and the
# metadata, then starts the installed server and the installed client under Xvfb from that
# root, logs in through X input, opens the emoji chooser and checks that the client read its
# emoji images from the installed data directory. Output in <build>/package/ (the .deb, the
# scratch root, logs and screenshots under package-check/).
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
debs=("$packages"/parlox_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "package-check: no single .deb in $packages"; exit 1; }
deb=${debs[0]}
echo "package-check: $(basename "$deb"), $(du -h "$deb" | cut -f1)"

problems=()
problem() { problems+=("$*"); echo "  PROBLEM: $*"; }

# ---- Declared metadata and dependencies.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = parlox ] || problem "package name is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || problem "architecture $(field Architecture)"
depends=$(field Depends)
echo "  Depends: $depends"
echo "  Recommends: $(field Recommends)  Suggests: $(field Suggests)"
# What the client and the server load: the libraries they link and the plug-in of the store.
mapfile -t depends_names < <(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//' | grep .)
for need in libc6 libstdc++6 libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5 libqt5sql5 \
            libqt5sql5-sqlite libssl3; do
  printf '%s\n' "${depends_names[@]}" | grep -qxF "$need" || problem "Depends lacks $need"
done
for name in "${depends_names[@]}"; do
  # Nothing for building or testing belongs in the dependencies of the program.
  case "$name" in
    *-dev | libqt5test5 | libqt5sql5-psql | clang* | llvm* | xvfb) problem "Depends names $name" ;;
  esac
done
# The dependencies must resolve on this system without removing anything: apt's simulation
# installs nothing.
if apt-get -s install "$deb" >"$OUT/apt-simulation.log" 2>&1; then
  grep -q '^Inst parlox ' "$OUT/apt-simulation.log" || problem "apt would not install the package"
  grep -q '^Remv ' "$OUT/apt-simulation.log" && problem "installing the package would remove packages"
else
  tail -5 "$OUT/apt-simulation.log"
  problem "apt cannot install the package (see $OUT/apt-simulation.log)"
fi

# ---- The files, unpacked into a scratch root.
rm -rf "$scratch"
dpkg-deb -x "$deb" "$scratch"
for file in usr/bin/parlox usr/bin/parlox-server \
            usr/share/applications/org.parlox.Parlox.desktop \
            usr/share/metainfo/org.parlox.Parlox.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/org.parlox.Parlox.svg \
            usr/share/icons/hicolor/48x48/apps/org.parlox.Parlox.png \
            usr/share/doc/parlox/copyright; do
  [ -e "$scratch/$file" ] || problem "not in the package: /$file"
done
emoji_dir=$scratch/usr/share/emoticons/Twemoji/72x72
emoji_count=$(find "$emoji_dir" -name '*.png' 2>/dev/null | wc -l)
[ "$emoji_count" -gt 2000 ] || problem "only $emoji_count emoji images in the package"
echo "  $emoji_count emoji images under /usr/share/emoticons/Twemoji/72x72"
# The launcher's icon name must resolve in the installed hicolor theme.
icon=$(sed -n 's/^Icon=//p' "$scratch/usr/share/applications/org.parlox.Parlox.desktop")
ls "$scratch"/usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 \
  || problem "the launcher's icon $icon is not in the installed hicolor theme"
desktop-file-validate "$scratch"/usr/share/applications/*.desktop || problem "desktop entry invalid"
appstreamcli validate --no-net "$scratch"/usr/share/metainfo/*.metainfo.xml >"$OUT/appstream.log" 2>&1 \
  || { cat "$OUT/appstream.log"; problem "metadata invalid"; }
# Installed programs need nothing from the build tree.
if grep -lq -- "$build" "$scratch/usr/bin/parlox" "$scratch/usr/bin/parlox-server"; then
  problem "an installed program refers to the build tree $build"
fi

# ---- The installed programs, started from the scratch root.
if [ -e /usr/share/emoticons/Twemoji/72x72 ]; then
  # The client prefers the system's data directory; with one present the check below would
  # not tell where the images came from.
  echo "  note: /usr/share/emoticons/Twemoji/72x72 exists on this machine; the image check is skipped"
fi
# shellcheck source=../tests/desktop/xdrive.sh
source "$root/tests/desktop/xdrive.sh"
trap stop_everything EXIT
trap 'exit 130' INT TERM
unset QT_QPA_PLATFORM QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS XDG_RUNTIME_DIR

start_desktop "$root/tests/desktop/tint2rc"
mkdir -p "$OUT/server"
"$scratch/usr/bin/parlox-server" user add 30001 --db "$OUT/server/parlox.db" <<<"carolpw3" >/dev/null \
  || problem "the installed server cannot create an account"
start_server "$scratch/usr/bin/parlox-server" "$OUT/server/parlox.db"
echo "  installed parlox-server on 127.0.0.1:$SERVER_PORT"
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
if [ ! -e /usr/share/emoticons/Twemoji/72x72 ] && [ "$images_read" -lt 10 ]; then
  problem "the installed client did not read its emoji images from the installed data directory"
fi
# (The scratch root and the client's own folders lie in the build tree too; they do not count.)
if grep "\"$build/" "$OUT/carol.files" | grep -qv "\"$packages/"; then
  problem "the installed client opened files in the build tree"
fi

if [ ${#problems[@]} -gt 0 ]; then
  printf 'package-check FAILED (%d problems; screenshots in %s)\n' "${#problems[@]}" "$OUT"
  exit 1
fi
echo "package-check: passed; screenshots in $OUT"
