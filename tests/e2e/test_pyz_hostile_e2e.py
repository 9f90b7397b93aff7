"""PYZ archives made to cost work or memory or to switch decryption off, through
the real 7-Zip with Tarn loaded (TARN_HOST picks the host, see sevenzip.py).

The archives are generated here, each at two sizes that show the shape:
  names     one module name of n dots; a name of dots that 20 entries refer
            back to (marshal's 'r'): listed, every path shortened as any other
  flagged   a TOC whose every object carries marshal's reference flag: listed
  overlap   modules whose packed bytes are one stream (that inflates to more
            than a module may give): the first by place is tested, the others
            are "Data Error", the archive's warning counts them, `t` exits 2
  judged    a plain archive whose first modules are damaged at their start
            (its header's flag says plain): the good modules test OK and no
            password is asked for (standard input closed); an encrypted
            package whose PYZ begins with a plain decoy module: every module
            opens with the package's key; the real encrypted build with its
            first module damaged: that module is a data error (7-Zip words it
            "Data Error in encrypted file. Wrong password?"), the 307 others
            open with the package's key, nothing is asked
"""

import re
import shutil
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import sevenzip
from test_pyz_e2e import seven

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL = sevenzip.REAL_SAMPLES_DIR
LAVA = REAL / "lava-py310-win-onedir-encrypted.exe"
LAVA_KEY = "0000000000032393"
MAGIC_311 = bytes([0xA7, 0x0D, 0x0D, 0x0A])

_ERROR = re.compile(r"^ERROR: (.+?) : (.+)$", re.MULTILINE)
_SUB_ERRORS = re.compile(r"^Sub items Errors: (\d+)$", re.MULTILINE)

TMP = None


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-hostile-pyz-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def le32(v: int) -> bytes:
    return struct.pack("<I", v)


def pyz(body: bytes, toc: bytes, flag=None) -> bytes:
    """Header (12 bytes, or PyInstaller's 17 with the flag byte), the modules'
    bytes (their positions counted from the header's end), the TOC."""
    header = 12 if flag is None else 17
    out = bytearray(b"PYZ\0" + MAGIC_311 + struct.pack(">I", header + len(body)))
    if flag is not None:
        out += bytes([flag, 0, 0, 0, 0])
    return bytes(out + body + toc)


def dots_pyz(dots: int, references: int) -> bytes:
    """One flagged name of dots (reference 0), then entries that refer to it."""
    toc = bytearray(b"[" + le32(1 + references))
    for i in range(1 + references):
        toc += b")\x02"
        toc += (bytes([0x80 | ord("a")]) + le32(dots) + b"." * dots) if i == 0 else b"r" + le32(0)
        toc += b")\x03TFF"
    return pyz(b"", bytes(toc))


def flagged_pyz(entries: int) -> bytes:
    """entries of 9 bytes, every object flagged: nameless, no data."""
    toc = bytearray(bytes([0x80 | ord("[")]) + le32(entries))
    one = bytes([0x80 | ord(")"), 2, 0x80 | ord("z"), 0, 0x80 | ord(")"), 3]) + b"FFF"
    toc += one * entries
    return pyz(b"", bytes(toc))


def module_entry(name: str, position: int, length: int) -> bytes:
    raw = name.encode()
    return (b")\x02z" + bytes([len(raw)]) + raw + b")\x03i" + le32(0) + b"i" + le32(position)
            + b"i" + le32(length))


def overlap_pyz(modules: int, inflated: int) -> bytes:
    """modules entries over one stream of zeros that inflates to inflated bytes."""
    stream = zlib.compress(bytes(inflated), 9)
    toc = b"[" + le32(modules) + b"".join(module_entry("m%05d" % i, 12, len(stream))
                                          for i in range(modules))
    return pyz(stream, toc)


def errors(result) -> list:
    return _ERROR.findall(result.stdout + result.stderr)


def sub_errors(result) -> int:
    found = _SUB_ERRORS.search(result.stdout)
    return int(found.group(1)) if found else 0


def run_closed_stdin(args):
    seven("i")  # builds and installs first
    return sevenzip.run([str(a) for a in args], input=b"", timeout=300,
                        runner=sevenzip.HOST_SCRIPT)


class NamesAndFlagsTest(unittest.TestCase):

    def test_names_of_dots_and_references_to_them(self):
        for dots, references in ((200000, 0), (800000, 0), (200000, 20), (400000, 20)):
            with self.subTest(dots=dots, references=references):
                path = TMP / ("dots-%d-%d.pyz" % (dots, references))
                path.write_bytes(dots_pyz(dots, references))
                listing = seven("l", "-slt", path)
                self.assertEqual(0, listing.returncode, listing.describe())
                paths = sevenzip.parse_slt(listing.stdout).paths()
                self.assertEqual(1 + references, len(paths), listing.describe())
                for shown in paths:
                    self.assertTrue(shown.startswith("_" * 100), shown[:120])
                    self.assertLessEqual(len(shown), 4096)

    def test_every_object_flagged(self):
        for entries in (100000, 200000):
            with self.subTest(entries=entries):
                path = TMP / ("flagged-%d.pyz" % entries)
                path.write_bytes(flagged_pyz(entries))
                listing = seven("l", path)
                self.assertEqual(0, listing.returncode, listing.describe())
                self.assertRegex(listing.stdout, r"\b%d files\b" % entries)


class OverlappingModulesTest(unittest.TestCase):

    def test_modules_over_one_stream(self):
        # The stream inflates to more than a module may give (256 MiB): even
        # the first is damaged; the others are not inflated at all.
        for modules in (16, 64):
            with self.subTest(modules=modules):
                path = TMP / ("overlap-%d.pyz" % modules)
                path.write_bytes(overlap_pyz(modules, (256 << 20) + 4096))
                tested = seven("t", path)
                self.assertEqual(2, tested.returncode, tested.describe())
                self.assertEqual(modules, sub_errors(tested), tested.describe())
                self.assertIn("%d modules overlap the packed bytes of another" % (modules - 1),
                              tested.stdout + tested.stderr, tested.describe())

    def test_the_first_by_place_extracts(self):
        path = TMP / "overlap-small.pyz"
        path.write_bytes(overlap_pyz(3, 5000))
        out = TMP / "overlap-small"
        got = seven("x", "-y", "-o%s" % out, path)
        self.assertEqual(2, got.returncode, got.describe())
        self.assertEqual(2, sub_errors(got), got.describe())
        self.assertEqual(["Data Error", "Data Error"], [e[0] for e in errors(got)], got.describe())
        first = out / "m00000.pyc"
        self.assertEqual(16 + 5000, first.stat().st_size)


class EncryptionJudgedPerModuleTest(unittest.TestCase):

    def test_damaged_plain_modules_ask_for_no_password(self):
        good = zlib.compress(b"\xe3" + bytes(3000))
        damaged = b"\x00" + good[1:]
        body = damaged * 5 + good * 2
        toc = b"[" + le32(7) + b"".join(
            module_entry("m%d" % i, 17 + i * len(good), len(good)) for i in range(7))
        path = TMP / "damaged-first.pyz"
        path.write_bytes(pyz(body, toc, flag=0))
        tested = run_closed_stdin(["t", path])
        self.assertEqual(2, tested.returncode, tested.describe())
        self.assertEqual(5, sub_errors(tested), tested.describe())
        self.assertNotIn("Wrong password", tested.stdout + tested.stderr)

    def test_a_plain_decoy_first_in_an_encrypted_package(self):
        key = "s3cret-key-0001"
        modules = [("alpha", F.PYZ_MODULE, "A = 1\n" * 200), ("beta", F.PYZ_MODULE, "B = 2\n" * 300)]
        data, info, plain = F.build_encrypted_pyz(modules, key)
        decoy_stream = zlib.compress(b"\xe3" + bytes(100))
        # The decoy's bytes in front of the first encrypted module; every
        # position moves along.
        stored = [(m.name, m.typecode, m.compressed) for m in info.modules]
        stored.insert(0, ("decoy", F.PYZ_MODULE, decoy_stream))
        archive, _ = F.build_pyz(stored)
        entries = [F.CEntry(F.KEY_MODULE, F.code_bytes(F.key_module_code(key)), "m", True),
                   F.CEntry("PYZ-00.pyz", archive, "z", False)]
        package, _ = F.build_carchive(entries, python_version=F.running_python_version())
        path = TMP / "decoy.pydata"
        path.write_bytes(package)
        tested = run_closed_stdin(["t", "-mpyz", path])
        self.assertEqual(0, tested.returncode, tested.describe())
        self.assertNotIn("Wrong password", tested.stdout + tested.stderr)


@unittest.skipUnless(LAVA.exists(), "no real samples (../shared/fixtures/real)")
class DamagedRealEncryptedBuildTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        data = bytearray(LAVA.read_bytes())
        cookie = data.rfind(F.COOKIE_MAGIC)
        length, toc_offset, toc_length = struct.unpack(">III", data[cookie + 8:cookie + 20])
        start = cookie + 88 - length
        at, end, pyz_at = start + toc_offset, start + toc_offset + toc_length, None
        while at < end:
            entry_length, position = struct.unpack(">II", data[at:at + 8])
            if data[at + 17] == ord("z"):
                pyz_at = start + position
            at += entry_length
        toc_at = pyz_at + struct.unpack(">I", data[pyz_at + 8:pyz_at + 12])[0]
        import marshal
        toc = marshal.loads(bytes(data[toc_at:]))
        first = min(e[1] for _, e in toc if e[2] > 0)
        cls.modules = len(toc)
        # 8 bytes changed after the first module's IV.
        for k in range(8):
            data[pyz_at + first + 16 + k] ^= 0x5A
        cls.path = TMP / "lava-damaged.exe"
        cls.path.write_bytes(bytes(data))

    def test_the_key_stays_in_force(self):
        tested = run_closed_stdin(["t", "-mpyz", self.path])
        self.assertEqual(2, tested.returncode, tested.describe())
        self.assertEqual(1, sub_errors(tested), tested.describe())
        # 7-Zip's words for a data error in an item that it lists as
        # encrypted.
        self.assertEqual(["Data Error in encrypted file. Wrong password?"],
                         [e[0] for e in errors(tested)], tested.describe())
        out = TMP / "lava-damaged"
        got = run_closed_stdin(["x", "-y", "-mpyz", "-o%s" % out, self.path])
        self.assertEqual(2, got.returncode, got.describe())
        written = [p for p in (out / "PYZ-00.pyz_extracted").rglob("*.pyc") if p.stat().st_size]
        self.assertEqual(self.modules - 1, len(written))


if __name__ == "__main__":
    unittest.main()
