#!/usr/bin/env bash
# Checks the floors of the source tree:
#   core (1) < display (2) < formats (3) < processing, stacking, frequency, colour (4) < ui (5)
# A file may include from its own floor or a lower one, never from a higher one; Qt headers
# are included under src/ui/ only. Every offence is printed with file and line; the exit
# status is 1 when there is any.
#   scripts/check_layers.sh [SRC_DIR]   (default: the repository's src/)
set -euo pipefail

src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src}"
cd "$src"

floor_of() {
  case "$1" in
    core) echo 1 ;;
    display) echo 2 ;;
    formats) echo 3 ;;
    processing | stacking | frequency | colour) echo 4 ;;
    ui) echo 5 ;;
    *) echo 0 ;;
  esac
}

offences=0
report() {
  echo "$1"
  offences=$((offences + 1))
}

while IFS= read -r -d '' file; do
  path="${file#./}"
  folder="${path%%/*}"
  own="$(floor_of "$folder")"
  if [ "$own" -eq 0 ]; then
    report "$path: lies in no known floor (core, display, formats, processing, stacking, frequency, colour, ui)"
    continue
  fi
  lineno=0
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
    kind="${BASH_REMATCH[1]}"
    target="${BASH_REMATCH[2]}"
    if [ "$kind" = "<" ]; then
      # Qt's headers: <QWidget>, <QtCore/...>, <qglobal.h> and the like.
      if [ "$own" -ne 5 ] && [[ "$target" =~ ^(Q[A-Za-z0-9_]*|Qt[A-Za-z0-9_]*/.*|q[a-z0-9_]+\.h)$ ]]; then
        report "$path:$lineno: Qt include <$target> outside src/ui/"
      fi
      continue
    fi
    [[ "$target" == */* ]] || continue
    to="$(floor_of "${target%%/*}")"
    [ "$to" -eq 0 ] && continue
    if [ "$to" -gt "$own" ]; then
      report "$path:$lineno: \"$target\" climbs from floor $own ($folder) to floor $to (${target%%/*})"
    fi
  done <"$file"
done < <(find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)

if [ "$offences" -gt 0 ]; then
  echo "check_layers: $offences offence(s)" >&2
  exit 1
fi
echo "check_layers: every include stays on its floor or goes down"
