"""Rewriting packages through the real 7-Zip with Tarn loaded (TARN_HOST picks the
host, see sevenzip.py): `7z u`, `d` and `rn` on standalone packages and on the
Windows and Linux programs they are appended to, and what is refused.

Every rewritten file is read back by the independent reader (pyi_reader.py:
read_carchive, as PyInstaller's own reader takes a package) with every kept
entry's stored bytes compared to the original's, and run by the stand-in of the
bootloader (bootloader_standin.py), which must print what the new code prints.
The packages are built here for the running Python (3.11 on these machines), in
the order PyInstaller writes them: the bootstrap group, then by type and name.

The archives are given an old modification time first: the items of a package
have none, so 7-Zip takes the archive's, and `u` replaces an item only with a
file newer than that.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import sevenzip

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402
import pyi_reader as R  # noqa: E402

STANDIN = HERE / "bootloader_standin.py"
REAL = sevenzip.ROOT.parent / "shared" / "fixtures" / "real"
OLD_TIME = 946684800  # 2000-01-01

MODULES = [
    ("textutil", F.PYZ_MODULE, "def shout(s):\n    return s.upper() + '!'\n"),
    ("mypkg", F.PYZ_PKG, "VERSION = '1.0'\n"),
    ("mypkg.core", F.PYZ_MODULE, "from mypkg import VERSION\n\ndef info():\n    return 'core ' + VERSION\n"),
]
OLD_SCRIPT = "import textutil, mypkg.core\nprint(textutil.shout('old code'), mypkg.core.info())\n"
NEW_SCRIPT = "import textutil, mypkg.core\nprint(textutil.shout('new code'), mypkg.core.info())\n"
KEY = "s3cret-key"


def code_entry(name, source, type_code):
    return F.CEntry(name, F.source_to_code_bytes(source, name + ".py"), type_code, True)


def build_package(encrypted=False, script=OLD_SCRIPT, extra=None):
    """A package as PyInstaller 6 lays one out (5.x with --key for the encrypted one)."""
    if encrypted:
        pyz = F.build_encrypted_pyz(MODULES, KEY, "ctr")[0]
    else:
        pyz = F.build_pyz(MODULES)[0]
    boot = [code_entry("struct", "STRUCT = 1\n", "m")]
    if encrypted:
        boot.append(F.CEntry(F.KEY_MODULE, F.code_bytes(F.key_module_code(KEY)), "m", True))
    boot += [
        code_entry("pyimod01_archive", "ARCHIVE = 1\n", "m"),
        code_entry("pyiboot01_bootstrap", "import sys\n", "s"),
        code_entry("pyi_rth_demo", "import os\n", "s"),
        code_entry("hello", script, "s"),
    ]
    rest = [
        F.CEntry("lib/libdemo.so", bytes(range(256)) * 8, "b", True),
        F.CEntry("pyi-contents-directory _internal", b"", "o"),
        F.CEntry("data/config.json", b'{"name": "demo"}\n' * 20, "x", True),
    ] + ([extra] if extra else []) + [
        F.CEntry("PYZ-00.pyz", pyz, "z", False),
    ]
    data, _ = F.build_carchive(boot + rest, python_version=F.running_python_version(),
                               python_lib=b"libpython3.11.so.1.0")
    return data


def pyc_of(source, filename="hello.py"):
    return F.source_to_pyc(source, filename)


def with_checksum(pe):
    """A program as PyInstaller leaves it: its PE checksum made over the whole file."""
    out = bytearray(pe)
    (lfanew,) = struct.unpack_from("<I", out, 0x3C)
    struct.pack_into("<I", out, lfanew + 24 + 64, R.pe_checksum(bytes(out)))
    return bytes(out)


def standin(path):
    return subprocess.run([sys.executable, str(STANDIN), str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


class Rewrite(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tarn-write-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def put(self, name, data, old=False):
        path = self.tmp / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if old:
            os.utime(path, (OLD_TIME, OLD_TIME))
        return path

    def seven(self, *args):
        return sevenzip.seven(*args, cwd=self.tmp)

    def assertOk(self, result):
        self.assertEqual(0, result.returncode, result.describe())

    def assertRefused(self, result, path, original, reason):
        self.assertNotEqual(0, result.returncode, result.describe())
        self.assertIn(reason, result.stderr, result.describe())
        self.assertEqual(original, path.read_bytes(), "a refused update changed the file")

    def assertKept(self, before, after, changed=()):
        """Every entry of before that is in after and not changed has the same stored bytes."""
        for e in before.entries:
            if e.typecode == "o" or e.name in changed or e.name not in after.names:
                continue
            self.assertEqual(before.raw(e.name), after.raw(e.name), e.name)
            self.assertEqual(e.typecode, after.entry(e.name).typecode, e.name)

    def assertRuns(self, path, expected):
        run = standin(path)
        self.assertEqual(0, run.returncode, run.stderr.decode(errors="replace"))
        self.assertEqual(expected, run.stdout.decode())


class StandalonePackages(Rewrite):
    def test_replaced_script_runs_its_new_code(self):
        for encrypted in (False, True):
            with self.subTest(encrypted=encrypted):
                original = build_package(encrypted)
                app = self.put("app.pkg", original, old=True)
                self.assertRuns(app, "OLD CODE! core 1.0\n")
                new = pyc_of(NEW_SCRIPT)
                self.put("hello.pyc", new)
                self.assertOk(self.seven("u", "-sae", "-tCArchive", "app.pkg", "hello.pyc"))
                self.assertRuns(app, "NEW CODE! core 1.0\n")
                before, after = R.read_carchive(original), R.read_carchive(app.read_bytes())
                self.assertEqual(before.names, after.names)
                self.assertKept(before, after, changed={"hello"})
                # The header is gone, the code compressed as PyInstaller compresses it.
                self.assertEqual(new[16:], after.extract("hello"))
                self.assertEqual(zlib.compress(new[16:], 9), after.raw("hello"))
                self.assertEqual(before.python_version, after.python_version)
                self.assertEqual(before.python_library, after.python_library)
                for e in after.entries:
                    self.assertEqual(0, e.entry_length % 16, e.name)

    def test_replaced_module_of_the_pyz_runs_its_new_code(self):
        # The PYZ entry taken out, a module replaced in it (the ZlibArchive
        # writer, with the package's key where it is encrypted), put back.
        for encrypted in (False, True):
            with self.subTest(encrypted=encrypted):
                original = build_package(encrypted)
                app = self.put("app.pkg", original, old=True)
                out = self.tmp / ("out-%d" % encrypted)
                self.assertOk(self.seven("x", "-o" + str(out), "-tCArchive", "app.pkg",
                                         "PYZ-00.pyz"))
                pyz = out / "PYZ-00.pyz"
                os.utime(pyz, (OLD_TIME, OLD_TIME))
                (out / "textutil.pyc").write_bytes(
                    pyc_of("def shout(s):\n    return s.lower() + '?'\n", "textutil.py"))
                key = ["-p" + KEY] if encrypted else []
                self.assertOk(sevenzip.seven("u", "-sae", "-tZlibArchive", *key, "PYZ-00.pyz",
                                             "textutil.pyc", cwd=out))
                self.assertOk(sevenzip.seven("u", "-sae", "-tCArchive", str(app), "PYZ-00.pyz",
                                             cwd=out))
                self.assertRuns(app, "old code? core 1.0\n")
                before, after = R.read_carchive(original), R.read_carchive(app.read_bytes())
                self.assertKept(before, after, changed={"PYZ-00.pyz"})
                self.assertEqual(pyz.read_bytes(), after.raw("PYZ-00.pyz"))
                self.assertFalse(after.entry("PYZ-00.pyz").compressed)

    def test_deleted_renamed_and_added_entries(self):
        original = build_package()
        app = self.put("app.pkg", original, old=True)
        self.put("notes.txt", b"new notes\n" * 50)
        self.put("libnew.so.1", b"\x7fELF" + bytes(500))
        self.assertOk(self.seven("d", "-sae", "-tCArchive", "app.pkg", "data/config.json"))
        self.assertOk(self.seven("rn", "-sae", "-tCArchive", "app.pkg", "lib/libdemo.so", "lib/libdemo2.so"))
        self.assertOk(self.seven("a", "-sae", "-tCArchive", "app.pkg", "notes.txt", "libnew.so.1"))
        before, after = R.read_carchive(original), R.read_carchive(app.read_bytes())
        self.assertEqual(["struct", "pyimod01_archive", "pyiboot01_bootstrap", "pyi_rth_demo",
                          "hello", "lib/libdemo2.so", "libnew.so.1",
                          "pyi-contents-directory _internal", "notes.txt", "PYZ-00.pyz"],
                         after.names)
        self.assertEqual(before.raw("lib/libdemo.so"), after.raw("lib/libdemo2.so"))
        self.assertKept(before, after)
        self.assertEqual("b", after.entry("libnew.so.1").typecode)
        self.assertEqual("x", after.entry("notes.txt").typecode)
        self.assertEqual(zlib.compress(b"new notes\n" * 50, 9), after.raw("notes.txt"))
        self.assertRuns(app, "OLD CODE! core 1.0\n")

    def test_nothing_changed_writes_the_same_bytes(self):
        # A script renamed and back; a stored entry given back as it came out.
        original = build_package()
        app = self.put("app.pkg", original, old=True)
        self.assertOk(self.seven("rn", "-sae", "-tCArchive", "app.pkg", "hello.pyc", "main.pyc"))
        self.assertNotEqual(original, app.read_bytes())
        self.assertOk(self.seven("rn", "-sae", "-tCArchive", "app.pkg", "main.pyc", "hello.pyc"))
        self.assertEqual(original, app.read_bytes())
        out = self.tmp / "out"
        self.assertOk(self.seven("x", "-o" + str(out), "-tCArchive", "app.pkg", "PYZ-00.pyz"))
        os.utime(app, (OLD_TIME, OLD_TIME))
        self.assertOk(sevenzip.seven("u", "-sae", "-tCArchive", str(app), "PYZ-00.pyz", cwd=out))
        self.assertEqual(original, app.read_bytes())

    def test_refused_changes_leave_the_file_as_it_was(self):
        original = build_package(encrypted=True)
        app = self.put("app.pkg", original, old=True)
        other = bytearray(pyc_of(NEW_SCRIPT))
        other[0:4] = bytes.fromhex("cb0d0d0a")  # Python 3.12's
        self.put("hello.pyc", bytes(other))
        self.assertRefused(self.seven("u", "-sae", "-tCArchive", "app.pkg", "hello.pyc"), app,
                           original, "hello.pyc: its magic CB 0D 0D 0A is Python 3.12's; the "
                           "package's Python needs A7 0D 0D 0A (Python 3.11's)")
        self.assertRefused(self.seven("d", "-sae", "-tCArchive", "app.pkg", "pyimod00_crypto_key.pyc"), app,
                           original, "pyimod00_crypto_key.pyc is the key of the encrypted "
                           "modules: it cannot be deleted")


class ModulesThroughThePackage(Rewrite):
    """Under -mpyz the modules of a PYZ entry are items of the package under
    "PYZ-00.pyz_extracted/": changed there, the PYZ entry and the package are
    rewritten in one call (the key module's key for an encrypted build)."""

    FOLDER = "PYZ-00.pyz_extracted"
    NEW_TEXTUTIL = "def shout(s):\n    return s.lower() + '?'\n"

    def modules_of(self, package, encrypted):
        pyz = R.read_pyz(package.raw("PYZ-00.pyz"))
        key = F.pyi_cipher_key(KEY) if encrypted else None
        return pyz, key, {name: pyz.code_bytes(name, key) for name in pyz.names}

    def test_replaced_module_runs_its_new_code(self):
        for encrypted in (False, True):
            with self.subTest(encrypted=encrypted):
                original = build_package(encrypted)
                app = self.put("app-%d.pkg" % encrypted, original, old=True)
                new = pyc_of(self.NEW_TEXTUTIL, "textutil.py")
                self.put(self.FOLDER + "/textutil.pyc", new)
                self.assertOk(self.seven("u", "-sae", "-mpyz", "-tCArchive", app.name,
                                         self.FOLDER + "/textutil.pyc"))
                self.assertRuns(app, "old code? core 1.0\n")
                before, after = R.read_carchive(original), R.read_carchive(app.read_bytes())
                self.assertEqual(before.names, after.names)
                self.assertKept(before, after, changed={"PYZ-00.pyz"})
                self.assertFalse(after.entry("PYZ-00.pyz").compressed)
                old_pyz, _, _ = self.modules_of(before, encrypted)
                pyz, key, codes = self.modules_of(after, encrypted)
                self.assertEqual(old_pyz.names, pyz.names)
                self.assertEqual(new[16:], codes["textutil"])
                for name in pyz.names:
                    if name != "textutil":
                        self.assertEqual(old_pyz.raw(name), pyz.raw(name), name)
                # Tarn reads it back: the module's code behind the header it adds.
                out = self.tmp / ("out-%d" % encrypted)
                self.assertOk(self.seven("x", "-o" + str(out), "-mpyz", "-tCArchive", app.name,
                                         self.FOLDER + "/textutil.pyc"))
                self.assertEqual(new[16:], (out / self.FOLDER / "textutil.pyc").read_bytes()[16:])
                self.assertOk(self.seven("t", "-mpyz", "-tCArchive", app.name))

    def test_added_renamed_and_deleted_modules(self):
        original = build_package()
        app = self.put("app.pkg", original, old=True)
        extra = pyc_of("EXTRA = 'extra'\n", "extra.py")
        self.put(self.FOLDER + "/mypkg/extra.pyc", extra)
        self.assertOk(self.seven("a", "-sae", "-mpyz", "-tCArchive", "app.pkg",
                                 self.FOLDER + "/mypkg/extra.pyc"))
        self.assertOk(self.seven("rn", "-sae", "-mpyz", "-tCArchive", "app.pkg",
                                 self.FOLDER + "/mypkg/extra.pyc", self.FOLDER + "/mypkg/more.pyc"))
        before = R.read_carchive(original)
        old_pyz, _, _ = self.modules_of(before, False)
        after = R.read_carchive(app.read_bytes())
        pyz, _, codes = self.modules_of(after, False)
        # The fixture's modules are not sorted by name: new ones come after them.
        self.assertEqual(old_pyz.names + ["mypkg.more"], pyz.names)
        self.assertEqual(extra[16:], codes["mypkg.more"])
        self.assertKept(before, after, changed={"PYZ-00.pyz"})
        self.assertRuns(app, "OLD CODE! core 1.0\n")
        self.assertOk(self.seven("d", "-sae", "-mpyz", "-tCArchive", "app.pkg",
                                 self.FOLDER + "/mypkg/more.pyc"))
        pyz, _, _ = self.modules_of(R.read_carchive(app.read_bytes()), False)
        self.assertEqual(old_pyz.names, pyz.names)
        for name in pyz.names:
            self.assertEqual(old_pyz.raw(name), pyz.raw(name), name)
        self.assertRuns(app, "OLD CODE! core 1.0\n")

    def test_module_in_the_package_of_a_program(self):
        # The program around the package is rewritten as for any entry: the
        # Linux program's pydata section and section headers, the Windows
        # program's checksum.
        elf = self.tmp / "app"
        shutil.copy("/bin/true", elf)
        subprocess.run(["objcopy", "--add-section",
                        "pydata=%s" % self.put("for-elf.pkg", build_package(encrypted=True)),
                        str(elf)], check=True)
        os.utime(elf, (OLD_TIME, OLD_TIME))
        pe = self.put("app.exe", with_checksum(F.minimal_pe() + build_package()), old=True)
        self.put(self.FOLDER + "/textutil.pyc", pyc_of(self.NEW_TEXTUTIL, "textutil.py"))
        for program, encrypted in ((elf, True), (pe, False)):
            with self.subTest(program.name):
                original = program.read_bytes()
                self.assertOk(self.seven("u", "-sae", "-mpyz", "-tCArchive", program.name,
                                         self.FOLDER + "/textutil.pyc"))
                data = program.read_bytes()
                before, after = R.read_carchive(original), R.read_carchive(data)
                self.assertKept(before, after, changed={"PYZ-00.pyz"})
                self.assertRuns(program, "old code? core 1.0\n")
                if program is pe:
                    self.assertEqual(R.pe_checksum(data), R.pe_stored_checksum(data))
                else:
                    program.chmod(0o755)
                    self.assertEqual(0, subprocess.run([str(program)]).returncode)

    def test_refused_module_leaves_the_file_as_it_was(self):
        original = build_package(encrypted=True)
        app = self.put("app.pkg", original, old=True)
        other = bytearray(pyc_of(self.NEW_TEXTUTIL, "textutil.py"))
        other[0:4] = bytes.fromhex("cb0d0d0a")  # Python 3.12's
        self.put(self.FOLDER + "/textutil.pyc", bytes(other))
        self.assertRefused(self.seven("u", "-sae", "-mpyz", "-tCArchive", "app.pkg",
                                      self.FOLDER + "/textutil.pyc"), app, original,
                           "PYZ-00.pyz: textutil.pyc: its magic is CB 0D 0D 0A (Python 3.12), "
                           "the archive's modules need A7 0D 0D 0A (Python 3.11)")


class Programs(Rewrite):
    def test_linux_program(self):
        package = build_package()
        pkg = self.put("app.pkg", package)
        exe = self.tmp / "app"
        shutil.copy("/bin/true", exe)
        subprocess.run(["objcopy", "--add-section", "pydata=%s" % pkg, str(exe)], check=True)
        os.utime(exe, (OLD_TIME, OLD_TIME))
        original = exe.read_bytes()
        self.put("hello.pyc", pyc_of(NEW_SCRIPT))
        self.assertOk(self.seven("u", "-sae", "-tCArchive", "app", "hello.pyc"))
        data = exe.read_bytes()
        after = R.read_carchive(data)
        self.assertKept(R.read_carchive(original), after, changed={"hello"})
        # The section holds the new package; readelf and objcopy take the file.
        sections = subprocess.run(["readelf", "-S", "-W", str(exe)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, check=True)
        self.assertEqual("", sections.stderr)
        row = [line for line in sections.stdout.splitlines() if " pydata " in line][0].split()
        at = row.index("pydata")
        self.assertEqual((after.start, after.package_length),
                         (int(row[at + 3], 16), int(row[at + 4], 16)))
        subprocess.run(["objcopy", "--dump-section", "pydata=%s" % (self.tmp / "dumped"),
                        str(exe), str(self.tmp / "copy")], check=True)
        self.assertEqual(data[after.start:after.end], (self.tmp / "dumped").read_bytes())
        # 7-Zip writes a new file, without the program's mode.
        exe.chmod(0o755)
        self.assertEqual(0, subprocess.run([str(exe)]).returncode)
        self.assertEqual(original[:after.start][:0x28], data[:0x28])  # the ELF header's start
        self.assertRuns(exe, "NEW CODE! core 1.0\n")

    def test_windows_program(self):
        original = with_checksum(F.minimal_pe() + build_package())
        exe = self.put("app.exe", original, old=True)
        self.put("hello.pyc", pyc_of(NEW_SCRIPT))
        self.assertOk(self.seven("u", "-sae", "-tCArchive", "app.exe", "hello.pyc"))
        data = exe.read_bytes()
        field = 0x80 + 24 + 64
        self.assertEqual(original[:field], data[:field])
        self.assertEqual(original[field + 4:0x400], data[field + 4:0x400])
        self.assertEqual(R.pe_checksum(data), R.pe_stored_checksum(data))
        self.assertKept(R.read_carchive(original), R.read_carchive(data), changed={"hello"})
        self.assertRuns(exe, "NEW CODE! core 1.0\n")

    def test_signed_windows_program(self):
        original = with_checksum(F.sign_like(F.minimal_pe() + build_package()))
        exe = self.put("app.exe", original, old=True)
        self.put("hello.pyc", pyc_of(NEW_SCRIPT))
        self.assertRefused(self.seven("u", "-sae", "-tCArchive", "app.exe", "hello.pyc"), exe,
                           original, "the program is signed")
        # Without -t the console opens the PE; where its item [0] (the bytes
        # before the certificate table) is a package (no padding before the
        # table), it descends into it by itself and would hand the package
        # alone to the update.
        package = build_package()
        filler = (-len(package)) % 8
        if filler:
            package = build_package(extra=F.CEntry("filler", b"f" * filler, "x", False))
        self.assertEqual(0, len(package) % 8)
        pe = F.minimal_pe()  # from 4 KiB on, the PE handler lists the bytes after it
        aligned = with_checksum(F.sign_like(pe + bytes(4096 - len(pe)) + package))
        nested = self.put("nested.exe", aligned, old=True)
        self.put("new.txt", b"x")
        listing = self.seven("l", "nested.exe")
        self.assertIn("Type = CArchive", listing.stdout, listing.describe())
        self.assertRefused(self.seven("u", "nested.exe", "new.txt"), nested, aligned,
                           "was opened as an item of another archive")
        dropped = self.seven("u", "-sae", "-tCArchive", "-mcert=drop", "app.exe", "hello.pyc")
        self.assertOk(dropped)
        self.assertIn("is dropped: the program is no longer signed", dropped.stderr,
                      dropped.describe())
        data = exe.read_bytes()
        after = R.read_carchive(data)
        self.assertEqual(after.end, len(data))  # the certificate table is gone
        directory = F.pe_security_directory_at(data)
        self.assertEqual((0, 0), struct.unpack_from("<II", data, directory))
        self.assertEqual(R.pe_checksum(data), R.pe_stored_checksum(data))
        self.assertRuns(exe, "NEW CODE! core 1.0\n")

    def test_refused_programs(self):
        package = build_package()
        macho = self.put("app", F.minimal_macho(package=package), old=True)
        self.put("hello.pyc", pyc_of(NEW_SCRIPT))
        self.assertRefused(self.seven("u", "-sae", "-tCArchive", "app", "hello.pyc"), macho,
                           macho.read_bytes(), "a macOS program's code signature covers its "
                           "package, and a plug-in cannot sign it again")
        side = self.put("side.exe", F.minimal_pe() + b"MEI\x0d\x0b\x0a\x0b\x0e", old=True)
        self.put("side.pkg", package, old=True)
        self.assertRefused(self.seven("u", "-sae", "-tCArchive", "side.exe", "hello.pyc"), side,
                           side.read_bytes(), "the program's package is the file \"side.pkg\" "
                           "next to it: open that file to change it")
        self.assertEqual(package, (self.tmp / "side.pkg").read_bytes())


@unittest.skipUnless(sevenzip.HOST == "linux" and shutil.which("valgrind"),
                     "valgrind runs the Linux host")
class UnderValgrind(Rewrite):
    """Rewrites in the Linux 7-Zip under valgrind's memcheck (as run_valgrind.py
    runs it): no error, and the same file as without."""

    def test_rewrites(self):
        import run_valgrind as V
        self.put("hello.pyc", pyc_of(NEW_SCRIPT))
        elf = self.tmp / "elf"
        shutil.copy("/bin/true", elf)
        subprocess.run(["objcopy", "--add-section",
                        "pydata=%s" % self.put("for-elf.pkg", build_package()), str(elf)],
                       check=True)
        cases = [
            ("app.pkg", build_package(encrypted=True), []),
            ("app", elf.read_bytes(), []),
            ("app.exe", with_checksum(F.sign_like(F.minimal_pe() + build_package())),
             ["-mcert=drop"]),
        ]
        for name, data, switches in cases:
            with self.subTest(name):
                plain = self.put("plain-" + name, data, old=True)
                under = self.put("under-" + name, data, old=True)
                args = ["u", "-sae", "-tCArchive", *switches]
                item = str(self.tmp / "hello.pyc")
                self.assertOk(V.run_host([*args, str(plain), item]))
                report = self.tmp / (name + ".xml")
                result = V.run_host([*args, str(under), item], V.valgrind_command(report))
                self.assertEqual(0, result.returncode, result.describe())
                bad, _ = V.problems_in(report)
                self.assertEqual([], bad)
                self.assertEqual(plain.read_bytes(), under.read_bytes())
                self.assertNotEqual(data, under.read_bytes())


class RealSamples(Rewrite):
    """The samples by others: a script renamed and back gives the same bytes where
    the file can be rewritten; the others are refused with their reason."""

    REWRITABLE = ["dataanalysis-py312-win-onedir.exe", "destard-py27-win-onefile.exe",
                  "lava-py310-win-onedir-encrypted.exe", "logicworker-py37-win-onedir.exe",
                  "platformer-py314-win-onedir.exe", "pythontimer-py38-linux-onedir-elf",
                  "storagecleaner-py311-win-onedir.exe", "tfmenuconfig-py38-win32-onedir.exe",
                  "ttk4145-py27-linux-onefile-out00-PKG.pkg", "openkeeper-py26-pyi1-outPKG3.pkg"]
    READ_ONLY = {"pylock-py312-mac-arm64-signed": "a macOS program's code signature"}

    def sample(self, name):
        path = REAL / name
        if not path.exists():
            self.skipTest("%s is not here" % path)
        return self.put(name, path.read_bytes(), old=True)

    def test_round_trips(self):
        for name in self.REWRITABLE:
            with self.subTest(name):
                path = self.sample(name)
                original = path.read_bytes()
                package = R.read_carchive(original)
                script = [e for e in package.entries if e.typecode == "s"][-1]
                listing = sevenzip.parse_slt(self.seven("l", "-slt", "-tCArchive", name).stdout)
                shown = [p for p in listing.paths() if os.path.splitext(p)[0] == script.name][0]
                renamed = "renamed" + os.path.splitext(shown)[1]
                self.assertOk(self.seven("rn", "-sae", "-tCArchive", name, shown, renamed))
                changed = R.read_carchive(path.read_bytes())
                self.assertIn("renamed", changed.names)
                self.assertKept(package, changed)
                self.assertOk(self.seven("rn", "-sae", "-tCArchive", name, renamed, shown))
                self.assertEqual(original, path.read_bytes())
                # A file added reads back as given; deleted again, the file is as it was.
                self.put("notes.txt", b"notes of the analyst\n" * 30)
                self.assertOk(self.seven("a", "-sae", "-tCArchive", name, "notes.txt"))
                added = R.read_carchive(path.read_bytes())
                self.assertEqual(b"notes of the analyst\n" * 30, added.extract("notes.txt"))
                self.assertKept(package, added)
                self.assertOk(self.seven("d", "-sae", "-tCArchive", name, "notes.txt"))
                self.assertEqual(original, path.read_bytes())

    def test_read_only(self):
        for name, reason in self.READ_ONLY.items():
            with self.subTest(name):
                path = self.sample(name)
                self.put("x.txt", b"x")
                self.assertRefused(self.seven("u", "-sae", "-tCArchive", name, "x.txt"), path,
                                   path.read_bytes(), reason)


if __name__ == "__main__":
    unittest.main()
