"""Refusals that say why, in 7-Zip's own output (TARN_HOST picks the host).

Where Tarn is sure a file is its own and no other format opens it (the
side-load signature with its package missing or foreign, PyInstaller's cookie
where a package ends whose package fails its checks, a Nuitka trailer that
points at a payload that does not read), the file opens as an archive
without items that stands for its error: the console prints "ERRORS:",
"Headers Error" and "ERROR = <reason>" and exits with 2. A file that may be
anything's is refused silently, so that 7-Zip tries its other formats; for a
format the user names (-t), 7-Zip prints the reason after its "Cannot open
the file as [CArchive] archive".

And nothing that another format opens stops opening: every fixture and real
sample (whole, damaged, corrupted) that Tarn now opens with its error opens
as nothing else when Tarn's formats are left out (-stx).
"""

import shutil
import struct
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, Sequence

import fixture_sets
import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import nuitka_fixtures as N  # noqa: E402
import pyi_fixtures as F  # noqa: E402

seven = sevenzip.seven
REAL_DIR = sevenzip.ROOT.parent / "shared" / "fixtures" / "real"
PE_SAMPLE = "storagecleaner-py311-win-onedir.exe"
SIDE_LOAD_MAGIC = b"MEI\x0d\x0b\x0a\x0b\x0e"
TMP = None


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-refusals-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def with_toc_length(package: bytes, toc_length: int) -> bytes:
    """The package with its cookie's TOC length changed."""
    data = bytearray(package)
    struct.pack_into(">I", data, len(data) - 88 + 16, toc_length)
    return bytes(data)


def sections(stdout: str) -> Dict[str, str]:
    """{archive path as printed: its part of a batch listing}."""
    out = {}
    parts = stdout.split("\nListing archive: ")
    for part in parts[1:]:
        name, _, rest = part.partition("\n")
        out[sevenzip.unify_separators(name.strip())] = rest
    return out


def shown_error(section: str) -> bool:
    """Whether a listed archive is Tarn's that stands for its error."""
    return ("\nHeaders Error\n" in section and
            any("\nType = %s\n" % t in section for t in ("CArchive", "Nuitka", "ZlibArchive")))


class ShownRefusalTest(unittest.TestCase):
    """The cases Tarn is sure of: the reason in 7-Zip's listing, exit code 2,
    nothing written."""

    @classmethod
    def setUpClass(cls):
        folder = TMP / "shown"
        folder.mkdir()
        package, _ = F.build_carchive([F.CEntry("main", b"print('hi')\n" * 20, "s", True),
                                       F.CEntry("lib/data.bin", b"\x01" * 300, "x", False)],
                                      python_version=312)
        broken = with_toc_length(package, 17)
        stub = F.minimal_pe()
        cls.cases = []

        def add(name: str, data: bytes, reason: str, siblings: Dict[str, bytes] = None):
            where = folder / name.replace(".", "-")
            where.mkdir()
            (where / name).write_bytes(data)
            for sibling, content in (siblings or {}).items():
                (where / sibling).write_bytes(content)
            cls.cases.append((where / name, reason))

        toc_reason = "TOC: 17 bytes after entry 0 are too few for an entry (18)"
        add("broken.pydata", broken, toc_reason)
        add("broken.exe", stub + broken, toc_reason)
        add("app.exe", stub + SIDE_LOAD_MAGIC,
            "the executable carries the side-load signature; no file \"app.pkg\" next to it")
        add("foreign.exe", stub + SIDE_LOAD_MAGIC,
            "the executable carries the side-load signature; \"foreign.pkg\" next to it "
            "(5000 bytes) has no cookie at its end", {"foreign.pkg": b"\x01" * 5000})
        # A Nuitka trailer that points at a payload whose list ends inside
        # its first name.
        add("nuitka-cut", N.elf(appended=N.finish(b"KAXmai", pad=False)), "no Nuitka payload reads")

    def test_listing_shows_the_reason(self):
        for path, reason in self.cases:
            with self.subTest(file=path.name):
                result = seven("l", path)
                self.assertEqual(2, result.returncode, result.describe())
                slt = sevenzip.parse_slt(seven("l", "-slt", path).stdout)
                self.assertIn(slt.archive.get("Type"), ("CArchive", "Nuitka"), result.describe())
                self.assertIn("ERRORS:", result.stdout)
                self.assertIn("Headers Error", result.stdout)
                self.assertIn("ERROR = " + reason, result.stdout, result.describe())
                self.assertEqual([], slt.items)

    def test_test_and_extraction_fail_and_write_nothing(self):
        for path, _ in self.cases:
            with self.subTest(file=path.name):
                self.assertEqual(2, seven("t", path).returncode)
                out = TMP / ("x-" + path.name)
                result = seven("x", "-y", "-o%s" % out, path)
                self.assertEqual(2, result.returncode, result.describe())
                self.assertFalse(out.exists() and any(out.iterdir()), result.describe())


class SilentRefusalTest(unittest.TestCase):
    """A file that may be anything's: refused without a word, unless the
    user named the format."""

    @classmethod
    def setUpClass(cls):
        cls.foreign = TMP / "foreign.bin"
        cls.foreign.write_bytes(bytes(range(256)) * 20)
        package, _ = F.build_carchive([F.CEntry("a", b"x" * 50)], python_version=312)
        # A byte after the cookie: not searched for, the package is no
        # proof. Named .pydata, the extension names the format, as -t does.
        cls.tail = TMP / "tail.bin"
        cls.tail.write_bytes(package + b"\x01")
        cls.named = TMP / "tail.pydata"
        cls.named.write_bytes(package + b"\x01")

    def test_unnamed_formats_say_nothing(self):
        for path in (self.foreign, self.tail):
            with self.subTest(file=path.name):
                result = seven("l", path)
                self.assertEqual(2, result.returncode, result.describe())
                self.assertNotIn("ERROR = ", result.stdout + result.stderr, result.describe())
                self.assertNotIn("Headers Error", result.stdout + result.stderr)

    def test_a_named_format_gives_its_reason(self):
        cases = [(self.foreign, "-tCArchive", "no cookie at the end of the file"),
                 (self.tail, "-tCArchive", "no cookie at the end of the file"),
                 (self.named, None, "no cookie at the end of the file"),
                 (self.foreign, "-tZlibArchive", "no PYZ magic"),
                 (self.foreign, "-tNuitka", "no Nuitka payload")]
        for path, switch, reason in cases:
            with self.subTest(file=path.name, format=switch):
                result = seven("l", *([switch] if switch else []), path)
                self.assertEqual(2, result.returncode, result.describe())
                both = result.stdout + result.stderr
                name = switch[2:] if switch else "CArchive"
                self.assertIn("Cannot open the file as [%s] archive" % name, both)
                self.assertIn("ERROR = " + reason, both, result.describe())
                self.assertNotIn("Headers Error", both)


class NothingElseStopsOpeningTest(unittest.TestCase):
    """Every file of the suites' sets that opens as Tarn's archive standing
    for its error opens as no other format: 7-Zip without Tarn's formats
    (-stx) cannot open it."""

    def check(self, cases: Sequence[fixture_sets.Case]) -> int:
        paths = [c.path for c in cases]
        result = seven("l", *fixture_sets.batch_args(cases))
        listed = sections(result.stdout)
        shown = [p for p in paths
                 if shown_error(listed.get(sevenzip.unify_separators(str(p)), ""))]
        if not shown:
            return 0
        without = seven("l", "-stxCArchive", "-stxNuitka", "-stxZlibArchive",
                        *fixture_sets.batch_args([fixture_sets.Case(p) for p in shown]))
        others = sections(without.stdout)
        for path in shown:
            section = others.get(sevenzip.unify_separators(str(path)), "")
            self.assertNotIn("\nType = ", section,
                             "%s opens as another format:\n%s" % (path, section))
        return len(shown)

    def test_generated_fixtures(self):
        # Some of them are packages that fail their checks.
        self.assertGreater(self.check(fixture_sets.generated_cases(TMP / "generated")), 0)

    @unittest.skipUnless((REAL_DIR / PE_SAMPLE).exists(), "no real samples in %s" % REAL_DIR)
    def test_real_samples_whole_and_damaged(self):
        self.check(fixture_sets.real_cases())
        # Cut by a byte or in half, or a byte changed: the PE, ELF and Mach-O
        # builds keep opening as their executable's format where they did.
        self.check(fixture_sets.damaged_real_cases(TMP / "damaged"))

    def test_corrupted_fixtures(self):
        self.check(fixture_sets.corrupted_cases(TMP / "corrupted"))


if __name__ == "__main__":
    unittest.main()
