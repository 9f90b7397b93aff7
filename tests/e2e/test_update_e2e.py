"""Changing PYZ archives ("ZlibArchive") through the real 7-Zip with Tarn:
the Windows host, or the Linux one with TARN_HOST=linux.

What 7-Zip is asked, and what must come out:
  7z i                      ZlibArchive can write ("C" in its row), Nuitka cannot
  u -sae -tZlibArchive x.pyz mod.pyc
                            the module replaced (its code after the .pyc header, at zlib
                            level 6); every other module's stored bytes as they were
  a -tZlibArchive x.pyz pkg/new.pyc
                            a module added (in name order, as PyInstaller sorts the TOC)
  d, rn                     a module deleted, renamed; the other modules' bytes kept
  a new.pyz                 refused (no file made): Tarn rewrites what PyInstaller wrote
  a .pyc of another Python, a file that is no .pyc, a module in a folder that is no
  package, an encrypted archive without its key or with a wrong one
                            refused with the reason on stderr; the archive unchanged
  u signed.exe mod.pyc      (7-Zip finds the PYZ as the PE's item [0] by itself) refused:
                            the archive was opened as an item of another archive
Each archive written is read back by Tarn (7z t) and by tests/e2e/pyi_reader.py, the
format as PyInstaller's own reader takes it; the new code is run where it is the running
Python's. The real samples in ../shared/fixtures/real/ go through a rename and a delete,
with every other module's bytes kept, and a module extracted by Tarn and put back comes
back with its stored bytes as they were (where the builder's zlib was zlib's).
"""

import importlib.util
import os
import py_compile
import shutil
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

import sevenzip
import pyi_reader as R

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL = sevenzip.ROOT.parent / "shared" / "fixtures" / "real"
MAGIC = importlib.util.MAGIC_NUMBER

MODULES = [
    ("alpha", F.PYZ_MODULE, "def f():\n    return 'alpha 1'\n"),
    ("mypkg", F.PYZ_PKG, "NAME = 'mypkg'\n"),
    ("mypkg.core", F.PYZ_MODULE, "def f():\n    return 'core 1'\n"),
    ("zeta", F.PYZ_MODULE, "X = 1\n"),
]
KEY = "0123456789abcdef"


def run_code(code, name="f"):
    ns = {}
    exec(code, ns)
    return ns[name]()


class UpdateTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="tarn-update-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=self.tmp))

    def seven(self, *args):
        return sevenzip.seven(*args, cwd=self.dir)

    def write_pyc(self, rel, source, magic=MAGIC, newer=True):
        """rel.pyc compiled by the running Python (its magic replaced when asked), dated
        after the archive so that `u` takes it."""
        path = self.dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        src = path.with_suffix(".py")
        src.write_text(source)
        py_compile.compile(str(src), str(path), doraise=True)
        src.unlink()
        data = bytearray(path.read_bytes())
        data[:4] = magic
        path.write_bytes(bytes(data))
        if newer:
            later = time.time() + 120
            os.utime(path, (later, later))
        return path

    def archive(self, name="x.pyz", modules=MODULES, **kw):
        data, _ = F.build_pyz(modules, **kw)
        path = self.dir / name
        path.write_bytes(data)
        return path, data

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertIn("Everything is Ok", result.stdout, result.describe())

    def assert_refused(self, result, reason, path=None, before=None):
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertIn("Tarn: ZlibArchive: not updated: " + reason, result.stderr, result.describe())
        if path is not None:
            self.assertEqual(path.read_bytes(), before, "the archive changed")

    def read_back(self, path):
        result = self.seven("t", "-tZlibArchive", path.name)
        self.assert_ok(result)
        return R.read_pyz(path.read_bytes())

    def assert_kept(self, new, old, except_names=()):
        for name in old.names:
            if name in except_names or name not in new.names:
                continue
            self.assertEqual(new.raw(name), old.raw(name), name)


class WritableFormatTest(unittest.TestCase):
    def test_info_shows_which_formats_write(self):
        result = sevenzip.seven("i")
        info = sevenzip.parse_info(result.stdout)
        for name, writes in (("ZlibArchive", True), ("Nuitka", False)):
            row = info.format(name)
            self.assertIsNotNone(row, result.describe())
            self.assertEqual(row.updatable, writes, row.line)


class PyzUpdateTest(UpdateTestCase):
    def test_replace_keeps_every_other_module(self):
        path, data = self.archive()
        self.write_pyc("alpha.pyc", "def f():\n    return 'alpha 2'\n")
        self.assert_ok(self.seven("u", "-sae", "-tZlibArchive", path.name, "alpha.pyc"))
        old, new = R.read_pyz(data), self.read_back(path)
        self.assertEqual(new.names, old.names)
        self.assertEqual(new.toc_form, "list")
        self.assertEqual(run_code(new.code("alpha")), "alpha 2")
        # The code after the header, compressed at zlib level 6.
        pyc = (self.dir / "alpha.pyc").read_bytes()
        self.assertEqual(new.raw("alpha"), zlib.compress(pyc[16:], 6))
        self.assert_kept(new, old, ("alpha",))

    def test_add_into_a_package_in_name_order(self):
        path, data = self.archive()
        self.write_pyc("mypkg/extra.pyc", "def f():\n    return 'extra'\n")
        self.assert_ok(self.seven("a", "-tZlibArchive", path.name, "mypkg"))
        old, new = R.read_pyz(data), self.read_back(path)
        self.assertEqual(new.names, ["alpha", "mypkg", "mypkg.core", "mypkg.extra", "zeta"])
        self.assertEqual(run_code(new.code("mypkg.extra")), "extra")
        self.assert_kept(new, old)

    def test_delete_and_rename(self):
        path, data = self.archive()
        old = R.read_pyz(data)
        self.assert_ok(self.seven("d", "-tZlibArchive", path.name, "zeta.pyc"))
        self.assert_ok(self.seven("rn", "-tZlibArchive", path.name, "alpha.pyc", "beta.pyc"))
        new = self.read_back(path)
        self.assertEqual(new.names, ["beta", "mypkg", "mypkg.core"])
        self.assertEqual(new.raw("beta"), old.raw("alpha"))
        self.assertEqual(run_code(new.code("beta")), "alpha 1")
        self.assert_kept(new, old)

    def test_refusals_leave_the_archive_as_it_was(self):
        path, data = self.archive()
        other = bytes([0x6F, 0x0D, 0x0D, 0x0A])
        self.write_pyc("old.pyc", "X = 1\n", magic=other)
        (self.dir / "notes.txt").write_text("hello\n")
        self.write_pyc("nopkg/mod.pyc", "X = 1\n")
        cases = [
            (("a", "-tZlibArchive", path.name, "old.pyc"),
             "old.pyc: its magic is 6F 0D 0D 0A (Python 3.10), the archive's modules need "
             + " ".join("%02X" % b for b in MAGIC)),
            (("a", "-tZlibArchive", path.name, "notes.txt"),
             "notes.txt: a PYZ archive holds compiled modules (name.pyc)"),
            (("a", "-tZlibArchive", path.name, "nopkg/mod.pyc"),
             "nopkg/mod.pyc: nopkg is no package of the archive (add nopkg/__init__.pyc)"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                self.assert_refused(self.seven(*args), reason, path, data)

    def test_a_new_archive_is_refused(self):
        self.write_pyc("alpha.pyc", "X = 1\n")
        result = self.seven("a", "-tZlibArchive", "new.pyz", "alpha.pyc")
        self.assert_refused(result, "Tarn makes no new ZlibArchive archives: it rewrites what "
                                    "PyInstaller wrote, it does not freeze programs")
        self.assertFalse((self.dir / "new.pyz").exists())

    def test_an_archive_found_inside_a_signed_program_is_refused(self):
        _, data = self.archive()
        pe = F.minimal_pe()
        # From 4 KiB on, the PE handler makes the bytes before the certificate its item [0].
        exe = F.sign_like(pe + b"\0" * (4096 - len(pe)) + data, b"\x30" * 300)
        path = self.dir / "signed.exe"
        path.write_bytes(exe)
        self.write_pyc("alpha.pyc", "X = 2\n")
        listing = self.seven("l", path.name)
        self.assertIn("Type = ZlibArchive", listing.stdout, listing.describe())
        self.assert_refused(self.seven("u", path.name, "alpha.pyc"),
                            "the ZlibArchive archive was opened as an item of another archive, "
                            "not as the file", path, exe)


class EncryptedPyzUpdateTest(UpdateTestCase):
    def test_rewritten_in_the_mode_of_its_modules(self):
        for mode in F.CIPHER_MODES:
            with self.subTest(mode=mode):
                data, _, _ = F.build_encrypted_pyz(MODULES, KEY, mode)
                path = self.dir / ("enc-%s.pyz" % mode)
                path.write_bytes(data)
                self.write_pyc("alpha.pyc", "def f():\n    return 'alpha enc'\n")
                self.assert_ok(self.seven("a", "-tZlibArchive", "-p" + KEY, path.name,
                                          "alpha.pyc"))
                old, new = R.read_pyz(data), R.read_pyz(path.read_bytes())
                self.assert_ok(self.seven("t", "-tZlibArchive", "-p" + KEY, path.name))
                key = F.pyi_cipher_key(KEY)
                self.assertEqual(run_code(new.code("alpha", key, mode)), "alpha enc")
                self.assertNotEqual(new.raw("alpha")[:2], b"\x78\x9c")
                self.assertEqual(new.header_extra, old.header_extra)
                self.assert_kept(new, old, ("alpha",))

    def test_without_the_key_nothing_is_written(self):
        data, _, _ = F.build_encrypted_pyz(MODULES, KEY, "ctr")
        path = self.dir / "enc.pyz"
        path.write_bytes(data)
        self.write_pyc("alpha.pyc", "X = 3\n")
        self.assert_refused(self.seven("a", "-tZlibArchive", "-pwrong-key-000000", path.name,
                                       "alpha.pyc"),
                            "wrong password: the key opens none of the", path, data)
        # No -p: the console asks, and stdin gives nothing.
        result = self.seven("a", "-tZlibArchive", path.name, "alpha.pyc")
        self.assertNotEqual(result.returncode, 0, result.describe())
        self.assertEqual(path.read_bytes(), data)
        # Renaming needs no key: the stored bytes are kept.
        self.assert_ok(self.seven("rn", "-tZlibArchive", path.name, "zeta.pyc", "omega.pyc"))
        new = R.read_pyz(path.read_bytes())
        self.assertEqual(new.raw("omega"), R.read_pyz(data).raw("zeta"))


@unittest.skipUnless(REAL.is_dir(), "no ../shared/fixtures/real")
class RealPyzUpdateTest(UpdateTestCase):
    """Every real PYZ: standalone ones, and those inside the packages (extracted by
    Tarn). A rename and a delete: the other modules' bytes kept, the TOC in the form the
    archive had, the header's bytes as they were."""

    def real_archives(self):
        for sample in sorted(REAL.iterdir()):
            if sample.suffix == ".pyz":
                yield sample.name, sample.read_bytes()
            elif sample.suffix != ".tsv":
                out = self.dir / ("x-" + sample.name)
                self.seven("x", "-tCArchive", "-o" + out.name, str(sample), "*.pyz", "-r")
                for pyz in sorted(out.rglob("*.pyz")) if out.exists() else []:
                    yield sample.name + ":" + pyz.name, pyz.read_bytes()

    def test_rename_and_delete_keep_the_rest(self):
        seen = 0
        for label, data in self.real_archives():
            with self.subTest(archive=label):
                seen += 1
                old = R.read_pyz(data)
                path = self.dir / "real.pyz"
                path.write_bytes(data)
                first, last = old.entries[0], old.entries[-1]
                listing = sevenzip.parse_list(self.seven("l", "-tZlibArchive", path.name).stdout)
                paths = [row.name for row in listing.rows]
                self.assert_ok(self.seven("d", "-tZlibArchive", path.name, paths[-1]))
                self.assert_ok(self.seven("rn", "-tZlibArchive", path.name, paths[0],
                                          "renamed_module.pyc"))
                new = R.read_pyz(path.read_bytes())
                self.assertEqual(new.toc_form, old.toc_form)
                self.assertEqual(new.header_extra, old.header_extra)
                self.assertEqual(len(new.entries), len(old.entries) - 1)
                self.assertNotIn(last.name, new.names)
                self.assertEqual(new.raw("renamed_module"), old.raw(first.name))
                self.assert_kept(new, old)
                self.assert_ok(self.seven("t", "-tZlibArchive", path.name,
                                          *(["-p0000000000032393"] if "encrypted" in label
                                            else [])))
        self.assertGreater(seen, 5)

    def test_a_module_taken_out_goes_back_as_it_was(self):
        # Tarn extracts a module as its archive's header and code; put back, its code
        # compressed at PyInstaller's level gives the stored bytes again, except where
        # the builder's zlib was another (zlib-ng in Windows' Python 3.14), and under a
        # new IV where encrypted.
        seen = 0
        for label, data in self.real_archives():
            with self.subTest(archive=label):
                seen += 1
                old = R.read_pyz(data)
                encrypted = "encrypted" in label
                password = ["-p0000000000032393"] if encrypted else []
                path = self.dir / "real.pyz"
                path.write_bytes(data)
                listing = sevenzip.parse_list(self.seven("l", "-tZlibArchive", path.name).stdout)
                index = next(i for i, e in enumerate(old.entries) if e.length and e.typecode == 0)
                member = listing.rows[index].name
                out = self.dir / "out"
                shutil.rmtree(out, ignore_errors=True)
                self.assert_ok(self.seven("x", "-tZlibArchive", "-oout", *password, path.name,
                                          member))
                self.assert_ok(sevenzip.seven("a", "-tZlibArchive", *password,
                                              str(path.resolve()), member, cwd=out))
                new = R.read_pyz(path.read_bytes())
                self.assertEqual(new.names, old.names)
                name = old.entries[index].name
                key = F.pyi_cipher_key("0000000000032393") if encrypted else None
                self.assertEqual(new.code_bytes(name, key), old.code_bytes(name, key))
                if not encrypted and new.pymagic != bytes.fromhex("2b0e0d0a"):
                    self.assertEqual(new.raw(name), old.raw(name))
                self.assert_kept(new, old, (name,))
        self.assertGreater(seen, 5)


if __name__ == "__main__":
    unittest.main()
