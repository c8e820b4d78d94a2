#!/usr/bin/env bash
# Brings the catalogues in translations/ up to date with the texts of the desktop client's
# sources (lupdate): new texts come in unfinished, texts gone from the sources go. Translate
# the unfinished ones (Qt Linguist: linguist translations/parlox_de.ts) before committing;
# the test command fails on a catalogue that differs from what this script makes, or that
# holds an unfinished text.
#   scripts/update-translations.sh [CATALOGUE-FOLDER]   (default: translations)
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-translations}
lupdate=$(command -v lupdate || echo /usr/lib/qt5/bin/lupdate)
for ts in "$folder"/parlox_*.ts; do
  language=$(basename "$ts" .ts)
  language=${language#parlox_}
  # No line numbers: they would change the catalogue with every edit of a source.
  "$lupdate" -silent -no-obsolete -locations none -target-language "$language" ui app conversation -ts "$ts"
done
