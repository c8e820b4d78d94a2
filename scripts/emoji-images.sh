#!/usr/bin/env bash
# Makes the 72x72 emoji images (PNG files named by lower-case hexadecimal code point) from the
# vector sources of the npm package twemoji@2.5.1 and copies them into the given folder,
# usually <build>/app/emoticons/Twemoji/72x72. The converted set is cached, so later runs
# only copy. Needs npm and rsvg-convert (Debian: npm, librsvg2-bin).
# The graphics are licensed CC-BY 4.0: LICENSE-GRAPHICS goes into the folder above the images.
set -euo pipefail

dest=${1:?usage: emoji-images.sh DESTINATION-FOLDER}
version=2.5.1
cache=${PARLOX_EMOJI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parlox/emoji/twemoji-$version}
images=$cache/72x72

for tool in npm rsvg-convert tar; do
  command -v "$tool" >/dev/null || { echo "emoji-images: $tool is missing" >&2; exit 1; }
done

if [ ! -f "$images/.complete" ]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "twemoji@$version" >/dev/null)
  tar -xzf "$work/twemoji-$version.tgz" -C "$work" package/2/svg package/LICENSE-GRAPHICS
  rm -rf "$images.new"
  mkdir -p "$images.new"
  count=$(find "$work/package/2/svg" -name '*.svg' | wc -l)
  echo "emoji-images: converting $count images (about two minutes)"
  # Each worker converts a batch; a failed conversion stops the whole run.
  find "$work/package/2/svg" -name '*.svg' -print0 \
    | xargs -0 -n 64 -P "$(nproc)" sh -c '
        out=$0
        for svg in "$@"; do
          name=$(basename "$svg" .svg)
          rsvg-convert -w 72 -h 72 -f png -o "$out/$name.png" "$svg" || exit 255
        done' "$images.new"
  cp "$work/package/LICENSE-GRAPHICS" "$images.new/LICENSE-GRAPHICS"
  touch "$images.new/.complete"
  rm -rf "$images"
  mv "$images.new" "$images"
fi

mkdir -p "$dest"
cp -u "$images"/*.png "$dest"/
cp -u "$images/LICENSE-GRAPHICS" "$(dirname "$dest")/LICENSE-GRAPHICS"
echo "emoji-images: $(find "$dest" -name '*.png' | wc -l) images in $dest"
