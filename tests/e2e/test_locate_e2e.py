"""CArchive packages that more of the executable follows, through the real
7-Zip (./run.sh ... -tCArchive; the Windows host, or the Linux one with
TARN_HOST=linux): the real Linux ELF build (package =
section "pydata") and the signed macOS build (code signature after the
package) of ../shared/fixtures/real/, and generated packages inside signed-like
PE files (certificate table after the package, zero padding before it).

What a package holds is read here by this file's own small reader, from the
package end that MANIFEST.tsv gives (file length - "bytes after package") or
that the generator reports, never from the plug-in's output.
"""

import collections
import csv
import shutil
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path
from typing import Dict, List, Tuple

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
MANIFEST = REAL_DIR / "MANIFEST.tsv"

# The samples whose package more of the executable follows, and the format
# 7-Zip itself opens them as when no type is given.
REAL_SAMPLES = {
    "pythontimer-py38-linux-onedir-elf": "ELF",
    "pylock-py312-mac-arm64-signed": "MachO",
}

MAGIC = b"MEI\x0c\x0b\x0a\x0b\x0e"
PYC_SUFFIX_TYPES = "mMs"
TYPE_TEXT = {"b": "binary", "d": "dependency", "o": "runtime option", "x": "data",
             "z": "frozen Python code", "Z": "frozen Python code", "M": "Python package",
             "m": "Python module", "s": "Python script"}
# Magic of a .pyc of the cookie's Python version (the versions used here).
PYC_MAGIC = {38: 3413, 308: 3413, 311: 3495, 312: 3531}


seven = sevenzip.seven


def script_header(version: int) -> bytes:
    """The 16-byte header an extracted script gets (Python 3.7 and later)."""
    return struct.pack("<H", PYC_MAGIC[version]) + b"\r\n" + bytes(12)


def read_package(data: bytes, end: int):
    """(version, library, [(path, type text, extracted bytes, packed size)]) of the
    package with a full cookie that ends at `end`."""
    cookie = data[end - 88:end]
    assert cookie[:8] == MAGIC, "no cookie at %d" % end
    length, toc_offset, toc_length, version = struct.unpack_from(">IIII", cookie, 8)
    library = cookie[24:].split(b"\0")[0].decode("utf-8")
    start = end - length
    toc = data[start + toc_offset:start + toc_offset + toc_length]
    entries, at = [], 0
    while at < len(toc):
        entry_length, position, packed, size, flag, code = struct.unpack_from(">IIIIBB", toc, at)
        name = toc[at + 18:at + entry_length].split(b"\0")[0].decode("utf-8")
        raw = data[start + position:start + position + packed]
        body = zlib.decompress(raw) if flag == 1 else raw
        assert len(body) == size, name
        code = chr(code)
        starts_code = body[:1] in (b"c", b"\xe3")
        source = code == "s" and body != b"" and not starts_code
        # Compiled scripts, and modules stored without a header, get the
        # package's header; a script of source text is a .py file.
        if (code == "s" and not source) or (code in "mM" and starts_code and body[2:4] != b"\r\n"):
            body = script_header(version) + body
        path = name + (".py" if source else ".pyc" if code in PYC_SUFFIX_TYPES else "")
        entries.append((path, TYPE_TEXT.get(code, code), body, packed))
        at += entry_length
    return version, library, entries


def shown(path: str) -> str:
    """An entry path as the host lists it: on Linux a "\\" in a name is "/"."""
    return sevenzip.unify_separators(path) if sevenzip.HOST == "linux" else path


def extracted(folder: Path) -> Dict[str, bytes]:
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


class Checks(unittest.TestCase):
    """What every case below checks, given the file and its package end."""

    def check_listing(self, path: Path, end: int, count: int = None):
        version, library, entries = read_package(path.read_bytes(), end)
        if count is not None:
            self.assertEqual(len(entries), count)
        # The table gives the names, -slt the type texts; both the sizes.
        slt = seven("l", "-slt", "-sccUTF-8", "-tCArchive", path)
        plain = seven("l", "-sccUTF-8", "-tCArchive", path)
        for result in (slt, plain):
            self.assertEqual(result.returncode, 0, result.describe())
        listing = sevenzip.parse_slt(slt.stdout)
        self.assertEqual(listing.archive.get("Type"), "CArchive", slt.describe())
        self.assertEqual(listing.archive.get("Version"), str(version), slt.describe())
        self.assertEqual(listing.archive.get("Comment"), library, slt.describe())
        got = [(i.get("Type"), i.get("Size"), i.get("Packed Size")) for i in listing.items]
        want = [(t, str(len(b)), str(n)) for _, t, b, n in entries]
        self.assertEqual(got, want, slt.describe())
        table = sevenzip.parse_list(plain.stdout)
        self.assertEqual(table.archive.get("Type"), "CArchive", plain.describe())
        got = [(r.name, r.size, r.packed) for r in table.rows]
        want = [(shown(p), len(b), n) for p, _, b, n in entries]
        self.assertEqual(got, want, plain.describe())

    def check_test_command(self, path: Path, count: int):
        result = seven("t", "-tCArchive", path)
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertIn("Everything is Ok", result.stdout, result.describe())
        self.assertRegex(result.stdout, r"(?m)^Files: %d$" % count, result.describe())

    def check_extraction(self, path: Path, end: int, out: Path):
        _, _, entries = read_package(path.read_bytes(), end)
        result = seven("x", "-y", "-o%s" % out, "-tCArchive", path)
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertIn("Everything is Ok", result.stdout, result.describe())
        got = extracted(out)
        # A "\\" in a name makes folders on both hosts; runtime options and
        # dependencies are not written.
        unify = sevenzip.unify_separators
        files = [(p, body) for p, t, body, _ in entries if t not in ("runtime option", "dependency")]
        self.assertEqual(sorted(got), sorted(unify(p) for p, _ in files), result.describe())
        for p, body in files:
            self.assertEqual(got[unify(p)], body, p)

    def check_refused(self, path: Path):
        result = seven("l", "-tCArchive", path)
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertIn("Cannot open the file as [CArchive] archive", result.stderr, result.describe())
        self.assertNotIn("Type = CArchive", result.stdout, result.describe())

    def check_host_format(self, path: Path, host_format: str):
        """Without -t, 7-Zip opens the file as the executable it is."""
        result = seven("l", path)
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertEqual(sevenzip.parse_list(result.stdout).archive.get("Type"), host_format,
                         result.describe())


def read_manifest() -> Dict[str, Dict[str, str]]:
    with open(MANIFEST, newline="", encoding="utf-8") as fh:
        return {row["file"]: row for row in csv.DictReader(fh, delimiter="\t")}


@unittest.skipUnless(MANIFEST.exists(), "no real samples in %s" % REAL_DIR)
class RealTrailingSampleTest(Checks):
    """The real builds whose package more of the executable follows."""

    @classmethod
    def setUpClass(cls):
        manifest = read_manifest()
        cls.rows = {name: manifest[name] for name in REAL_SAMPLES}
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-locate-e2e-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def end(self, name) -> int:
        row = self.rows[name]
        after = int(row["bytes after package"])
        self.assertGreater(after, 0, name)
        return int(row["size"]) - after

    def test_manifest_lists_them_with_bytes_after_the_package(self):
        manifest = read_manifest()
        trailing = {name for name, row in manifest.items()
                    if row["cookie kind"] in ("24", "88") and row["bytes after package"] != "0"}
        self.assertEqual(trailing, set(REAL_SAMPLES))

    def test_lists_the_manifest_entries(self):
        for name in REAL_SAMPLES:
            with self.subTest(sample=name):
                row = self.rows[name]
                self.check_listing(REAL_DIR / name, self.end(name), int(row["TOC entries"]))
                result = seven("l", "-slt", "-tCArchive", REAL_DIR / name)
                types = collections.Counter(i.get("Type") for i in
                                            sevenzip.parse_slt(result.stdout).items)
                want = collections.Counter()
                for part in row["entries per type code"].split():
                    code, n = part.split(":")
                    want[TYPE_TEXT[code]] += int(n)
                self.assertEqual(types, want, result.describe())

    def test_test_command_is_ok(self):
        for name in REAL_SAMPLES:
            with self.subTest(sample=name):
                self.check_test_command(REAL_DIR / name, int(self.rows[name]["TOC entries"]))

    def test_extracts_what_the_package_holds(self):
        for name in REAL_SAMPLES:
            with self.subTest(sample=name):
                self.check_extraction(REAL_DIR / name, self.end(name), self.work / name)

    def test_without_type_switch_7zip_opens_the_executable(self):
        for name, host_format in REAL_SAMPLES.items():
            with self.subTest(sample=name):
                self.check_host_format(REAL_DIR / name, host_format)


def signed_pe_package(pe32plus: bool, padding: int) -> Tuple[bytes, int]:
    """A signed-like PE around the demo package with `padding` zero bytes between
    the package and the certificate table; (file, package end)."""
    for n in range(8):
        entries = F.build_demo_entries() + [F.CEntry("pad.bin", b"p" * n, "x", False)]
        data, info = F.build_signed_pe_package(entries, pe32plus=pe32plus,
                                               python_version=311, python_lib=b"python311.dll")
        end = info.package_start + info.package_length
        if -end % 8 == padding:
            return data, end
    raise AssertionError("no package length gives padding %d" % padding)


def damaged_layouts() -> Dict[str, Tuple[bytes, int]]:
    """{what: (file, package end)}: signed-like PE files whose structure no longer
    gives the package's end; the package is found by the search back from the
    end of the file, after the program's image, with the bytes after it."""
    data, end = signed_pe_package(True, 5)
    at = F.pe_security_directory_at(data)
    table, size = struct.unpack_from("<II", data, at)
    nonzero = bytearray(data)
    nonzero[end + 2] = 1
    short = bytearray(data)
    struct.pack_into("<II", short, at, table, size - 8)
    unsigned, info = F.build_carchive(F.build_demo_entries(), prefix=F.minimal_pe(),
                                      suffix=b"\0" * 3 + b"signature")
    return {
        "a padding byte that is not zero": (bytes(nonzero), end),
        "a byte after the certificate table": (data + b"\0", end),
        "a table that does not reach the end": (bytes(short), end),
        "not signed": (unsigned, info.package_start + info.package_length),
    }


class SignedPeTest(Checks):
    """Generated packages inside a valid minimal PE signed the way Authenticode
    lays out a file: zero padding to 8 bytes, then the certificate table, which
    the security directory points at and which ends the file."""

    CASES = [(True, 0), (True, 5), (False, 7), (False, 1)]

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-locate-pe-e2e-"))
        cls.files: List[Tuple[str, Path, int]] = []
        for plus, padding in cls.CASES:
            data, end = signed_pe_package(plus, padding)
            what = "%s padding %d" % ("PE32+" if plus else "PE32", padding)
            path = cls.work / ("signed-%s-%d.exe" % ("pe32plus" if plus else "pe32", padding))
            path.write_bytes(data)
            cls.files.append((what, path, end))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_layout_is_the_one_asked_for(self):
        for (plus, padding), (what, path, end) in zip(self.CASES, self.files):
            with self.subTest(what):
                data = path.read_bytes()
                table, size = struct.unpack_from("<II", data, F.pe_security_directory_at(data))
                self.assertEqual(table - end, padding)
                self.assertEqual(data[end:table], bytes(padding))
                self.assertEqual(table + size, len(data))

    def test_lists_every_entry(self):
        for what, path, end in self.files:
            with self.subTest(what):
                self.check_listing(path, end, len(F.build_demo_entries()) + 1)

    def test_test_command_is_ok(self):
        for what, path, _ in self.files:
            with self.subTest(what):
                self.check_test_command(path, len(F.build_demo_entries()) + 1)

    def test_extracts_exactly_the_package_entries(self):
        for what, path, end in self.files:
            with self.subTest(what):
                self.check_extraction(path, end, self.work / ("x-" + path.stem))

    def test_without_type_switch_7zip_opens_it_as_pe(self):
        for what, path, _ in self.files:
            with self.subTest(what):
                self.check_host_format(path, "PE")

    def test_damaged_layouts_are_found_after_the_image(self):
        for i, (what, (file_bytes, end)) in enumerate(damaged_layouts().items()):
            with self.subTest(what):
                path = self.work / ("damaged-%d.exe" % i)
                path.write_bytes(file_bytes)
                self.check_listing(path, end)
                result = seven("l", "-slt", "-tCArchive", path)
                tail = sevenzip.parse_slt(result.stdout).archive.get("Tail Size")
                self.assertEqual(tail, str(len(file_bytes) - end), result.describe())

    def test_an_altered_magic_is_not_searched_for(self):
        # The same files with the cookie's magic patched: it is looked at only
        # where the structure or the end of the file put the cookie.
        for i, (what, (file_bytes, end)) in enumerate(damaged_layouts().items()):
            with self.subTest(what):
                patched = bytearray(file_bytes)
                patched[end - 88:end - 85] = b"AAA"
                path = self.work / ("damaged-altered-%d.exe" % i)
                path.write_bytes(bytes(patched))
                self.check_refused(path)

if __name__ == "__main__":
    unittest.main(verbosity=2)
