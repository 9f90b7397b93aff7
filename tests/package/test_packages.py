#!/usr/bin/env python3
"""The release packages as a user gets them (run scripts/package.sh first):

    python3 tests/package/test_packages.py [-k PATTERN]

- the version: CMakeLists.txt, CHANGELOG.md, README.md, the DLL's version
  resource, the .deb and the Linux `7z i` all name the same one;
- Windows: Tarn-<version>-win64.zip unpacked into a fresh copy of the Windows
  7-Zip folder (without Formats/) overwrites none of its files; that 7z.exe,
  under wine, lists the library and its formats and opens the demo package;
- Debian: the .deb's fields, files, documents and dependencies, lintian
  without errors; installed into a scratch root (dpkg -x) beside a copy of
  Debian's /usr/lib/p7zip, whose 7z, called by its full path, shows the
  version and opens the demo. The machine's own 7-Zip is not touched;
- SHA256SUMS, and a second scripts/package.sh giving the same bytes.

The packages are read from dist/ (TARN_DIST=<folder> for another).
"""

import gzip
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import sevenzip  # noqa: E402  (the parsers of 7-Zip's output)

DIST = Path(os.environ.get("TARN_DIST") or ROOT / "dist").resolve()
WIN_7ZIP = ROOT / ".deps" / "7zip-win"
DEBIAN_7ZIP = Path("/usr/lib/p7zip")
HOST_WIN = ROOT / "scripts" / "host-win.sh"
DEB_NAME = "tarn-7zip-plugin"
TIMEOUT = 600

# Entries of the demo package (tests/fixtures/make_fixture.py demo), by the
# Linux host's separators: a script, a module, the PYZ archive, a binary and a
# data file.
DEMO_NAMES = {"hello.pyc", "mypkg.pyc", "PYZ-00.pyz", "lib/helper.dll", "data/config.json"}


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"^project\(Tarn VERSION (\d+)\.(\d+)\.(\d+)\b", text, re.M)
    if not m:
        raise AssertionError("CMakeLists.txt has no project(Tarn VERSION x.y.z ...)")
    return tuple(int(x) for x in m.groups())


VERSION = project_version()
V = "%d.%d.%d" % VERSION
ZIP = DIST / f"Tarn-{V}-win64.zip"
DEB = DIST / f"{DEB_NAME}_{V}_amd64.deb"
# How the Linux 7-Zip prints GetModuleProp's version: major.NN, NN = minor * 10 + patch.
LINUX_SHOWN = "%d.%02d" % (VERSION[0], VERSION[1] * 10 + VERSION[2])
ZIP_FILES = ["Formats/", "Formats/Tarn.64.dll", "Tarn-README.txt", "Tarn-LICENSE.txt",
             "Tarn-CHANGELOG.md", "Tarn-THIRD-PARTY-NOTICES.txt"]


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, timeout=TIMEOUT, **kw)


def make_demo(folder):
    path = Path(folder) / "demo.pydata"
    run([sys.executable, ROOT / "tests" / "fixtures" / "make_fixture.py", "demo", path],
        check=True)
    return path


# ---------------------------------------------------------------------------
# A PE file's exports and version resource, read from its bytes.

class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        self.machine = machine
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not PE32+")
        count = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rawsize), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %#x in no section" % rva)

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def export_names(self):
        rva, size = self.dirs[0]
        if not size:
            return []
        at = self.offset(rva)
        _, _, _, _, _, _, _, names, _, name_table, _ = struct.unpack_from(
            "<IIHHIIIIIII", self.data, at)
        return [self.cstring(struct.unpack_from("<I", self.data, self.offset(name_table) + 4 * i)[0])
                for i in range(names)]

    def export_count(self):
        rva, size = self.dirs[0]
        return struct.unpack_from("<I", self.data, self.offset(rva) + 20)[0] if size else 0

    def version_resource(self):
        """The bytes of the first RT_VERSION (16) resource."""
        rva, size = self.dirs[2]
        if not size:
            raise ValueError("no resource directory")
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield name, target

        def first_leaf(target):
            while target & 0x80000000:
                target = next(entries(base + (target & 0x7FFFFFFF)))[1]
            data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
            at = self.offset(data_rva)
            return self.data[at:at + data_size]

        for name, target in entries(base):
            if name == 16:
                return first_leaf(target)
        raise ValueError("no version resource")

    def resources(self):
        """{(type, id): bytes} of every resource named by number (the first
        language of each)."""
        rva, size = self.dirs[2]
        if not size:
            return {}
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, at + 16 + 8 * i)

        found = {}
        for kind, types in entries(base):
            for name, names in entries(base + (types & 0x7FFFFFFF)):
                _, leaf = next(entries(base + (names & 0x7FFFFFFF)))
                data_rva, data_size = struct.unpack_from("<II", self.data, base + leaf)
                at = self.offset(data_rva)
                found[(kind, name)] = self.data[at:at + data_size]
        return found


RT_ICON, RT_STRING, RT_GROUP_ICON = 3, 6, 14


def resource_string(resources, number):
    """String `number` of the string tables: block number // 16 + 1 holds
    16 counted UTF-16 strings."""
    block = resources.get((RT_STRING, number // 16 + 1))
    if block is None:
        return None
    at = 0
    for i in range(16):
        length, = struct.unpack_from("<H", block, at)
        text = block[at + 2:at + 2 + 2 * length].decode("utf-16-le")
        if i == number % 16:
            return text
        at += 2 + 2 * length
    return None


def icon_groups(resources):
    """[(group id, [(width, height, bit count, image bytes)])] in resource order:
    the order by which an icon index names a group."""
    groups = []
    for (kind, name), data in sorted(resources.items()):
        if kind != RT_GROUP_ICON:
            continue
        _, kind_field, count = struct.unpack_from("<HHH", data, 0)
        assert kind_field == 1, "not an icon group"
        images = []
        for i in range(count):
            w, h, _, _, _, bits, size, ident = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
            image = resources[(RT_ICON, ident)]
            assert len(image) == size
            images.append((w or 256, h or 256, bits, image))
        groups.append((name, images))
    return groups


def parse_version_info(blob):
    """VS_VERSIONINFO: (file version, product version) from VS_FIXEDFILEINFO as
    4-tuples, and the strings of every StringTable as a dict."""

    def align(n):
        return (n + 3) & ~3

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", blob, at)
        end = at + length
        key_at = at + 6
        key_end = key_at
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[key_at:key_end].decode("utf-16-le")
        value_at = align(key_end + 2)
        value_size = value_length * 2 if kind == 1 else value_length
        value = blob[value_at:value_at + value_size]
        children = []
        child = align(value_at + value_size)
        while child < end:
            sub = node(child)
            children.append(sub)
            child = align(child + struct.unpack_from("<H", blob, child)[0])
        return key, kind, value, children

    key, _, fixed, children = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("not a VS_VERSIONINFO: %r" % key)
    sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", fixed)
    if sig != 0xFEEF04BD:
        raise ValueError("VS_FIXEDFILEINFO signature %#x" % sig)

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for ckey, _, _, tables in children:
        if ckey == "StringFileInfo":
            for _, _, _, items in tables:
                for skey, _, svalue, _ in items:
                    strings[skey] = svalue.decode("utf-16-le").rstrip("\0")
    return quad(fms, fls), quad(pms, pls), strings


# ---------------------------------------------------------------------------

class Dist(unittest.TestCase):
    """What scripts/package.sh left, and the version everywhere."""

    def test_packages_and_checksums(self):
        self.assertTrue(ZIP.is_file(), f"{ZIP} missing: run scripts/package.sh")
        self.assertTrue(DEB.is_file(), f"{DEB} missing: run scripts/package.sh")
        sums = (DIST / "SHA256SUMS").read_text().splitlines()
        listed = {}
        for line in sums:
            digest, name = line.split("  ", 1)
            listed[name] = digest
        self.assertEqual(sorted(listed), sorted([ZIP.name, DEB.name]))
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256((DIST / name).read_bytes()).hexdigest(), digest, name)
        # sha256sum -c, as a user checks a download.
        check = run(["sha256sum", "-c", "SHA256SUMS"], cwd=DIST)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_changelog_opens_with_this_version(self):
        text = (ROOT / "CHANGELOG.md").read_text()
        first = re.search(r"^## (\S+) — (\d{4}-\d{2}-\d{2})$", text, re.M)
        self.assertIsNotNone(first, "CHANGELOG.md has no '## x.y.z — YYYY-MM-DD' entry")
        self.assertEqual(first.group(1), V)
        entry = " ".join(text[first.end():].split("\n## ")[0].split())
        # The first entry lists what this version reads.
        for words in ("CArchive", "PYZ", "Mach-O", "2.6", "3.16", "Encrypted PYZ",
                      "Tail Size", "Symbolic links", "libdeflate"):
            self.assertIn(words, entry)
        # README names -mpyz only once it is there; then so must the changelog.
        if "-mpyz" in (ROOT / "README.md").read_text():
            self.assertIn("-mpyz", entry)

    def test_readme_names_the_packages(self):
        text = (ROOT / "README.md").read_text()
        installing = text[text.index("## Installing"):text.index("## Using it")]
        for name in (ZIP.name, DEB.name, f"project(Tarn VERSION {V}", f": {LINUX_SHOWN} :"):
            self.assertIn(name, installing)
        # Release packages first, building from source after.
        self.assertLess(installing.index(ZIP.name), installing.index("Building from source"))


class InstalledChecks:
    """What both packages must give once installed: the class sets `demo` and
    `seven_zip(*args)` -> (exit code, output, description)."""

    def installed_library(self, name, path):
        """`7z i` lists the library at path, loaded, with both formats; its entry."""
        rc, out, what = self.seven_zip("i")
        self.assertEqual(rc, 0, what)
        info = sevenzip.parse_info(out)
        self.assertEqual(info.load_errors, [], what)
        lib = info.lib_named(name)
        self.assertIsNotNone(lib, what)
        self.assertEqual(lib.path, path, what)
        for fmt_name in ("CArchive", "ZlibArchive", "Nuitka"):
            fmt = info.format(fmt_name)
            self.assertIsNotNone(fmt, what)
            self.assertEqual(fmt.lib, lib.index, fmt.line)
        return lib

    def test_7z_opens_the_demo(self):
        rc, out, what = self.seven_zip("l", self.demo.name)
        self.assertEqual(rc, 0, what)
        listing = sevenzip.parse_list(out)
        self.assertEqual(listing.archive.get("Type"), "CArchive", what)
        self.assertLessEqual(DEMO_NAMES, {n.replace("\\", "/") for n in listing.names()}, what)
        rc, out, what = self.seven_zip("l", "-slt", self.demo.name)
        self.assertEqual(rc, 0, what)
        self.assertEqual(sevenzip.parse_slt(out).archive.get("Python"), "3.11", what)
        rc, out, what = self.seven_zip("t", self.demo.name)
        self.assertEqual(rc, 0, what)
        self.assertIn("Everything is Ok", out, what)


class WindowsZip(InstalledChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarn-zip-")
        tmp = Path(cls.tmp.name).resolve()
        # A fresh 7-Zip folder: the host's files without Formats/.
        cls.sevenzip = tmp / "7-Zip"
        shutil.copytree(WIN_7ZIP, cls.sevenzip, ignore=lambda d, names:
                        ["Formats"] if Path(d) == WIN_7ZIP else [])
        cls.before = {p.relative_to(cls.sevenzip).as_posix(): p.read_bytes()
                      for p in cls.sevenzip.rglob("*") if p.is_file()}
        cls.zip.extractall(cls.sevenzip)
        cls.demo = make_demo(tmp)
        cls.dll = (cls.sevenzip / "Formats" / "Tarn.64.dll").read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls.tmp.cleanup()

    def seven_zip(self, *args):
        """7z.exe of the fresh folder under wine, in the project's prefix."""
        proc = run(["bash", "-c", '. "$TARN_HOST_WIN"; tarn_wine_env; tarn_wineserver_start; '
                    'tarn_wine_run "$@"', "7z", self.sevenzip / "7z.exe", *args],
                   cwd=self.demo.parent, stdin=subprocess.DEVNULL,
                   env=dict(os.environ, TARN_HOST_WIN=str(HOST_WIN)))
        out = sevenzip.normalize_newlines(proc.stdout.decode("utf-8", "replace"))
        return proc.returncode, out, f"7z {' '.join(map(str, args))}: exit {proc.returncode}\n{out}"

    def test_files(self):
        self.assertEqual(self.zip.namelist(), ZIP_FILES)
        self.assertIsNone(self.zip.testzip())

    def test_unpacks_into_7zip_without_replacing_its_files(self):
        # Windows compares names without case: Tarn-README.txt, not readme.txt.
        theirs = {name.lower() for name in self.before}
        for name in self.zip.namelist():
            self.assertNotIn(name.lower(), theirs, name)
        for name, data in self.before.items():
            self.assertEqual((self.sevenzip / name).read_bytes(), data, name)

    def test_documents(self):
        for name in ZIP_FILES[2:]:
            data = self.zip.read(name)
            self.assertNotIn(b"\n", data.replace(b"\r\n", b""), f"{name}: a line without CR LF")
            self.assertTrue(data.endswith(b"\r\n"), name)
        readme = self.zip.read("Tarn-README.txt").decode()
        self.assertTrue(readme.startswith(f"Tarn {V}:"), readme[:80])
        for words in ("Formats\\Tarn.64.dll", '7z.exe" i', "7z l", "7z x"):
            self.assertIn(words, readme)
        for name, source in (("Tarn-LICENSE.txt", "LICENSE"), ("Tarn-CHANGELOG.md", "CHANGELOG.md"),
                             ("Tarn-THIRD-PARTY-NOTICES.txt", "THIRD-PARTY-NOTICES")):
            self.assertEqual(self.zip.read(name).replace(b"\r\n", b"\n"),
                             (ROOT / source).read_bytes(), name)

    def test_dll_version_resource(self):
        pe = PeFile(self.dll)
        self.assertEqual(pe.machine, 0x8664)
        file_version, product_version, strings = parse_version_info(pe.version_resource())
        self.assertEqual(file_version, VERSION + (0,))
        self.assertEqual(product_version, VERSION + (0,))
        self.assertEqual(strings.get("FileVersion"), V, strings)
        self.assertEqual(strings.get("ProductVersion"), V, strings)
        self.assertEqual(strings.get("OriginalFilename"), "Tarn.64.dll", strings)
        self.assertIn("MIT", strings.get("LegalCopyright", ""), strings)

    def test_dll_icons_and_associations(self):
        # String 100 names the extensions of the formats, each with the index
        # of its icon; .pkg and .exe stay 7-Zip's own.
        resources = PeFile(self.dll).resources()
        self.assertEqual(resource_string(resources, 100), "pyz:0 pydata:1")
        groups = icon_groups(resources)
        self.assertEqual(len(groups), 2)
        for _, images in groups:
            self.assertEqual(sorted((w, h, bits) for w, h, bits, _ in images),
                             [(16, 16, 32), (32, 32, 32), (48, 48, 32)])
        # Two different pictures.
        self.assertNotEqual([i[3] for i in groups[0][1]], [i[3] for i in groups[1][1]])

    def test_dll_exports_the_host_entry_points_only(self):
        # The Windows host reads no version from GetModuleProp: not exported.
        pe = PeFile(self.dll)
        self.assertEqual(sorted(pe.export_names()),
                         ["CreateObject", "GetHandlerProperty2", "GetIsArc", "GetNumberOfFormats"])
        self.assertEqual(pe.export_count(), 4)

    def test_7z_i_lists_the_library_and_its_formats(self):
        self.installed_library("Tarn.64.dll", "Z:" + str(self.sevenzip / "Formats" / "Tarn.64.dll")
                               .replace("/", "\\"))


class DebianPackage(InstalledChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarn-deb-")
        tmp = Path(cls.tmp.name).resolve()
        cls.root = tmp / "root"
        run(["dpkg-deb", "-x", DEB, cls.root], check=True)
        # Debian's 7-Zip beside it, as p7zip-full installs it: a copy, so that
        # the machine's own /usr/lib/p7zip stays as it is.
        cls.p7zip = cls.root / "usr" / "lib" / "p7zip"
        for item in DEBIAN_7ZIP.iterdir():
            if item.name != "Formats" and item.is_file():
                shutil.copy2(item, cls.p7zip / item.name)
        cls.demo = make_demo(tmp)
        cls.fields = {}
        for name in ("Package", "Version", "Architecture", "Maintainer", "Depends",
                     "Section", "Priority", "Description", "Installed-Size"):
            cls.fields[name] = run(["dpkg-deb", "-f", DEB, name], check=True).stdout.decode().strip()
        cls.doc = cls.root / "usr" / "share" / "doc" / DEB_NAME

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def seven_zip(self, *args):
        proc = run([self.p7zip / "7z", *args], cwd=self.demo.parent, stdin=subprocess.DEVNULL)
        out = proc.stdout.decode("utf-8", "replace")
        return proc.returncode, out, f"7z {' '.join(map(str, args))}: exit {proc.returncode}\n{out}"

    def test_control_fields(self):
        self.assertEqual(self.fields["Package"], DEB_NAME)
        self.assertEqual(self.fields["Version"], V)
        self.assertEqual(self.fields["Architecture"], "amd64")
        self.assertRegex(self.fields["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$")
        self.assertTrue(self.fields["Description"].startswith("7-Zip plug-in for PyInstaller"))
        module = (self.p7zip / "Formats" / "Tarn.64.so").stat().st_size
        self.assertGreaterEqual(int(self.fields["Installed-Size"]) * 1024, module)

    def test_files_and_owners(self):
        listing = run(["dpkg-deb", "-c", DEB], check=True).stdout.decode().splitlines()
        files = {}
        for line in listing:
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            files[path] = mode
        self.assertEqual(files.get("./usr/lib/p7zip/Formats/Tarn.64.so"), "-rw-r--r--")
        regular = sorted(p for p, m in files.items() if m.startswith("-"))
        self.assertEqual(regular, sorted(
            ["./usr/lib/p7zip/Formats/Tarn.64.so"] +
            [f"./usr/share/doc/{DEB_NAME}/{n}" for n in
             ("copyright", "changelog.gz", "README.md.gz", "CHANGELOG.md.gz",
              "THIRD-PARTY-NOTICES.gz")]))

    def test_depends_on_every_library_the_module_loads_and_on_p7zip(self):
        depends = {}
        for part in self.fields["Depends"].split(","):
            m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\((\S+)\s+(\S+)\))?\s*", part)
            self.assertIsNotNone(m, part)
            depends[m.group(1)] = (m.group(2), m.group(3))
        dynamic = run(["readelf", "-d", self.p7zip / "Formats" / "Tarn.64.so"],
                      check=True).stdout.decode()
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        cache = run(["ldconfig", "-p"], check=True).stdout.decode()
        for lib in needed:
            m = re.search(r"^\s*%s \(libc6,x86-64\) => (\S+)$" % re.escape(lib), cache, re.M)
            self.assertIsNotNone(m, f"{lib} not in the linker cache")
            owner = run(["dpkg", "-S", os.path.realpath(m.group(1))]).stdout.decode()
            if not owner:
                owner = run(["dpkg", "-S", m.group(1)], check=True).stdout.decode()
            package = owner.split(":")[0].split(",")[0].strip()
            self.assertIn(package, depends, f"{lib} comes from {package}: {self.fields['Depends']}")
        self.assertIn("p7zip-full", depends)
        op, bound = depends["p7zip-full"]
        installed = run(["dpkg-query", "-W", "-f=${Version}", "p7zip-full"],
                        check=True).stdout.decode()
        ok = run(["dpkg", "--compare-versions", installed, op.replace(">=", "ge"), bound])
        self.assertEqual(ok.returncode, 0, f"p7zip-full {installed} does not meet {op} {bound}")

    def test_documents(self):
        copyright = (self.doc / "copyright").read_text()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertRegex(copyright, r"(?m)^Files: \*\nCopyright: .*\nLicense: Expat$")
        for notice in ("zlib", "libdeflate", "libstdc++", "GCC Runtime Library Exception",
                       "THIRD-PARTY-NOTICES"):
            self.assertIn(notice, copyright)
        for name, source in (("README.md.gz", "README.md"), ("CHANGELOG.md.gz", "CHANGELOG.md"),
                             ("THIRD-PARTY-NOTICES.gz", "THIRD-PARTY-NOTICES")):
            self.assertEqual(gzip.decompress((self.doc / name).read_bytes()),
                             (ROOT / source).read_bytes(), name)
        # gzip -9n: no name, no time, maximum compression.
        for name in ("changelog.gz", "README.md.gz", "CHANGELOG.md.gz", "THIRD-PARTY-NOTICES.gz"):
            head = (self.doc / name).read_bytes()[:10]
            self.assertEqual(head[:3], b"\x1f\x8b\x08", name)
            self.assertEqual(head[3] & 0x08, 0, f"{name} holds a file name")
            self.assertEqual(head[4:8], b"\0\0\0\0", f"{name} holds a time")
            self.assertEqual(head[8], 2, f"{name} is not compressed with -9")

    def test_debian_changelog(self):
        plain = Path(self.tmp.name) / "changelog"
        plain.write_bytes(gzip.decompress((self.doc / "changelog.gz").read_bytes()))
        parsed = run(["dpkg-parsechangelog", "-l", plain], check=True).stdout.decode()
        fields = dict(re.findall(r"^(\w[\w-]*): (.*)$", parsed, re.M))
        self.assertEqual(fields.get("Source"), DEB_NAME, parsed)
        self.assertEqual(fields.get("Version"), V, parsed)
        self.assertIn(self.fields["Maintainer"], fields.get("Maintainer", ""), parsed)

    def test_lintian_finds_no_error(self):
        proc = run(["lintian", "--tag-display-limit", "0", DEB])
        tags = [line for line in proc.stdout.decode().splitlines() if re.match(r"^[EWIPX]: ", line)]
        errors = [t for t in tags if t.startswith("E: ")]
        self.assertEqual(errors, [], "\n".join(tags))
        self.assertIn(proc.returncode, (0, 2), proc.stderr.decode())
        if tags:
            print("\nlintian:", *tags, sep="\n  ", file=sys.stderr)

    def test_7z_i_shows_the_version(self):
        lib = self.installed_library("Tarn.64.so", str(self.p7zip / "Formats" / "Tarn.64.so"))
        self.assertEqual(lib.version, LINUX_SHOWN)


class Reproducible(unittest.TestCase):
    def test_a_second_run_gives_the_same_bytes(self):
        with tempfile.TemporaryDirectory(prefix="tarn-dist-") as again:
            proc = run([ROOT / "scripts" / "package.sh", again], stdin=subprocess.DEVNULL)
            self.assertEqual(proc.returncode, 0, proc.stderr.decode()[-3000:])
            for name in (ZIP.name, DEB.name, "SHA256SUMS"):
                self.assertEqual((Path(again) / name).read_bytes(), (DIST / name).read_bytes(), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
