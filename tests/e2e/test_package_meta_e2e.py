"""What a package says about itself, through the real 7-Zip (TARN_HOST picks
the host): runtime options and dependencies are listed but never written,
symbolic links come out as 7-Zip makes the links of a tar archive, and the
archive properties tell an analyst where the package lies and what it is.
"""

import csv
import io
import os
import shutil
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

import sevenzip
from test_carchive_e2e import item_errors, item_path, seven

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL_DIR = sevenzip.REAL_SAMPLES_DIR
TMP = None

LINKS = [("lib/sibling.so", "real.so"), ("lib/outside.so", "../../outside"),
         ("lib/absolute.so", "/etc/passwd")]


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-meta-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def extract(path: Path, name: str):
    """x into TMP/<name>; fails if anything appears beside it."""
    out = TMP / name
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    before = sorted(os.listdir(TMP))
    result = seven("x", "-y", "-o%s" % out, path)
    after = sorted(os.listdir(TMP))
    if before != after:
        raise AssertionError("x wrote beside its output folder: %s" % sorted(set(after) - set(before)))
    return result, out


def entries(folder: Path):
    """{relative path: "link -> target" | "file N bytes" | "dir"} of everything below folder."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = Path(root) / name
            rel = path.relative_to(folder).as_posix()
            if path.is_symlink():
                target = os.readlink(path)
                # 7-Zip makes an absolute target relative to the output folder.
                out[rel] = "link -> " + target.replace(str(folder), "<out>")
            elif path.is_dir():
                out[rel] = "dir"
            else:
                out[rel] = "file %d bytes" % path.stat().st_size
    return out


class MetadataEntriesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        data, _ = F.build_carchive([
            F.CEntry("pyi-runtime-tmpdir C:\\Temp\\x", b"", "o"),
            F.CEntry("pyi-contents-directory _internal", b"", "o"),
            F.CEntry("otherapp:lib/helper.dll", b"", "d"),
            F.CEntry("lib/real.so", b"shared object\n", "b", False),
            F.CEntry("data/config.txt", b"key = value\n" * 4, "x", True),
        ], python_version=312)
        cls.path = TMP / "options.pydata"
        cls.path.write_bytes(data)

    def test_listed_with_their_types(self):
        result = seven("l", "-slt", self.path)
        self.assertEqual(0, result.returncode, result.describe())
        types = {p: props.get("Type") for p, props in sevenzip.parse_slt(result.stdout).by_path().items()}
        self.assertEqual("runtime option", types[item_path("pyi-runtime-tmpdir C:\\Temp\\x")])
        self.assertEqual("dependency", types["otherapp:lib/helper.dll"])

    def test_extraction_writes_only_the_data_files(self):
        result, out = extract(self.path, "x-options")
        self.assertEqual(0, result.returncode, result.describe())
        self.assertEqual({"lib": "dir", "lib/real.so": "file 14 bytes", "data": "dir",
                          "data/config.txt": "file 48 bytes"}, entries(out))

    def test_test_is_clean(self):
        result = seven("t", self.path)
        self.assertEqual(0, result.returncode, result.describe())
        self.assertIn("Everything is Ok", result.stdout)


class SymbolicLinkTest(unittest.TestCase):
    """Links come out exactly as 7-Zip makes the links of a tar archive that
    holds the same ones, on this host; nothing lands outside the output."""

    @classmethod
    def setUpClass(cls):
        package = [F.CEntry("lib/real.so", b"shared object\n", "b", False)]
        package += [F.CEntry(name, target.encode(), "n", i % 2 == 1)
                    for i, (name, target) in enumerate(LINKS)]
        cls.package = TMP / "links.pydata"
        cls.package.write_bytes(F.build_carchive(package, python_version=312)[0])
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
            info = tarfile.TarInfo("lib/real.so")
            info.size = 14
            tar.addfile(info, io.BytesIO(b"shared object\n"))
            for name, target in LINKS:
                info = tarfile.TarInfo(name)
                info.type = tarfile.SYMTYPE
                info.linkname = target
                tar.addfile(info)
        cls.tar = TMP / "links.tar"
        cls.tar.write_bytes(buf.getvalue())

    def test_listed_as_links(self):
        result = seven("l", "-slt", self.package)
        self.assertEqual(0, result.returncode, result.describe())
        items = sevenzip.parse_slt(result.stdout).by_path()
        for name, target in LINKS:
            props = items[item_path(name)]
            self.assertEqual("symbolic link", props.get("Type"))
            self.assertEqual(target, props.get("Symbolic Link"))
            self.assertEqual(str(len(target)), props.get("Size"))

    def test_extraction_matches_the_tar_handler(self):
        ours, ours_out = extract(self.package, "x-links")
        theirs, tar_out = extract(self.tar, "x-tar")
        self.assertEqual(entries(tar_out), entries(ours_out))
        self.assertEqual(theirs.returncode, ours.returncode, ours.describe() + theirs.describe())
        self.assertEqual(sorted(item_errors(theirs).values()), sorted(item_errors(ours).values()))
        # The link that leaves the output folder is never made.
        self.assertFalse((TMP / "outside").exists())
        self.assertFalse(os.path.islink(ours_out / "lib" / "outside.so"))


class ColumnsTest(unittest.TestCase):
    """A listing declares the columns that carry something for the open
    package: Symbolic Link and Mode only where it has links. The same entries
    with a link added list exactly as before, besides those two columns and
    the link itself (`l -slt` and plain `l`)."""

    BASE = [F.CEntry("main", b"print('hi')\n" * 5, "x", True),
            F.CEntry("lib/real.so", b"shared object\n", "b", False),
            F.CEntry("data/config.json", b"{}" * 40, "x", True)]
    PLAIN_KEYS = ["Path", "Type", "Size", "Packed Size", "Method", "Characteristics", "Offset"]
    LINK_KEYS = ["Path", "Type", "Size", "Packed Size", "Method", "Symbolic Link", "Mode",
                 "Characteristics", "Offset"]

    @classmethod
    def setUpClass(cls):
        cls.plain = TMP / "columns-plain.pydata"
        cls.plain.write_bytes(F.build_carchive(cls.BASE, python_version=312)[0])
        # The link last: the other entries' bytes keep their places.
        linked = cls.BASE + [F.CEntry("lib/alias.so", b"real.so", "n", False)]
        cls.linked = TMP / "columns-linked.pydata"
        cls.linked.write_bytes(F.build_carchive(linked, python_version=312)[0])

    def test_technical_listing(self):
        plain = sevenzip.parse_slt(seven("l", "-slt", self.plain).stdout)
        linked = sevenzip.parse_slt(seven("l", "-slt", self.linked).stdout)
        self.assertEqual(len(self.BASE), len(plain.items))
        for item in plain.items:
            self.assertEqual(self.PLAIN_KEYS, list(item), item)
        for item in linked.items:
            self.assertEqual(self.LINK_KEYS, list(item), item)
        alias = linked.by_path()[item_path("lib/alias.so")]
        self.assertEqual(("real.so", "lrwxrwxrwx"), (alias["Symbolic Link"], alias["Mode"]))
        rest = [item for item in linked.items if item is not alias]
        for item in rest:
            self.assertEqual(("", ""), (item["Symbolic Link"], item["Mode"]), item)
        others = [{k: v for k, v in item.items() if k not in ("Symbolic Link", "Mode")}
                  for item in rest]
        self.assertEqual(plain.items, others)

    def test_plain_listing(self):
        plain = sevenzip.parse_list(seven("l", self.plain).stdout)
        linked = sevenzip.parse_list(seven("l", self.linked).stdout)
        self.assertEqual(plain.rows, [r for r in linked.rows if r.name != item_path("lib/alias.so")])
        self.assertEqual(len(self.BASE) + 1, len(linked.rows))


def manifest():
    with open(REAL_DIR / "MANIFEST.tsv", newline="") as f:
        return [r for r in csv.DictReader(f, delimiter="\t") if r["platform"] != "pyz"]


@unittest.skipUnless((REAL_DIR / "MANIFEST.tsv").exists(), "no real samples")
class TriagePropertiesTest(unittest.TestCase):
    def test_real_samples_say_where_their_package_lies(self):
        for row in manifest():
            with self.subTest(row["file"]):
                path = REAL_DIR / row["file"]
                result = seven("l", "-slt", "-tCArchive", path)
                self.assertEqual(0, result.returncode, result.describe())
                props = sevenzip.parse_slt(result.stdout).archive
                version = int(row["python version"])
                major, minor = divmod(version, 10) if version < 100 else divmod(version, 100)
                self.assertEqual("%d.%d" % (major, minor), props.get("Python"))
                self.assertEqual(row["python version"], props.get("Version"))
                self.assertEqual("%s bytes" % row["cookie kind"], props.get("Cookie"))
                tail = int(row["bytes after package"])
                self.assertEqual(str(tail), props.get("Tail Size"))
                size = path.stat().st_size
                offset, length = int(props["Offset"]), int(props["Physical Size"])
                self.assertEqual(size, offset + length + tail)
                encrypted = "ENCRYPTED" in row["notes"]
                self.assertEqual("+" if encrypted else "-", props.get("Encrypted"))


if __name__ == "__main__":
    unittest.main()
