#!/usr/bin/env bash
# Builds the release packages of the version in CMakeLists.txt:
#
#   scripts/package.sh [OUTDIR]        (default OUTDIR: dist/)
#
#   Tarn-<version>-win64.zip             unpacks into a 7-Zip folder:
#                                        Formats/Tarn.64.dll, Tarn-README.txt,
#                                        Tarn-LICENSE.txt, Tarn-CHANGELOG.md and
#                                        Tarn-THIRD-PARTY-NOTICES.txt (CR LF; named
#                                        so that none takes the place of 7-Zip's
#                                        own readme.txt or License.txt)
#   tarn-7zip-plugin_<version>_amd64.deb /usr/lib/p7zip/Formats/Tarn.64.so for the
#                                        7z of Debian's p7zip-full, and its documents
#                                        in /usr/share/doc/tarn-7zip-plugin/
#   SHA256SUMS                           of both
#
# Builds both plug-ins first (scripts/build.sh win64 Tarn and linux Tarn, only
# what is out of date; TARN_JOBS passes on), so a fresh clone needs only what
# scripts/deps.sh installs. Stops when CHANGELOG.md's first entry or README.md
# does not name the version. The files in the packages carry the date of
# CHANGELOG.md's first entry (SOURCE_DATE_EPOCH overrides it), so the same
# tree gives the same packages byte for byte. lintian checks the .deb: an error
# fails the script. TARN_MAINTAINER sets the .deb's Maintainer field.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$root"
out=${1:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)

say() { printf 'package: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

deb_name=tarn-7zip-plugin
maintainer=${TARN_MAINTAINER:-The Tarn developers <tarn@users.noreply.example.org>}

for tool in cmake x86_64-w64-mingw32-strip strip dpkg-deb dpkg-shlibdeps zip gzip lintian python3; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing: run scripts/deps.sh"
done

# --- the plug-ins ---------------------------------------------------------
say "building build/win64/Tarn.64.dll and build/linux/Tarn.64.so"
scripts/build.sh win64 Tarn >&2
scripts/build.sh linux Tarn >&2
dll=build/win64/Tarn.64.dll
so=build/linux/Tarn.64.so

# The version as both builds compiled it (CMake writes the header from
# project(Tarn VERSION ...)).
version_of() {
    sed -n 's/^#define TARN_VERSION_TEXT "\(.*\)"$/\1/p' "build/$1/generated/library/qor7zVersion.h"
}
version=$(version_of linux)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no version in build/linux's qor7zVersion.h"
[[ $(version_of win64) == "$version" ]] || die "build/win64 and build/linux differ in version"

# CHANGELOG.md's first entry: "## <version> — <YYYY-MM-DD>".
read -r entry_version entry_date < <(sed -n 's/^## \([^ ]*\) — \([0-9-]*\)$/\1 \2/p' CHANGELOG.md | head -n 1) || true
[[ ${entry_version:-} == "$version" ]] ||
    die "CHANGELOG.md's first entry is '${entry_version:-none}', not $version: add an entry '## $version — YYYY-MM-DD'"
grep -qF "Tarn-$version-win64.zip" README.md ||
    die "README.md does not name Tarn-$version-win64.zip (Installing)"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -u -d "$entry_date" +%s)}
export TZ=UTC LC_ALL=C.UTF-8
umask 022

zip_name=Tarn-$version-win64.zip
deb_file=${deb_name}_${version}_amd64.deb
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Every file and folder of a tree dated SOURCE_DATE_EPOCH.
date_tree() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# --- Windows: the zip -----------------------------------------------------
say "writing $zip_name"
win=$stage/win
mkdir -p "$win/Formats"
x86_64-w64-mingw32-strip --strip-unneeded -o "$win/Formats/Tarn.64.dll" "$dll"
crlf() { sed -e "s/@VERSION@/$version/g" -e 's/\r$//' -e 's/$/\r/' "$1" >"$win/$2"; }
crlf packaging/README.txt Tarn-README.txt
crlf LICENSE Tarn-LICENSE.txt
crlf CHANGELOG.md Tarn-CHANGELOG.md
crlf THIRD-PARTY-NOTICES Tarn-THIRD-PARTY-NOTICES.txt
chmod 0644 "$win"/Tarn-* "$win/Formats/Tarn.64.dll"
date_tree "$win"
rm -f "$out/$zip_name"
(cd "$win" && zip -X -q -9 "$out/$zip_name" Formats/ Formats/Tarn.64.dll \
    Tarn-README.txt Tarn-LICENSE.txt Tarn-CHANGELOG.md Tarn-THIRD-PARTY-NOTICES.txt)

# --- Debian: the .deb -----------------------------------------------------
say "writing $deb_file"
deb=$stage/deb
doc=$deb/usr/share/doc/$deb_name
mkdir -p "$deb/DEBIAN" "$deb/usr/lib/p7zip/Formats" "$doc"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    -o "$deb/usr/lib/p7zip/Formats/Tarn.64.so" "$so"
chmod 0644 "$deb/usr/lib/p7zip/Formats/Tarn.64.so"
cp packaging/debian/copyright "$doc/copyright"
for f in README.md CHANGELOG.md THIRD-PARTY-NOTICES; do
    gzip -9n <"$f" >"$doc/$f.gz"
done

# The Debian changelog, from CHANGELOG.md's dated entries.
python3 - "$deb_name" "$maintainer" CHANGELOG.md >"$stage/changelog" <<'EOF'
import re, sys, textwrap, email.utils, datetime

name, maintainer, path = sys.argv[1:4]
with open(path, encoding="utf-8") as f:
    text = f.read()
entries = re.findall(r"^## (\d+\.\d+\.\d+) — (\d{4}-\d{2}-\d{2})\n(.*?)(?=^## |\Z)", text, re.M | re.S)
if not entries:
    sys.exit("CHANGELOG.md has no dated entry")

def bullet(paragraph):
    words = " ".join(paragraph.split())
    words = re.sub(r"\*\*|`", "", words)
    return textwrap.fill(words, width=78, initial_indent="  * ", subsequent_indent="    ",
                         break_long_words=False, break_on_hyphens=False)

def lead(words):
    first = words.split()[0]
    # "Encrypted PYZ archives" reads on in a list; "CArchive", "PYZ" and
    # "Python" keep their capitals.
    if first[1:].islower() and first != "Python":
        return words[0].lower() + words[1:]
    return words

for version, date, body in entries:
    blocks = [b.strip() for b in body.strip().split("\n\n") if b.strip()]
    # Its opening paragraphs as they are, then what each list names.
    lines = []
    for block in blocks:
        if block.startswith("### "):
            break
        lines.append(bullet(block))
    for heading, items in re.findall(r"^### (.*?)\n\n(.*?)(?=^### |\Z)", body, re.M | re.S):
        leads = [lead(w) for w in re.findall(r"\*\*(.*?)\*\*", items)]
        if leads:
            lines.append(bullet(f"{heading}: {', '.join(leads)}."))
    lines.append(bullet(f"The whole list: /usr/share/doc/{name}/CHANGELOG.md.gz"))
    when = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    print(f"{name} ({version}) bookworm; urgency=medium\n")
    print("\n".join(lines))
    print(f"\n -- {maintainer}  {email.utils.format_datetime(when)}\n")
EOF
gzip -9n <"$stage/changelog" >"$doc/changelog.gz"

# Depends: the packages of the shared libraries the module loads, as
# dpkg-shlibdeps finds them, and the 7-Zip that loads it.
mkdir -p "$stage/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$deb_name" "$deb_name" \
    >"$stage/shlibs/debian/control"
shlibs=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$deb/usr/lib/p7zip/Formats/Tarn.64.so" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || die "dpkg-shlibdeps found no dependencies of Tarn.64.so"

find "$deb" -type d -exec chmod 0755 {} +
find "$deb/usr" -type f -exec chmod 0644 {} +
(cd "$deb" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$deb/DEBIAN/md5sums"
installed_size=$(du -s -k --apparent-size "$deb/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" \
    -e "s/@INSTALLED_SIZE@/$installed_size/" -e "s/@SHLIBS_DEPENDS@/$shlibs/" \
    packaging/debian/control >"$deb/DEBIAN/control"
chmod 0644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
date_tree "$deb"
rm -f "$out/$deb_file"
dpkg-deb --root-owner-group -Zxz --build "$deb" "$out/$deb_file" >/dev/null

say "lintian $deb_file"
lintian --fail-on error --tag-display-limit 0 "$out/$deb_file" >&2

(cd "$out" && sha256sum "$zip_name" "$deb_file" >SHA256SUMS)
say "done: $out/$zip_name, $out/$deb_file, $out/SHA256SUMS"
