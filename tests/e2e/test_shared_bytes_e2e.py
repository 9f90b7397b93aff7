"""Packages built to hang or exhaust 7-Zip, through the real 7-Zip (TARN_HOST
picks the host): entries that share their bytes (many PYZ entries over one
archive, many links over one target, the same data twice) are damaged but
the first, and `t` says so; option and dependency entries that carry bytes
are written under [metadata]; with -mpyz, a PYZ entry that does not open is
an error; a PE whose last section was stretched over its package opens; a
name of megabytes, cookies that all name one TOC and fat slices that all
name one image cost what the file costs.
"""

import shutil
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import sevenzip
from test_carchive_e2e import item_errors, seven

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

TMP = None
OVERLAP = "entries overlap the bytes of another entry: they are damaged"


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-shared-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def write(name: str, data: bytes) -> Path:
    path = TMP / name
    path.write_bytes(data)
    return path


def over(entry: F.CEntry, position: int, size: int) -> F.CEntry:
    """entry with no bytes of its own, its TOC naming size bytes at position."""
    entry.data = b""
    entry.position_override = position
    entry.packsize_override = size
    entry.size_override = size
    return entry


def many_over_one(count: int, name: str, type_code: str, data: bytes):
    entries = [F.CEntry(name % 0, data, type_code, False)]
    entries += [over(F.CEntry(name % i, b"", type_code), 0, len(data)) for i in range(1, count)]
    return F.build_carchive(entries)[0]


def extract(path: Path, name: str, *switches):
    out = TMP / name
    shutil.rmtree(out, ignore_errors=True)
    return seven("x", "-y", "-o%s" % out, *switches, path), out


class SharedBytesTest(unittest.TestCase):
    def test_the_same_bytes_twice(self):
        data, _ = F.build_carchive([
            F.CEntry("first.bin", bytes(range(256)) * 8, "b"),
            over(F.CEntry("again.bin", b"", "b"), 0, 2048),
            over(F.CEntry("inside.bin", b"", "b"), 100, 200),
            F.CEntry("after.txt", b"after\n", "x", True),
        ])
        path = write("twice.pydata", data)
        listed = seven("l", "-slt", path)
        self.assertEqual(0, listed.returncode, listed.describe())
        self.assertIn("2 " + OVERLAP, listed.stdout + listed.stderr)
        self.assertEqual(4, len(sevenzip.parse_slt(listed.stdout).items))
        tested = seven("t", path)
        self.assertEqual(2, tested.returncode, tested.describe())
        self.assertEqual({"again.bin": "Data Error", "inside.bin": "Data Error"},
                         item_errors(tested))
        result, out = extract(path, "twice")
        self.assertEqual(2, result.returncode, result.describe())
        self.assertEqual(bytes(range(256)) * 8, (out / "first.bin").read_bytes())
        self.assertEqual(b"after\n", (out / "after.txt").read_bytes())
        for damaged in ("again.bin", "inside.bin"):
            # Nothing of another entry's bytes is written for it.
            self.assertFalse((out / damaged).exists() and (out / damaged).stat().st_size,
                             damaged)

    def test_many_pyz_entries_over_one_archive(self):
        # 5000 'z' entries over one PYZ archive: with -mpyz its modules are
        # listed once, under the first entry.
        pyz, _ = F.build_demo_pyz()
        path = write("many-pyz.pydata", many_over_one(5000, "PYZ-%05d.pyz", "z", pyz))
        for switches in ((), ("-mpyz",)):
            listed = seven("l", "-slt", *switches, path)
            self.assertEqual(0, listed.returncode, listed.describe())
            self.assertIn("4999 " + OVERLAP, listed.stdout + listed.stderr)
            paths = sevenzip.parse_slt(listed.stdout).paths()
            modules = [p for p in paths if "_extracted" + sevenzip.SEP in p]
            self.assertEqual(5000 + (5 if switches else 0), len(paths), switches)
            self.assertTrue(all(p.startswith("PYZ-00000.pyz_extracted") for p in modules))
            tested = seven("t", *switches, path)
            self.assertEqual(2, tested.returncode, tested.describe())
            errors = item_errors(tested)
            self.assertEqual(4999, len(errors), switches)
            self.assertEqual({"Data Error"}, set(errors.values()))

    def test_many_links_over_one_target(self):
        path = write("many-links.pydata",
                     many_over_one(5000, "lib/link%05d.so", "n", b"t" * 4096))
        listed = seven("l", "-slt", path)
        self.assertEqual(0, listed.returncode, listed.describe())
        items = sevenzip.parse_slt(listed.stdout).items
        self.assertEqual(5000, len(items))
        self.assertEqual("t" * 4096, items[0].get("Symbolic Link"))
        self.assertFalse(any(i.get("Symbolic Link") for i in items[1:]))
        tested = seven("t", path)
        self.assertEqual(2, tested.returncode, tested.describe())
        self.assertEqual(4999, len(item_errors(tested)))


class MetadataWithBytesTest(unittest.TestCase):
    def test_written_under_metadata(self):
        options = bytes((i * 7) & 0xFF for i in range(14000))
        damaged = bytearray(zlib.compress(bytes(3000)))
        damaged[len(damaged) // 2] ^= 0xFF
        data, _ = F.build_carchive([
            F.CEntry("v", b"", "o"),
            F.CEntry("pyi-options", options, "o", True),
            F.CEntry("dep.so", b"dependency\n" * 9, "d"),
            F.CEntry("pyi-broken", bytes(3000), "o", True, packed_override=bytes(damaged)),
            F.CEntry("main.txt", b"main\n", "x"),
        ])
        path = write("metadata.pydata", data)
        listed = sevenzip.parse_slt(seven("l", "-slt", path).stdout)
        meta = "[metadata]" + sevenzip.SEP
        self.assertEqual(["v", meta + "pyi-options", meta + "dep.so", meta + "pyi-broken",
                          "main.txt"], listed.paths())
        tested = seven("t", path)
        self.assertEqual(2, tested.returncode, tested.describe())
        self.assertEqual({meta + "pyi-broken": "Data Error"}, item_errors(tested))
        result, out = extract(path, "metadata")
        self.assertEqual(2, result.returncode, result.describe())
        self.assertEqual(options, (out / "[metadata]" / "pyi-options").read_bytes())
        self.assertEqual(b"dependency\n" * 9, (out / "[metadata]" / "dep.so").read_bytes())
        self.assertEqual(b"main\n", (out / "main.txt").read_bytes())
        self.assertFalse((out / "v").exists())


class ModulesOfADamagedPyzTest(unittest.TestCase):
    def test_t_mpyz_fails(self):
        pyz, _ = F.build_demo_pyz()
        damaged = pyz[:12] + b"\xff" * 40
        data, _ = F.build_carchive([F.CEntry("PYZ-00.pyz", damaged, "z"),
                                    F.CEntry("data.txt", b"data\n", "x")])
        path = write("damaged-pyz.pydata", data)
        plain = seven("t", path)
        self.assertEqual(0, plain.returncode, plain.describe())
        tested = seven("t", "-mpyz", path)
        self.assertEqual(2, tested.returncode, tested.describe())
        self.assertEqual({"PYZ-00.pyz": "Data Error"}, item_errors(tested))
        self.assertIn("PYZ-00.pyz: not a PYZ archive", tested.stdout + tested.stderr)


def stretched_pe(package: bytes, after: bytes) -> bytes:
    """minimal_pe whose one section's raw data run over the package appended
    to it, then after."""
    pe = bytearray(F.minimal_pe())
    coff = F.PE_NT_HEADERS_AT + 4
    optional_size = struct.unpack_from("<H", pe, coff + 16)[0]
    section = coff + 20 + optional_size
    raw_size, raw_at = struct.unpack_from("<II", pe, section + 16)
    struct.pack_into("<I", pe, section + 16, raw_size + len(package))
    assert raw_at + raw_size == len(pe)
    return bytes(pe) + package + after


class HostileLayoutsTest(unittest.TestCase):
    def test_pe_section_stretched_over_the_package(self):
        package = F.build_demo_package()
        path = write("stretched.exe", stretched_pe(package, b"\x01"))
        plain = sevenzip.parse_slt(seven("l", "-slt", write("demo.pydata", package)).stdout)
        for switches in ((), ("-tCArchive",)):
            listed = seven("l", "-slt", *switches, path)
            self.assertEqual(0, listed.returncode, listed.describe())
            self.assertEqual(plain.paths(), sevenzip.parse_slt(listed.stdout).paths())
            tested = seven("t", *switches, path)
            self.assertEqual(0, tested.returncode, tested.describe())

    def test_a_name_of_megabytes(self):
        name = "n" * (8 << 20)
        data, _ = F.build_carchive([F.CEntry(name, b"x" * 10, "x"), F.CEntry("b.txt", b"b", "x")])
        path = write("long-name.pydata", data)
        listed = seven("l", "-slt", path)
        self.assertEqual(0, listed.returncode, listed.describe())
        paths = sevenzip.parse_slt(listed.stdout).paths()
        self.assertEqual(2, len(paths))
        self.assertTrue(paths[0].startswith("nnnn") and paths[0].endswith("~0~"), paths[0][-20:])
        self.assertLessEqual(len(paths[0]), 4096)

    def test_cookies_naming_one_toc(self):
        # A program, a TOC of 20000 entries whose last has a type code that
        # PyInstaller never writes, 200 cookies naming it, a byte: refused.
        entries = [F.CEntry("e%05d" % i, b"abcd", "x") for i in range(20000)]
        entries[-1].type_code = "!"
        package, info = F.build_carchive(entries)
        body = package[:-F.COOKIE_SIZE]
        prefix = F.minimal_pe()
        data = bytearray(prefix + body)
        for _ in range(200):
            end = len(data) + F.COOKIE_SIZE
            data += F.encode_cookie(end - len(prefix), info.toc_offset, info.toc_length, 311)
        data += b"\0"
        path = write("cookies.exe", bytes(data))
        listed = seven("l", "-tCArchive", path)
        self.assertNotEqual(0, listed.returncode, listed.describe())
        self.assertRegex(listed.stdout + listed.stderr, r"Can ?not open")

    def test_fat_slices_naming_one_image(self):
        thin = F.minimal_macho(package=F.build_demo_package())
        fat, offsets = F.build_fat([thin])
        fat = bytearray(fat)
        count = 32
        # 32 entries in the fat header, all naming the one slice.
        head = struct.pack(">II", 0xCAFEBABE, count)
        entry = fat[8:28]
        table = head + bytes(entry) * count
        assert len(table) <= offsets[0]
        fat[:len(table)] = table
        # Bytes after the slice: its end is where the package is looked for.
        path = write("fat32.bin", bytes(fat) + b"Z" * 100)
        listed = seven("l", "-slt", "-tCArchive", path)
        self.assertEqual(0, listed.returncode, listed.describe())
        plain = sevenzip.parse_slt(seven("l", "-slt", write("demo2.pydata",
                                                            F.build_demo_package())).stdout)
        self.assertEqual(plain.paths(), sevenzip.parse_slt(listed.stdout).paths())


if __name__ == "__main__":
    unittest.main()
