"""Python versions through the real 7-Zip (the Windows host, or the Linux one
with TARN_HOST=linux), and the Python table against its sources.

- The table (formats/qorPythonTable.cpp) against every Python on this machine
  (importlib.util.MAGIC_NUMBER, or imp.get_magic() for Python 2) and against
  the real samples' PYZ magics and cookie versions.
- Python 3.15 and 3.16 packages (cookies 315, 316) open at the end of their
  file, found by the search when bytes follow, and with an altered magic;
  their scripts come out with the header of the package's own PYZ magic. A
  Python 3.17 package (newer than the table) opens the same ways, with a
  warning that says so; with an altered magic both warnings stand. One whose
  PYZ is of an older Python gets the newest magic Tarn knows (3.16's 3706),
  and the warning names it. A PYZ archive of a later Python's magic opens
  with the warning.
"""

import csv
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Tuple

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
MANIFEST = REAL_DIR / "MANIFEST.tsv"
TABLE = sevenzip.ROOT / "formats" / "qorPythonTable.cpp"

NEWER_WARNING = ("Python 3.17 is newer than Tarn knows (3.16 is the newest): compiled-module "
                 "headers carry the magic of the package's own modules")
NEWEST_WARNING = ("Python 3.17 is newer than Tarn knows (3.16 is the newest): compiled-module "
                  "headers carry magic 3706, Python 3.16's, as the package gives none")
ALTERED_WARNING = "the cookie's magic is altered: 41 41 41 0C 0B 0A 0B 0E"


def table_rows() -> Dict[int, Tuple[int, int, bool]]:
    """version -> (first magic, final magic, PyInstaller writes), as the
    C++ table holds them."""
    text = TABLE.read_text(encoding="utf-8")
    rows = re.findall(r"\{(\d+), (\d+), (\d+), (true|false)\}", text)
    return {int(v): (int(a), int(b), w == "true") for v, a, b, w in rows}


def version_of_magic(rows, number: int) -> int:
    python2 = 20121 <= number < 62212
    found = 0
    for version in sorted(rows, key=lambda v: rows[v][0]):
        if (version < 300) != python2:
            continue
        if number >= rows[version][0]:
            found = version
    return found


def interpreters() -> List[str]:
    found = {sys.executable}
    found.update(glob.glob("/root/.pyenv/versions/*/bin/python[23]"))
    found.update(glob.glob("/usr/bin/python3.[0-9]*"))
    return sorted(p for p in found if os.access(p, os.X_OK) and not p.endswith("-config"))


PROBE = ("import sys\n"
         "try:\n"
         "    import importlib.util as u; m = u.MAGIC_NUMBER\n"
         "except Exception:\n"
         "    import imp; m = imp.get_magic()\n"
         "sys.stdout.write('%d %d %d' % (sys.version_info[0], sys.version_info[1],"
         " bytearray(m)[0] | bytearray(m)[1] << 8))\n")


class PythonTableTest(unittest.TestCase):

    def test_final_magics_are_those_of_the_pythons_here(self):
        rows = table_rows()
        self.assertIn(316, rows)
        checked = []
        for exe in interpreters():
            out = subprocess.run([exe, "-c", PROBE], capture_output=True, text=True, timeout=60)
            if out.returncode != 0:
                continue
            major, minor, magic = (int(x) for x in out.stdout.split())
            version = major * 100 + minor
            with self.subTest(exe):
                self.assertIn(version, rows)
                first, final, writes = rows[version]
                self.assertEqual(final, magic, "final magic of %d" % version)
                self.assertEqual(version_of_magic(rows, magic), version)
                self.assertTrue(writes)
            checked.append(version)
        self.assertIn(sys.version_info[0] * 100 + sys.version_info[1], checked)

    def test_the_real_samples_agree(self):
        if not MANIFEST.exists():
            self.skipTest("no real samples in %s" % REAL_DIR)
        rows = table_rows()
        with open(MANIFEST, newline="", encoding="utf-8") as fh:
            for row in csv.DictReader(fh, delimiter="\t"):
                magic = bytes.fromhex(row["PYZ pyc magic"])
                number = magic[0] | magic[1] << 8
                version = version_of_magic(rows, number)
                with self.subTest(row["file"]):
                    self.assertEqual(rows[version][1], number)
                    cookie = row["python version"]
                    if cookie != "-":
                        n = int(cookie)
                        self.assertEqual(n if n >= 100 else n // 10 * 100 + n % 10, version)


def package(version: int, pyz_magic: int, prefix: bytes = b"") -> bytes:
    pyz, _ = F.build_demo_pyz(magic=bytes([pyz_magic & 0xFF, pyz_magic >> 8, 0x0D, 0x0A]))
    entries = [F.CEntry(e.name, pyz, e.type_code, e.compress) if e.type_code == "z" else e
               for e in F.build_demo_entries()]
    data, _ = F.build_carchive(entries, python_version=version,
                               python_lib=b"python%d.dll" % version, prefix=prefix)
    return data


def altered(data: bytes) -> bytes:
    at = len(data) - 88
    assert data[at:at + 8] == F.COOKIE_MAGIC
    return data[:at] + b"AAA" + data[at + 3:]


class NewPythonsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-pythons-e2e-"))
        # name: (cookie version, PYZ magic, the header's magic, the warning)
        cls.cases = {
            "py315": (315, 3660, 3660, None),
            "py316": (316, 3705, 3705, None),
            "py317": (317, 3760, 3760, NEWER_WARNING),
            "py317-older-pyz": (317, 3495, 3706, NEWEST_WARNING),
        }
        cls.files = {}
        for name, (version, magic, _header, _warning) in cls.cases.items():
            exe = package(version, magic, prefix=F.minimal_pe(True))
            cls.files.update({
                "%s-end.exe" % name: exe,
                "%s-after.exe" % name: exe + bytes(range(7)),
                "%s-altered.exe" % name: altered(exe),
            })
        pyz, _ = F.build_demo_pyz(magic=bytes([0xB0, 0x0E, 0x0D, 0x0A]))  # 3760
        cls.files["later.pyz"] = pyz
        for name, data in cls.files.items():
            (cls.work / name).write_bytes(data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def listing(self, name: str) -> sevenzip.SltListing:
        args = ["l", "-slt", "-sccUTF-8"] + (["-tCArchive"] if name.endswith(".exe") else [])
        result = sevenzip.run(args + [name], cwd=self.work)
        self.assertEqual(result.returncode, 0, result.describe())
        return sevenzip.parse_slt(result.stdout)

    def test_every_place_and_the_header(self):
        for case, (version, _pyz, magic, warning) in self.cases.items():
            for form, tail in (("end", 0), ("after", 7), ("altered", 0)):
                name = "%s-%s.exe" % (case, form)
                with self.subTest(name):
                    listing = self.listing(name)
                    archive = listing.archive
                    self.assertEqual(archive.get("Type"), "CArchive")
                    self.assertEqual(archive.get("Python"), "3.%d" % (version % 100))
                    self.assertEqual(archive.get("Version"), str(version))
                    self.assertEqual(int(archive.get("Tail Size", "-1")), tail)
                    warnings = []
                    if form == "altered":
                        warnings.append(ALTERED_WARNING)
                    if warning:
                        warnings.append(warning)
                    self.assertEqual(archive.get("WARNING", ""), "; ".join(warnings))
                    self.assertIn("hello.pyc", listing.paths())

                    out = self.work / ("out-" + name)
                    result = sevenzip.run(["x", "-y", "-tCArchive", "-o" + str(out), name,
                                           "hello.pyc"], cwd=self.work)
                    self.assertEqual(result.returncode, 0, result.describe())
                    header = (out / "hello.pyc").read_bytes()[:16]
                    self.assertEqual(header[:4], bytes([magic & 0xFF, magic >> 8, 0x0D, 0x0A]))
                    self.assertEqual(header[4:], bytes(12))

    def test_a_later_pyz(self):
        listing = self.listing("later.pyz")
        self.assertEqual(listing.archive.get("Type"), "ZlibArchive")
        self.assertNotIn("Python", listing.archive)
        self.assertEqual(listing.archive.get("WARNING"),
                         "the modules' magic 3760 is of a Python newer than Tarn knows "
                         "(3.16 is the newest)")
        self.assertGreater(len(listing.items), 0)


if __name__ == "__main__":
    unittest.main()
