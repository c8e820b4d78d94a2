#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Parlox need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5sql5-sqlite libqt5svg5-dev
  libqt5sql5-psql postgresql
  libssl-dev zlib1g-dev libhttp-parser-dev
  clang libclang-rt-14-dev llvm clang-format
  xvfb
  dbus fonts-noto-color-emoji librsvg2-bin
  desktop-file-utils appstream
  xdotool openbox tint2 imagemagick x11-utils sqlite3 strace
  ccache
  libhunspell-dev hunspell-en-us
  lintian scdoc man-db systemd qttranslations5-l10n
)
# The emoji images are made from an npm package. Machines that carry their own Node.js
# already have an npm that Debian's package would conflict with: ask for it only when
# there is none.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
