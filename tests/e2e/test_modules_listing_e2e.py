"""The whole program in one listing, through the real 7-Zip (TARN_HOST picks
the host): `-mpyz` lists a package's PYZ modules under `<entry>_extracted/`
after the package's own entries, and `x -mpyz` gives exactly what `x` of the
package and `x` of each extracted PYZ archive give together.
"""

import csv
import hashlib
import io
import re
import shutil
import struct
import sys
import tarfile
import tempfile
import unittest
import zipfile
import zlib
from pathlib import Path

import sevenzip
from test_carchive_e2e import item_errors, seven

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
TMP = None


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-mpyz-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def tree(folder: Path):
    """{path with "/": sha256} of every file below folder."""
    return {p.relative_to(folder).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def folders(folder: Path):
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_dir()}


def extract(path: Path, name: str, *switches):
    out = TMP / name
    shutil.rmtree(out, ignore_errors=True)
    result = seven("x", "-y", "-o%s" % out, *switches, path)
    return result, out


def two_step(path: Path, name: str, switches=(), keys=None):
    """The package extracted, then each PYZ entry it held extracted into
    <entry>_extracted beside it: the tree -mpyz must give."""
    result, out = extract(path, name, *switches)
    assert result.returncode == 0, result.describe()
    listing = sevenzip.parse_slt(seven("l", "-slt", *switches, path).stdout)
    for item in listing.items:
        if item.get("Type") != "frozen Python code":
            continue
        entry = out / item["Path"].replace("\\", "/")
        args = ["-p" + keys] if keys else []
        inner = seven("x", "-y", "-o%s" % (str(entry) + "_extracted"), *args, entry)
        assert inner.returncode == 0, inner.describe()
    return out


class DemoTest(unittest.TestCase):
    def test_one_extraction_is_the_union_of_two(self):
        data = F.build_demo_package()
        path = TMP / "demo.pydata"
        path.write_bytes(data)
        expected = two_step(path, "demo-two")
        result, out = extract(path, "demo-one", "-mpyz")
        self.assertEqual(0, result.returncode, result.describe())
        self.assertEqual(tree(expected), tree(out))
        self.assertEqual(folders(expected), folders(out))
        tested = seven("t", "-mpyz", path)
        self.assertEqual(0, tested.returncode, tested.describe())
        self.assertIn("Everything is Ok", tested.stdout)

    def test_listing_keeps_the_package_entries_first(self):
        data = F.build_demo_package()
        path = TMP / "demo-list.pydata"
        path.write_bytes(data)
        plain = sevenzip.parse_slt(seven("l", "-slt", path).stdout).items
        for switch in ("-mpyz", "-mpyz=on", "-mpyz+"):
            merged = sevenzip.parse_slt(seven("l", "-slt", switch, path).stdout).items
            self.assertEqual(plain, merged[:len(plain)], switch)
            self.assertGreater(len(merged), len(plain), switch)
            self.assertTrue(all(i["Path"].startswith("PYZ-00.pyz_extracted" + sevenzip.SEP)
                                for i in merged[len(plain):]), switch)
        for switch in ("-mpyz=off", "-mpyz-"):
            self.assertEqual(plain, sevenzip.parse_slt(seven("l", "-slt", switch, path).stdout).items)

    def test_unknown_switch_is_refused(self):
        path = TMP / "demo-bad.pydata"
        path.write_bytes(F.build_demo_package())
        result = seven("l", "-mnosuch", path)
        self.assertNotEqual(0, result.returncode)
        # The host says E_INVALIDARG in its own words ("Invalid parameter." on
        # Windows).
        self.assertRegex(result.stdout + result.stderr, r"E_INVALIDARG|Invalid parameter")


class EveryTarnFormatTakesEveryTarnSwitchTest(unittest.TestCase):
    """A pipeline passes the same switches to every file it meets: a PYZ
    archive, a Nuitka build and a package that begins "PYZ\\0" (so that the
    PYZ format is tried first, by its signature) take -mpyz and -mencrypted;
    7-Zip's own zip and tar handlers refuse them, which a plug-in cannot
    change."""

    @classmethod
    def setUpClass(cls):
        import nuitka_fixtures as N
        pyz, _ = F.build_demo_pyz()
        package, _ = F.build_carchive([F.CEntry("PYZ-00.pyz", pyz, "z", False),
                                       F.CEntry("data.txt", b"data\n", "x", True)])
        assert package[:4] == b"PYZ\0"
        files = [N.File("app.bin", b"\x7fELF" + bytes(range(256)) * 4, N.FLAG_EXEC),
                 N.File("lib/a.so", b"library " * 40)]
        body = N.payload_body(files, "F Q", mode="stream")
        image = N.elf()
        nuitka = image + body + struct.pack("<Q", len(body))
        cls.files = {}
        for name, data in (("switches.pyz", pyz), ("switches.pkg", package),
                           ("switches-nuitka", nuitka)):
            cls.files[name] = TMP / name
            cls.files[name].write_bytes(data)
        archive = TMP / "switches.zip"
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("a.txt", "hello")
        cls.files["switches.zip"] = archive
        archive = TMP / "switches.tar"
        with tarfile.open(archive, "w") as t:
            info = tarfile.TarInfo("a.txt")
            info.size = 5
            t.addfile(info, io.BytesIO(b"hello"))
        cls.files["switches.tar"] = archive

    def test_t_with_each_switch(self):
        types = {"switches.pyz": "ZlibArchive", "switches.pkg": "CArchive",
                 "switches-nuitka": "Nuitka"}
        for name, kind in types.items():
            for switches in (("-mpyz",), ("-mencrypted",), ("-mpyz", "-mencrypted=off"),
                             ("-mpyz-",)):
                with self.subTest(file=name, switches=switches):
                    result = seven("t", *switches, self.files[name])
                    self.assertEqual(0, result.returncode, result.describe())
                    self.assertIn("Everything is Ok", result.stdout, result.describe())
                    self.assertIn("Type = " + kind, result.stdout, result.describe())

    def test_a_switch_that_means_nothing_changes_nothing(self):
        for name in ("switches.pyz", "switches-nuitka"):
            with self.subTest(file=name):
                plain = seven("l", "-slt", self.files[name])
                switched = seven("l", "-slt", "-mpyz", "-mencrypted=off", self.files[name])
                self.assertEqual(0, switched.returncode, switched.describe())
                self.assertEqual(sevenzip.parse_slt(plain.stdout).items,
                                 sevenzip.parse_slt(switched.stdout).items)

    def test_7zips_own_zip_and_tar_handlers_refuse_them(self):
        for name in ("switches.zip", "switches.tar"):
            with self.subTest(file=name):
                self.assertEqual(0, seven("t", self.files[name]).returncode)
                result = seven("t", "-mpyz", self.files[name])
                self.assertEqual(2, result.returncode, result.describe())
                self.assertRegex(result.stdout + result.stderr, r"E_INVALIDARG|Invalid parameter")


class OddPyzEntriesTest(unittest.TestCase):
    def test_two_pyz_entries_a_damaged_and_a_compressed_one(self):
        pyz, _ = F.build_demo_pyz()
        damaged = pyz[:12] + b"\xff" * 40  # the header, then no TOC where it points
        data, _ = F.build_carchive([
            F.CEntry("PYZ-00.pyz", pyz, "z", False),
            F.CEntry("PYZ-01.pyz", pyz, "z", False),
            F.CEntry("PYZ-02.pyz", damaged, "z", False),
            F.CEntry("PYZ-03.pyz", pyz, "z", True),
            F.CEntry("data.txt", b"data\n", "x", True),
        ])
        path = TMP / "odd.pydata"
        path.write_bytes(data)
        result = seven("l", "-slt", "-mpyz", path)
        self.assertEqual(0, result.returncode, result.describe())
        listing = sevenzip.parse_slt(result.stdout)
        paths = listing.paths()
        sep = sevenzip.SEP
        ours = [p for p in paths if "_extracted" + sep in p]
        zero = [p for p in ours if p.startswith("PYZ-00.pyz_extracted")]
        one = [p for p in ours if p.startswith("PYZ-01.pyz_extracted")]
        self.assertTrue(zero)
        self.assertEqual([p.replace("PYZ-00", "PYZ-01") for p in zero], one)
        self.assertFalse(any(p.startswith(("PYZ-02", "PYZ-03")) and "_extracted" in p for p in paths))
        # The damage is told as a warning of the archive, never a crash.
        self.assertIn("PYZ-02.pyz", result.stdout + result.stderr)
        self.assertIn("PYZ-03.pyz", result.stdout + result.stderr)
        x, out = extract(path, "odd-x", "-mpyz")
        # The modules of the damaged entry are lost: that entry is an error
        # (its bytes still come out); the compressed one is only not listed.
        self.assertEqual(2, x.returncode, x.describe())
        self.assertEqual(b"data\n", (out / "data.txt").read_bytes())
        self.assertEqual({"PYZ-02.pyz": "Data Error"}, item_errors(x))
        self.assertEqual(damaged, (out / "PYZ-02.pyz").read_bytes())
        got = tree(out)
        self.assertEqual(len(zero) + len(one),
                         len([p for p in got if "_extracted/" in p]))

    def test_an_altered_magic_and_a_damaged_pyz_both_warn(self):
        # Two warnings of one archive add up, in the order they arose: the
        # cookie's altered magic (found at open), then the damaged PYZ entry
        # (found when -mpyz lists the modules).
        pyz, _ = F.build_demo_pyz()
        damaged = pyz[:12] + b"\xff" * 40
        data, _ = F.build_carchive([
            F.CEntry("PYZ-00.pyz", pyz, "z", False),
            F.CEntry("PYZ-01.pyz", damaged, "z", False),
        ], prefix=F.minimal_pe(True))
        at = len(data) - 88
        self.assertEqual(F.COOKIE_MAGIC, data[at:at + 8])
        path = TMP / "altered-damaged.exe"
        path.write_bytes(data[:at] + b"AAA" + data[at + 3:])
        plain = sevenzip.parse_slt(seven("l", "-slt", "-tCArchive", path).stdout)
        altered = "the cookie's magic is altered: 41 41 41 0C 0B 0A 0B 0E"
        self.assertEqual(altered, plain.archive.get("WARNING"))
        result = seven("l", "-slt", "-tCArchive", "-mpyz", path)
        self.assertEqual(0, result.returncode, result.describe())
        warning = sevenzip.parse_slt(result.stdout).archive.get("WARNING", "")
        self.assertTrue(warning.startswith(altered + "; "), warning)
        self.assertIn("PYZ-01.pyz", warning[len(altered):])
        self.assertNotIn("PYZ-00.pyz", warning)


def manifest():
    with open(REAL_DIR / "MANIFEST.tsv", newline="") as f:
        return [r for r in csv.DictReader(f, delimiter="\t") if r["platform"] != "pyz"]


@unittest.skipUnless((REAL_DIR / "MANIFEST.tsv").exists(), "no real samples")
class RealSamplesTest(unittest.TestCase):
    def test_one_extraction_is_the_union_of_two(self):
        for row in manifest():
            with self.subTest(row["file"]):
                path = REAL_DIR / row["file"]
                key = None
                found = re.search(r"key '([^']*)'", row["notes"])
                if found:
                    key = found.group(1)
                stem = Path(row["file"]).stem
                expected = two_step(path, stem + "-two", ("-tCArchive",), key)
                # No -p: an encrypted build's modules decrypt with the key
                # the package holds.
                result, out = extract(path, stem + "-one", "-tCArchive", "-mpyz")
                self.assertEqual(0, result.returncode, result.describe())
                self.assertEqual(tree(expected), tree(out))
                tested = seven("t", "-tCArchive", "-mpyz", path)
                self.assertEqual(0, tested.returncode, tested.describe())
                self.assertIn("Everything is Ok", tested.stdout)
                shutil.rmtree(expected, ignore_errors=True)
                shutil.rmtree(out, ignore_errors=True)

    def test_modules_show_their_offset_and_entries_no_empty_encrypted(self):
        # A module read straight from the package shows where its packed
        # bytes lie in the file: a plain module's are one whole zlib stream
        # there. Where Encrypted is announced (an encrypted build), the
        # package's own entries say "-".
        sep = sevenzip.SEP
        for row in manifest():
            with self.subTest(row["file"]):
                path = REAL_DIR / row["file"]
                data = path.read_bytes()
                result = seven("l", "-slt", "-sccUTF-8", "-tCArchive", "-mpyz", path)
                self.assertEqual(0, result.returncode, result.describe())
                modules = 0
                for item in sevenzip.parse_slt(result.stdout).items:
                    if "_extracted" + sep not in item["Path"]:
                        if "Encrypted" in item:
                            self.assertEqual("-", item["Encrypted"], item)
                        continue
                    modules += 1
                    offset, size = int(item["Offset"]), int(item["Packed Size"])
                    self.assertLessEqual(offset + size, len(data), item)
                    if item.get("Encrypted") == "+" or size == 0:
                        continue
                    stream = zlib.decompressobj()
                    stream.decompress(data[offset:offset + size])
                    self.assertTrue(stream.eof, item)
                    self.assertEqual(b"", stream.unused_data, item)
                self.assertGreater(modules, 0)


if __name__ == "__main__":
    unittest.main()
