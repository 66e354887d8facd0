#!/usr/bin/env bash
# Brings the window's translation source up to date with the texts in
# src/ui (new texts come in unfinished, texts gone are dropped), with Qt's
# lupdate from qt6-l10n-tools. Translate what is unfinished, then build:
# ui_translations_check fails while a text has no translation.
#   scripts/update-translations.sh [TS-FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
lupdate=$(command -v lupdate || echo /usr/lib/qt6/bin/lupdate)
exec "$lupdate" -silent -no-obsolete -locations none -source-language ja -target-language en \
  -I src src/ui -ts "${1:-share/translations/morvalen_en.ts}"
