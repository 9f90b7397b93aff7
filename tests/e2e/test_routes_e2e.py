"""The routes a user of 7-Zip's file manager takes to a package, through the
real 7-Zip (the Windows host, or the Linux one with TARN_HOST=linux). The file
manager opens an item of an outer archive as a file of its own; the console
does the same with `x` of the item and `l` of what it wrote:

- real Windows builds signed with osslsigncode (a throw-away certificate made
  by openssl): 7-Zip opens them as PE; the item "[0]" is the package and the
  0 to 7 zero bytes that align the certificate table (bytes inserted before
  the package vary them);
- the real signed Mach-O build: its "__LINKEDIT" holds the package and the
  code signature;
- the real ELF build: its section "pydata" is the package.

The item opened by Tarn lists and extracts what -tCArchive of the outer file
does. And packages side-loaded by their executable (the package file next to
it): they open as if appended, and refuse with no file or no package there.
"""

import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Tuple

import sevenzip


REAL_DIR = sevenzip.ROOT.parent / "shared" / "fixtures" / "real"
MAGIC = b"MEI\x0c\x0b\x0a\x0b\x0e"
SIDE_LOAD_MAGIC = b"MEI\x0d\x0b\x0a\x0b\x0e"
# The real Windows builds that open without switches, each signed with two
# paddings: (build, paddings).
REAL_PE = [("storagecleaner-py311-win-onedir.exe", (0, 4)),
           ("logicworker-py37-win-onedir.exe", (1, 5)),
           ("tfmenuconfig-py38-win32-onedir.exe", (2, 6)),
           ("platformer-py314-win-onedir.exe", (3, 7))]
MACHO = "pylock-py312-mac-arm64-signed"
ELF = "pythontimer-py38-linux-onedir-elf"


seven = sevenzip.seven


def tool(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def pe_image_end(data: bytes) -> int:
    """The end of a PE's headers and sections' raw data."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    end = table + 40 * count
    for i in range(count):
        size, pointer = struct.unpack_from("<II", data, table + 40 * i + 16)
        end = max(end, pointer + size)
    return end


def with_padding(data: bytes, padding: int) -> bytes:
    """The unsigned PE with bytes inserted between its image and its package,
    so that signing pads it with `padding` zero bytes."""
    end = pe_image_end(data)
    insert = (-padding - len(data)) % 8
    return data[:end] + bytes((0xA5 + i) & 0xFF for i in range(insert)) + data[end:]


def files_in(folder: Path) -> Dict[str, bytes]:
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


class RouteChecks(unittest.TestCase):
    work: Path

    def listing(self, *args) -> Tuple[Dict[str, str], List[Tuple[str, str, str, str]]]:
        result = seven("l", "-slt", "-sccUTF-8", *args)
        self.assertEqual(result.returncode, 0, result.describe())
        slt = sevenzip.parse_slt(result.stdout)
        return slt.archive, [(i.get("Path"), i.get("Type"), i.get("Size"), i.get("Packed Size"))
                             for i in slt.items]

    def extract(self, out: Path, *args) -> Dict[str, bytes]:
        result = seven("x", "-y", "-o%s" % out, *args)
        self.assertEqual(result.returncode, 0, result.describe())
        return files_in(out)

    def check_item_route(self, outer: Path, host_type: str, item: str, tail: int = None):
        """Opens outer with 7-Zip's own handler, extracts item, opens it with
        Tarn: the listing and the bytes of -tCArchive on outer."""
        archive, _ = self.listing("-t" + host_type, outer)
        self.assertEqual(archive.get("Type"), host_type)
        got = self.extract(self.work / (outer.name + ".item"), "-t" + host_type, outer, item)
        self.assertIn(item, got)
        inner = self.work / (outer.name + ".item") / item
        arc, rows = self.listing(inner)
        self.assertEqual(arc.get("Type"), "CArchive")
        if tail is not None:
            self.assertEqual(arc.get("Tail Size"), str(tail))
        want_arc, want_rows = self.listing("-tCArchive", outer)
        self.assertEqual(rows, want_rows)
        self.assertEqual(arc.get("Physical Size"), want_arc.get("Physical Size"))
        self.assertEqual(self.extract(self.work / (outer.name + ".x"), inner),
                         self.extract(self.work / (outer.name + ".want"), "-tCArchive", outer))


@unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"),
                     "osslsigncode or openssl missing (scripts/deps.sh installs them)")
@unittest.skipUnless((REAL_DIR / REAL_PE[0][0]).exists(), "no real samples in %s" % REAL_DIR)
class SignedPeRouteTest(RouteChecks):
    """[0] of PE files signed by osslsigncode, every padding 0 to 7."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-routes-pe-"))
        key, cert = cls.work / "key.pem", cls.work / "cert.pem"
        tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
             "-out", cert, "-days", "2", "-subj", "/CN=Tarn throw-away test certificate")
        cls.signed: List[Tuple[Path, int]] = []
        unsigned = []
        for name, paddings in REAL_PE:
            for padding in paddings:
                unsigned.append(("%d-%s" % (padding, name),
                                 with_padding((REAL_DIR / name).read_bytes(), padding), padding))
        for name, data, padding in unsigned:
            plain, signed = cls.work / ("unsigned-" + name), cls.work / ("signed-" + name)
            plain.write_bytes(data)
            tool("osslsigncode", "sign", "-certs", cert, "-key", key, "-in", plain, "-out", signed)
            cls.signed.append((signed, padding))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_signing_gave_every_padding(self):
        for signed, padding in self.signed:
            data = signed.read_bytes()
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            magic, = struct.unpack_from("<H", data, pe + 24)
            directory = pe + 24 + (144 if magic == 0x20B else 128)
            table, size = struct.unpack_from("<II", data, directory)
            self.assertEqual(table + size, len(data), signed.name)
            self.assertEqual(data[table - padding:table], bytes(padding), signed.name)
            self.assertEqual(data[table - padding - 88:table - padding - 80], MAGIC, signed.name)
        self.assertEqual({p for _, p in self.signed}, set(range(8)))

    def test_item_0_opens_as_the_package(self):
        for signed, padding in self.signed:
            with self.subTest(file=signed.name):
                self.check_item_route(signed, "PE", "[0]", tail=padding)


@unittest.skipUnless((REAL_DIR / MACHO).exists() and (REAL_DIR / ELF).exists(),
                     "no real samples in %s" % REAL_DIR)
class ExecutableItemRouteTest(RouteChecks):
    """__LINKEDIT of the signed Mach-O build, pydata of the ELF build."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-routes-exe-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_linkedit_of_the_signed_macho_build(self):
        # The package, 10 zero bytes, the code signature and what codesign
        # left in the space it reserved: the tail of the MANIFEST.
        self.check_item_route(REAL_DIR / MACHO, "MachO", "__LINKEDIT", tail=31130)

    def test_pydata_of_the_elf_build(self):
        self.check_item_route(REAL_DIR / ELF, "ELF", "pydata", tail=0)


@unittest.skipUnless((REAL_DIR / MACHO).exists() and (REAL_DIR / ELF).exists(),
                     "no real samples in %s" % REAL_DIR)
class ParserRouteTest(RouteChecks):
    """Open Inside # (7-Zip's parser, -t# in the console) lists the archives
    it finds inside a file: every item that names a format opens as that
    format; none is a package cut short (the ELF build once listed 1.pydata,
    its first 47,872 bytes, up to the PYZ archive inside the package)."""

    SAMPLES = [ELF, MACHO, REAL_PE[0][0], "ttk4145-py27-linux-onefile-out00-PKG.pkg"]
    # What an item named by its extension opens as.
    TYPES = {"pydata": "CArchive", "pyz": "ZlibArchive", "exe": "PE"}

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-routes-parser-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def parsed(self, path: Path) -> List[str]:
        result = seven("l", "-t#", path)
        self.assertEqual(result.returncode, 0, result.describe())
        return sevenzip.parse_list(result.stdout).names()

    def test_every_typed_item_opens(self):
        for sample in self.SAMPLES:
            with self.subTest(sample=sample):
                path = REAL_DIR / sample
                names = self.parsed(path)
                self.assertTrue(names)
                out = self.work / (sample + ".items")
                got = self.extract(out, "-t#", path)
                self.assertEqual(sorted(names), sorted(got))
                for name in names:
                    ext = name.rpartition(".")[2] if "." in name else ""
                    if ext not in self.TYPES:
                        continue
                    result = seven("l", "-slt", out / name)
                    self.assertEqual(result.returncode, 0, result.describe())
                    self.assertEqual(self.TYPES[ext],
                                     sevenzip.parse_slt(result.stdout).archive.get("Type"), name)

    def test_executables_list_the_pyz_inside_and_no_cut_package(self):
        # The ELF and the Mach-O: the bytes before the PYZ archive (no
        # format), the PYZ archive inside the package.
        for sample in (ELF, MACHO):
            with self.subTest(sample=sample):
                names = self.parsed(REAL_DIR / sample)
                self.assertEqual(["1", "2.pyz"], names)
        # The unsigned PE: its image, and the package after it, which opens
        # as CArchive by itself.
        path = REAL_DIR / REAL_PE[0][0]
        names = self.parsed(path)
        self.assertEqual(["1.exe", "2"], names)
        self.extract(self.work / "pe-items", "-t#", path, "2")
        self.assertEqual(self.listing(self.work / "pe-items" / "2")[1],
                         self.listing(path)[1])

    def test_a_whole_package_stays_one_item(self):
        self.assertEqual(["1.pydata"], self.parsed(REAL_DIR / self.SAMPLES[3]))
        # Its technical listing shows the package's own size only.
        arc, _ = self.listing(REAL_DIR / self.SAMPLES[3])
        self.assertEqual(str((REAL_DIR / self.SAMPLES[3]).stat().st_size),
                         arc.get("Physical Size"))


def package_range(data: bytes) -> Tuple[int, int]:
    """(start, end) of the package whose cookie ends the file."""
    assert data[-88:-80] == MAGIC
    length, = struct.unpack_from(">I", data, len(data) - 80)
    return len(data) - length, len(data)


@unittest.skipUnless((REAL_DIR / REAL_PE[1][0]).exists(), "no real samples in %s" % REAL_DIR)
class SideLoadedTest(RouteChecks):
    """Executables built with the package in a file of its own next to them:
    the package cut off a real build, the executable ending with the
    side-load signature (alone, or as the cookie with the side-load magic)."""

    SAMPLES = [(REAL_PE[0][0], "app.exe", "app.pkg", "magic"),
               (REAL_PE[1][0], "pr\u00f6gr\u00e4mm \u6a21.exe", "pr\u00f6gr\u00e4mm \u6a21.pkg",
                "cookie")]

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-routes-side-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def make_pair(self, sample: str, exe: str, pkg: str, trailer: str, folder: str,
                  sibling: bytes = None) -> Tuple[Path, Path]:
        data = (REAL_DIR / sample).read_bytes()
        start, end = package_range(data)
        package = data[start:end]
        tail = SIDE_LOAD_MAGIC if trailer == "magic" else SIDE_LOAD_MAGIC + package[-80:]
        where = self.work / folder
        where.mkdir(parents=True, exist_ok=True)
        (where / exe).write_bytes(data[:start] + tail)
        if sibling is not False:
            (where / pkg).write_bytes(package if sibling is None else sibling)
        appended = where / ("appended-" + sample)
        appended.write_bytes(data)
        return where / exe, appended

    def test_the_pair_opens_as_the_appended_build(self):
        for sample, exe, pkg, trailer in self.SAMPLES:
            with self.subTest(sample=sample, trailer=trailer):
                path, appended = self.make_pair(sample, exe, pkg, trailer, "pair-" + trailer)
                arc, rows = self.listing("-tCArchive", path)
                self.assertEqual(arc.get("Type"), "CArchive")
                self.assertEqual(arc.get("Package"), pkg)
                want_arc, want_rows = self.listing("-tCArchive", appended)
                self.assertEqual(rows, want_rows)
                self.assertEqual(arc.get("Physical Size"), want_arc.get("Physical Size"))
                self.assertEqual(
                    self.extract(self.work / ("x-" + trailer), "-tCArchive", path),
                    self.extract(self.work / ("want-" + trailer), "-tCArchive", appended))

    def test_missing_or_foreign_sibling_is_refused(self):
        sample, exe, pkg, _ = self.SAMPLES[1]
        for what, sibling in (("missing", False), ("not a package", b"\x01" * 5000)):
            with self.subTest(sibling=what):
                path, _ = self.make_pair(sample, exe, pkg, "magic", "bad-" + what.replace(" ", "-"),
                                         sibling)
                # The side-load signature is PyInstaller's: 7-Zip shows why,
                # with -t and without.
                for switches in (["-tCArchive"], []):
                    result = seven("l", *switches, path)
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn("Headers Error", result.stdout, result.describe())
                    self.assertIn("ERROR = the executable carries the side-load signature; ",
                                  result.stdout, result.describe())

    def test_the_package_file_alone_opens(self):
        sample, exe, pkg, _ = self.SAMPLES[0]
        path, appended = self.make_pair(sample, exe, pkg, "magic", "alone")
        arc, rows = self.listing("-tCArchive", path.parent / pkg)
        self.assertEqual(arc.get("Type"), "CArchive")
        self.assertNotIn("Package", arc)
        self.assertEqual(rows, self.listing("-tCArchive", appended)[1])


def side_loaded_pe(data: bytes) -> Tuple[bytes, bytes]:
    """(executable, package) of the real Windows build made side-loading: the
    package cut off, the side-load signature in its place (as EXE(
    append_pkg=False) appends it)."""
    start, end = package_range(data)
    return data[:start] + SIDE_LOAD_MAGIC, data[start:end]


def elf_section(data: bytes, wanted: str) -> Tuple[int, int]:
    """(offset, size) of the 64-bit little-endian ELF file's section."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    entsize, count, names = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + i * entsize)
    names_offset = header(names)[4]
    for i in range(count):
        name, _, _, _, offset, size = header(i)
        text = data[names_offset + name:data.index(b"\0", names_offset + name)].decode()
        if text == wanted:
            return offset, size
    raise AssertionError("no section %s" % wanted)


def side_loaded_elf(sample: Path, work: Path) -> Tuple[bytes, bytes]:
    """(executable, package) of the real Linux build rebuilt as PyInstaller
    builds a side-loading one: the section pydata removed, then added again
    by objcopy holding the side-load signature (the section header table
    follows it)."""
    data = sample.read_bytes()
    offset, size = elf_section(data, "pydata")
    signature, bare, out = work / "sideload-sig.bin", work / "bare.elf", work / "side.elf"
    signature.write_bytes(SIDE_LOAD_MAGIC)
    tool("objcopy", "--remove-section", "pydata", sample, bare)
    tool("objcopy", "--add-section", "pydata=%s" % signature, bare, out)
    return out.read_bytes(), data[offset:offset + size]


LC_SEGMENT_64, LC_CODE_SIGNATURE = 0x19, 0x1D


def side_loaded_macho(data: bytes) -> Tuple[bytes, bytes]:
    """(executable, package) of the real signed macOS build laid out as a
    side-loading build is after signing: the signature where the package
    was, zero bytes to 16, the code signature; LC_CODE_SIGNATURE and
    __LINKEDIT moved and shortened to match (the signature's hashes are not
    made again: nothing reads them)."""
    out = bytearray(data)
    count, = struct.unpack_from("<I", data, 16)
    at, signature_command, linkedit = 32, None, None
    for _ in range(count):
        command, size = struct.unpack_from("<II", data, at)
        if command == LC_CODE_SIGNATURE:
            signature_command = at
        if command == LC_SEGMENT_64 and data[at + 8:at + 24].rstrip(b"\0") == b"__LINKEDIT":
            linkedit = at
        at += size
    signature_at, signature_size = struct.unpack_from("<II", data, signature_command + 8)
    end = next(signature_at - padding for padding in range(16)
               if data[signature_at - padding - 88:signature_at - padding - 80] == MAGIC)
    length, = struct.unpack_from(">I", data, end - 80)
    start = end - length
    head = data[:start] + SIDE_LOAD_MAGIC
    head += bytes(-len(head) % 16)
    moved = signature_at - len(head)
    out = bytearray(head + data[signature_at:])
    struct.pack_into("<I", out, signature_command + 8, len(head))
    fileoff, filesize = struct.unpack_from("<QQ", out, linkedit + 40)
    struct.pack_into("<Q", out, linkedit + 48, filesize - moved)
    return bytes(out), data[start:end]


@unittest.skipUnless(all((REAL_DIR / name).exists() for name in (REAL_PE[0][0], ELF, MACHO)),
                     "no real samples in %s" % REAL_DIR)
class SideLoadedContainersTest(RouteChecks):
    """The real builds of the three containers made side-loading as
    PyInstaller makes them (EXE(append_pkg=False)): the signature appended
    to a Windows program (then signed, so that the certificate table follows
    it), in the ELF section pydata, before a Mach-O code signature, in the
    first slice of a fat file. Each opens the package next to it, named as
    the platform's bootloader names it, and lists and extracts what the
    package alone does; an unsigned Windows program opens without -t, a
    signed one as PE, the others as ELF, MachO or Mub (a fat file) unless
    -tCArchive."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tarn-routes-containers-"))
        sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
        import pyi_fixtures  # noqa: E402
        pe, pe_pkg = side_loaded_pe((REAL_DIR / REAL_PE[0][0]).read_bytes())
        elf, elf_pkg = side_loaded_elf(REAL_DIR / ELF, cls.work)
        macho, macho_pkg = side_loaded_macho((REAL_DIR / MACHO).read_bytes())
        fat, _ = pyi_fixtures.build_fat([macho, pyi_fixtures.minimal_macho(
            pyi_fixtures.CPU_TYPE_X86_64)])
        # (what, executable, its name, the package's name, the package,
        #  the type 7-Zip opens it as without -t)
        cls.builds = [("PE", pe, "sample.bin", "sample.pkg", pe_pkg, "CArchive"),
                      ("PE named .exe", pe, "app.exe", "app.pkg", pe_pkg, "CArchive"),
                      ("ELF", elf, "sample", "sample.pkg", elf_pkg, "ELF"),
                      ("Mach-O", macho, "sample", "sample.pkg", macho_pkg, "MachO"),
                      ("fat Mach-O", fat, "sample.bin", "sample.bin.pkg", macho_pkg, "Mub")]
        if shutil.which("osslsigncode") and shutil.which("openssl"):
            key, cert = cls.work / "key.pem", cls.work / "cert.pem"
            tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "2", "-subj", "/CN=Tarn throw-away test certificate")
            unsigned, signed = cls.work / "unsigned.exe", cls.work / "signed.exe"
            unsigned.write_bytes(pe)
            tool("osslsigncode", "sign", "-certs", cert, "-key", key, "-in", unsigned,
                 "-out", signed)
            cls.builds.append(("signed PE", signed.read_bytes(), "signed.exe", "signed.pkg",
                               pe_pkg, "PE"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def place(self, what: str, exe: bytes, name: str, package_name: str, package: bytes) -> Path:
        folder = self.work / what.replace(" ", "-")
        folder.mkdir(exist_ok=True)
        (folder / name).write_bytes(exe)
        (folder / package_name).write_bytes(package)
        return folder / name

    def test_the_signature_lies_where_the_build_puts_it(self):
        for what, exe, _, _, _, _ in self.builds:
            with self.subTest(build=what):
                self.assertIn(SIDE_LOAD_MAGIC, exe)
                self.assertNotIn(MAGIC, exe[-4096:])
                if what == "ELF":
                    offset, size = elf_section(exe, "pydata")
                    self.assertEqual(exe[offset:offset + size], SIDE_LOAD_MAGIC)
                    shoff, = struct.unpack_from("<Q", exe, 0x28)
                    self.assertGreater(shoff, offset + size)
                elif what != "PE" and what != "PE named .exe":
                    self.assertNotEqual(exe[-8:], SIDE_LOAD_MAGIC)

    def test_each_opens_the_package_next_to_it(self):
        for what, exe, name, package_name, package, _ in self.builds:
            with self.subTest(build=what):
                path = self.place(what, exe, name, package_name, package)
                alone = path.parent / package_name
                arc, rows = self.listing("-tCArchive", path)
                self.assertEqual(arc.get("Type"), "CArchive")
                self.assertEqual(arc.get("Package"), package_name)
                self.assertIn("side-loaded", arc.get("Characteristics", ""))
                want_arc, want_rows = self.listing("-tCArchive", alone)
                self.assertEqual(rows, want_rows)
                self.assertEqual(arc.get("Physical Size"), want_arc.get("Physical Size"))
                self.assertEqual(
                    self.extract(self.work / ("x-" + what.replace(" ", "-")), "-tCArchive", path),
                    self.extract(self.work / ("want-" + what.replace(" ", "-")), alone))

    def test_without_t(self):
        for what, exe, name, package_name, package, host_type in self.builds:
            with self.subTest(build=what):
                path = self.place(what, exe, name, package_name, package)
                result = seven("l", "-slt", "-sccUTF-8", path)
                self.assertEqual(result.returncode, 0, result.describe())
                slt = sevenzip.parse_slt(result.stdout)
                self.assertEqual(slt.archive.get("Type"), host_type, result.describe())

    def test_without_the_package_file_it_is_refused(self):
        for what, exe, name, _, _, _ in self.builds:
            with self.subTest(build=what):
                folder = self.work / ("alone-" + what.replace(" ", "-"))
                folder.mkdir(exist_ok=True)
                (folder / name).write_bytes(exe)
                # The side-load signature is PyInstaller's beyond doubt: 7-Zip
                # shows why the package is missing.
                result = seven("l", "-tCArchive", folder / name)
                self.assertEqual(result.returncode, 2, result.describe())
                self.assertIn("Headers Error", result.stdout, result.describe())
                self.assertIn("ERROR = the executable carries the side-load signature; no file",
                              result.stdout, result.describe())


if __name__ == "__main__":
    unittest.main()
