#!/usr/bin/env bash
# Checks the floors of the source tree. Each line of FLOORS below is one floor, lowest first:
# one folder, or a group of folders that stand side by side. A file may include from its own
# folder and from any folder of a lower floor; an include that climbs to a higher floor, or
# goes sideways to another folder of the same floor, is an offence. Folders of src/ui/ count
# one by one (ui/base, ui/frame, ...); files directly in src/ui/ (the program's main.cpp)
# stand on top. Qt headers are included under src/ui/ only. Every offence is printed with
# file and line; the exit status is 1 when there is any.
#   scripts/check_layers.sh [SRC_DIR]   (default: the repository's src/)
set -euo pipefail

src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src}"
cd "$src"

FLOORS=(
  "core"                                  # state and basic services of the program
  "display"                               # a slot as a picture, histograms, levels, zoom
  "formats"                               # the load dispatcher, readers and writers
  "measure"                               # services the command folders share
  "processing"                            # single-image commands
  "stacking frequency colour"             # commands that build on processing, side by side
  "batch"                                 # the batch engine and its runs, calling every command folder
  "ui/base"                               # Qt: language, command guard, tool forms, small dialog boxes
  "ui/frame"                              # the main window, its image windows and their widgets
  "ui/common"                             # menus, tool bar, file dialogs and dialogs every command UI uses
  "ui/display"                            # the display's tool windows
  "ui/processing ui/stacking ui/frequency ui/colour ui/formats" # command UIs, side by side
  "ui/shell"                              # start-up windows, the Qt shell hooks, import commands
  "ui"                                    # main.cpp
)

declare -A floor_of_folder=()
for i in "${!FLOORS[@]}"; do
  for folder in ${FLOORS[$i]}; do
    floor_of_folder[$folder]=$((i + 1))
  done
done

# The folder a path under src/ belongs to, left in $folder_is: the first component, or
# ui/<name> under src/ui/ (a file directly in src/ui/ belongs to "ui"). No subshell: the
# check runs it for every include of the tree.
folder_is=""
folder_of() {
  local path="$1" first rest
  first="${path%%/*}"
  folder_is="$first"
  if [ "$first" = "ui" ]; then
    rest="${path#ui/}"
    [[ "$rest" == */* ]] && folder_is="ui/${rest%%/*}"
  fi
  return 0
}

offences=0
report() {
  echo "$1"
  offences=$((offences + 1))
}

mapfile -d '' files < <(find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)

# Every file's floor (0: none).
declare -A floor_of_file=()
for file in "${files[@]}"; do
  path="${file#./}"
  folder_of "$path"
  floor_of_file[$path]="${floor_of_folder[$folder_is]:-0}"
  [ "${floor_of_file[$path]}" -eq 0 ] &&
    report "$path: lies in no known floor (add its folder to FLOORS in scripts/check_layers.sh)"
done

# Only the lines that can be includes are read: one grep over the whole tree gives each as
# its file (ended by a NUL), its number and the line ("12:#include ...").
while IFS= read -r -d '' file && IFS= read -r numbered; do
  path="${file#./}"
  own="${floor_of_file[$path]:-0}"
  [ "$own" -eq 0 ] && continue
  folder_of "$path"
  folder="$folder_is"
  in_ui=0
  [[ "$folder" == ui || "$folder" == ui/* ]] && in_ui=1
  lineno="${numbered%%:*}"
  line="${numbered#*:}"
  [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
  kind="${BASH_REMATCH[1]}"
  target="${BASH_REMATCH[2]}"
  if [ "$kind" = "<" ]; then
    # Qt's headers: <QWidget>, <QtCore/...>, <qglobal.h> and the like.
    if [ "$in_ui" -eq 0 ] && [[ "$target" =~ ^(Q[A-Za-z0-9_]*|Qt[A-Za-z0-9_]*/.*|q[a-z0-9_]+\.h)$ ]]; then
      report "$path:$lineno: Qt include <$target> outside src/ui/"
    fi
    continue
  fi
  [[ "$target" == */* ]] || continue
  folder_of "$target"
  to_folder="$folder_is"
  [ "$to_folder" = "$folder" ] && continue
  to="${floor_of_folder[$to_folder]:-0}"
  [ "$to" -eq 0 ] && continue
  if [ "$to" -gt "$own" ]; then
    report "$path:$lineno: \"$target\" climbs from floor $own ($folder) to floor $to ($to_folder)"
  elif [ "$to" -eq "$own" ]; then
    report "$path:$lineno: \"$target\" goes sideways from $folder to $to_folder (same floor $own)"
  fi
done < <(printf '%s\0' "${files[@]}" | xargs -0 -r grep -a -n -H -Z -E '^[[:space:]]*#' || true)

if [ "$offences" -gt 0 ]; then
  echo "check_layers: $offences offence(s)" >&2
  exit 1
fi
echo "check_layers: every include stays in its folder or goes down a floor"
