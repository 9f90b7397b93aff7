"""Sets of files that whole-host runs go through (the comparison of the two
hosts, tests/e2e/test_hosts_agree.py, and the valgrind run of the Linux host,
tests/e2e/run_valgrind.py), each file with the switches that reach Tarn:

    generated_cases(folder)    writes the generated fixtures: the named ones of
                               make_fixture.py (the demo package and its PYZ
                               first), the packages and PYZ archives of the
                               other end-to-end suites, damaged and refused
                               ones, signed-executable layouts
    real_cases()               every file of ../shared/fixtures/real/ (read from
                               there, never copied into the project)
    damaged_real_cases(folder) real samples cut short or with a byte changed
                               (written into folder)
    embedded_pyz_cases(roots, folder)
                               the PYZ archives among files extracted from
                               packages, copied into folder under unique names
                               (an encrypted one with -p and the key that the
                               manifest gives its package)
    corrupted_cases(folder, seed)
                               seeded single-byte changes, bit flips and cuts of
                               a few generated fixtures and of the smallest real
                               package, PYZ archive and executable
    hostile_name_cases(folder) the packages and PYZ archives of hostile entry
                               names (tests/e2e/test_hostile_names.py)
    batch_args(cases)          -an -ai!PATH ... for one 7-Zip run over them
"""

import marshal
import os
import random
import re
import shutil
import struct
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterable, List, Sequence, Tuple

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import make_fixture as M  # noqa: E402
import nuitka_fixtures as N  # noqa: E402
import pyi_fixtures as F  # noqa: E402

import test_carchive_e2e as C  # noqa: E402
import test_hostile_names as H  # noqa: E402
import test_locate_e2e as L  # noqa: E402
import test_pyz_e2e as P  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
MANIFEST = REAL_DIR / "MANIFEST.tsv"

# Packages that more of an executable follows open as CArchive only when asked.
TYPE_SWITCH = ("-tCArchive",)
# The key of the generated encrypted archives; an encrypted PYZ whose key is
# not known gets a password too, so that no run waits at 7-Zip's prompt.
GENERATED_KEY = "s3cret"
UNKNOWN_KEY = "no-key-known"


@dataclass
class Case:
    path: Path
    switches: Tuple[str, ...] = ()


def groups(cases: Iterable[Case]) -> Dict[Tuple[str, ...], List[Case]]:
    """{switches: [case, ...]}: the cases that can share one 7-Zip run."""
    out: Dict[Tuple[str, ...], List[Case]] = {}
    for case in cases:
        out.setdefault(case.switches, []).append(case)
    return out


def batch_args(cases: Sequence[Case]) -> List[str]:
    stems = [c.path.stem for c in cases]
    dup = sorted({s for s in stems if stems.count(s) > 1})
    assert not dup, "archive names must differ without extension: %s" % dup
    return ["-an"] + ["-ai!%s" % c.path for c in cases]


def generated_cases(folder: Path) -> List[Case]:
    """Writes the generated fixtures into folder; the cases."""
    folder.mkdir(parents=True, exist_ok=True)
    cases: List[Case] = []

    def add(name: str, data: bytes, switches: Sequence[str] = ()):
        path = folder / name
        path.write_bytes(data)
        cases.append(Case(path, tuple(switches)))

    # The named fixtures of make_fixture.py (the demo package and its PYZ first).
    for name, make in M.FIXTURES.items():
        suffix = ".pyz" if name.startswith("pyz") else ".exe" if name.endswith("-exe") else ".pydata"
        add("fixture-" + name + suffix, make())
    add("fixture-pyz-many.pyz", M.pyz_many(300))

    # CArchive: every type code, "\\" names, old and new cookie versions,
    # damaged entries, packages that must be refused, foreign bytes.
    add("every-type.pydata", F.build_carchive(C.every_type_entries(), python_version=311,
                                              python_lib=b"python311.dll")[0])
    add("backslash-names.pydata", F.build_carchive([
        F.CEntry("sub\\dir\\file.txt", b"in a folder\n", "x", True),
        F.CEntry("mixed/sep\\both.bin", b"\0\1\2" * 10, "b", False),
        F.CEntry("pkg\\mod", C.code("Z = 3\n", "pkg/mod.py"), "m", True),
    ])[0])
    add("short-cookie.pydata", F.build_carchive(C.version_entries(), short_cookie=True,
                                                python_version=27)[0])
    for v in C.VERSIONS:
        add("version-%d.pydata" % v, F.build_carchive(C.version_entries(), python_version=v,
                                                      python_lib=b"libpython.so")[0])
    add("damaged-entries.pydata", F.build_carchive(C.damaged_entries())[0])
    for i, data in enumerate(C._refused_packages().values()):
        add("refused-%02d.pydata" % i, data)
    add("other-name.bin", F.build_carchive(C.version_entries())[0], TYPE_SWITCH)
    add("random-bytes.bin", C.pseudo_random(87, 40), TYPE_SWITCH)

    # PYZ: the TOC encodings, odd names, headers by magic, accepted and
    # refused TOC forms, damaged modules.
    for label, kwargs in P.MAIN_ENCODINGS.items():
        add("main-%s.pyz" % label, F.build_pyz(P.MAIN_MODULES, padding=5, **kwargs)[0])
    add("edge-names.pyz", F.build_pyz(P.EdgeNamesTest.MODULES, toc_encoder="custom")[0])
    for magic, _ in P.HeaderByMagicTest.MAGICS:
        add("magic-%s.pyz" % magic.hex(),
            F.build_pyz([("mod", 0, "X = 'magic'\n"), ("pkg", 1, "")], magic=magic)[0])
    for i, (options, _, _) in enumerate(P.ACCEPTED_TOCS.values()):
        add("accepted-toc-%02d.pyz" % i, F.build_pyz(P.FORM_MODULES, toc_encoder="custom",
                                                     toc_options=options)[0])
    _, base = F.build_pyz(P.FORM_MODULES[:3], toc_encoder="custom")
    for i, toc_bytes in enumerate(P.refused_tocs(base.toc).values()):
        add("refused-toc-%02d.pyz" % i, F.build_pyz(P.FORM_MODULES[:3], toc_override=toc_bytes)[0])
    add("toc-beyond.pyz", F.build_pyz(P.FORM_MODULES[:3], toc_offset_override=1 << 20)[0])
    add("empty.pyz", F.build_pyz([])[0])
    add("damaged-modules.pyz", F.build_pyz([m[:3] for m in P._damaged()])[0])

    # Encrypted PYZ archives of both modes, with their key and with a wrong one,
    # and a package with its key module.
    for mode in F.CIPHER_MODES:
        add("encrypted-%s.pyz" % mode, F.build_encrypted_pyz(P.MAIN_MODULES, GENERATED_KEY, mode)[0],
            ("-p" + GENERATED_KEY,))
    add("encrypted-wrong-key.pyz", F.build_encrypted_pyz(P.MAIN_MODULES, GENERATED_KEY, "ctr")[0],
        ("-p" + UNKNOWN_KEY,))
    add("encrypted-package.pydata", F.build_carchive([
        F.CEntry(F.KEY_MODULE, F.pyc_bytes(F.key_module_code(GENERATED_KEY)), "m", True),
        F.CEntry("PYZ-00.pyz", F.build_encrypted_pyz(P.MAIN_MODULES, GENERATED_KEY, "cfb8")[0],
                 "z", False),
    ], python_version=F.running_python_version())[0])

    # Executable layouts: packages inside signed-like PE files, and damaged ones.
    for plus, padding in L.SignedPeTest.CASES:
        add("signed-%s-%d.exe" % ("pe32plus" if plus else "pe32", padding),
            L.signed_pe_package(plus, padding)[0], TYPE_SWITCH)
    for i, (data, _) in enumerate(L.damaged_layouts().values()):
        add("damaged-layout-%d.exe" % i, data, TYPE_SWITCH)

    # Nuitka: a payload of each generation's layout, and damaged ones.
    for name, data in nuitka_fixtures().items():
        add("nuitka-%s.bin" % name, data, NUITKA_SWITCH)
    return cases


NUITKA_SWITCH = ("-tNuitka",)


def nuitka_fixtures() -> Dict[str, bytes]:
    """{name: bytes}: the Nuitka payloads of the generated set."""
    posix = [N.File("app.bin", b"\x7fELF" + bytes(range(256)) * 40, N.FLAG_EXEC),
             N.File("lib/a.so", random.Random(32).randbytes(300000)),
             N.File("lib/empty", b"")]
    windows = [N.File("main.exe", b"MZ" + bytes(range(256)) * 40),
               N.File("lib\\a.dll", b"library " * 400)]
    out = {name: data for name, (data, _) in N.generations(posix, windows).items()}
    stream = N.payload_body(posix, "F Q", False, "stream")
    # Damage: a cut frame, a cut stored list, a CRC that fails, every CRC failing.
    out["cut-stream"] = stream[:len(stream) // 2]
    stored = bytearray(N.payload_bin(posix, "F Q C", False, "stored"))
    stored[len(stored) // 2] ^= 0x55
    out["bad-crc"] = N.elf_image() + bytes(stored)
    out["cut-stored"] = bytes(stored[:len(stored) * 2 // 3])
    # Bytes no file accounts for: between the frame's end and the trailer.
    out["unaccounted-after-frame"] = N.elf_image() + N.finish(stream + b"hidden bytes", pad=False)
    # (No symbolic links here: the Windows host under wine cannot make them,
    # and the Linux host refuses targets outside the folder; the Nuitka
    # suite checks links on each host.)
    out["toc-windows"] = N.toc_payload([N.File("main.exe", b"MZ" * 100),
                                        N.File("lib\\x.dll", b"dll" * 50)],
                                       wide=True, zstd_body=True)
    out["toc-posix-crc"] = N.toc_payload(posix, crc=True, magic=True)
    return out


def _manifest_rows() -> Dict[str, Dict[str, str]]:
    return {r["file"]: r for r in C.read_manifest()} if MANIFEST.exists() else {}


def _switches_of(name: str, rows) -> Tuple[str, ...]:
    after = rows.get(name, {}).get("bytes after package", "0")
    return TYPE_SWITCH if after not in ("0", "-", "") else ()


def real_cases() -> List[Case]:
    """Every file of ../shared/fixtures/real/ ([] when absent), with
    -tCArchive where more of the executable follows the package (7-Zip opens
    those as ELF / Mach-O)."""
    if not REAL_DIR.is_dir():
        return []
    rows = _manifest_rows()
    return [Case(path, _switches_of(path.name, rows)) for path in sorted(REAL_DIR.iterdir())
            if path.is_file() and path != MANIFEST]


def package_span(data: bytes, end: int) -> Tuple[int, int]:
    """(start, end) of the package whose cookie ends at `end`, or the whole
    data when there is no cookie there (a PYZ)."""
    for size in (F.COOKIE_SIZE, F.SHORT_COOKIE_SIZE):
        at = end - size
        if at >= 0 and data[at:at + 8] == F.COOKIE_MAGIC:
            length = struct.unpack_from(">I", data, at + 8)[0]
            if length <= end:
                return end - length, end
    return 0, len(data)


def damaged_real_cases(folder: Path) -> List[Case]:
    """Each real sample cut by one byte, cut in half, and with a byte in the
    middle of its package (a PYZ: of the file) changed, written into folder."""
    folder.mkdir(parents=True, exist_ok=True)
    rows = _manifest_rows()
    cases = []
    for case in real_cases():
        data = case.path.read_bytes()
        end = len(data)
        after = rows.get(case.path.name, {}).get("bytes after package", "0")
        if after.isdigit():
            end -= int(after)
        start, end = package_span(data, end)
        flipped = bytearray(data)
        flipped[(start + end) // 2] ^= 0x5A
        for label, variant in (("cut1", data[:-1]), ("half", data[:len(data) // 2]),
                               ("flipped", bytes(flipped))):
            path = folder / ("%s--%s%s" % (case.path.stem, label, case.path.suffix))
            path.write_bytes(variant)
            cases.append(Case(path, case.switches))
    return cases


def pyz_looks_encrypted(data: bytes) -> bool:
    """Whether a PYZ's first module with data is no zlib stream but long enough
    for an IV and data (a TOC that this Python's marshal cannot read: no)."""
    try:
        toc = marshal.loads(data[struct.unpack_from(">I", data, 8)[0]:])
        entries = [info for _, info in toc if info[2] > 0]
    except Exception:
        return False
    if not entries:
        return False
    _, position, length = entries[0]
    try:
        zlib.decompressobj().decompress(data[position:position + min(length, 64)])
        return False
    except zlib.error:
        return length > F.CRYPT_BLOCK_SIZE


def _manifest_key(name: str) -> str:
    """The key the manifest's notes give the sample whose file stem is name."""
    for row in _manifest_rows().values():
        if Path(row["file"]).stem == name:
            m = re.search(r"key '([^']*)'", row.get("notes", ""))
            if m:
                return m.group(1)
    return UNKNOWN_KEY


def embedded_pyz_cases(roots: Iterable[Tuple[str, Path]], folder: Path) -> List[Case]:
    """The PYZ archives (files that start with "PYZ\\0") below each (name,
    extraction folder), copied into folder as <name>--<path inside>.pyz; an
    encrypted one with -p and its package's key."""
    folder.mkdir(parents=True, exist_ok=True)
    cases = []
    for name, root in roots:
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            if not path.is_file():
                continue
            with open(path, "rb") as fh:
                if fh.read(4) != b"PYZ\0":
                    continue
            inner = path.relative_to(root).with_suffix("").as_posix().replace("/", "--")
            dest = folder / ("%s--%s.pyz" % (name, inner))
            shutil.copyfile(path, dest)
            switches = ()
            if pyz_looks_encrypted(dest.read_bytes()):
                switches = ("-p" + _manifest_key(name),)
            cases.append(Case(dest, switches))
    return cases


# The seed of corrupted_cases (TARN_CORRUPTION_SEED changes it).
CORRUPTION_SEED = int(os.environ.get("TARN_CORRUPTION_SEED", "8"))


def structure_spans(data: bytes) -> List[Tuple[int, int]]:
    """Where the bytes that describe an archive are: of a package, its TOC and
    cookie; of a PYZ, its header and TOC; else the whole file."""
    at = data.rfind(F.COOKIE_MAGIC)
    if at >= 0:
        for size in (F.COOKIE_SIZE, F.SHORT_COOKIE_SIZE):
            end = at + size
            if end > len(data):
                continue
            length, toc_offset, toc_length = struct.unpack_from(">III", data, at + 8)
            start = end - length
            if start >= 0 and start + toc_offset + toc_length == at:
                return [(start + toc_offset, end)]
    if data[:4] == F.PYZ_MAGIC and len(data) >= F.PYZ_HEADER_SIZE:
        toc_offset = struct.unpack_from(">I", data, 8)[0]
        spans = [(0, F.PYZ_HEADER_SIZE)]
        if F.PYZ_HEADER_SIZE <= toc_offset < len(data):
            spans.append((toc_offset, len(data)))
        return spans
    return [(0, len(data))]


def _position(rng: random.Random, spans: List[Tuple[int, int]]) -> int:
    """A position in the spans, each byte as likely as any other."""
    total = sum(end - start for start, end in spans)
    k = rng.randrange(total)
    for start, end in spans:
        if k < end - start:
            return start + k
        k -= end - start
    raise AssertionError("unreachable")


def corruptions(data: bytes, rng: random.Random) -> List[Tuple[str, bytes]]:
    """[(label, bytes)]: one byte of the archive's structure changed, one of its
    bits flipped, one byte anywhere changed, and the file cut inside its
    structure; the label tells what and where."""
    spans = structure_spans(data)
    out = []
    at = _position(rng, spans)
    changed = bytearray(data)
    changed[at] = (data[at] + rng.randrange(1, 256)) & 0xFF
    out.append(("byte%d" % at, bytes(changed)))
    at, bit = _position(rng, spans), rng.randrange(8)
    flipped = bytearray(data)
    flipped[at] ^= 1 << bit
    out.append(("bit%d.%d" % (at, bit), bytes(flipped)))
    at = rng.randrange(len(data))
    changed = bytearray(data)
    changed[at] = (data[at] + rng.randrange(1, 256)) & 0xFF
    out.append(("anybyte%d" % at, bytes(changed)))
    cut = _position(rng, spans)
    out.append(("cut%d" % cut, data[:cut]))
    return out


def _smallest_real() -> List[Case]:
    """The smallest real package (.pkg), PYZ archive (.pyz) and executable
    (.exe) that open without switches."""
    picked = []
    for suffix in (".pkg", ".pyz", ".exe"):
        found = [c for c in real_cases() if c.path.suffix == suffix and not c.switches]
        if found:
            picked.append(min(found, key=lambda c: c.path.stat().st_size))
    return picked


def corrupted_cases(folder: Path, seed: int = CORRUPTION_SEED) -> List[Case]:
    """Seeded corruptions (see corruptions) of a few generated fixtures and of
    the smallest real samples (_smallest_real), written into folder as
    <base>--<label><suffix>. The same seed gives the same files."""
    folder.mkdir(parents=True, exist_ok=True)
    bases = [("demo", ".pydata", M.FIXTURES["demo"](), ()),
             ("demo-exe", ".exe", M.FIXTURES["demo-exe"](), ()),
             ("short-cookie", ".pydata", M.FIXTURES["carchive-short-cookie"](), ()),
             ("pyz-demo", ".pyz", M.FIXTURES["pyz-demo"](), ()),
             ("pyz-custom-toc", ".pyz", M.FIXTURES["pyz-custom-toc"](), ()),
             ("pyz-many", ".pyz", M.pyz_many(40), ()),
             ("signed-pe", ".exe", L.signed_pe_package(True, 5)[0], TYPE_SWITCH)]
    for case in _smallest_real():
        bases.append((case.path.stem, case.path.suffix, case.path.read_bytes(), case.switches))
    cases = []
    for stem, suffix, data, switches in bases:
        rng = random.Random("%d:%s" % (seed, stem))
        for label, variant in corruptions(data, rng):
            path = folder / ("%s--%s%s" % (stem, label, suffix))
            path.write_bytes(variant)
            cases.append(Case(path, tuple(switches)))
    return cases


def hostile_name_cases(folder: Path) -> List[Case]:
    """The hostile-name archives of test_hostile_names.py (each name alone in a
    package and in a PYZ archive, and all of them together), written into
    folder; absolute and climbing names point into folder."""
    single, combined = H.write_archives(folder / "archives", folder, H.new_token())
    return [Case(a.path) for a in single + combined]
