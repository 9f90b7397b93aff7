"""CArchive through the real 7-Zip (./run.sh; the Windows host, or the Linux
one with TARN_HOST=linux): listing, extraction and testing of generated
packages, damaged and foreign files, and real PyInstaller builds from
../shared/fixtures/real/.

The generated packages are written once per run into a temporary folder
(setUpModule). Every expectation is computed here from what the generator put
into the package, with this file's own model of the compiled-module header that
script entries get (pyc_header), never from the plug-in's output.
"""

import collections
import csv
import hashlib
import importlib.util
import marshal
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import make_fixture as M  # noqa: E402
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
MANIFEST = REAL_DIR / "MANIFEST.tsv"

# Type code -> the text 7-Zip shows in the Type column.
TYPE_TEXT = {
    "b": "binary",
    "d": "dependency",
    "o": "runtime option",
    "n": "symbolic link",
    "l": "splash screen",
    "x": "data",
    "z": "frozen Python code",
    "Z": "frozen Python code",
    "M": "Python package",
    "m": "Python module",
    "s": "Python script",
}

# Types of entries that are listed but never written.
METADATA_TYPES = {"runtime option", "dependency"}

# Magic number of each Python version's final release: a .pyc starts with it
# little-endian, then 0D 0A.
MAGIC_NUMBERS = {
    (2, 6): 62161, (2, 7): 62211, (3, 0): 3131, (3, 1): 3151, (3, 2): 3180,
    (3, 3): 3230, (3, 4): 3310, (3, 5): 3351, (3, 6): 3379, (3, 7): 3394,
    (3, 8): 3413, (3, 9): 3425, (3, 10): 3439, (3, 11): 3495, (3, 12): 3531,
    (3, 13): 3571, (3, 14): 3627, (3, 15): 3666, (3, 16): 3706,
}
# A version newer than the table gets the newest magic Tarn knows, 3.16's.
UNKNOWN_VERSION_MAGIC = 3706


def cookie_python(version: int):
    """(major, minor) of a cookie's Python version: 38 and 308 are both 3.8."""
    return divmod(version, 10) if version < 100 else divmod(version, 100)


def pyc_header(cookie_version: int) -> bytes:
    """The header an extracted script entry starts with: 8 bytes before 3.3,
    12 up to 3.6, 16 from 3.7; the magic, then zeros."""
    ver = cookie_python(cookie_version)
    length = 8 if ver < (3, 3) else 12 if ver < (3, 7) else 16
    magic = struct.pack("<H", MAGIC_NUMBERS.get(ver, UNKNOWN_VERSION_MAGIC)) + b"\r\n"
    return magic + bytes(length - 4)


def machine_cookie_version() -> int:
    return sys.version_info.major * 100 + sys.version_info.minor


# --------------------------------------------------------------------------- running 7-Zip


seven = sevenzip.seven


_ITEM_ERROR = re.compile(r"^ERROR: (Data Error|Unexpected end of data|CRC Failed|"
                         r"Unsupported Method|Headers Error|Data after end of archive|"
                         r"Unavailable data|Is not archive) : (.+)$", re.MULTILINE)


def item_errors(result: sevenzip.Result) -> Dict[str, str]:
    """{item path: message} from the "ERROR: <message> : <path>" lines."""
    return {m.group(2).strip(): m.group(1) for m in _ITEM_ERROR.finditer(result.stderr)}


def tree(folder: Path) -> Dict[str, tuple]:
    """{relative path: (length, sha256)} of every file below folder."""
    out = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            data = path.read_bytes()
            out[path.relative_to(folder).as_posix()] = (len(data), hashlib.sha256(data).hexdigest())
    return out


def item_path(name: str) -> str:
    """A CArchive name as the host shows it: the Windows host as written; on
    Linux a "\\" (PyInstaller's separator on Windows) is the folder separator "/"."""
    return name.replace("\\", "/") if sevenzip.HOST == "linux" else name


def digest(data: bytes) -> tuple:
    return len(data), hashlib.sha256(data).hexdigest()


@dataclass
class ArchiveOutput:
    """What one run over several archives printed about one of them."""
    result: sevenzip.Result
    text: str          # stdout from its "... archive: NAME" line to the next

    def describe(self) -> str:
        return (f"command: ./run.sh {' '.join(self.result.args)}\n"
                f"exit code: {self.result.returncode}\n--- this archive's part of stdout ---\n"
                f"{self.text}\n--- stderr ---\n{self.result.stderr}")


_ARCHIVE_LINE = re.compile(r"^(?:Listing|Testing|Extracting) archive: (.*)$", re.MULTILINE)


def run_many(command: str, paths: Sequence[Path], switches: Sequence[str] = (),
             out: Optional[Path] = None):
    """One 7-Zip run over several archives (-an -ai!PATH ...), which 7-Zip
    opens one by one as it would each alone. Returns the Result and
    {file name: ArchiveOutput}. With `out`, extracts each into out/<name without extension>."""
    stems = [p.stem for p in paths]
    assert len(set(stems)) == len(stems), "archive names must differ without extension"
    args = [command, *switches]
    if out is not None:
        args += ["-y", "-o%s/*" % out]
    args += ["-sccUTF-8", "-an"] + ["-ai!%s" % p for p in paths]
    result = seven(*args)
    chunks = _ARCHIVE_LINE.split(result.stdout)
    outputs = {}
    for i in range(1, len(chunks), 2):
        name = re.split(r"[\\/]", chunks[i].strip())[-1]
        outputs[name] = ArchiveOutput(result, chunks[i + 1])
    return result, outputs


def by_switches(items, switches_of):
    """{switches: [item, ...]}: the groups that can share one run."""
    groups = collections.OrderedDict()
    for item in items:
        groups.setdefault(tuple(switches_of(item)), []).append(item)
    return groups


# --------------------------------------------------------------------------- expectations

@dataclass
class Expected:
    path: str
    size: int
    packed: int
    method: str
    type: str
    content: bytes

    def row(self):
        return (self.path, str(self.size), str(self.packed), self.method, self.type)


def expected_entries(info: F.CArchiveInfo) -> List[Expected]:
    header = pyc_header(info.python_version)
    out = []
    for entry in info.entries:
        code = chr(entry.type_code)
        starts_code = entry.data[:1] in (b"c", b"\xe3")
        # Scripts of compiled code and modules stored without a header get
        # the package's header; scripts of source text come out as .py.
        source = code == "s" and entry.data != b"" and not starts_code
        is_script = (code == "s" and not source) or (
            code in "mM" and starts_code and entry.data[2:4] != b"\r\n")
        suffix = ".py" if source else ".pyc" if code in "mMs" else ""
        # Options and dependencies that carry bytes come out in [metadata].
        folder = "[metadata]\\" if code in "od" and entry.pack_size else ""
        out.append(Expected(
            path=item_path(folder + entry.name.decode("utf-8")) + suffix,
            size=entry.size + (len(header) if is_script else 0),
            packed=entry.pack_size,
            method="ZLib" if entry.compress_flag == 1 else "Store",
            type=TYPE_TEXT[code],
            content=(header if is_script else b"") + entry.data))
    return out


@dataclass
class Package:
    path: Path
    info: F.CArchiveInfo
    switches: Sequence[str] = ()

    @property
    def expected(self) -> List[Expected]:
        return expected_entries(self.info)

    @property
    def expected_archive(self) -> Dict[str, str]:
        info = self.info
        major, minor = cookie_python(info.python_version)
        props = {"Type": "CArchive", "Version": str(info.python_version),
                 "Python": "%d.%d" % (major, minor), "Offset": str(info.package_start),
                 "Physical Size": str(info.package_length),
                 "Tail Size": str(info.file_length - info.package_start - info.package_length),
                 "Cookie": "24 bytes" if info.short_cookie else "88 bytes",
                 "Encrypted": "+" if any(e.name == b"pyimod00_crypto_key" and e.type_code == ord("m")
                                         for e in info.entries) else "-"}
        library = info.python_lib.split(b"\0")[0].decode("utf-8")
        if not info.short_cookie and library:
            props["Comment"] = library
        if 317 <= info.python_version <= 399:
            # These packages hold no PYZ and no module with a header of their
            # own Python: the headers take the newest magic Tarn knows.
            props["WARNING"] = ("Python %d.%d is newer than Tarn knows (3.16 is the newest): "
                                "compiled-module headers carry magic %d, Python 3.16's, as the "
                                "package gives none" % (major, minor, UNKNOWN_VERSION_MAGIC))
        return props


# --------------------------------------------------------------------------- generated packages

def code(source: str, filename: str) -> bytes:
    return F.code_bytes(F.compile_script(source, filename))


def pseudo_random(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)


def compressible(n: int) -> bytes:
    lines = b"".join(b"line %06d of a long log, value %d\n" % (i, i * i % 9973)
                     for i in range(n // 30 + 1))
    return lines[:n]


SCRIPT_SOURCE = (
    "import sys\n"
    "def greet(name):\n"
    "    return 'Hello, ' + name + '!'\n"
    "print(greet('Tarn'), sum(range(10)), __name__)\n"
    "print(sys.argv[1:])\n"
)
SCRIPT_OUTPUT = "Hello, Tarn! 45 __main__\n['one', 'two']\n"


def every_type_entries():
    pyz, _ = F.build_demo_pyz()
    return [
        F.CEntry("u", b"", "o"),
        F.CEntry("pyi-contents-directory _internal", b"", "o"),
        F.CEntry("deps/shared.so", b"../other/shared.so", "d"),
        F.CEntry("pyimod01_archive", code("X = 1\n", "pyimod01_archive.py"), "m", True),
        F.CEntry("stored_module", code("Y = 2\n", "stored_module.py"), "m", False),
        F.CEntry("mypkg", code("NAME = 'mypkg'\n", "mypkg/__init__.py"), "M", True),
        F.CEntry("PYZ-00.pyz", pyz, "z", False),
        F.CEntry("PYZ-01.pyz", pyz, "Z", True),
        # Larger than any one buffer of the copy and of the decoder.
        F.CEntry("python311.dll", pseudo_random(300_000, 1), "b", False),
        F.CEntry("lib/big.bin", compressible(1_500_000), "b", True),
        F.CEntry("données/été.txt", "Ünïcödé name, UTF-8 in the TOC\n".encode() * 3, "x", True),
        F.CEntry("日本語.txt", b"stored\n", "x", False),
        F.CEntry("empty-compressed.txt", b"", "x", True),
        F.CEntry("empty-stored.txt", b"", "x", False),
        F.CEntry("main", code(SCRIPT_SOURCE, "main.py"), "s", True),
        F.CEntry("stored_main", code(SCRIPT_SOURCE, "stored_main.py"), "s", False),
    ]


def version_entries():
    return [
        F.CEntry("script", code("print('v')\n", "script.py"), "s", True),
        F.CEntry("stored_script", b"\xe3bare code bytes of a stored script", "s", False),
        F.CEntry("module", code("M = 1\n", "module.py"), "m", True),
    ]


# Cookie versions: the old encoding (major*10+minor) and the new, on both
# sides of each header-length step, and one no table knows.
VERSIONS = [26, 27, 36, 37, 38, 302, 303, 306, 307, 308, 311, 312, 314, 399]

WORK: Optional[Path] = None
PACKAGES: Dict[str, Package] = {}


def write_package(name: str, entries, suffix=".pydata", switches=(), **kwargs) -> Package:
    data, info = F.build_carchive(entries, **kwargs)
    path = WORK / (name + suffix)
    path.write_bytes(data)
    return Package(path, info, tuple(switches))


def add_package(name: str, entries, **kwargs):
    """A well-formed package that every test of GeneratedPackageTest takes."""
    PACKAGES[name] = write_package(name, entries, **kwargs)


def setUpModule():
    global WORK
    WORK = Path(tempfile.mkdtemp(prefix="tarn-carchive-e2e-"))
    add_package("demo", F.build_demo_entries(), python_version=311, python_lib=b"python311.dll")
    # An executable-like prefix: .exe matches PE first, which refuses the stub.
    add_package("demo-exe", F.build_demo_entries(), suffix=".exe", prefix=F.tiny_pe_stub(),
                  python_version=311, python_lib=b"python311.dll")
    add_package("every-type", every_type_entries(), python_version=311,
                  python_lib=b"python311.dll")
    add_package("short-cookie", version_entries(), short_cookie=True, python_version=27)
    add_package("no-library-name", version_entries(), python_version=310, python_lib=b"")
    add_package("empty", [], python_version=312, python_lib=b"python312.dll")
    # Names as a PyInstaller build on Windows writes them.
    add_package("backslash-names", [
        F.CEntry("sub\\dir\\file.txt", b"in a folder\n", "x", True),
        F.CEntry("mixed/sep\\both.bin", b"\0\1\2" * 10, "b", False),
        F.CEntry("pkg\\mod", code("Z = 3\n", "pkg/mod.py"), "m", True),
    ], python_version=312, python_lib=b"python312.dll")
    # Not named .pydata: only -tCArchive opens it.
    add_package("other-name", version_entries(), suffix=".bin", switches=("-tCArchive",),
                  python_version=38, python_lib=b"python38.dll")
    for v in VERSIONS:
        add_package("version-%d" % v, version_entries(), python_version=v,
                      python_lib=b"libpython.so")
    add_package("machine-python", [
        F.CEntry("hello", code(SCRIPT_SOURCE, "hello.py"), "s", True),
        F.CEntry("stored_hello", code(SCRIPT_SOURCE, "stored_hello.py"), "s", False),
    ], python_version=machine_cookie_version(),
        python_lib=("python%d%d.dll" % sys.version_info[:2]).encode())


def tearDownModule():
    if WORK is not None:
        shutil.rmtree(WORK, ignore_errors=True)


# `l -slt` of every generated package, shared by the tests that read it.
_listings: Dict[str, tuple] = {}


def listing(name: str):
    """(l -slt ArchiveOutput, parsed) of a generated package."""
    if not _listings:
        for switches, pkgs in by_switches(PACKAGES.items(), lambda kv: kv[1].switches).items():
            result, outputs = run_many("l", [pkg.path for _, pkg in pkgs], ("-slt",) + switches)
            for pkg_name, pkg in pkgs:
                output = outputs.get(pkg.path.name, ArchiveOutput(result, ""))
                _listings[pkg_name] = (output, sevenzip.parse_slt(output.text))
    return _listings[name]


# --------------------------------------------------------------------------- tests

class HeaderModelTest(unittest.TestCase):
    """This file's own model of the script header, against known bytes."""

    def test_known_headers(self):
        cases = [
            (311, "a70d0d0a" + "00" * 12),
            (27, "03f30d0a" + "00" * 4),
            (26, "d1f20d0a" + "00" * 4),
            (36, "330d0d0a" + "00" * 8),
            (37, "420d0d0a" + "00" * 12),
            (38, "550d0d0a" + "00" * 12),
            (308, "550d0d0a" + "00" * 12),
            (302, "6c0c0d0a" + "00" * 4),
            (399, "7a0e0d0a" + "00" * 12),
        ]
        for version, hex_header in cases:
            with self.subTest(version=version):
                self.assertEqual(pyc_header(version).hex(), hex_header)

    def test_machine_python_magic(self):
        ver = sys.version_info[:2]
        if ver not in MAGIC_NUMBERS:
            self.skipTest("no magic number known for Python %d.%d" % ver)
        self.assertEqual(pyc_header(machine_cookie_version())[:4], importlib.util.MAGIC_NUMBER)


class GeneratedPackageTest(unittest.TestCase):
    """Packages made by tests/fixtures/pyi_fixtures.py (each group of packages
    that takes the same switches is handled by one 7-Zip run per command)."""

    def test_lists_path_size_packed_size_method_and_type_of_every_entry(self):
        for name, pkg in PACKAGES.items():
            with self.subTest(package=name):
                slt, slt_list = listing(name)
                self.assertEqual(slt.result.returncode, 0, slt.describe())
                want = [e.row() for e in pkg.expected]
                got = [tuple(i.get(k) for k in ("Path", "Size", "Packed Size", "Method", "Type"))
                       for i in slt_list.items]
                self.assertEqual(got, want, slt.describe())

    def test_archive_properties(self):
        for name, pkg in PACKAGES.items():
            with self.subTest(package=name):
                slt, slt_list = listing(name)
                # The triage's properties: test_triage_e2e.py.
                triage = ("Path", "Characteristics", "PyInstaller", "PyArmor Serial")
                got = {k: v for k, v in slt_list.archive.items() if k not in triage}
                self.assertEqual(got, pkg.expected_archive, slt.describe())

    def test_extracts_exactly_the_expected_bytes(self):
        out = WORK / "x"
        for switches, pkgs in by_switches(PACKAGES.items(), lambda kv: kv[1].switches).items():
            result, outputs = run_many("x", [pkg.path for _, pkg in pkgs], switches, out=out)
            self.assertEqual(result.returncode, 0, result.describe())
            for name, pkg in pkgs:
                with self.subTest(package=name):
                    output = outputs.get(pkg.path.name, ArchiveOutput(result, ""))
                    self.assertIn("Everything is Ok", output.text, output.describe())
                    folder = out / pkg.path.stem
                    # "\\" in a name makes folders on both hosts.
                    # Runtime options and dependencies are facts, not files,
                    # unless they carry bytes (then in [metadata]).
                    want = {sevenzip.unify_separators(e.path): digest(e.content)
                            for e in pkg.expected
                            if e.type not in METADATA_TYPES or e.packed}
                    self.assertEqual(tree(folder) if folder.exists() else {}, want, output.describe())

    def test_script_entries_start_with_the_header_of_the_package_python(self):
        # Spelled out for the common case, independent of pyc_header.
        out = WORK / "x-header"
        result = seven("x", "-y", "-o%s" % out, PACKAGES["version-311"].path)
        self.assertEqual(result.returncode, 0, result.describe())
        data = (out / "script.pyc").read_bytes()
        self.assertEqual(data[:16], bytes.fromhex("a70d0d0a") + bytes(12))
        self.assertEqual(data[16:], code("print('v')\n", "script.py"))
        self.assertEqual((out / "stored_script.pyc").read_bytes(),
                         bytes.fromhex("a70d0d0a") + bytes(12) + b"\xe3bare code bytes of a stored script")
        # A module stored as bare code (as PyInstaller 5.3 and later store
        # some) gets the header too, so that its Python loads it.
        self.assertEqual((out / "module.pyc").read_bytes(),
                         bytes.fromhex("a70d0d0a") + bytes(12) + code("M = 1\n", "module.py"))

    @unittest.skipUnless(sys.version_info[:2] == (3, 11), "the demo is a Python 3.11 package")
    def test_bare_code_module_and_script_load_in_their_python(self):
        # The demo's bootstrap module is stored as bare code: extracted, it is
        # a .pyc that the package's Python loads as it loads its own.
        out = WORK / "x-load"
        result = seven("x", "-y", "-o%s" % out, PACKAGES["demo"].path)
        self.assertEqual(result.returncode, 0, result.describe())
        for name in ("pyimod01_bootstrap.pyc", "hello.pyc"):
            data = (out / name).read_bytes()
            self.assertEqual(data[:4], importlib.util.MAGIC_NUMBER, name)
            code = marshal.loads(data[16:])
            self.assertEqual(type(code).__name__, "code", name)
        loaded = subprocess.run([sys.executable, "-c",
                                 "import importlib.machinery as m, sys;"
                                 "x = m.SourcelessFileLoader('b', sys.argv[1]).load_module();"
                                 "print(x.BOOT)", str(out / "pyimod01_bootstrap.pyc")],
                                capture_output=True, text=True)
        self.assertEqual(loaded.stdout.strip(), "1", loaded.stderr)
        # The script of source text is that text.
        self.assertEqual((out / "legacy_main.py").read_bytes(),
                         b"print('a script stored as source text')\n")

    def test_test_command_is_ok(self):
        for switches, pkgs in by_switches(PACKAGES.items(), lambda kv: kv[1].switches).items():
            result, outputs = run_many("t", [pkg.path for _, pkg in pkgs], switches)
            self.assertEqual(result.returncode, 0, result.describe())
            self.assertNotIn("Archives with Errors", result.stdout, result.describe())
            for name, pkg in pkgs:
                with self.subTest(package=name):
                    output = outputs.get(pkg.path.name, ArchiveOutput(result, ""))
                    self.assertIn("Everything is Ok", output.text, output.describe())

    def test_test_counts_the_entries(self):
        # Alone, `t` prints the number of entries it tested.
        pkg = PACKAGES["every-type"]
        result = seven("t", pkg.path)
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertIn("Everything is Ok", result.stdout, result.describe())
        self.assertRegex(result.stdout, r"(?m)^Files: %d$" % len(pkg.info.entries), result.describe())


class ExtractedScriptRunsTest(unittest.TestCase):
    """A script of a package built for this machine's Python runs as a .pyc."""

    def test_python_runs_the_extracted_scripts(self):
        pkg = PACKAGES["machine-python"]
        out = WORK / "x-run"
        result = seven("x", "-y", "-o%s" % out, pkg.path)
        self.assertEqual(result.returncode, 0, result.describe())
        for pyc in ("hello.pyc", "stored_hello.pyc"):
            with self.subTest(pyc=pyc):
                proc = subprocess.run([sys.executable, str(out / pyc), "one", "two"],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stderr)
                self.assertEqual(proc.stdout, SCRIPT_OUTPUT)


def damaged_entries():
    """Entries of a package in which some entries are damaged (see DamagedEntryTest)."""
    good = b"hello world " * 50
    packed = zlib.compress(good)
    bad_adler = packed[:-1] + bytes([packed[-1] ^ 1])
    return [
        F.CEntry("first.txt", b"first entry\n" * 20, "x", True),
        F.CEntry("corrupt-zlib.bin", good, "x", True, packed_override=b"\x78\x9c" + b"\xff" * 40),
        F.CEntry("stored.txt", b"stored entry\n", "x", False),
        F.CEntry("bad-checksum.bin", good, "x", True, packed_override=bad_adler),
        F.CEntry("cut-zlib.bin", good, "x", True, packed_override=packed[:len(packed) // 2]),
        F.CEntry("inflates-short.bin", good, "x", True, size_override=len(good) + 100),
        F.CEntry("inflates-long.bin", good, "x", True, size_override=len(good) - 100),
        F.CEntry("script", code("print(1)\n", "script.py"), "s", True),
        # Its TOC size runs past the end of the file.
        F.CEntry("truncated-stored.bin", b"t" * 50, "x", False,
                 size_override=100_000, packsize_override=100_000),
        F.CEntry("last.txt", b"last entry\n", "x", True),
    ]


class DamagedEntryTest(unittest.TestCase):
    """Damaged entries fail one by one; the others extract."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = write_package("damaged", damaged_entries())
        cls.errors = {
            "corrupt-zlib.bin": "Data Error",
            "bad-checksum.bin": "Data Error",
            "cut-zlib.bin": "Data Error",
            "inflates-short.bin": "Unexpected end of data",
            "inflates-long.bin": "Data Error",
            "truncated-stored.bin": "Unexpected end of data",
            # The bytes truncated-stored.bin claims run over it: damaged.
            "last.txt": "Data Error",
        }

    def test_extract_reports_each_damaged_entry_and_writes_the_others(self):
        out = WORK / "x-damaged"
        result = seven("x", "-y", "-o%s" % out, self.pkg.path)
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertEqual(item_errors(result), self.errors, result.describe())
        self.assertIn("Sub items Errors: %d" % len(self.errors), result.stdout, result.describe())
        got = tree(out)
        for e in self.pkg.expected:
            if e.path not in self.errors:
                self.assertEqual(got.get(e.path), digest(e.content), e.path)
        # A truncated stored entry gets its bytes up to the TOC, no further.
        self.assertEqual((out / "truncated-stored.bin").read_bytes(),
                         b"t" * 50 + zlib.compress(b"last entry\n"))
        # An entry that inflates past its listed size: no byte beyond it.
        self.assertEqual((out / "inflates-long.bin").read_bytes(),
                         (b"hello world " * 50)[:len(b"hello world " * 50) - 100])

    def test_test_reports_the_same_entries(self):
        result = seven("t", self.pkg.path)
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertEqual(item_errors(result), self.errors, result.describe())
        self.assertNotIn("Everything is Ok", result.stdout)


def _refused_packages():
    """{description: file bytes}: packages that must not open as CArchive."""
    base = [F.CEntry("a.txt", b"alpha\n", "x", False), F.CEntry("b.txt", b"beta\n" * 5, "x", True)]
    good, info = F.build_carchive(base)
    toc = good[info.toc_offset:info.toc_offset + info.toc_length]
    flag2 = [F.CEntry("a.txt", b"alpha\n", "x", False, compress_flag_override=2), base[1]]
    short_entry = [F.CEntry("a.txt", b"alpha\n", "x", False, entry_length_override=17), base[1]]
    cases = {
        "one byte after the cookie": F.build_carchive(base, suffix=b"\x01")[0],
        "one byte after a short cookie": F.build_carchive(base, short_cookie=True, suffix=b"x")[0],
        "compress flag 2": F.build_carchive(flag2)[0],
        "TOC entry length 17": F.build_carchive(short_entry)[0],
        "TOC one byte short of its last entry": F.build_carchive(base, toc_override=toc[:-1])[0],
        "package longer than the file": F.build_carchive(base, package_length_override=len(good) + 1)[0],
        "TOC beyond the end of the file": F.build_carchive(base, toc_offset_override=1 << 20)[0],
        # A magic that differs is taken only when the whole package proves it.
        "cookie magic off by one bit, compress flag 2":
            F.build_carchive(flag2, magic=F.COOKIE_MAGIC[:-1] + b"\x0f")[0],
        "cookie magic off by one bit, a type code PyInstaller does not write":
            F.build_carchive([F.CEntry("a.txt", b"alpha\n", "q", False), base[1]],
                             magic=F.COOKIE_MAGIC[:-1] + b"\x0f")[0],
    }
    for n in (1, 9, 17):
        cases["TOC of %d bytes" % n] = F.build_carchive(base, toc_override=toc[:n])[0]
        cases["cookie TOC length %d" % n] = F.build_carchive(base, toc_length_override=n)[0]
    return cases


class RefusedFileTest(unittest.TestCase):
    """Files that are not (whole) packages are refused cleanly: exit code 2."""

    def assertRefused(self, result, message="Cannot open the file as [CArchive] archive"):
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertIn(message, result.stderr, result.describe())
        self.assertNotIn("Type = CArchive", result.stdout, result.describe())
        for text in ("Unknown exception", "negative seek", "Can't allocate", "E_FAIL"):
            self.assertNotIn(text, result.stdout + result.stderr, result.describe())

    def assertShownRefusal(self, result):
        """An archive without items that stands for its error: 7-Zip's
        "Headers Error" and Tarn's reason, exit code 2."""
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertIn("Type = CArchive\nERRORS:\nHeaders Error\nERROR = ", result.stdout,
                      result.describe())
        self.assertIn("0 files", result.stdout, result.describe())
        for text in ("Unknown exception", "negative seek", "Can't allocate", "E_FAIL"):
            self.assertNotIn(text, result.stdout + result.stderr, result.describe())

    def test_damaged_packages_are_refused(self):
        for i, (what, data) in enumerate(_refused_packages().items()):
            with self.subTest(what):
                path = WORK / ("refused-%d.pydata" % i)
                path.write_bytes(data)
                # PyInstaller's cookie ends the file: a package beyond doubt,
                # whose error 7-Zip shows. Bytes after the cookie, or a magic
                # that differs: refused as any other file.
                if "after" in what or "magic off" in what:
                    self.assertRefused(seven("l", path))
                else:
                    self.assertShownRefusal(seven("l", path))

    def test_extract_and_test_refuse_too(self):
        path = WORK / "refused-suffix.pydata"
        path.write_bytes(_refused_packages()["one byte after the cookie"])
        for command in ("t", "x"):
            with self.subTest(command):
                result = seven(command, "-y", "-o%s" % (WORK / "x-refused"), path)
                self.assertRefused(result)
                self.assertIn("Can't open as archive: 1", result.stdout, result.describe())

    def test_random_bytes_are_refused(self):
        rnd = random.Random(40)
        for size in (10, 40, 87):
            with self.subTest(size=size):
                path = WORK / ("random-%d.bin" % size)
                path.write_bytes(rnd.randbytes(size))
                self.assertRefused(seven("l", "-tCArchive", path))

    def test_random_bytes_without_type_switch(self):
        # The host tries CArchive on files no other format takes; a small file
        # must end that search as "not an archive", not as a system error.
        path = WORK / "random-40-noext"
        path.write_bytes(random.Random(41).randbytes(40))
        self.assertRefused(seven("l", path), "Cannot open the file as archive")


# --------------------------------------------------------------------------- real builds

def read_manifest() -> List[Dict[str, str]]:
    with open(MANIFEST, newline="", encoding="utf-8") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


def expected_type_counts(field: str) -> collections.Counter:
    """"b:11 m:4 o:1" -> Counter of type texts."""
    counts = collections.Counter()
    for pair in field.split():
        code_, n = pair.split(":")
        counts[TYPE_TEXT[code_]] += int(n)
    return counts


def carchive_samples(trailing: bool) -> List[Dict[str, str]]:
    rows = [r for r in read_manifest() if r["cookie kind"] in ("24", "88")]
    return [r for r in rows if (r["bytes after package"] != "0") == trailing]


def sample_switches(row) -> List[str]:
    # A .pkg is first tried as Xar (a warning, then CArchive opens it);
    # -tCArchive goes straight to it. An unsigned .exe needs nothing.
    return ["-tCArchive"] if row["file"].endswith(".pkg") else []


def assert_manifest_listing(test, row, listing, result):
    """`l -slt` of a real build agrees with its MANIFEST.tsv row."""
    test.assertEqual(listing.archive.get("Type"), "CArchive", result.describe())
    test.assertEqual(len(listing.items), int(row["TOC entries"]), result.describe())
    test.assertEqual(collections.Counter(i.get("Type") for i in listing.items),
                     expected_type_counts(row["entries per type code"]), result.describe())
    want = {"Version": row["python version"]}
    if row["python lib name"] != "-":
        want["Comment"] = row["python lib name"]
    test.assertEqual({k: listing.archive[k] for k in ("Version", "Comment") if k in listing.archive},
                     want, result.describe())
    for item in listing.items:
        test.assertIn(item.get("Method"), ("ZLib", "Store"), item)


@unittest.skipUnless(MANIFEST.exists(), "no real samples in %s" % REAL_DIR)
class RealSampleTest(unittest.TestCase):
    """Real PyInstaller builds whose package ends the file."""

    @classmethod
    def setUpClass(cls):
        cls.samples = carchive_samples(trailing=False)
        if not cls.samples:
            raise AssertionError("MANIFEST.tsv lists no package without bytes after it")
        cls.groups = by_switches(cls.samples, sample_switches)
        cls._lists = {}

    @staticmethod
    def path(row) -> Path:
        return REAL_DIR / row["file"]

    def lists(self, row):
        """(l -slt ArchiveOutput, parsed; l ArchiveOutput, parsed) of a sample."""
        if not self._lists:
            for switches, rows in self.groups.items():
                paths = [self.path(r) for r in rows]
                slt_result, slt = run_many("l", paths, ("-slt",) + switches)
                plain_result, plain = run_many("l", paths, switches)
                for r in rows:
                    s_part = slt.get(r["file"], ArchiveOutput(slt_result, ""))
                    p_part = plain.get(r["file"], ArchiveOutput(plain_result, ""))
                    self._lists[r["file"]] = (s_part, sevenzip.parse_slt(s_part.text),
                                              p_part, sevenzip.parse_list(p_part.text))
        return self._lists[row["file"]]

    def test_lists_the_entry_and_type_counts_of_the_manifest(self):
        for row in self.samples:
            with self.subTest(sample=row["file"], switches=sample_switches(row)):
                slt, listing, _, _ = self.lists(row)
                self.assertEqual(slt.result.returncode, 0, slt.describe())
                assert_manifest_listing(self, row, listing, slt)

    def test_unsigned_executables_list_without_type_switch(self):
        exes = [r for r in self.samples if r["file"].endswith(".exe")]
        self.assertTrue(exes)
        for row in exes:
            with self.subTest(sample=row["file"]):
                self.assertEqual(sample_switches(row), [])
                _, slt_list, plain, listing = self.lists(row)
                self.assertEqual(plain.result.returncode, 0, plain.describe())
                self.assertEqual(listing.archive.get("Type"), "CArchive", plain.describe())
                self.assertEqual(len(listing.rows), int(row["TOC entries"]), plain.describe())
                self.assertEqual(listing.names(), slt_list.paths(), plain.describe())
                self.assertTrue(any(n.endswith(".pyc") for n in listing.names()), plain.describe())

    def test_pkg_without_type_switch_opens_after_xar_declines(self):
        pkgs = [r for r in self.samples if r["file"].endswith(".pkg")]
        if not pkgs:
            self.skipTest("no .pkg sample")
        result, outputs = run_many("l", [self.path(r) for r in pkgs])
        self.assertEqual(result.returncode, 0, result.describe())
        for row in pkgs:
            with self.subTest(sample=row["file"]):
                output = outputs.get(row["file"], ArchiveOutput(result, ""))
                listing = sevenzip.parse_list(output.text)
                self.assertEqual(listing.archive.get("Type"), "CArchive", output.describe())
                self.assertEqual(len(listing.rows), int(row["TOC entries"]), output.describe())

    def test_test_command_is_ok(self):
        for switches, rows in self.groups.items():
            result, outputs = run_many("t", [self.path(r) for r in rows], switches)
            self.assertEqual(result.returncode, 0, result.describe())
            self.assertNotIn("Archives with Errors", result.stdout, result.describe())
            for row in rows:
                with self.subTest(sample=row["file"]):
                    output = outputs.get(row["file"], ArchiveOutput(result, ""))
                    self.assertIn("Everything is Ok", output.text, output.describe())

    def test_extracts_every_entry_with_its_listed_size(self):
        out = WORK / "real"
        for switches, rows in self.groups.items():
            result, outputs = run_many("x", [self.path(r) for r in rows], switches, out=out)
            self.assertEqual(result.returncode, 0, result.describe())
            for row in rows:
                with self.subTest(sample=row["file"]):
                    _, slt_list, _, _ = self.lists(row)
                    folder = out / self.path(row).stem
                    names = slt_list.paths()
                    self.assertEqual(len(names), int(row["TOC entries"]))
                    once = {n for n, c in collections.Counter(names).items() if c == 1}
                    header = pyc_header(int(row["python version"]))
                    for name, item in zip(names, slt_list.items):
                        if name not in once or item.get("Type") in METADATA_TYPES:
                            continue
                        data = (folder / name.replace("\\", "/")).read_bytes()
                        self.assertEqual(len(data), int(item["Size"]), name)
                        if item.get("Type") == "Python script" and name.endswith(".pyc"):
                            self.assertEqual(data[:len(header)], header, name)
                        # Every compiled file starts with a .pyc magic, so
                        # that its Python loads it; a script of source text
                        # is a .py file of text.
                        if name.endswith(".pyc"):
                            self.assertEqual(data[2:4], b"\r\n", name)
                        elif name.endswith(".py"):
                            self.assertEqual(item.get("Type"), "Python script", name)
                            data.decode("utf-8")


# Builds whose package is followed by more of the executable (an ELF with a
# pydata section, a signed macOS executable): CArchive finds the package's end
# from the executable's own structure, so TrailingDataSampleTest expects them
# to list (with the entry counts of MANIFEST.tsv) and test like the others.
# tests/e2e/test_locate_e2e.py checks them further.
FINDS_PACKAGES_BEFORE_TRAILING_DATA = True


@unittest.skipUnless(MANIFEST.exists(), "no real samples in %s" % REAL_DIR)
class TrailingDataSampleTest(unittest.TestCase):
    """Real builds with bytes after the package, opened with -tCArchive (7-Zip
    itself opens them as ELF / Mach-O)."""

    def test_with_type_switch(self):
        samples = carchive_samples(trailing=True)
        self.assertTrue(samples, "MANIFEST.tsv lists no package with bytes after it")
        for row in samples:
            path = REAL_DIR / row["file"]
            with self.subTest(sample=row["file"]):
                result = seven("l", "-slt", "-tCArchive", path)
                if not FINDS_PACKAGES_BEFORE_TRAILING_DATA:
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn("Cannot open the file as [CArchive] archive", result.stderr,
                                  result.describe())
                    self.assertNotIn("Type = CArchive", result.stdout, result.describe())
                    continue
                self.assertEqual(result.returncode, 0, result.describe())
                assert_manifest_listing(self, row, sevenzip.parse_slt(result.stdout), result)
                tested = seven("t", "-tCArchive", path)
                self.assertEqual(tested.returncode, 0, tested.describe())
                self.assertIn("Everything is Ok", tested.stdout, tested.describe())


# --------------------------------------------------------------------------- ./run.sh

class RunDemoTest(unittest.TestCase):
    """./run.sh without arguments builds the demo package, its PYZ archive and
    a Nuitka onefile program, and lists them."""

    DEMO = sevenzip.ROOT / "build" / "demo" / "demo.pydata"
    PYZ = sevenzip.ROOT / "build" / "demo" / "demo.pyz"
    NUITKA = sevenzip.ROOT / "build" / "demo" / "demo_nuitka"

    @staticmethod
    def run_sh() -> sevenzip.Result:
        """./run.sh itself, each time: the demo is its own doing."""
        result = sevenzip.run([])
        if result.returncode == sevenzip.SETUP_FAILED:
            raise AssertionError("./run.sh could not install, build or start the host\n"
                                 + result.describe())
        return result

    def test_lists_the_demo_and_builds_it_only_when_needed(self):
        shutil.rmtree(self.DEMO.parent, ignore_errors=True)
        first = self.run_sh()
        self.assertEqual(first.returncode, 0, first.describe())
        listing = sevenzip.parse_list(first.stdout)
        self.assertEqual(listing.archive.get("Type"), "CArchive", first.describe())
        self.assertEqual(listing.archive.get("Version"), "311", first.describe())
        _, info = F.build_carchive(F.build_demo_entries(), python_version=311,
                                   python_lib=b"python311.dll")
        want = [(e.path, e.size, e.packed) for e in expected_entries(info)]
        self.assertEqual([(r.name, r.size, r.packed) for r in listing.rows], want, first.describe())
        self.assertEqual(self.DEMO.read_bytes(), F.build_demo_package())

        # Then the PYZ archive the package holds, listed as ZlibArchive.
        pyz_data, pyz_info = F.build_demo_pyz()
        self.assertEqual(self.PYZ.read_bytes(), pyz_data)
        pyz_part = sevenzip.normalize_newlines(first.stdout).split("Type = ZlibArchive", 1)
        self.assertEqual(len(pyz_part), 2, first.describe())
        pyz_part[1], _, nuitka_part = pyz_part[1].partition("\nListing archive: ")
        pyz_listing = sevenzip.parse_list("--\nType = ZlibArchive" + pyz_part[1])
        self.assertEqual([(sevenzip.unify_separators(r.name), r.packed) for r in pyz_listing.rows],
                         [(name.replace(".", "/") + ("/__init__" if code in (1, 2) else "") + ".pyc",
                           length) for name, (code, _, length) in pyz_info.toc],
                         first.describe())

        # Then the Nuitka program, listed as Nuitka: every format in one run.
        self.assertEqual(self.NUITKA.read_bytes(), M.nuitka_demo())
        nuitka_listing = sevenzip.parse_list(nuitka_part)
        self.assertEqual(nuitka_listing.archive.get("Type"), "Nuitka", first.describe())
        self.assertEqual([sevenzip.unify_separators(r.name) for r in nuitka_listing.rows],
                         ["demo.bin", "libpython3.12.so.1.0", "data/greeting.txt",
                          "data/greeting-link.txt"], first.describe())
        self.assertIn("Archives: 3", first.stdout)

        made = self.DEMO.stat().st_mtime_ns
        second = self.run_sh()
        self.assertEqual(second.returncode, 0, second.describe())
        self.assertEqual(second.stdout, first.stdout)
        self.assertEqual(self.DEMO.stat().st_mtime_ns, made, "the demo was built again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
