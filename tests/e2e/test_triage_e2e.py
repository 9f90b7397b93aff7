"""Triage through the real 7-Zip (TARN_HOST picks the host): the package's
Characteristics (onefile or onedir, PyArmor, encrypted), the PyInstaller
releases its structure allows, each script's role and each entry's Offset,
on generated packages that carry only the names and layouts of each form and
on the real samples; item Offsets change nothing of 7-Zip's verdicts.
"""

import re
import shutil
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import sevenzip
from test_carchive_e2e import item_path, seven

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
TMP = None
DASH = "-"

# The releases each real sample's structure allows, and its characteristics;
# each range holds what its manifest row gives (destard: 3.0/3.1 era,
# openkeeper: PyInstaller 1.x, the encrypted lava: before 6.0, the others by
# their layout).
REAL_SAMPLES = {
    "destard-py27-win-onefile.exe": ("onefile", "3.0 %s 3.6" % DASH),
    "storagecleaner-py311-win-onedir.exe": ("onedir", "5.5 or later"),
    "dataanalysis-py312-win-onedir.exe": ("onedir", "6.0 or later"),
    "logicworker-py37-win-onedir.exe": ("onedir", "3.4 %s 4.5" % DASH),
    "tfmenuconfig-py38-win32-onedir.exe": ("onedir", "6.0 or later"),
    "openkeeper-py26-pyi1-outPKG3.pkg": ("onedir", "1.0 %s 2.0" % DASH),
    "ttk4145-py27-linux-onefile-out00-PKG.pkg": ("onefile", "3.0 %s 3.6" % DASH),
    "pythontimer-py38-linux-onedir-elf": ("onedir", "3.6 %s 4.5" % DASH),
    "pylock-py312-mac-arm64-signed": ("onedir", "6.0 or later"),
    "lava-py310-win-onedir-encrypted.exe": ("onedir encrypted", "4.6 %s 5.2" % DASH),
    "platformer-py314-win-onedir.exe": ("onedir", "6.16 or later"),
}


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-triage-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def code(name):
    return F.source_to_code_bytes("x = 1\n", name + ".py")


def pyz_entry(names, entry_name="PYZ-00.pyz"):
    data, _ = F.build_pyz([(name, 0, "y = 2\n") for name in names])
    return F.CEntry(entry_name, data, "z")


def bootstrap_entries():
    """What a 5.3 and later build puts before the program's scripts."""
    return [F.CEntry("struct", code("struct"), "m", True),
            F.CEntry("pyimod01_archive", code("pyimod01_archive"), "m", True),
            F.CEntry("pyimod02_importers", code("pyimod02_importers"), "m", True),
            F.CEntry("pyiboot01_bootstrap", code("pyiboot01_bootstrap"), "s", True),
            F.CEntry("pyi_rth_inspect", code("pyi_rth_inspect"), "s", True),
            F.CEntry("main", code("main"), "s", True)]


def listing(path, *switches):
    result = seven("l", "-slt", "-sccUTF-8", *switches, path)
    return result, sevenzip.parse_slt(result.stdout)


_ARCHIVE_LINE = re.compile(r"^(?:Listing|Testing) archive: (.*)$", re.MULTILINE)


def batched(*args, paths):
    """One run over every path (-an -ai!PATH ...): the result and {file name:
    its piece of the output}."""
    result = seven(*args, "-sccUTF-8", "-an", *["-ai!%s" % p for p in paths])
    text = sevenzip.normalize_newlines(result.stdout)
    chunks = _ARCHIVE_LINE.split(text)
    pieces = {re.split(r"[\\/]", chunks[i].strip())[-1]: chunks[i + 1]
              for i in range(1, len(chunks) - 1, 2)}
    return result, pieces


class GeneratedPackagesTest(unittest.TestCase):
    """One package per form: the archive properties 7-Zip prints for it."""

    CASES = {
        # name: (entries, python version, Characteristics, PyInstaller, PyArmor Serial)
        "onedir-py312": (bootstrap_entries() + [
            F.CEntry("pyi-contents-directory _internal", b"", "o"), pyz_entry(["os", "app"])],
            312, "onedir", "6.0 or later", None),
        "onefile-pyarmor7": (bootstrap_entries() + [
            F.CEntry("_pytransform.dll", b"MZ" + bytes(60), "b"),
            pyz_entry(["pytransform", "app"])],
            311, "onefile PyArmor:1-7", "5.5 or later", None),
        "onedir-pyarmor8": (bootstrap_entries() + [
            pyz_entry(["pyarmor_runtime_008421", "app"], "PYZ.pyz")],
            313, "onedir PyArmor:8+", "6.10 or later", "008421"),
        "onefile-pyarmor8-library": (bootstrap_entries() + [
            F.CEntry("pyarmor_runtime_000000/pyarmor_runtime.so", bytes(64), "b"),
            F.CEntry("lib/libz.so", b"z" * 20, "n"), pyz_entry(["app"])],
            312, "onefile PyArmor:8+", "6.0 or later", "000000"),
        "encrypted-py37": (
            [F.CEntry("pyimod00_crypto_key", code("pyimod00_crypto_key"), "m", True)]
            + bootstrap_entries() + [pyz_entry(["app"])],
            307, "onedir encrypted", "5.3 %s 5.13" % DASH, None),
    }

    @classmethod
    def setUpClass(cls):
        cls.paths = {}
        for name, (entries, version, *_rest) in cls.CASES.items():
            data, _ = F.build_carchive(entries, python_version=version,
                                       python_lib=b"python%d.dll" % version)
            path = TMP / (name + ".pydata")
            path.write_bytes(data)
            cls.paths[name] = path

    def test_archive_properties(self):
        for name, (_entries, _version, characts, releases, serial) in self.CASES.items():
            with self.subTest(name):
                result, slt = listing(self.paths[name])
                self.assertEqual(0, result.returncode, result.describe())
                props = slt.archive
                self.assertEqual(characts, props.get("Characteristics"))
                self.assertEqual(releases, props.get("PyInstaller"))
                self.assertEqual(serial, props.get("PyArmor Serial"))

    def test_scripts_say_what_they_are_and_entries_where_they_lie(self):
        data, info = F.build_carchive(bootstrap_entries() + [pyz_entry(["app"])],
                                      python_version=312, prefix=F.tiny_pe_stub(4096))
        path = TMP / "offsets.exe"
        path.write_bytes(data)
        result, slt = listing(path, "-tCArchive")
        self.assertEqual(0, result.returncode, result.describe())
        items = slt.by_path()
        roles = {"pyiboot01_bootstrap": "bootstrap", "pyi_rth_inspect": "runtime hook",
                 "main": "entry point"}
        for entry in info.entries:
            name = entry.name.decode()
            props = items[item_path(name + (".pyc" if chr(entry.type_code) in "msM" else ""))]
            with self.subTest(name):
                self.assertEqual(roles.get(name, ""), props.get("Characteristics"))
                self.assertEqual(str(entry.data_offset), props.get("Offset"))
                self.assertEqual(entry.packed[:16], data[entry.data_offset:entry.data_offset + 16])

    def test_bootstrap_names_count_in_their_releases_only(self):
        # 2.0 (24-byte cookie) runs its loader as scripts; 2.1 (88-byte) its
        # pyi_ loader; in a 6.x package the same names are the program's.
        module = F.CEntry("struct", b"\x03\xf3\x0d\x0a" + bytes(4) + code("struct"), "m", True)
        cases = {
            "v20": (27, True, [module], {"carchive": "bootstrap", "archive": "bootstrap",
                                         "_pyi_bootstrap": "bootstrap", "main": "entry point"},
                    "1.0 %s 2.0" % DASH),
            "v21": (27, False, [module], {"pyi_carchive": "bootstrap", "pyi_importers": "bootstrap",
                                          "archive": "entry point", "main": "entry point"},
                    "2.1"),
            "v6": (312, False, bootstrap_entries(), {"archive": "entry point",
                                                     "carchive": "entry point"},
                   "5.13 or later"),
        }
        for name, (version, short, first, roles, releases) in cases.items():
            with self.subTest(name):
                entries = first + [F.CEntry(script, code(script), "s", True) for script in roles]
                data, _ = F.build_carchive(entries, python_version=version, short_cookie=short,
                                           python_lib=b"python%d.dll" % version)
                path = TMP / ("roles-%s.pydata" % name)
                path.write_bytes(data)
                result, slt = listing(path)
                self.assertEqual(0, result.returncode, result.describe())
                self.assertEqual(releases, slt.archive.get("PyInstaller"))
                items = slt.by_path()
                for script, role in roles.items():
                    self.assertEqual(role, items[item_path(script + ".pyc")].get("Characteristics"),
                                     script)

    def test_modules_under_pyz_keep_what_their_format_says(self):
        result, slt = listing(self.paths["onedir-py312"], "-mpyz")
        self.assertEqual(0, result.returncode, result.describe())
        props = slt.by_path()[item_path("PYZ-00.pyz_extracted\\app.pyc")]
        self.assertEqual("", props.get("Characteristics", ""))
        # Its offset is where its packed bytes lie in the file: one whole
        # zlib stream there.
        data = self.paths["onedir-py312"].read_bytes()
        offset, size = int(props["Offset"]), int(props["Packed Size"])
        stream = zlib.decompressobj()
        stream.decompress(data[offset:offset + size])
        self.assertTrue(stream.eof)
        self.assertEqual(b"", stream.unused_data)


def real_samples():
    return sorted(p for p in REAL_SAMPLES if (REAL_DIR / p).exists())


# What 7-Zip prints when it takes the bytes around an archive for damage.
DAMAGE = ("There are data after the end of archive", "There are some data after the end",
          "Unexpected end of archive", "Headers Error", "Data Error", "Can not open the file as",
          "ERROR", "is not archive")


@unittest.skipUnless((REAL_DIR / "MANIFEST.tsv").exists(), "no real samples")
class RealSamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.paths = [REAL_DIR / name for name in real_samples()]

    def test_triage_of_each_sample(self):
        result, pieces = batched("l", "-slt", "-tCArchive", paths=self.paths)
        self.assertEqual(0, result.returncode, result.describe())
        for path in self.paths:
            with self.subTest(path.name):
                slt = sevenzip.parse_slt("--\n" + pieces[path.name].split("--\n", 1)[1])
                characts, releases = REAL_SAMPLES[path.name]
                props = slt.archive
                self.assertEqual(characts, props.get("Characteristics"))
                self.assertEqual(releases, props.get("PyInstaller"))
                self.assertEqual(None, props.get("PyArmor Serial"))
                scripts = [p for p in slt.items if p.get("Type") == "Python script"]
                self.assertTrue(scripts)
                self.assertEqual("entry point", scripts[-1].get("Characteristics"))
                self.assertEqual("bootstrap", scripts[0].get("Characteristics"))
                offset = int(props["Offset"])
                end = offset + int(props["Physical Size"])
                for item in slt.items:
                    self.assertTrue(offset <= int(item["Offset"]) <= end, item.get("Path"))

    def test_item_offsets_change_no_verdict(self):
        # Listed without -t, listed and tested as CArchive: exit code 0 and
        # nothing that takes the bytes around the package for damage.
        for args in (("l",), ("l", "-tCArchive"), ("t", "-tCArchive")):
            with self.subTest(" ".join(args)):
                result, pieces = batched(*args, paths=self.paths)
                self.assertEqual(0, result.returncode, result.describe())
                self.assertEqual(sorted(p.name for p in self.paths), sorted(pieces))
                for name, piece in pieces.items():
                    for text in DAMAGE:
                        self.assertNotIn(text, piece, name)
                if args[0] == "t":
                    self.assertIn("Everything is Ok", result.stdout)


if __name__ == "__main__":
    unittest.main()
