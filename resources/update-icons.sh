#!/usr/bin/env bash
# Regenerates resources/icons/ from its sources: the Adwaita legacy PNGs named in
# icons/SOURCES.tsv (Debian package adwaita-icon-theme; 24 px and 48 px for @2x) and our own
# application icon icons/Parlox.svg (rendered with rsvg-convert, package librsvg2-bin).
# The PNGs are committed, so building never needs either package.
set -euo pipefail
cd "$(dirname "$0")/icons"
theme=/usr/share/icons/Adwaita
while IFS=$'\t' read -r ours theirs; do
  cp "$theme/24x24/legacy/$theirs.png" "$ours.png"
  cp "$theme/48x48/legacy/$theirs.png" "$ours@2x.png"
done < SOURCES.tsv
rsvg-convert -w 64 -h 64 Parlox.svg -o Parlox.png
rsvg-convert -w 128 -h 128 Parlox.svg -o Parlox@2x.png
