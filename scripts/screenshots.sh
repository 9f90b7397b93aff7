#!/usr/bin/env bash
# Makes the README's pictures of the file manager again, into docs/:
#
#   scripts/screenshots.sh
#
#   docs/fm-package.png      the demo build opened with Open Inside: Tarn's columns
#   docs/fm-pyz-modules.png  its PYZ archive's modules (Enter on PYZ-00.pyz)
#   docs/fm-options.png      Tools > Options > System with pyz and pydata ticked
#                            and Tarn's icons
#
# The gui suite's tests that take them run on an X server of their own (the
# files on drive T:, so no path of this machine shows); the PNG files are
# written without time or text chunks, so a run that changes nothing changes
# no byte.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root"
scripts/deps.sh
scripts/build.sh win64 Tarn >/dev/null
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
python3 tests/gui/run_gui.py --shots "$shots" -k Pictures -k Options
mkdir -p docs
for pair in package.png:fm-package.png pyz-modules.png:fm-pyz-modules.png options-system.png:fm-options.png; do
    cp "$shots/${pair%%:*}" "docs/${pair##*:}"
done
echo "docs/fm-package.png docs/fm-pyz-modules.png docs/fm-options.png"
