"""Packages as analysts find them, through the real 7-Zip (-tCArchive; the
Windows host, or the Linux one with TARN_HOST=linux):

- bytes appended after the package of an executable (1, 7, 4096 and 100000
  bytes): the file lists and tests exactly as the one it was made from, and
  "Tail Size" counts the bytes;
- the cookie's magic patched in its first 3 bytes, in all 8 and in one bit of
  its last byte: the file lists
  and tests as before, with the warning that shows the bytes, which 7-Zip
  prints;
- both at once: refused where the package ended the file (an altered magic is
  not searched for); where the executable's headers give the package's end
  (an ELF section, a signed Mach-O), the package is found there, with the
  warning;
- bytes that hold the magic after a package: the package before them wins;
- fat Mach-O files with the package in the first slice, in the last one and
  after all of them, with and without bytes after the file.

The files are made from the demo package behind a minimal PE (and in minimal
Mach-O slices) and from the real samples of ../shared/fixtures/real/ (skipped
when absent). What each altered file must show is what 7-Zip shows for the
file it was made from, which the other suites check against the packages
themselves. The files are listed and tested a batch at a time (7z -an -ai!).
"""

import csv
import shutil
import struct
import sys
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
MANIFEST = REAL_DIR / "MANIFEST.tsv"

APPENDED = (1, 7, 4096, 100000)
MAGIC = F.COOKIE_MAGIC
# The patched magics and how the warning shows them.
PATCHES = {
    "magic3": (b"AAA" + MAGIC[3:], "41 41 41 0C 0B 0A 0B 0E"),
    "magic8": (b"\x13\x37\xc0\xde\x00\xff\x7f\x5a", "13 37 C0 DE 00 FF 7F 5A"),
    "magic-bit": (MAGIC[:-1] + b"\x0f", "4D 45 49 0C 0B 0A 0B 0F"),
}
WARNING = "the cookie's magic is altered: "
REFUSED = "Cannot open the file as [CArchive] archive"


seven = sevenzip.seven


def batch(command: str, names: List[str], cwd: Path) -> Tuple[sevenzip.Result, Dict[str, str]]:
    """Runs `7z COMMAND -tCArchive` over the named files of the folder in one
    process; the result, and each archive's part of the output by name."""
    args = [command, "-tCArchive", "-sccUTF-8", "-an"]
    if command == "l":
        args.append("-slt")
    result = seven(*args, *["-ai!" + name for name in names], cwd=cwd)
    head = "Listing archive: " if command == "l" else "Testing archive: "
    parts: Dict[str, str] = {}
    name = None
    for line in result.stdout.split("\n"):
        if line.startswith(head):
            name = line[len(head):].strip()
            parts[name] = ""
        elif name is not None:
            parts[name] += line + "\n"
    return result, parts


@dataclass
class Case:
    """An altered file and what 7-Zip must show for it."""
    name: str
    data: bytes
    base: str                     # the file it was made from ("" for a generated original)
    opens: bool = True
    tail: Optional[int] = None    # its Tail Size
    warning: str = ""             # the magic as the warning shows it
    offset: Optional[int] = None  # where the package starts, when not the base's


@dataclass
class Base:
    """A file whose package 7-Zip lists; how it ends."""
    name: str
    data: bytes
    end: int              # where its package ends
    cookie: int           # 88 or 24
    executable: bool      # a PE, ELF or Mach-O file
    structure_end: bool   # its headers give the package's end (ELF section, signed Mach-O)


def patched(data: bytes, end: int, cookie: int, magic: bytes) -> bytes:
    at = end - cookie
    assert data[at:at + 8] == MAGIC, "no cookie at %d" % at
    return data[:at] + magic + data[at + 8:]


def variants(base: Base) -> List[Case]:
    """Bytes appended, the magic patched, both."""
    cases = []
    after = len(base.data) - base.end
    for n in APPENDED:
        name = "%s--after%d" % (base.name, n)
        data = base.data + bytes((i * 7 + 1) & 0xFF if n % 2 == 0 else 0 for i in range(n))
        # Another file is refused with bytes after its package, but for 1 to
        # 7 zero bytes: the padding before a signed PE's certificate table.
        padding = n <= 7 and not any(data[len(base.data):])
        cases.append(Case(name, data, base.name, opens=base.executable or padding,
                          tail=after + n))
    for label, (magic, shown) in PATCHES.items():
        data = patched(base.data, base.end, base.cookie, magic)
        cases.append(Case("%s--%s" % (base.name, label), data, base.name, tail=after,
                          warning=shown))
    magic, shown = PATCHES["magic3"]
    both = patched(base.data, base.end, base.cookie, magic) + bytes(7)
    cases.append(Case("%s--magic3-after7" % base.name, both, base.name,
                      opens=base.structure_end, tail=after + 7,
                      warning=shown if base.structure_end else ""))
    return cases


def demo_bases() -> List[Base]:
    bases = []
    for plus in (True, False):
        data, info = F.build_carchive(F.build_demo_entries(), prefix=F.minimal_pe(plus))
        bases.append(Base("demo-pe%s.exe" % ("64" if plus else "32"), data, len(data), 88,
                          True, False))
    data, _ = F.build_carchive(F.build_demo_entries(), short_cookie=True,
                               prefix=F.minimal_pe(True))
    bases.append(Base("demo-short.exe", data, len(data), 24, True, False))
    data = F.build_demo_package()
    bases.append(Base("demo.pydata", data, len(data), 88, False, False))
    return bases


def real_bases() -> List[Base]:
    if not MANIFEST.exists():
        return []
    with open(MANIFEST, newline="", encoding="utf-8") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    bases = []
    for row in rows:
        if row["cookie kind"] not in ("24", "88"):
            continue
        path = REAL_DIR / row["file"]
        data = path.read_bytes()
        end = len(data) - int(row["bytes after package"])
        executable = row["platform"] in ("win", "linux", "mac")
        bases.append(Base(row["file"], data, end, int(row["cookie kind"]), executable,
                          structure_end=row["platform"] in ("linux", "mac")))
    return bases


class AlteredPackagesTest(unittest.TestCase):
    """Every variant of every base, listed and tested against its base."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-altered-e2e-"))
        cls.bases = demo_bases() + real_bases()
        cls.real = MANIFEST.exists()
        cls.cases: List[Case] = []
        for base in cls.bases:
            (cls.work / base.name).write_bytes(base.data)
            cls.cases += variants(base)
        cls.cases += cls.decoys()
        for case in cls.cases:
            (cls.work / case.name).write_bytes(case.data)
        opened = [b.name for b in cls.bases] + [c.name for c in cls.cases if c.opens]
        cls.listed, cls.listings = batch("l", opened, cls.work)
        cls.tested, cls.tests = batch("t", opened, cls.work)
        cls.refused, cls.refusals = batch("l", [c.name for c in cls.cases if not c.opens],
                                          cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def decoys(cls) -> List[Case]:
        """The demo's package, then bytes that hold the magic: the first with
        nothing after it, the second with numbers that point back at a package
        that is not there, the third a whole package that does not add up."""
        base = cls.bases[0]
        plausible = MAGIC + struct.pack(">IIII", 5000, 16, 64, 311) + bytes(64)
        other, _ = F.build_carchive([F.CEntry("other.txt", b"other", "q", False)])
        tails = {"magic": b"xx" + MAGIC + bytes(300),
                 "cookie": plausible + b"\x01" * 50,
                 "package": other + bytes(5)}
        return [Case("%s--decoy-%s" % (base.name, label), base.data + tail, base.name,
                     tail=len(tail)) for label, tail in tails.items()]

    def base_listing(self, name: str) -> sevenzip.SltListing:
        return sevenzip.parse_slt(self.listings[name])

    def test_every_base_opens(self):
        self.assertEqual(self.listed.returncode, 0, self.listed.describe())
        for base in self.bases:
            with self.subTest(base.name):
                listing = self.base_listing(base.name)
                self.assertEqual(listing.archive.get("Type"), "CArchive", self.listings[base.name])
                self.assertNotIn("WARNING", listing.archive)
                self.assertEqual(int(listing.archive.get("Tail Size", "-1")),
                                 len(base.data) - base.end)
                self.assertGreater(len(listing.items), 0)

    def test_variants_list_as_their_base(self):
        for case in self.cases:
            if not case.opens:
                continue
            with self.subTest(case.name):
                self.assertIn(case.name, self.listings, self.listed.describe())
                got = sevenzip.parse_slt(self.listings[case.name])
                want = self.base_listing(case.base)
                self.assertEqual(got.archive.get("Type"), "CArchive", self.listings[case.name])
                self.assertEqual(got.items, want.items)
                for key in ("Version", "Comment", "Python", "Physical Size", "Cookie"):
                    self.assertEqual(got.archive.get(key), want.archive.get(key), key)
                self.assertEqual(got.archive.get("Offset"), want.archive.get("Offset"))
                self.assertEqual(int(got.archive.get("Tail Size", "-1")), case.tail)
                if case.warning:
                    self.assertEqual(got.archive.get("WARNING"), WARNING + case.warning)
                else:
                    self.assertNotIn("WARNING", got.archive)

    def test_variants_test_as_their_base(self):
        self.assertEqual(self.tested.returncode, 0, self.tested.describe())
        for case in self.cases:
            if not case.opens:
                continue
            with self.subTest(case.name):
                part = self.tests.get(case.name, "")
                self.assertIn("Everything is Ok", part, self.tested.describe())
                if case.warning:
                    self.assertIn("WARNINGS:\n" + WARNING + case.warning + "\n", part)
                else:
                    self.assertNotIn("WARNING", part)
        # Every entry of every archive was tested.
        files = sum(len(sevenzip.parse_slt(self.listings[name]).items)
                    for name in [b.name for b in self.bases]
                    + [c.name for c in self.cases if c.opens])
        self.assertRegex(self.tested.stdout, r"(?m)^Files: %d$" % files)
        warned = sum(1 for c in self.cases if c.opens and c.warning)
        self.assertRegex(self.tested.stdout, r"(?m)^Archives with Warnings: %d$" % warned)

    def test_refusals(self):
        names = [c.name for c in self.cases if not c.opens]
        # The demo's package file and executables give some of each kind.
        self.assertTrue(any("--magic3-after7" in n for n in names))
        self.assertTrue(any(n.startswith("demo.pydata--after") for n in names))
        self.assertEqual(self.refused.returncode, 2, self.refused.describe())
        self.assertEqual(self.refused.stderr.count(REFUSED), len(names), self.refused.describe())
        for name in names:
            with self.subTest(name):
                self.assertIn("ERROR: %s" % name, self.refused.stderr)
                self.assertNotIn("Type = CArchive", self.refusals.get(name, ""))

    def test_the_real_samples_are_there(self):
        if not self.real:
            self.skipTest("no real samples in %s" % REAL_DIR)
        kinds = {(b.executable, b.structure_end) for b in self.bases if not b.name.startswith("demo")}
        # Windows programs, the ELF and Mach-O builds, and package files.
        self.assertEqual(kinds, {(True, False), (True, True), (False, False)})


class FatMachOTest(unittest.TestCase):
    """The demo package in the first slice of a fat file (before the next
    slice), in the last slice, and after the last slice; each also with bytes
    after the file."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-fat-e2e-"))
        package = F.build_demo_package()
        (cls.work / "demo.pydata").write_bytes(package)
        arm = F.minimal_macho(F.CPU_TYPE_ARM64, package)
        intel = F.minimal_macho(F.CPU_TYPE_X86_64, package)
        first, at_first = F.build_fat([arm, F.minimal_macho(F.CPU_TYPE_X86_64)])
        last, at_last = F.build_fat([F.minimal_macho(F.CPU_TYPE_ARM64), intel])
        neither, _ = F.build_fat([F.minimal_macho(F.CPU_TYPE_ARM64),
                                  F.minimal_macho(F.CPU_TYPE_X86_64)])
        code_end = F.MACHO_CODE_AT + len(F.MACHO_CODE)
        # name: (file, where the package starts)
        layouts = {
            "fat-first": (first, at_first[0] + code_end),
            "fat-last": (last, at_last[1] + code_end),
            "fat-after": (neither + package, len(neither)),
        }
        cls.files: Dict[str, Tuple[int, int]] = {}  # name: (offset, tail)
        for name, (data, offset) in layouts.items():
            for extra in (b"", b"\0" * 7, b"\x5a" * 100000):
                file_name = name + ("--after%d" % len(extra) if extra else "")
                (cls.work / file_name).write_bytes(data + extra)
                cls.files[file_name] = (offset, len(data) + len(extra) - offset - len(package))
        cls.listed, cls.listings = batch("l", ["demo.pydata"] + list(cls.files), cls.work)
        cls.tested, cls.tests = batch("t", list(cls.files), cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_package_is_found_in_each_layout(self):
        self.assertEqual(self.listed.returncode, 0, self.listed.describe())
        want = sevenzip.parse_slt(self.listings["demo.pydata"])
        for name, (offset, tail) in self.files.items():
            with self.subTest(name):
                got = sevenzip.parse_slt(self.listings.get(name, ""))
                self.assertEqual(got.archive.get("Type"), "CArchive", self.listed.describe())
                # Each entry's Offset moves with the package; the rest is the same.
                self.assertEqual([{k: v for k, v in i.items() if k != "Offset"} for i in got.items],
                                 [{k: v for k, v in i.items() if k != "Offset"} for i in want.items])
                self.assertEqual(int(got.archive.get("Offset", "-1")), offset)
                self.assertEqual(int(got.archive.get("Tail Size", "-1")), tail)

    def test_test_command_is_ok(self):
        self.assertEqual(self.tested.returncode, 0, self.tested.describe())
        for name in self.files:
            with self.subTest(name):
                self.assertIn("Everything is Ok", self.tests.get(name, ""), self.tested.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
