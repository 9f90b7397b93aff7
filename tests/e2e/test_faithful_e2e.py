"""Packages and module archives that lie about their entries, through the real
7-Zip (./run.sh; TARN_HOST picks the host): what `l` lists, what `x` writes,
and what `t` and `x` report per item and as exit code.

Every lie is one a crafted file can tell: a listed size smaller than what the
data inflate to, stored entries whose sizes disagree, a script size that
wraps in 32 bits, entries whose data run into the TOC or past the package,
PYZ modules that give a stream one packed byte, a negative module count, and
item paths longer than the host's file systems hold. The rule each case
checks: the host never receives more bytes than the listing promises, and
damaged data is never reported as "Everything is Ok".
"""

import io
import marshal
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile
import zlib
from pathlib import Path

import sevenzip
from test_carchive_e2e import item_errors, seven, tree

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

TMP = None
BOMB = bytes(4 << 20)  # 4 MiB of zeros: a few KiB of zlib stream


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-faithful-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def write(name: str, data: bytes) -> Path:
    path = TMP / name
    path.write_bytes(data)
    return path


def listing(path: Path, *switches):
    result = seven("l", "-slt", *switches, path)
    return result, sevenzip.parse_slt(result.stdout)


def extract(path: Path, *switches):
    """x into a fresh folder beside the inputs; fails the run if anything
    appears beside that folder."""
    out = TMP / ("out-" + path.name)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    before = sorted(p.name for p in TMP.iterdir())
    result = seven("x", "-y", "-o%s" % out, *switches, path)
    after = sorted(p.name for p in TMP.iterdir())
    if before != after:
        raise AssertionError("x wrote beside its output folder: %s" % sorted(set(after) - set(before)))
    return result, out


def sizes(folder: Path):
    return {name: info[0] for name, info in tree(folder).items()}


def marshal_toc(rows) -> bytes:
    return marshal.dumps(rows)


def path_of(name: str) -> str:
    return name.replace("/", sevenzip.SEP)


class FaithfulCArchiveTest(unittest.TestCase):
    def check(self, path, listed, written, errors, *, testing_errors=None):
        """listed: {path: Size}; written: {path: bytes on disk after x};
        errors: {path: message} of x (and of t unless testing_errors says)."""
        result, slt = listing(path)
        self.assertEqual(0, result.returncode, result.describe())
        got = {p: int(props.get("Size", "-1")) for p, props in slt.by_path().items()}
        self.assertEqual({path_of(k): v for k, v in listed.items()}, got)

        tested = seven("t", path)
        expect_t = errors if testing_errors is None else testing_errors
        self.assertEqual({path_of(k): v for k, v in expect_t.items()}, item_errors(tested),
                         tested.describe())
        self.assertEqual(2 if expect_t else 0, tested.returncode, tested.describe())
        if expect_t:
            self.assertNotIn("Everything is Ok", tested.stdout)

        extracted, out = extract(path)
        self.assertEqual({path_of(k): v for k, v in errors.items()}, item_errors(extracted),
                         extracted.describe())
        self.assertEqual(2 if errors else 0, extracted.returncode, extracted.describe())
        self.assertEqual(written, sizes(out))

    def test_compressed_entry_longer_than_its_listed_size(self):
        # 4 MiB of zeros listed as 1 byte: the host gets the 1 byte it was
        # promised, and Data Error.
        data, _ = F.build_carchive([
            F.CEntry("bomb.bin", BOMB, "x", True, size_override=1),
            F.CEntry("good.txt", b"fine\n", "x", True),
        ])
        self.check(write("size-lie.pydata", data), {"bomb.bin": 1, "good.txt": 5},
                   {"bomb.bin": 1, "good.txt": 5}, {"bomb.bin": "Data Error"})

    def test_entries_sharing_one_lying_stream(self):
        # Sixteen entries that all point at the same stream: the first costs
        # one byte of output, not the whole stream; the others lie over its
        # bytes and write nothing.
        packed = zlib.compress(BOMB, 9)
        entries = [F.CEntry("shared.bin", BOMB, "x", True, size_override=1)]
        entries += [F.CEntry("copy%02d.bin" % i, b"", "x", True, size_override=1,
                             position_override=0, packsize_override=len(packed),
                             packed_override=b"") for i in range(15)]
        data, _ = F.build_carchive(entries)
        names = ["shared.bin"] + ["copy%02d.bin" % i for i in range(15)]
        self.check(write("shared-lie.pydata", data), {n: 1 for n in names},
                   {n: 1 if n == "shared.bin" else 0 for n in names},
                   {n: "Data Error" for n in names})

    def test_zip_handler_writes_as_much_for_the_same_lie(self):
        # 7-Zip's own zip handler, given a deflated member whose sizes say 1:
        # it writes the one byte too.
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("bomb.bin", BOMB)
        raw = bytearray(buf.getvalue())
        local = raw.find(b"PK\x03\x04")
        struct.pack_into("<I", raw, local + 22, 1)
        central = raw.find(b"PK\x01\x02")
        struct.pack_into("<I", raw, central + 24, 1)
        path = write("size-lie.zip", bytes(raw))
        extracted, out = extract(path)
        self.assertNotEqual(0, extracted.returncode, extracted.describe())
        self.assertEqual({"bomb.bin": 1}, sizes(out))

    def test_stored_entries_whose_sizes_disagree(self):
        data, _ = F.build_carchive([
            F.CEntry("longer.bin", b"0123456789", "b", False, size_override=100),
            F.CEntry("shorter.bin", b"0123456789", "b", False, size_override=4),
            F.CEntry("next.bin", b"the next entry's bytes", "b", False),
        ])
        self.check(write("stored-lie.pydata", data),
                   {"longer.bin": 100, "shorter.bin": 4, "next.bin": 22},
                   {"longer.bin": 10, "shorter.bin": 4, "next.bin": 22},
                   {"longer.bin": "Unexpected end of data", "shorter.bin": "Data Error"})

    def test_script_size_that_wraps_in_32_bits(self):
        script = F.code_bytes(F.compile_script("print(1)\n", "main.py"))
        data, _ = F.build_carchive([F.CEntry("main", script, "s", False,
                                             size_override=0xFFFFFFF0)])
        # 16 bytes of header on top, in 64 bits: 4294967312, never 0.
        self.check(write("script-wrap.pydata", data), {"main.pyc": 0xFFFFFFF0 + 16},
                   {"main.pyc": 16 + len(script)}, {"main.pyc": "Unexpected end of data"})

    def test_entries_outside_their_place(self):
        body = b"first entry's bytes"
        data, info = F.build_carchive([
            F.CEntry("first.bin", body, "b", False),
            F.CEntry("intotoc.bin", b"", "b", False, position_override=5,
                     packsize_override=200, size_override=200),
            F.CEntry("past.bin", b"", "b", False, position_override=10_000,
                     packsize_override=8, size_override=8),
            F.CEntry("zipped.bin", b"z" * 1000, "b", True),
        ])
        self.check(write("outside.pydata", data),
                   {"first.bin": len(body), "intotoc.bin": 200, "past.bin": 8, "zipped.bin": 1000},
                   # The bytes intotoc.bin claims lie over first.bin's: damaged,
                   # nothing written; past.bin lies outside the data.
                   {"first.bin": len(body), "intotoc.bin": 0, "past.bin": 0,
                    "zipped.bin": 1000},
                   {"intotoc.bin": "Data Error", "past.bin": "Unexpected end of data"})

    def test_paths_longer_than_the_host_holds(self):
        # 162 folders of 200 characters: listed shortened to 4096 characters
        # that end with the entry's index; nothing is written outside the
        # output folder, whatever the host makes of the rest.
        long_name = "/".join(["d%03d" % i + "x" * 196 for i in range(162)]) + "/f.txt"
        data, _ = F.build_carchive([F.CEntry(long_name, b"deep\n", "x", False),
                                    F.CEntry("short.txt", b"near\n", "x", False)])
        path = write("long-path.pydata", data)
        result, slt = listing(path)
        self.assertEqual(0, result.returncode, result.describe())
        paths = slt.paths()
        self.assertEqual(2, len(paths))
        self.assertEqual(4096, len(paths[0]))
        self.assertTrue(paths[0].endswith("~0~"), paths[0][-20:])
        self.assertTrue(paths[0].startswith(long_name[:1000]))
        extracted, out = extract(path)
        self.assertIn(extracted.returncode, (0, 2), extracted.describe())
        self.assertEqual(5, sizes(out).get("short.txt"))


class FaithfulPyzTest(unittest.TestCase):
    def test_modules_of_one_packed_byte_sharing_a_stream(self):
        # Sixteen modules whose TOC entries give one stream one packed byte:
        # the first reads its byte and none inflates the stream behind it;
        # the others lie over the first one's byte: damaged, nothing read.
        module = F.code_bytes(F.compile_script("X = 1\n" * 2000, "m.py"))
        _, info = F.build_pyz([("big", 0, F.compile_script("X = 1\n" * 2000, "m.py"))])
        position = info.modules[0].position
        toc = marshal_toc([("m%02d" % i, (0, position, 1)) for i in range(16)])
        data, _ = F.build_pyz([("big", 0, zlib.compress(module))], toc_override=toc)
        path = write("one-byte.pyz", data)
        tested = seven("t", path)
        errors = item_errors(tested)
        self.assertEqual(16, len(errors), tested.describe())
        self.assertEqual(sorted(errors.values()),
                         ["Data Error"] * 15 + ["Unexpected end of data"])
        self.assertEqual(2, tested.returncode)
        extracted, out = extract(path)
        written = sizes(out)
        # At most the header and what one byte of a zlib stream inflates to.
        self.assertTrue(all(n <= 16 for n in written.values()), written)

    def test_negative_module_count_is_refused(self):
        data, _ = F.build_pyz([("a", 0, b"x")], toc_override=b"[\xfb\xff\xff\xff")
        path = write("negative.pyz", data)
        result = seven("t", "-tZlibArchive", path)
        self.assertEqual(2, result.returncode, result.describe())
        self.assertIn("Cannot open the file as", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
