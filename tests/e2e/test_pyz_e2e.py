"""PYZ archives ("ZlibArchive") through the real 7-Zip with Tarn loaded: the
Windows host, or the Linux one with TARN_HOST=linux (see sevenzip.py).

Archives are generated with the running Python's compile, marshal and zlib
(tests/fixtures/pyi_fixtures.py), once per module into a temporary folder; the
real PyInstaller samples are read from ../shared/fixtures/real/ beside the
repository (those tests are skipped when the folder is absent).

A TOC is a list of (name, (typecode, position, length)) or, as Python 2 builds
write it, a dict of name: (package flag, position, length), in any of the
forms marshal writes from Python 2.6 to 3.14. What Tarn is expected to show,
for each entry in the order stored:
  path    the name with ".." turned into "_", then "." into the host's path
          separator SEP ("\\" on Windows, "/" on Linux), SEP + "__init__"
          added for type codes 1 and 2 (a package flag of True), then ".pyc";
          a namespace package (type code 3) is a folder, without ".pyc"; an
          empty name is "*NoName<n>*" (n counts the nameless entries from 0)
  listing "Packed Size" = length, "Method" = ZLib; archive "Version" = the four
          bytes at offset 4 read as a little-endian number, "Python" = the
          version whose magic that is ("2.7", "3.12")
  x / t   the archive's own magic, zeros up to 8, 12 or 16 bytes (by the magic),
          then the inflated module; length 0 gives an empty file; a module
          that does not inflate is a "Data Error" of that module only
"""

import csv
import dataclasses
import importlib.util
import marshal
import re
import struct
import subprocess
import sys
import tempfile
import types
import unittest
import zlib
from pathlib import Path

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL = sevenzip.REAL_SAMPLES_DIR
MANIFEST = REAL / "MANIFEST.tsv"

MAGIC = importlib.util.MAGIC_NUMBER
# The running Python's version as the archive property "Python" shows it.
PYTHON = "%d.%d" % sys.version_info[:2]
# The separator of the folders a module name's dots become.
SEP = sevenzip.SEP

# The marshal type bytes the TOC reader takes, as the Pythons write them: the
# list or dict of entries (and the '0' that ends a dict), tuples with 8- and
# 32-bit counts, every string form, 'R' to interned strings, 'r' to flagged
# objects, integers and Python 2's longs and package flags.
ACCEPTED_FORMS = {0x5B, 0xDB, 0x7B, 0xFB, 0x30, 0x28, 0xA8, 0x29, 0xA9,
                  0x7A, 0xFA, 0x5A, 0xDA, 0x61, 0xE1, 0x41, 0xC1, 0x75, 0xF5, 0x74, 0xF4,
                  0x73, 0xF3, 0x52, 0x72, 0x69, 0xE9, 0x6C, 0xEC, 0x54, 0x46}

_tmp = None


def setUpModule():
    global _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="tarn-pyz-e2e-")


def tearDownModule():
    _tmp.cleanup()


def workdir(name):
    path = Path(_tmp.name) / name
    path.mkdir(parents=True, exist_ok=True)
    return path


# --------------------------------------------------------------------------- expectations

def module_path(name, typecode, nameless, length=0):
    """The path Tarn shows for a TOC entry; ``nameless`` is a one-item list counting
    the entries without a name so far. A namespace package is a folder when it has
    no bytes, a module when it carries code (PyInstaller 6 before 6.16)."""
    if name == "":
        name = "*NoName%d*" % nameless[0]
        nameless[0] += 1
    path = name.replace("..", "_").replace(".", SEP)
    if typecode == F.PYZ_NSPKG and length == 0:
        return path
    if typecode in (1, 2):
        path += SEP + "__init__"
    return path + ".pyc"


def expected_paths(toc):
    nameless = [0]
    return [module_path(name, info[0], nameless, info[2]) for name, info in toc]


def header_length(magic):
    """Length of the .pyc header Tarn writes in front of a module, by the magic."""
    m = magic[0] | magic[1] << 8
    if magic[2:4] != b"\r\n":
        return 16
    if 20121 <= m <= 62211 or 3000 <= m < 3210:
        return 8
    if 3210 <= m < 3392:
        return 12
    return 16


def pyc_header(magic):
    return magic + b"\0" * (header_length(magic) - 4)


def version_of(magic):
    return str(int.from_bytes(magic, "little"))


def toc_bytes_of(data):
    return data[struct.unpack_from(">I", data, 8)[0]:]


def toc_of(data):
    """The TOC of a PYZ in the order stored, read by the fixtures' own marshal
    reader (which takes Python 2's forms too); package flags come out as 1 and 0."""
    return F.read_toc(toc_bytes_of(data))[1]


def folders_of(toc):
    """The paths of the namespace packages: folders, not files."""
    return [path for path, (_, info) in zip(expected_paths(toc), toc)
            if info[0] == F.PYZ_NSPKG and info[2] == 0]


def files_of(toc):
    return len(toc) - len(folders_of(toc))


def expected_tree(data, toc):
    """{path: bytes} of the files that x writes for a PYZ: each module's header and
    inflated data (a later entry of the same path wins, as -y overwrites)."""
    header = pyc_header(data[4:8])
    files = {}
    for path, (_, (typecode, pos, length)) in zip(expected_paths(toc), toc):
        if typecode != F.PYZ_NSPKG or length:
            files[path] = header + zlib.decompress(data[pos:pos + length]) if length else b""
    return files


def form_rows(toc_bytes):
    """marshal_forms of a TOC, with the kind of object each back-reference points at."""
    rows = F.marshal_forms(toc_bytes)
    by_slot = {r[3]: r for r in rows if r[3] is not None}
    return [(r[1], r[2], by_slot[r[4]][2] if r[2] == "ref" and r[4] in by_slot else None)
            for r in rows]


# --------------------------------------------------------------------------- running 7-Zip

seven = sevenzip.seven


_RULE = re.compile(r"^-{19} -+ -+ -+  -+\s*$")


def table_rows(text):
    """[(compressed size or None, name)] from the table of plain `7z l` (one archive)."""
    lines = sevenzip.normalize_newlines(text).split("\n")
    rules = [i for i, line in enumerate(lines) if _RULE.match(line)]
    if len(rules) < 2:
        return []
    rule = lines[rules[0]].rstrip()
    spans = [m.span() for m in re.finditer(r"-+", rule)]
    packed_span, name_start = spans[3], spans[4][0]
    rows = []
    for line in lines[rules[0] + 1:rules[1]]:
        packed = line[packed_span[0]:packed_span[1]].strip()
        rows.append((int(packed) if packed else None, line[name_start:]))
    return rows


def archives_args(paths):
    """Switches that name several archives for one run (paths must be absolute)."""
    return ["-an"] + ["-ai!%s" % p for p in paths]


def split_archives(text):
    """{archive path: its part of the output} for a run over several archives given
    by absolute paths (the Windows 7-Zip prints /x/y as \\x\\y)."""
    parts = re.split(r"^(?:Listing|Extracting|Testing) archive: (.*)$",
                     sevenzip.normalize_newlines(text), flags=re.MULTILINE)
    return {sevenzip.unify_separators(parts[i].strip()): parts[i + 1]
            for i in range(1, len(parts) - 1, 2)}


def data_errors(result):
    return re.findall(r"^ERROR: Data Error : (.*?)\s*$", result.stderr + result.stdout,
                      flags=re.MULTILINE)


def item_errors(result):
    """{item path: message} of every per-item error line."""
    return dict((m[1], m[0]) for m in re.findall(
        r"^ERROR: (Data Error|Unexpected end of data) : (.*?)\s*$",
        result.stderr + result.stdout, flags=re.MULTILINE))


# Modules whose zlib stream ends before it should are cut short ("Unexpected
# end of data"); the others hold bad data.
CUT_SHORT = {"truncated", "stored_block_cut", "cut"}


def files_under(folder):
    """{path relative to folder with SEP separators: bytes} of every file."""
    folder = Path(folder)
    return {SEP.join(p.relative_to(folder).parts): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


class PyzCase(unittest.TestCase):
    maxDiff = None

    def list_archives(self, paths):
        """Lists the archives with `l -slt` and `l` in one run each:
        {str(path): ([(path, packed size, method)], slt listing)}. The paths come
        from the table of `l` (see test_slt_shows_every_path)."""
        slt_run = seven("l", "-slt", *archives_args(paths))
        plain_run = seven("l", *archives_args(paths))
        for run in (slt_run, plain_run):
            self.assertEqual(run.returncode, 0, run.describe())
            self.assertEqual(run.stderr.strip(), "", run.describe())
        slts, tables = split_archives(slt_run.stdout), split_archives(plain_run.stdout)
        found = {}
        for path in map(str, paths):
            self.assertIn(path, slts, slt_run.describe())
            slt, rows = sevenzip.parse_slt(slts[path]), table_rows(tables[path])
            self.assertEqual(len(rows), len(slt.items), path + "\n" + plain_run.describe())
            self.assertEqual([packed for packed, _ in rows],
                             [int(i["Packed Size"]) for i in slt.items], path)
            found[path] = ([(name, int(item["Packed Size"]), item.get("Method"))
                            for (_, name), item in zip(rows, slt.items)], slt)
        return found

    def check_listing(self, listed, toc, magic=MAGIC, python=None, method="ZLib"):
        got, slt = listed
        self.assertEqual(slt.archive.get("Type"), "ZlibArchive")
        self.assertEqual(slt.archive.get("Version"), version_of(magic))
        if python is not None:
            self.assertEqual(slt.archive.get("Python"), python)
        self.assertEqual(got, [(p, info[2], method)
                               for p, (_, info) in zip(expected_paths(toc), toc)])
        for item in slt.items:
            self.assertNotIn("Size", item)

    def assert_lists(self, archive, toc, magic=MAGIC):
        self.check_listing(self.list_archives([archive])[str(archive)], toc, magic)

    def refused_by(self, paths):
        """Lists the archives in one run; returns the set of those refused cleanly and
        {path: its part of the output}."""
        run = seven("l", *archives_args(paths))
        self.assertEqual(run.returncode, 2, run.describe())
        refused = {sevenzip.unify_separators(p) for p in re.findall(
            r"^ERROR: (.*?) : \1\s*\nOpen ERROR: Cannot open the file as \[ZlibArchive\] archive",
            run.stderr, flags=re.MULTILINE)}
        chunks = split_archives(run.stdout)
        opened = {p for p in map(str, paths) if "Type = " in chunks.get(p, "")}
        self.assertFalse(refused & opened, run.describe())
        self.assertIn("Errors: %d\n" % len(refused), run.stdout, run.describe())
        return refused, chunks

    def assert_refused(self, *paths):
        refused, chunks = self.refused_by(paths)
        for path in map(str, paths):
            self.assertTrue(path in refused, "not refused: %s\n%s" % (path, chunks.get(path, "")))

    def assert_tests_clean(self, paths, files):
        """`t` over the archives: every one "Everything is Ok", ``files`` modules in all."""
        run = seven("t", *archives_args(paths))
        self.assertEqual(run.returncode, 0, run.describe())
        chunks = split_archives(run.stdout)
        for path in map(str, paths):
            self.assertIn("Everything is Ok", chunks.get(path, ""), path + "\n" + run.describe())
        if len(paths) > 1:
            self.assertIn("OK archives: %d\n" % len(paths), run.stdout, run.describe())
        if files > 1:
            self.assertIn("Files: %d\n" % files, run.stdout, run.describe())
        self.assertEqual(data_errors(run), [])

    def extract(self, archive, out, *more):
        return seven("x", "-y", "-o" + str(out), archive, *more)

    def extract_archives(self, paths, out):
        """x of the archives in one run, each into out/<its name without extension>."""
        run = seven("x", "-y", "-o%s" % (Path(out) / "*"), *archives_args(paths))
        self.assertEqual(run.returncode, 0, run.describe())
        return {str(p): Path(out) / Path(p).stem for p in paths}

    def check_extracted(self, folder, info):
        """folder holds exactly header + marshalled module for every module of
        ``info``, and a folder for every namespace package."""
        got = files_under(folder)
        header = pyc_header(info.magic)
        expected = {path: (header + m.marshalled if m.length else b"")
                    for path, m in zip(expected_paths(info.toc), info.modules)
                    if m.typecode != F.PYZ_NSPKG or m.length}
        self.assertEqual(sorted(got), sorted(expected))
        for path, body in expected.items():
            self.assertEqual(got[path], body, path)
        self.assert_folders(folder, folders_of(info.toc))
        return got

    def assert_folders(self, folder, paths):
        for path in paths:
            self.assertTrue((Path(folder) / path.replace(SEP, "/")).is_dir(), path)

    def assert_extracts(self, archive, info, out_name):
        out = workdir(out_name)
        run = self.extract(archive, out)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn("Everything is Ok", run.stdout, run.describe())
        return out, self.check_extracted(out, info)


# --------------------------------------------------------------------------- generated

HELLO = "import app.util\nprint(app.util.greet('Tarn'))\n"
MAIN_MODULES = [
    ("app", F.PYZ_PKG, "NAME = 'app'\n"),
    ("app.util", F.PYZ_MODULE,
     "from app import NAME\n\ndef greet(who):\n    return 'Hello, %s, from %s.util' % (who, NAME)\n"),
    ("app.data", F.PYZ_PKG, ""),
    ("app.data.tables", F.PYZ_PKG, "ROWS = [(1, 'one'), (2, 'two')]\n"),
    ("app.data.tables.deep", F.PYZ_MODULE, "from app.data.tables import ROWS\nDEPTH = len(ROWS) + 2\n"),
    ("hello", F.PYZ_MODULE, HELLO),
    ("tiny", F.PYZ_PKG, ""),
] + [("tiny.t%03d" % i, F.PYZ_MODULE, "V = %d\n" % (i % 5)) for i in range(90)]

# The same modules, each TOC written by CPython's marshal: "build" holds the
# names in another list as a PyInstaller build does (0xFA names, 0x69 positions);
# "lean" holds neither list nor names elsewhere (0x5B list, 0x7A names);
# "shared" dumps the TOC whose objects the fixture keeps (every int flagged,
# identifier-like names interned, 0xDA).
MAIN_ENCODINGS = {
    "build": dict(toc_encoder="marshal-fresh"),
    "lean": dict(toc_encoder="marshal-fresh", toc_options=dict(hold_list=False, hold_names=False)),
    "shared": dict(toc_encoder="marshal"),
}


class GeneratedPyzTest(PyzCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = workdir("generated")
        cls.archives = {}
        for label, kwargs in MAIN_ENCODINGS.items():
            data, info = F.build_pyz(MAIN_MODULES, padding=5, **kwargs)
            path = cls.dir / ("main-%s.pyz" % label)
            path.write_bytes(data)
            cls.archives[label] = (path, info)
        cls.main, cls.info = cls.archives["build"]

    def test_generator_wrote_every_form_a_python_writes(self):
        forms = {}
        for label, (_, info) in self.archives.items():
            rows = form_rows(info.toc_bytes)
            forms[label] = {r[0] for r in rows}
            self.assertLessEqual(forms[label], ACCEPTED_FORMS, label)
            ref_targets = {r[2] for r in rows if r[0] == 0x72}
            self.assertIn("int", ref_targets, label)  # repeated typecodes and lengths
        lengths = [m.length for m in self.info.modules]
        self.assertLess(len(set(lengths)), len(lengths))
        self.assertTrue({0xDB, 0xFA, 0x69, 0xE9} <= forms["build"], forms["build"])
        self.assertTrue({0x5B, 0x7A} <= forms["lean"], forms["lean"])
        self.assertIn(0xDA, forms["shared"])  # interned identifier names

    def test_lists_paths_packed_sizes_and_method(self):
        listed = self.list_archives([path for path, _ in self.archives.values()])
        for label, (path, info) in self.archives.items():
            with self.subTest(toc=label):
                self.check_listing(listed[str(path)], info.toc)

    def test_slt_shows_every_path(self):
        run = seven("l", "-slt", self.main)
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual([item.get("Path") for item in sevenzip.parse_slt(run.stdout).items],
                         expected_paths(self.info.toc),
                         "`7z l -slt` prints only the item properties the handler "
                         "announces; Path must be among them")

    def test_extracts_pyc_files_that_load_back(self):
        out, got = self.assert_extracts(self.main, self.info, "generated-x")
        for path, (name, typecode, source) in zip(expected_paths(self.info.toc), MAIN_MODULES):
            body = got[path]
            self.assertEqual(body[:16], MAGIC + b"\0" * 12, path)
            filename = name.replace(".", "/") + ("/__init__.py" if typecode == F.PYZ_PKG else ".py")
            self.assertEqual(marshal.loads(body[16:]), F.compile_script(source, filename), path)

    def test_python_runs_the_extracted_modules(self):
        out = workdir("generated-run")
        run = self.extract(self.main, out)
        self.assertEqual(run.returncode, 0, run.describe())
        py = [sys.executable, "-B", "-E", "-s"]
        ran = subprocess.run(py + ["hello.pyc"], cwd=out, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr),
                         (0, "Hello, Tarn, from app.util\n", ""))
        ran = subprocess.run(py + ["-c", "import app.data.tables.deep as d; print(d.DEPTH, d.__file__)"],
                             cwd=out, capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertRegex(ran.stdout, r"^4 .*app[\\/]data[\\/]tables[\\/]deep\.pyc\n$")

    def test_test_is_clean(self):
        self.assert_tests_clean([path for path, _ in self.archives.values()],
                                sum(len(info.toc) for _, info in self.archives.values()))


class EdgeNamesTest(PyzCase):
    """Odd names in one archive: "..", leading and trailing dots, empty names,
    duplicates, type codes 2 and 3, deep nesting."""

    MODULES = [
        ("a..b", 0, "A = 1\n"),
        ("a...b", 0, "A = 2\n"),
        ("....", 0, "A = 3\n"),
        (".....", 0, "A = 4\n"),
        (".lead", 0, "A = 5\n"),
        ("trail.", 0, "A = 6\n"),
        ("", 0, "A = 7\n"),
        ("x.y", 1, "A = 8\n"),
        ("", 1, "A = 9\n"),
        ("dup", 0, "A = 10\n"),
        ("dup", 0, "A = 11\n"),
        ("dup", 1, "A = 12\n"),
        ("data.item", 2, "A = 13\n"),
        ("nspkg", 3, "A = 14\n"),
        ("a.b.c.d.e.f.g.h", 0, "A = 15\n"),
        ("pkg..sub..mod", 1, "A = 16\n"),
    ]

    @classmethod
    def setUpClass(cls):
        data, cls.info = F.build_pyz(cls.MODULES, toc_encoder="custom")
        cls.path = workdir("edge") / "edge.pyz"
        cls.path.write_bytes(data)

    def test_expected_paths_are_what_the_rule_gives(self):
        # The rule as written out by hand (with the Windows host's "\\", turned
        # into the host's separator), so that module_path is checked too.
        self.assertEqual(expected_paths(self.info.toc), [p.replace("\\", SEP) for p in [
            "a_b.pyc", "a_\\b.pyc", "__.pyc", "__\\.pyc", "\\lead.pyc", "trail\\.pyc",
            "*NoName0*.pyc", "x\\y\\__init__.pyc", "*NoName1*\\__init__.pyc",
            "dup.pyc", "dup.pyc", "dup\\__init__.pyc", "data\\item\\__init__.pyc",
            "nspkg.pyc", "a\\b\\c\\d\\e\\f\\g\\h.pyc", "pkg_sub_mod\\__init__.pyc"]])

    def test_lists_every_entry(self):
        self.assert_lists(self.path, self.info.toc)

    def test_test_is_clean(self):
        self.assert_tests_clean([self.path], files_of(self.info.toc))


def _m(number, tail=b"\r\n"):
    return struct.pack("<H", number) + tail


class HeaderByMagicTest(PyzCase):
    """The header in front of extracted modules follows the archive's magic."""

    MAGICS = [
        (b"\x99\x4e\r\n", 8),     # 20121, the first Python 2 magic
        (b"\xd1\xf2\r\n", 8),     # 2.6
        (b"\x03\xf3\r\n", 8),     # 2.7 (62211)
        (_m(62212), 16),
        (_m(20120), 16),
        (_m(2999), 16),
        (_m(3000), 8),
        (b"\x6c\x0c\r\n", 8),     # 3.2 (3180)
        (_m(3209), 8),
        (_m(3210), 12),
        (b"\x9e\x0c\r\n", 12),    # 3.3
        (b"\x17\x0d\r\n", 12),    # 3.5
        (b"\x33\x0d\r\n", 12),    # 3.6
        (_m(3391), 12),
        (_m(3392), 16),
        (b"\x42\x0d\r\n", 16),    # 3.7
        (b"\x55\x0d\r\n", 16),    # 3.8
        (b"\x2b\x0e\r\n", 16),    # 3.14
        (MAGIC, 16),
        (_m(3379, b"\r\x0b"), 16),  # not followed by CR LF
        (_m(62211, b"\0\0"), 16),
        (b"\xff\xff\xff\xff", 16),
    ]

    @classmethod
    def setUpClass(cls):
        cls.src = workdir("magics")
        cls.infos = {}
        for magic, _ in cls.MAGICS:
            data, info = F.build_pyz([("mod", 0, "X = 'magic'\n"), ("pkg", 1, "")], magic=magic)
            (cls.src / ("m%s.pyz" % magic.hex())).write_bytes(data)
            cls.infos[magic] = info

    def test_rule_of_the_table(self):
        for magic, length in self.MAGICS:
            self.assertEqual(header_length(magic), length, magic.hex())

    def path(self, magic):
        return self.src / ("m%s.pyz" % magic.hex())

    def test_version_is_the_magic(self):
        listed = self.list_archives([self.path(magic) for magic, _ in self.MAGICS])
        for magic, _ in self.MAGICS:
            with self.subTest(magic=magic.hex()):
                self.check_listing(listed[str(self.path(magic))], self.infos[magic].toc, magic)

    def test_extracted_header(self):
        folders = self.extract_archives([self.path(magic) for magic, _ in self.MAGICS],
                                        workdir("magics-x"))
        for magic, length in self.MAGICS:
            with self.subTest(magic=magic.hex()):
                got = files_under(folders[str(self.path(magic))])
                info = self.infos[magic]
                self.assertEqual(got, {
                    "mod.pyc": magic + b"\0" * (length - 4) + info.modules[0].marshalled,
                    "pkg" + SEP + "__init__.pyc": magic + b"\0" * (length - 4) + info.modules[1].marshalled,
                })


# --------------------------------------------------------------------------- custom TOCs

FORM_MODULES = [
    ("os", 0, "A = 1\n"),
    ("pkg", 1, ""),
    ("pkg.mod", 0, "A = 1\n"),
    ("pkg", 0, "B = 2\n"),          # the same name again: a back-reference when flagged
    ("pkg.sub.deep", 2, ""),
    ("x.y", 0, "A = 1\n"),
    ("pkg.mod2", 0, "A = 1\n"),
    ("ns", 3, b""),                  # length 0: an empty file
]

# label: (encode_toc options, forms that must appear, kinds back-references must point at)
ACCEPTED_TOCS = {
    "defaults": ({}, {0xDB, 0xDA, 0xFA, 0xE9}, {"int", "short ascii interned"}),
    "unflagged list": (dict(list_flag=False), {0x5B}, {"int", "short ascii interned"}),
    "unflagged names": (dict(name_form="z", name_flag=False), {0x7A}, {"int"}),
    "flagged names": (dict(name_form="z"), {0xFA}, {"int", "short ascii"}),
    "interned unflagged names": (dict(name_form="Z", name_flag=False), {0x5A}, {"int"}),
    "interned flagged names": (dict(name_form="Z"), {0xDA}, {"int", "short ascii interned"}),
    "flagged tuples": (dict(entry_tuple_flag=True, info_tuple_flag=True), {0xA9},
                       {"int", "short ascii interned"}),
    "flagged inner tuples": (dict(info_tuple_flag=True), {0xA9, 0x29},
                             {"int", "short ascii interned"}),
    "unflagged ints": (dict(int_flag=False, name_refs=False), {0x69}, set()),
    "small ints flagged": (dict(int_flag="small"), {0x69, 0xE9}, {"int", "short ascii interned"}),
    "flagged, never referenced": (dict(int_refs=False, name_refs=False), {0xE9, 0xDB}, set()),
    "mixed entries": (dict(list_flag=False, entries={
        0: dict(name_form="z", name_flag=False, int_flag=False),
        1: dict(entry_tuple_flag=True, name_form="Z"),
        2: dict(info_tuple_flag=True),
        3: dict(entry_tuple_flag=True, info_tuple_flag=True),
        5: dict(name_form="Z", name_flag=False, int_flag="small")}),
        {0x5B, 0x7A, 0x5A, 0xA9, 0x69, 0xE9}, {"int", "short ascii interned"}),
    # The forms of the older Pythons and of names beyond the short forms.
    "Python 2.7 list": (F.PY2_LIST_TOC, {0x5B, 0x28, 0x74, 0x73, 0x52, 0x69, 0x6C}, set()),
    "Python 2 dict": (F.PY2_DICT_TOC, {0x7B, 0x30, 0x28, 0x74, 0x73, 0x52, 0x54, 0x46, 0x6C},
                      set()),
    "Python 3.0-3.3 list": (F.PY30_TOC, {0x5B, 0x28, 0x75, 0x69}, set()),
    "flagged dict": (dict(container="dict"), {0xFB, 0x30, 0xDA}, {"int", "short ascii interned"}),
    "32-bit tuple counts": (dict(tuple_form="tuple"), {0x28}, {"int", "short ascii interned"}),
    "flagged 32-bit tuple counts": (dict(tuple_form="tuple", entry_tuple_flag=True,
                                         info_tuple_flag=True), {0xA8},
                                    {"int", "short ascii interned"}),
    "names as ascii": (dict(name_form="a"), {0xE1}, {"int", "ascii"}),
    "names as interned ascii": (dict(name_form="A", name_flag=False), {0x41}, {"int"}),
    "names as unicode": (dict(name_form="u"), {0xF5}, {"int", "unicode"}),
    "names interned, flagged": (dict(name_form="t"), {0xF4}, {"int", "interned"}),
    "names interned, unflagged": (dict(name_form="t", name_flag=False), {0x74, 0x52}, {"int"}),
    "names as bytes": (dict(name_form="s"), {0xF3}, {"int", "bytes"}),
    "longs": (dict(long_fields=(0, 1, 2)), {0xEC}, {"long", "short ascii interned"}),
}


def as_listed(toc, options):
    """The TOC as Tarn lists it: package flags (True and False) are type codes 1 and 0."""
    if options.get("typecode_form") != "bool":
        return toc
    return [(name, (1 if info[0] else 0,) + tuple(info[1:])) for name, info in toc]


def b_pair(name_part, *ints):
    """A raw TOC entry: small tuple of a name and a small tuple of three values."""
    return b"\x29\x02" + name_part + b"\x29\x03" + b"".join(ints)


def b_name(text, code=0x7A):
    return bytes([code, len(text)]) + text.encode()


def b_int(value, code=0x69):
    return bytes([code]) + struct.pack("<i", value)


def b_ref(index):
    return b"\x72" + struct.pack("<I", index)


def b_long(value):
    """'l' as marshal writes it: the fewest 15-bit digits."""
    w = F.MarshalWriter()
    w.long_(value, False)
    return bytes(w.out)


def b_digits(*digits):
    """'l' with these digits, however many."""
    return b"\x6c" + struct.pack("<i", len(digits)) + b"".join(struct.pack("<H", d) for d in digits)


# A name longer than the short forms hold, in folders a file system takes.
LONG_NAME = ".".join(["n" * 85] * 3)
assert len(LONG_NAME) == 257


def older_form_tocs(toc):
    """label: (TOC bytes, the TOC Tarn lists): the base TOC with its second
    entry (named "b" when raw) in a form of the older Pythons or a long one."""
    tc, pos, ln = toc[1][1]
    good_ints = (b_int(tc), b_int(pos), b_int(ln))
    raw = lambda entry: F.encode_toc(toc, entries={1: dict(raw=entry)})  # noqa: E731
    renamed = lambda name, info=(tc, pos, ln): [toc[0], (name, info)] + toc[2:]  # noqa: E731
    return {
        "dict written by Python 3": (marshal.dumps({name: info for name, info in toc}), toc),
        "tuples with 32-bit counts": (F.encode_toc(toc, tuple_form="tuple"), toc),
        "inner tuple with a 32-bit count": (raw(b"\x29\x02" + b_name("b") + b"\x28\x03\0\0\0"
                                                + b"".join(good_ints)), renamed("b")),
        "name as ascii": (F.encode_toc(toc, name_form="a"), toc),
        "name as interned ascii": (F.encode_toc(toc, name_form="A"), toc),
        "name as unicode": (F.encode_toc(toc, name_form="u"), toc),
        "name as interned string": (F.encode_toc(toc, name_form="t"), toc),
        "name as bytes": (F.encode_toc(toc, name_form="s"), toc),
        "name of 257 bytes, ascii form": (
            raw(b"\x29\x02" + b"\x61" + struct.pack("<i", len(LONG_NAME)) + LONG_NAME.encode()
                + b"\x29\x03" + b"".join(good_ints)),
            renamed(LONG_NAME)),
        "typecode as True": (raw(b_pair(b_name("b"), b"T", b_int(pos), b_int(ln))),
                             renamed("b", (1, pos, ln))),
        "length as long": (raw(b_pair(b_name("b"), b_int(tc), b_int(pos), b_long(ln))),
                           renamed("b")),
        "position and length as longs, flagged": (
            raw(b_pair(b_name("b"), b_int(tc), b"\xec" + b_long(pos)[1:], b_long(ln))),
            renamed("b")),
    }


def refused_tocs(toc):
    """label: TOC bytes the reader refuses. Slots with the default options:
    0 the list, 1 the first name, 2..4 its three ints (see test_refusal_inputs)."""
    tc, pos, ln = toc[1][1]
    good_ints = (b_int(tc), b_int(pos), b_int(ln))
    raw = lambda entry: F.encode_toc(toc, entries={1: dict(raw=entry)})  # noqa: E731
    py2 = F.encode_toc(toc, **F.PY2_LIST_TOC)
    return {
        "tuple instead of list": marshal.dumps(tuple(toc)),
        "list type byte of a dict": F.encode_toc(toc, list_type=0x7B),
        "None instead of the list": b"N",
        "inner tuple with a 32-bit count of four": raw(b"\x29\x02" + b_name("b") + b"\x28\x04\0\0\0"
                                                       + b"".join(good_ints) + b_int(0)),
        "name None": raw(b_pair(b"N", *good_ints)),
        "position as 64-bit int": raw(b_pair(b_name("b"), b_int(tc),
                                             b"\x49" + struct.pack("<q", pos), b_int(ln))),
        "length as a long of four digits": raw(b_pair(b_name("b"), b_int(tc), b_int(pos),
                                                      b_digits(ln, 0, 0, 1))),
        "length as a long beyond 32 bits": raw(b_pair(b_name("b"), b_int(tc), b_int(pos),
                                                      b_long(1 << 32))),
        "long with a 16-bit digit": raw(b_pair(b_name("b"), b_int(tc), b_digits(0x8000),
                                               b_int(ln))),
        "None as entry": raw(b"N"),
        "list count too large": F.encode_toc(toc, list_count=len(toc) + 1),
        "entry of three": F.encode_toc(toc, entry_count=3),
        "entry of one": F.encode_toc(toc, entry_count=1),
        "info of two": F.encode_toc(toc, info_count=2),
        "info of four": F.encode_toc(toc, info_count=4),
        "info of four, fourth given": raw(b"\x29\x02" + b_name("b") + b"\x29\x04"
                                          + b"".join(good_ints) + b_int(0)),
        "cut in the last int": F.encode_toc(toc)[:-2],
        "cut after a type byte": F.encode_toc(toc)[:-4],
        "Python 2 list cut in a long": py2[:-7],
        "dict without its end": F.encode_toc(toc, container="dict")[:-1],
        "dict ended by None": F.encode_toc(toc, container="dict")[:-1] + b"N",
        "dict of (name, entry) pairs": b"{" + F.encode_toc(toc)[5:] + b"0",
        "'R' beyond the interned strings": F.encode_toc(toc, entries={1: dict(raw=(
            b"\x28\x02\0\0\0\x52\x01\0\0\0\x28\x03\0\0\0" + b"".join(good_ints)))},
            **F.PY2_LIST_TOC),
        "'R' with no string interned": F.encode_toc(toc[:1], list_count=2) + b_pair(
            b"\x52\0\0\0\0", *good_ints),
        "reference to an undefined slot": raw(b_pair(b_ref(999), *good_ints)),
        "reference to the next slot": raw(b_pair(b_ref(5), *good_ints)),
        "name referring to an int": raw(b_pair(b_ref(2), *good_ints)),
        "int referring to a name": raw(b_pair(b_name("b"), b_ref(1), *good_ints[1:])),
        "name referring to the list": raw(b_pair(b_ref(0), *good_ints)),
        "int referring to the list": raw(b_pair(b_name("b"), b_ref(0), *good_ints[1:])),
        "int referring to a tuple": raw(b"\xa9\x02" + b_name("b") + b"\x29\x03"
                                        + b_ref(5) + b"".join(good_ints[1:])),
    }


class CustomTocTest(PyzCase):
    """TOCs written form by form with the fixture's own encoder."""

    @classmethod
    def setUpClass(cls):
        cls.dir = workdir("custom")
        cls.accepted = {}
        for i, (label, (options, _, _)) in enumerate(ACCEPTED_TOCS.items()):
            data, info = F.build_pyz(FORM_MODULES, toc_encoder="custom", toc_options=options)
            path = cls.dir / ("accepted%02d.pyz" % i)
            path.write_bytes(data)
            # As listed: Python 2's package flags make every type code 1 or 0.
            listed = as_listed(info.toc, options)
            modules = [dataclasses.replace(m, typecode=t[1][0])
                       for m, t in zip(info.modules, listed)]
            cls.accepted[label] = (path, dataclasses.replace(info, toc=listed, modules=modules))
        data, cls.base = F.build_pyz(FORM_MODULES[:3], toc_encoder="custom")
        cls.older = {}
        for i, (label, (toc_bytes, toc)) in enumerate(older_form_tocs(cls.base.toc).items()):
            data, _ = F.build_pyz(FORM_MODULES[:3], toc_override=toc_bytes)
            path = cls.dir / ("older%02d.pyz" % i)
            path.write_bytes(data)
            cls.older[label] = (path, toc_bytes, toc)
        cls.refused = {}
        for i, (label, toc_bytes) in enumerate(refused_tocs(cls.base.toc).items()):
            data, _ = F.build_pyz(FORM_MODULES[:3], toc_override=toc_bytes)
            path = cls.dir / ("refused%02d.pyz" % i)
            path.write_bytes(data)
            cls.refused[label] = (path, toc_bytes)
        cls.beyond = cls.dir / "toc-beyond.pyz"
        cls.beyond.write_bytes(F.build_pyz(FORM_MODULES[:3], toc_offset_override=1 << 20)[0])
        cls.empty = cls.dir / "empty.pyz"
        cls.empty.write_bytes(F.build_pyz([])[0])

    def test_accepted_inputs_hold_the_forms_meant(self):
        for label, (options, forms, ref_kinds) in ACCEPTED_TOCS.items():
            with self.subTest(toc=label):
                _, info = self.accepted[label]
                self.assertEqual(F.read_toc(info.toc_bytes),
                                 (options.get("container", "list"), info.toc))
                rows = form_rows(info.toc_bytes)
                found = {r[0] for r in rows}
                # Python 3's marshal reads no 'R', makes bytes of 's' and keeps
                # one entry of a name given twice in a dict.
                if not found & {0x52, 0x73, 0xF3} and options.get("container") != "dict":
                    self.assertEqual(marshal.loads(info.toc_bytes), info.toc)
                self.assertLessEqual(found, ACCEPTED_FORMS)
                self.assertLessEqual(forms, found)
                self.assertEqual({r[2] for r in rows if r[0] == 0x72}, ref_kinds)

    def test_accepted_tocs_list(self):
        listed = self.list_archives([path for path, _ in self.accepted.values()])
        for label, (path, info) in self.accepted.items():
            with self.subTest(toc=label):
                self.check_listing(listed[str(path)], info.toc, python=PYTHON)

    def test_accepted_tocs_extract(self):
        folders = self.extract_archives([path for path, _ in self.accepted.values()],
                                        workdir("custom-x"))
        for label, (path, info) in self.accepted.items():
            with self.subTest(toc=label):
                self.check_extracted(folders[str(path)], info)

    def test_older_forms_list_and_extract(self):
        paths = [path for path, _, _ in self.older.values()]
        listed = self.list_archives(paths)
        folders = self.extract_archives(paths, workdir("older-x"))
        for label, (path, toc_bytes, toc) in self.older.items():
            with self.subTest(toc=label):
                self.assertEqual(F.read_toc(toc_bytes)[1], toc)
                self.check_listing(listed[str(path)], toc)
                self.assertEqual(files_under(folders[str(path)]),
                                 expected_tree(path.read_bytes(), toc))

    def test_refusal_inputs(self):
        rows = F.marshal_forms(F.encode_toc(self.base.toc))
        self.assertEqual([(r[3], r[2]) for r in rows if r[3] is not None][:5],
                         [(0, "list"), (1, "short ascii interned"), (2, "int"), (3, "int"), (4, "int")])
        for label, (_, toc_bytes) in self.refused.items():
            self.assertNotEqual(toc_bytes, self.base.toc_bytes, label)

    def test_refuses_other_forms_and_broken_tocs(self):
        refused, chunks = self.refused_by([path for path, _ in self.refused.values()])
        for label, (path, _) in self.refused.items():
            with self.subTest(toc=label):
                self.assertTrue(str(path) in refused,
                                "not refused: %s\n%s" % (path, chunks.get(str(path), "")))

    def test_refuses_toc_offset_beyond_the_end(self):
        self.assert_refused(self.beyond)

    def test_empty_list_opens_with_no_items(self):
        run = seven("l", "-slt", self.empty)
        self.assertEqual(run.returncode, 0, run.describe())
        listing = sevenzip.parse_slt(run.stdout)
        self.assertEqual(listing.archive.get("Type"), "ZlibArchive")
        self.assertEqual(listing.items, [])

    def test_refuses_a_negative_count(self):
        # marshal never writes one: a list of -1 entries is no TOC.
        negative = self.dir / "negative-count.pyz"
        data, _ = F.build_pyz(FORM_MODULES, toc_encoder="custom",
                              toc_options={"list_count": -1})
        negative.write_bytes(data)
        self.assert_refused(negative)


# --------------------------------------------------------------------------- damage

def _damaged():
    code = F.compile_script("".join("N%d = %d\n" % (i, i * i) for i in range(60)), "big.py")
    good = zlib.compress(marshal.dumps(code))
    mid = len(good) // 2
    return [
        ("first", 0, "A = 1\n", False),
        ("not_zlib", 0, b"this is not a zlib stream at all", True),
        ("truncated", 0, good[:mid], True),
        ("bad_adler", 0, good[:-1] + bytes([good[-1] ^ 0x55]), True),
        ("flipped", 0, good[:mid] + bytes([good[mid] ^ 0xFF]) + good[mid + 1:], True),
        ("bad_header", 0, b"\x78\x00" + good[2:], True),
        ("pkg", 1, "B = 2\n", False),
        ("stored_block_cut", 0, zlib.compress(b"x" * 1000, 0)[:100], True),
        ("last", 0, "C = 3\n", False),
    ]


class DamagedModuleTest(PyzCase):
    @classmethod
    def setUpClass(cls):
        cls.modules = _damaged()
        data, cls.info = F.build_pyz([m[:3] for m in cls.modules])
        cls.path = workdir("damaged") / "damaged.pyz"
        cls.path.write_bytes(data)
        paths = expected_paths(cls.info.toc)
        cls.bad = [p for p, m in zip(paths, cls.modules) if m[3]]
        cls.errors = {p: "Unexpected end of data" if m[0] in CUT_SHORT else "Data Error"
                      for p, m in zip(paths, cls.modules) if m[3]}
        cls.good = [p for p, m in zip(paths, cls.modules) if not m[3]]

        # A module whose TOC length ends before its zlib stream does (as if the
        # archive were cut or the TOC wrong): PyInstaller inflates exactly
        # data[position:position + length] and fails on it.
        mods = [("before", 0, "A = 1\n"),
                ("cut", 0, "".join("V%d = %d\n" % (i, i) for i in range(40))),
                ("after", 0, "B = 2\n")]
        _, info = F.build_pyz(mods)
        toc = [(n, (t, p, l - 6 if n == "cut" else l)) for n, (t, p, l) in info.toc]
        data, cls.short_info = F.build_pyz(mods, toc_override=F.marshal_fresh_toc(toc))
        cls.short = workdir("damaged") / "short-length.pyz"
        cls.short.write_bytes(data)
        cls.short_toc = toc

    def test_inputs_are_damaged_for_python(self):
        for (name, _, _, bad), m in zip(self.modules, self.info.modules):
            try:
                zlib.decompress(m.compressed)
                ok = True
            except zlib.error:
                ok = False
            self.assertEqual(ok, not bad, name)
        data = self.short.read_bytes()
        _, pos, length = self.short_toc[1][1]
        with self.assertRaises(zlib.error):
            zlib.decompress(data[pos:pos + length])

    def test_lists_every_module(self):
        self.assert_lists(self.path, self.info.toc)

    def test_test_reports_each_damaged_module_only(self):
        run = seven("t", self.path)
        self.assertEqual(run.returncode, 2, run.describe())
        self.assertEqual(item_errors(run), self.errors, run.describe())
        self.assertIn("Sub items Errors: %d" % len(self.bad), run.stdout, run.describe())
        self.assertNotIn("Everything is Ok", run.stdout)

    def test_extract_writes_the_good_modules(self):
        out = workdir("damaged-x")
        run = self.extract(self.path, out)
        self.assertEqual(run.returncode, 2, run.describe())
        self.assertEqual(item_errors(run), self.errors, run.describe())
        got = files_under(out)
        header = pyc_header(MAGIC)
        for path, m in zip(expected_paths(self.info.toc), self.info.modules):
            if path in self.good:
                self.assertEqual(got.get(path), header + m.marshalled, path)

    def test_module_longer_than_its_length_is_cut_there(self):
        # A module's input ends where its TOC entry says, as PyInstaller
        # reads it: a stream that goes on is cut short, and its neighbours
        # are not read.
        run = seven("t", self.short)
        self.assertEqual(run.returncode, 2, run.describe())
        self.assertEqual(list(item_errors(run).values()), ["Unexpected end of data"],
                         run.describe())
        self.assertNotIn("Everything is Ok", run.stdout, run.describe())


# --------------------------------------------------------------------------- thousands

class ThousandsOfModulesTest(PyzCase):
    COUNT = 5000

    @classmethod
    def setUpClass(cls):
        mods = []
        for i in range(cls.COUNT):
            if i % 50 == 0:
                mods.append(("lib%02d" % (i // 50), F.PYZ_PKG, ""))
            else:
                mods.append(("lib%02d.sub%d.m%04d" % (i // 50, i % 3, i), F.PYZ_MODULE,
                             "V = %d\n" % (i % 7)))
        data, cls.info = F.build_pyz(mods, toc_encoder="marshal-fresh")
        cls.path = workdir("thousands") / "many.pyz"
        cls.path.write_bytes(data)

    def test_toc_uses_back_references(self):
        rows = form_rows(self.info.toc_bytes)
        refs = [r for r in rows if r[0] == 0x72]
        self.assertGreater(len(refs), self.COUNT)
        self.assertEqual({r[2] for r in refs}, {"int"})

    def test_lists_every_module(self):
        self.assert_lists(self.path, self.info.toc)

    def test_test_is_clean(self):
        self.assert_tests_clean([self.path], self.COUNT)


# --------------------------------------------------------------------------- PYZ inside packages

FROZEN = "frozen Python code"


class PyzInPackageMixin:
    """Extract the 'z' entry of a package with Tarn's CArchive handler."""

    def extract_z_entries(self, packages, out):
        """{package file name: path of its extracted PYZ, out/<package name>.pyz};
        each package has exactly one entry of type 'z'."""
        slt_run = seven("l", "-slt", "-tCArchive", *archives_args(packages))
        plain_run = seven("l", "-tCArchive", *archives_args(packages))
        self.assertEqual(slt_run.returncode, 0, slt_run.describe())
        self.assertEqual(plain_run.returncode, 0, plain_run.describe())
        slts, tables = split_archives(slt_run.stdout), split_archives(plain_run.stdout)
        found = {}
        for package in packages:
            items = sevenzip.parse_slt(slts[str(package)]).items
            rows = table_rows(tables[str(package)])
            self.assertEqual(len(items), len(rows), package.name)
            z = [name for item, (_, name) in zip(items, rows) if item.get("Type") == FROZEN]
            self.assertEqual(len(z), 1, "%s: %s" % (package.name, z))
            dest = Path(out) / package.name
            run = seven("x", "-y", "-tCArchive", "-o%s" % dest, package, z[0])
            self.assertEqual(run.returncode, 0, run.describe())
            pyz = dest / z[0].replace(SEP, "/")
            self.assertTrue(pyz.is_file(), run.describe())
            self.assertEqual(pyz.read_bytes()[:4], b"PYZ\0")
            found[package.name] = pyz.rename(Path(out) / (package.name + ".pyz"))
        return found


class DemoPackageTest(PyzInPackageMixin, PyzCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = workdir("demo")
        cls.package = cls.dir / "demo.pkg"
        subprocess.run([sys.executable, str(sevenzip.ROOT / "tests" / "fixtures" / "make_fixture.py"),
                        "demo", str(cls.package)], check=True, capture_output=True, timeout=120)
        cls.pyz_data, cls.info = F.build_demo_pyz()

    def test_pyz_entry_opens_lists_extracts_and_tests(self):
        pyz = self.extract_z_entries([self.package], self.dir / "z")[self.package.name]
        self.assertEqual(pyz.read_bytes(), self.pyz_data)
        self.assert_lists(pyz, self.info.toc)
        out, got = self.assert_extracts(pyz, self.info, "demo-x")
        self.assertEqual(sorted(got), sorted(p.replace("\\", SEP) for p in [
            "mypkg\\__init__.pyc", "mypkg\\core.pyc", "mypkg\\sub\\__init__.pyc",
            "mypkg\\sub\\deep.pyc", "textutil.pyc"]))
        for (name, _, source), path in zip(F.DEMO_PYZ_MODULES, expected_paths(self.info.toc)):
            filename = name.replace(".", "/") + ("/__init__.py" if "__init__" in path else ".py")
            self.assertEqual(marshal.loads(got[path][16:]), F.compile_script(source, filename))
        self.assert_tests_clean([pyz], len(F.DEMO_PYZ_MODULES))


def read_manifest():
    with open(MANIFEST, newline="", encoding="utf-8") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


PYTHON2_MAGICS = {"03f30d0a", "d1f20d0a"}


def python_of_sample(name):
    """The Python a sample was built with, from its name ("-py27-" is "2.7")."""
    found = re.search(r"-py(\d)(\d+)-", name)
    return "%s.%s" % found.groups()


@unittest.skipUnless(MANIFEST.is_file(), "no real samples in %s" % REAL)
class RealSamplesTest(PyzInPackageMixin, PyzCase):
    """The PYZ of every real package (Python 2.6 to 3.14, as CArchive), and the
    standalone ones."""

    @classmethod
    def setUpClass(cls):
        cls.dir = workdir("real")
        cls.rows = {r["file"]: r for r in read_manifest()}
        cls.packages = [REAL / f for f, r in cls.rows.items() if r["platform"] != "pyz"]
        cls.standalone = [REAL / f for f, r in cls.rows.items() if r["platform"] == "pyz"]

    def setUp(self):
        if not hasattr(type(self), "pyzs"):
            found = self.extract_z_entries(self.packages, self.dir / "z")
            found.update({p.name: p for p in self.standalone})
            type(self).pyzs = found

    def samples(self, encrypted=False):
        """(name, PYZ path, manifest row, PYZ bytes, TOC) of every sample."""
        for name, pyz in sorted(self.pyzs.items()):
            row = self.rows[name]
            if ("ENCRYPTED" in row["notes"]) != encrypted:
                continue
            data = pyz.read_bytes()
            yield name, pyz, row, data, toc_of(data)

    def test_every_sample_is_covered(self):
        self.assertEqual(sorted(self.pyzs), sorted(self.rows))
        python2 = [n for n, r in self.rows.items() if r["PYZ pyc magic"] in PYTHON2_MAGICS]
        self.assertEqual(sorted(python2), ["destard-py27-win-onefile.exe",
                                           "openkeeper-py26-pyi1-outPKG3.pkg",
                                           "ttk4145-py27-linux-onefile-out00-PKG.pkg"])
        self.assertEqual([n for n, _, _, _, _ in self.samples(encrypted=True)],
                         ["lava-py310-win-onedir-encrypted.exe"])

    def test_tocs_read_here_are_what_marshal_reads(self):
        # The expectations come from the fixtures' reader: for Python 3 it
        # agrees with the running Python's marshal, and it reads Python 2's
        # forms (a dict with package flags, 'R', longs) that marshal cannot.
        kinds = {}
        for name, pyz, row, data, toc in self.samples():
            with self.subTest(sample=name):
                raw = toc_bytes_of(data)
                kinds[name], _ = F.read_toc(raw)
                self.assertEqual(data[4:8].hex(), row["PYZ pyc magic"])
                self.assertEqual(len(toc), int(row["PYZ TOC entries"]))
                forms = {r[1] for r in F.marshal_forms(raw)}
                self.assertLessEqual(forms, ACCEPTED_FORMS)
                if row["PYZ pyc magic"] not in PYTHON2_MAGICS:
                    self.assertEqual(marshal.loads(raw), toc)
                else:
                    self.assertTrue(forms & {0x28, 0x74, 0x73}, forms)
        self.assertEqual(kinds.get("openkeeper-py26-pyi1-outPKG3.pkg"), "dict")
        self.assertEqual(kinds.get("destard-py27-win-onefile.exe"), "list")

    def test_pyz_lists_with_the_manifest_count(self):
        samples = list(self.samples()) + list(self.samples(encrypted=True))
        listed = self.list_archives([pyz for _, pyz, _, _, _ in samples])
        for name, pyz, row, data, toc in samples:
            with self.subTest(sample=name):
                got, _ = listed[str(pyz)]
                self.assertEqual(len(got), int(row["PYZ TOC entries"]))
                # An encrypted archive names its cipher once an extraction
                # has found the mode.
                self.check_listing(listed[str(pyz)], toc, magic=data[4:8],
                                   python=python_of_sample(name),
                                   method="AES ZLib" if "ENCRYPTED" in row["notes"] else "ZLib")

    def test_pyz_tests_clean(self):
        samples = list(self.samples())
        self.assert_tests_clean([pyz for _, pyz, _, _, _ in samples],
                                sum(files_of(toc) for _, _, _, _, toc in samples))

    def test_pyz_extracts_every_module(self):
        samples = list(self.samples())
        folders = self.extract_archives([pyz for _, pyz, _, _, _ in samples], workdir("real-x"))
        loaded = 0
        for name, pyz, row, data, toc in samples:
            with self.subTest(sample=name):
                got = files_under(folders[str(pyz)])
                expected = expected_tree(data, toc)
                self.assertEqual(sorted(got), sorted(expected))
                for path in expected:
                    self.assertEqual(got[path], expected[path], path)
                self.assert_folders(folders[str(pyz)], folders_of(toc))
                if data[4:8] != MAGIC:
                    continue
                # This Python's own modules load back from what was written.
                header = header_length(MAGIC)
                for path, body in got.items():
                    if body:
                        self.assertIsInstance(marshal.loads(body[header:]), types.CodeType, path)
                        loaded += 1
        if any(data[4:8] == MAGIC for _, _, _, data, _ in samples):
            self.assertGreater(loaded, 0)

    def test_namespace_packages_are_folders(self):
        # platformer's "scripts" (no data) is the folder of its modules;
        # tuxsweeper's three carry 62 bytes of code each: they are modules.
        namespaces = {"tuxsweeper-py312-PYZ-00.pyz": ["jaraco", "setuptools._vendor",
                                                      "setuptools._vendor.jaraco"],
                      "platformer-py314-win-onedir.exe": ["scripts"]}
        expected = {"tuxsweeper-py312-PYZ-00.pyz": [],
                    "platformer-py314-win-onedir.exe": ["scripts"]}
        present = {n: p for n, p in self.pyzs.items() if n in expected}
        if not present:
            self.skipTest("no sample with namespace packages")
        for name, pyz in present.items():
            with self.subTest(sample=name):
                toc = toc_of(pyz.read_bytes())
                self.assertEqual([n for n, info in toc if info[0] == F.PYZ_NSPKG],
                                 namespaces[name])
                paths = [n.replace(".", SEP) for n in expected[name]]
                # The table's attributes: "D" for exactly those; the summary
                # counts them as folders.
                run = seven("l", pyz)
                self.assertEqual(run.returncode, 0, run.describe())
                listing = sevenzip.parse_list(run.stdout)
                self.assertEqual([r.name for r in listing.rows if r.attr.startswith("D")], paths)
                files = len(toc) - len(paths)
                self.assertTrue(listing.summary.endswith(
                    "%d files, %d folders" % (files, len(paths)) if paths else "%d files" % files),
                    listing.summary)
                out = workdir("real-ns") / name
                run = self.extract(pyz, out)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assert_folders(out, paths)
                written = files_under(out)
                for namespace in namespaces[name]:
                    if namespace not in expected[name]:
                        # A module now: header and code, nothing dropped.
                        self.assertGreater(len(written[namespace.replace(".", SEP) + ".pyc"]), 16)
                if name.startswith("platformer"):
                    inside = [p for p in written if p.startswith("scripts" + SEP)]
                    self.assertEqual(len(inside), len([n for n, _ in toc
                                                       if n.startswith("scripts.")]))

    def test_encrypted_pyz_lists_and_decrypts_with_its_key(self):
        # The key the manifest names (test_encrypted_e2e.py goes further).
        for name, pyz, row, data, toc in self.samples(encrypted=True):
            with self.subTest(sample=name):
                count = int(row["PYZ TOC entries"])
                self.assertEqual(len(toc), count)
                got, slt = self.list_archives([pyz])[str(pyz)]
                self.assertEqual(got, [(p, info[2], "AES ZLib")
                                       for p, (_, info) in zip(expected_paths(toc), toc)])
                self.assertEqual({"+"}, {item.get("Encrypted") for item in slt.items})
                key = re.search(r"key '([^']*)'", row["notes"]).group(1)
                run = seven("t", "-p" + key, pyz)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertIn("Files: %d\n" % count, run.stdout, run.describe())
                self.assertEqual(data_errors(run), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
