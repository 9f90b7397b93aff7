"""Tarn in the real 7-Zip file manager (7zFM.exe under wine, driven by keys;
see fm.py). Every step is checked by what it leaves behind, never by pixels:
files extracted with F5 (or 7zG.exe's Extract) compared byte for byte with
the console 7z.exe's extraction, window titles, the path bar, the list
view's headers and rows, dialog texts, and the registry keys an association
writes. What the file manager writes (F4 and save, Delete, Rename inside a
package and its PYZ entry) is read back by the independent reader
(tests/e2e/pyi_reader.py) and run by the stand-in of the bootloader
(tests/e2e/bootloader_standin.py); what it must not write is compared with
the file as it was.

An executable is opened with Open Inside (Ctrl+PgDn) or Open Inside *, never
with Enter: Enter on an .exe runs the program.

Fixtures: the generated packages of tests/fixtures/, and the real builds of
../shared/fixtures/real/ (copied into the suite's temporary folder only).
With TARN_GUI_SHOTS=DIR the screenshots for the README are written into DIR
(scripts/screenshots.sh).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path
from typing import Dict, List

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "fixtures"))
sys.path.insert(0, str(HERE.parent / "e2e"))
import fm  # noqa: E402
import nuitka_fixtures as N  # noqa: E402
import pyi_fixtures as F  # noqa: E402
import pyi_reader as R  # noqa: E402

STANDIN = HERE.parent / "e2e" / "bootloader_standin.py"

REAL = fm.ROOT.parent / "shared" / "fixtures" / "real"
UNSIGNED = "storagecleaner-py311-win-onedir.exe"
SIDE_LOADED = "logicworker-py37-win-onedir.exe"
ENCRYPTED = "lava-py310-win-onedir-encrypted.exe"
ENCRYPTED_KEY = "0000000000032393"  # MANIFEST.tsv
MACHO = "pylock-py312-mac-arm64-signed"
ELF = "pythontimer-py38-linux-onedir-elf"
KEY = "s3cret"
MAGIC = b"MEI\x0c\x0b\x0a\x0b\x0e"
SIDE_LOAD_MAGIC = b"MEI\x0d\x0b\x0a\x0b\x0e"
TARN_COLUMNS = ["Name", "Type", "Size", "Packed Size", "Method", "Characteristics", "Offset"]

desk: fm.Desktop = None
WORK: Path = None
SHOTS = Path(os.environ["TARN_GUI_SHOTS"]).resolve() if os.environ.get("TARN_GUI_SHOTS") else None


def files_in(folder: Path) -> Dict[str, bytes]:
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def package_range(data: bytes):
    assert data[-88:-80] == MAGIC
    length, = struct.unpack_from(">I", data, len(data) - 80)
    return len(data) - length, len(data)


def tool(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def write_fixtures(work: Path):
    """The suite's files, all in the work folder (drive T:)."""
    files = work / "files"
    files.mkdir()
    real = REAL.exists()
    if real:
        shutil.copyfile(REAL / UNSIGNED, files / "app.exe")
        shutil.copyfile(REAL / ENCRYPTED, files / "locked-app.exe")
        shutil.copyfile(REAL / MACHO, files / "app-macos")
        shutil.copyfile(REAL / ELF, files / "app-linux")
        data = (REAL / SIDE_LOADED).read_bytes()
        start, end = package_range(data)
        side = work / "side"
        side.mkdir()
        (side / "side.exe").write_bytes(data[:start] + SIDE_LOAD_MAGIC)
        (side / "side.pkg").write_bytes(data[start:end])
        (work / "side-appended.exe").write_bytes(data)
        # Files that are surely Tarn's but do not open: the file manager
        # shows why.
        shown = work / "shown"
        shown.mkdir()
        (shown / "lonely.exe").write_bytes(data[:start] + SIDE_LOAD_MAGIC)
        # A package whose cookie ends it but whose TOC is cut short (the
        # cookie's TOC length set to 17 bytes, below one entry's 18).
        package, _ = F.build_carchive([F.CEntry("main", b"print('hi')\n" * 20, "s", True)],
                                      python_version=312)
        broken = bytearray(package)
        struct.pack_into(">I", broken, len(broken) - 88 + 16, 17)
        (shown / "broken.pydata").write_bytes(bytes(broken))
        # A Nuitka trailer that points at a payload whose list ends inside
        # its first name.
        (shown / "nuitka-cut").write_bytes(N.elf(appended=N.finish(b"KAXmai", pad=False)))
        if shutil.which("osslsigncode") and shutil.which("openssl"):
            key, cert = work / "key.pem", work / "cert.pem"
            tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "2", "-subj", "/CN=Tarn throw-away test certificate")
            tool("osslsigncode", "sign", "-certs", cert, "-key", key, "-in", files / "app.exe",
                 "-out", files / "signed-app.exe")
    good = b"hello world " * 50
    (files / "damaged.pydata").write_bytes(F.build_carchive([
        F.CEntry("first.txt", b"first entry\n" * 20, "x", True),
        F.CEntry("main.pyc", good, "x", True, packed_override=b"\x78\x9c" + b"\xff" * 40),
        F.CEntry("last.txt", b"last entry\n", "x", True),
    ])[0])
    modules = [("app", F.PYZ_PKG, "NAME = 'app'\n"),
               ("app.cli", F.PYZ_MODULE, "def main():\n    return 0\n"),
               ("hello", F.PYZ_MODULE, "print('hello')\n")]
    (files / "locked.pyz").write_bytes(F.build_encrypted_pyz(modules, KEY, "ctr")[0])
    (files / "plain.pydata").write_bytes(F.build_carchive([
        F.CEntry("readme.txt", b"Tarn in the file manager\n", "x", True),
        F.CEntry("data/blob.bin", bytes(range(256)) * 16, "x", True),
    ])[0])
    (files / "links.pydata").write_bytes(F.build_carchive([
        F.CEntry("lib/libpython3.so", b"\x7fELF" + bytes(60), "b", True),
        F.CEntry("libpython3.so", b"lib/libpython3.so", "n", False),
    ])[0])
    # The project's demo build, for the README's pictures.
    shots = work / "demo"
    shots.mkdir()
    (shots / "app.exe").write_bytes(F.build_demo_package(prefix=F.tiny_pe_stub()))
    # A large package that extracts slowly enough for the progress window:
    # entries of zeros, one deflate stream shared by all of them.
    big = 256 << 20
    packed = zlib.compress(bytes(big), 9)
    large = work / "large"
    large.mkdir()
    (large / "large.pydata").write_bytes(F.build_carchive(
        [F.CEntry("zeros-%d.bin" % i, b"", "x", True, size_override=big, packed_override=packed)
         for i in range(8)])[0])
    # Files to add: the Add button's input.
    (work / "new.txt").write_bytes(b"a file to add\n")


def setUpModule():
    global desk, WORK
    WORK = Path(tempfile.mkdtemp(prefix="tarn-gui-"))
    write_fixtures(WORK)
    desk = fm.Desktop(WORK)
    try:
        desk.start()
    except BaseException:
        desk.stop()
        raise


def tearDownModule():
    if desk:
        desk.stop()
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def T(*parts) -> str:
    """A Windows path on the work folder's drive."""
    return "T:\\" + "\\".join(parts)


class FileManagerCase(unittest.TestCase):
    """Each test: the file manager's state in the registry reset, one file
    manager started on a folder, ended (and anything it left) afterwards."""

    folder = "files"
    editor = False
    editor_args = ""  # given to the editor before the file to edit

    def setUp(self):
        desk.reg_delete(fm.FM_KEY)
        if self.editor:
            command = '"Z:%s"' % str(desk.editor_exe).replace("/", "\\")
            desk.reg_add(fm.FM_KEY, "Editor", (command + " " + self.editor_args).strip())
        self.out = Path(tempfile.mkdtemp(prefix="out-", dir=WORK))
        self.fm = fm.FileManager(desk, T(self.folder) + "\\")
        self.fm.wait_path(T(self.folder) + "\\")

    def tearDown(self):
        self.fm.quit()
        desk.reg_delete(fm.FM_KEY)

    # --- helpers ------------------------------------------------------------
    def out_dir(self, name: str):
        """(Linux path, Windows path) of a fresh folder for an extraction."""
        path = self.out / name
        return path, T(self.out.name, name) + "\\"

    def console_extract(self, name: str, *args) -> Dict[str, bytes]:
        path, win = self.out_dir("console-" + name)
        r = desk.seven("x", "-y", "-o" + win, *args)
        self.assertEqual(r.returncode, 0, r.stdout.decode("utf-8", "replace"))
        return files_in(path)

    def console_names(self, *args) -> List[str]:
        """The top level of a console listing (files and folders), sorted."""
        r = desk.seven("l", "-slt", "-sccUTF-8", *args)
        text = r.stdout.decode("utf-8", "replace").replace("\r", "")
        self.assertEqual(r.returncode, 0, text)
        names = set()
        body = text.split("----------\n", 1)[1]
        for line in body.split("\n"):
            if line.startswith("Path = "):
                names.add(line[7:].replace("\\", "/").split("/")[0])
        return sorted(names)

    def fm_copy_all(self, name: str) -> Dict[str, bytes]:
        """F5 of every row into a fresh folder; what it wrote."""
        path, win = self.out_dir("fm-" + name)
        self.fm.select_all()
        self.fm.copy_to(win)
        self.fm.wait_quiet()
        return files_in(path)

    def properties(self) -> Dict[str, str]:
        """File > Properties of the selection: the dialog's name/value rows (the
        first value of each name)."""
        self.fm.command(551)
        dialog = self.fm.wait_window("^Properties$")
        rows = dialog.list_view(100)["rows"]
        values = {}
        for row in rows:
            if len(row["texts"]) >= 2:
                values.setdefault(row["texts"][0], row["texts"][1])
        self.fm.keys(dialog, "Escape")
        self.fm.wait_gone(dialog)
        return values

    def levels(self) -> List[str]:
        """The formats of the open archive as File > Properties lists them:
        the Type of each level, innermost first. An item opened by Enter is
        extracted to a temporary file and opened as an archive of its own, so
        its list starts afresh."""
        self.fm.command(551)
        dialog = self.fm.wait_window("^Properties$")
        types = [r["texts"][1] for r in dialog.list_view(100)["rows"]
                 if len(r["texts"]) >= 2 and r["texts"][0] == "Type"]
        self.fm.keys(dialog, "Escape")
        self.fm.wait_gone(dialog)
        return types

    def handler(self) -> str:
        return (self.levels() or [""])[0]

    def back(self, suffix: str):
        self.fm.keys(self.fm.main(), "BackSpace")
        self.fm.wait_path(suffix)

    def assert_only_main_window(self):
        self.assertEqual([w.title for w in self.fm.others()], [])

    def shot(self, name: str):
        if SHOTS:
            SHOTS.mkdir(parents=True, exist_ok=True)
            time.sleep(0.5)
            self.fm.screenshot(SHOTS / name)

    def wait_text(self, needle: str, timeout: float = 30) -> fm.Window:
        """A window of the file manager (or 7zG.exe) whose text holds needle."""
        return desk.wait(lambda: next((w for w in self.fm.others() if needle in w.text()), None),
                         timeout, "a window saying %r" % needle, self.fm.windows)


@unittest.skipUnless(REAL.exists(), "no real samples in %s" % REAL)
class PackageRoutesTest(FileManagerCase):
    """The routes to a package: Open Inside on Windows builds, Enter on the
    item of 7-Zip's own handler for the others."""

    def test_unsigned_build_by_open_inside_then_its_pyz_by_enter(self):
        path = self.fm.open_item("app.exe", "ctrl+Next")
        self.assertEqual(path, T("files", "app.exe") + "\\")
        self.assert_only_main_window()  # opened, not run
        listing = self.fm.listing()
        for column in TARN_COLUMNS:
            self.assertIn(column, listing["headers"])
        self.assertEqual(sorted(self.fm.names()), self.console_names(T("files", "app.exe")))
        rows = {r["texts"][0]: dict(zip(listing["headers"], r["texts"])) for r in listing["rows"]}
        self.assertEqual(rows["main.pyc"]["Characteristics"], "entry point")
        self.assertEqual(rows["PYZ-00.pyz"]["Method"], "Store")
        self.assertEqual(self.handler(), "CArchive")
        package = self.fm_copy_all("package")
        self.assertEqual(package, self.console_extract("package", T("files", "app.exe")))

        self.fm.open_item("PYZ-00.pyz")
        self.assertEqual(self.handler(), "ZlibArchive")
        pyz = self.out / "console-package" / "PYZ-00.pyz"
        self.assertEqual(sorted(self.fm.names()), self.console_names(T(self.out.name, "console-package",
                                                                       "PYZ-00.pyz")))
        self.assertIn("Packed Size", self.fm.listing()["headers"])
        modules = self.fm_copy_all("pyz")
        self.assertGreater(len(modules), 100)
        self.assertEqual(modules, self.console_extract("pyz", T(self.out.name, "console-package",
                                                               "PYZ-00.pyz")))
        self.assertTrue(pyz.exists())

    @unittest.skipUnless(shutil.which("osslsigncode"), "osslsigncode missing")
    def test_signed_build_by_item_0(self):
        # Open Inside * opens the PE as 7-Zip's PE handler: the package is [0].
        self.fm.select("signed-app.exe")
        self.fm.command(fm.IDM_OPEN_INSIDE_ONE)
        self.fm.wait_path(T("files", "signed-app.exe") + "\\")
        self.assertIn("[0]", self.fm.names())
        self.assertIn("CERTIFICATE", self.fm.names())
        self.assertEqual(self.handler(), "PE")
        self.fm.open_item("[0]")
        self.assertEqual(self.handler(), "CArchive")
        self.assertEqual(sorted(self.fm.names()), self.console_names(T("files", "app.exe")))
        self.assertEqual(self.fm_copy_all("item0"), self.console_extract("unsigned", T("files", "app.exe")))
        self.back(T("files", "signed-app.exe") + "\\")
        self.back(T("files") + "\\")
        # Open Inside (Ctrl+PgDn) shows the package at once: 7-Zip opens the
        # PE and descends into [0] by itself.
        self.fm.open_item("signed-app.exe", "ctrl+Next")
        self.assertEqual(self.levels(), ["CArchive", "PE"])
        self.assertEqual(sorted(self.fm.names()), self.console_names(T("files", "app.exe")))

    def test_macho_linkedit_and_elf_pydata_by_enter(self):
        for outer, item, handler in (("app-macos", "__LINKEDIT", "MachO"), ("app-linux", "pydata", "ELF")):
            with self.subTest(outer=outer):
                self.fm.open_item(outer)
                self.assertIn(item, self.fm.names())
                self.assertEqual(self.handler(), handler)
                self.fm.open_item(item)
                self.assertEqual(self.handler(), "CArchive")
                want = self.console_names("-tCArchive", T("files", outer))
                self.assertEqual(sorted(self.fm.names()), want)
                self.assertEqual(self.fm_copy_all(outer),
                                 self.console_extract(outer, "-tCArchive", T("files", outer)))
                self.back(T("files", outer) + "\\")
                self.back(T("files") + "\\")


@unittest.skipUnless(REAL.exists(), "no real samples in %s" % REAL)
class SideLoadedTest(FileManagerCase):
    """A build whose package is the file next to it."""

    folder = "side"

    def test_executable_and_package_file(self):
        want = self.console_names(T("side-appended.exe"))
        self.fm.open_item("side.exe", "ctrl+Next")
        self.assertEqual(self.handler(), "CArchive")
        self.assertEqual(sorted(self.fm.names()), want)
        self.assertEqual(self.fm_copy_all("exe"), self.console_extract("appended", T("side-appended.exe")))
        self.back(T("side") + "\\")
        self.fm.open_item("side.pkg")
        self.assertEqual(sorted(self.fm.names()), want)
        self.assertEqual(self.handler(), "CArchive")


class ShownRefusalTest(FileManagerCase):
    """A file that is surely Tarn's but cannot be opened: the file manager
    opens it empty, with no box, and File > Properties shows 7-Zip's error
    flags and Tarn's reason."""

    folder = "shown"

    def test_side_loaded_without_its_package(self):
        self.fm.select("lonely.exe")
        self.fm.keys(self.fm.main(), "ctrl+Next")
        self.fm.wait_path(T("shown") + "\\lonely.exe\\")
        self.assertEqual([], self.fm.names())
        props = self.properties()
        self.assertEqual("CArchive", props.get("Type"), props)
        self.assertEqual("Headers Error", props.get("Errors"), props)
        self.assertEqual('the executable carries the side-load signature; no file "lonely.pkg" '
                         "next to it", props.get("Error"), props)

    def test_nuitka_payload_cut_short(self):
        self.fm.select("nuitka-cut")
        self.fm.keys(self.fm.main(), "ctrl+Next")
        self.fm.wait_path(T("shown") + "\\nuitka-cut\\")
        self.assertEqual([], self.fm.names())
        props = self.properties()
        self.assertEqual("Nuitka", props.get("Type"), props)
        self.assertEqual("Headers Error", props.get("Errors"), props)
        self.assertIn("no Nuitka payload reads", props.get("Error", ""), props)

    def test_package_that_fails_its_checks(self):
        self.fm.open_item("broken.pydata")
        self.fm.wait_path(T("shown") + "\\broken.pydata\\")
        self.assertEqual([], self.fm.names())
        props = self.properties()
        self.assertEqual("CArchive", props.get("Type"), props)
        self.assertEqual("Headers Error", props.get("Errors"), props)
        self.assertEqual("TOC: 17 bytes after entry 0 are too few for an entry (18)",
                         props.get("Error"), props)


class EncryptedTest(FileManagerCase):
    """Encrypted PYZ archives: inside a build that holds the key, and alone."""

    def password_dialog(self, timeout: float):
        try:
            return self.fm.wait_window("^Enter password$", timeout)
        except fm.GuiError:
            return None

    def copy_selection(self, name: str, password: str = None, expect_prompt: bool = True):
        """F5 of the selection into a fresh folder, answering a password prompt
        with password; (files written, whether a prompt came)."""
        path, win = self.out_dir("fm-" + name)
        self.fm.copy_to(win)
        dialog = self.password_dialog(8 if expect_prompt else 4)
        if dialog is not None and password is not None:
            self.fm.type(dialog, password)
            self.fm.keys(dialog, "Return")
            self.fm.wait_gone(dialog)
        return path, dialog is not None

    def test_pyz_alone_lists_without_asking_and_takes_the_key(self):
        self.fm.open_item("locked.pyz")
        self.assert_only_main_window()
        self.assertEqual(sorted(self.fm.names()), ["app", "hello.pyc"])
        self.fm.select("hello.pyc")
        path, asked = self.copy_selection("one", KEY)
        self.assertTrue(asked, "no password asked for an encrypted PYZ without its key")
        self.fm.wait_quiet()
        want = self.console_extract("locked", "-p" + KEY, T("files", "locked.pyz"))
        self.assertEqual(files_in(path), {"hello.pyc": want["hello.pyc"]})

    def test_pyz_alone_asks_once_per_open_archive(self):
        self.fm.open_item("locked.pyz")
        self.fm.select("hello.pyc")
        _, asked = self.copy_selection("first", KEY)
        self.assertTrue(asked)
        self.fm.wait_quiet()
        self.fm.select_all()
        path, asked_again = self.copy_selection("second", KEY, expect_prompt=False)
        self.fm.wait_quiet()
        self.assertFalse(asked_again, "the password was asked a second time in the same open archive")
        self.assertEqual(files_in(path), self.console_extract("locked", "-p" + KEY, T("files", "locked.pyz")))

    def test_wrong_key_gives_the_wrong_password_message(self):
        self.fm.open_item("locked.pyz")
        self.fm.select("hello.pyc")
        path, asked = self.copy_selection("wrong", "not-the-key")
        self.assertTrue(asked)
        window = self.wait_text("Wrong password")
        self.assertIn("Wrong password : hello.pyc", window.text())
        self.assertFalse((path / "hello.pyc").exists() and (path / "hello.pyc").stat().st_size,
                         "bytes written with a wrong key")

    @unittest.skipUnless(REAL.exists(), "no real samples in %s" % REAL)
    def test_build_pyz_by_enter_extracts_without_password(self):
        self.fm.open_item("locked-app.exe", "ctrl+Next")
        self.fm.open_item("PYZ-00.pyz")
        self.assert_only_main_window()
        self.fm.select_all()
        path, asked = self.copy_selection("build", None, expect_prompt=False)
        if asked:
            self.fm.keys(self.fm.wait_window("^Enter password$"), "Escape")
        self.fm.wait_quiet()
        self.assertFalse(asked, "the password of a build that holds its key was asked")
        package = self.console_extract("package", T("files", "locked-app.exe"))
        self.assertIn("PYZ-00.pyz", package)
        self.assertEqual(files_in(path), self.console_extract(
            "pyz", "-p" + ENCRYPTED_KEY, T(self.out.name, "console-package", "PYZ-00.pyz")))


class OptionsTest(FileManagerCase):
    """Tools > Options > System: pyz and pydata with Tarn's icons; associating
    them writes the association for the current user."""

    CLASSES = r"HKCU\Software\Classes"

    def forget_associations(self):
        """Removes every association of the current user with 7-Zip (a test
        that ticked a wrong row leaves nothing behind)."""
        keys = []
        for sub in desk.reg_subkeys(self.CLASSES):
            if sub.startswith("7-Zip."):
                keys += [r"%s\%s" % (self.CLASSES, sub), r"%s\.%s" % (self.CLASSES, sub[6:])]
        desk.reg_delete_many(keys)

    def setUp(self):
        self.forget_associations()
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.forget_associations()

    def system_rows(self) -> Dict[str, dict]:
        page = self.fm.wait_window("^Options$")
        return {r["texts"][0]: r for r in page.list_view(100)["rows"]}

    def tick(self, options: fm.Window, ext: str):
        box = next(c["rect"] for c in options.controls("SysListView32", 100))
        row = self.system_rows()[ext]
        if not (box[1] < row["rect"][1] and row["rect"][3] < box[3]):
            raise fm.GuiError("row %s is not in view: %r outside %r" % (ext, row["rect"], box))
        # In the first column: a click in another one ticks that column's group.
        self.fm.click(options, row["rect"], left=True)
        desk.wait(lambda: [k for k, r in self.system_rows().items() if r["selected"]] == [ext], 10,
                  "row %s selected alone" % ext, self.fm.windows)
        self.fm.keys(options, "space")
        desk.wait(lambda: self.system_rows()[ext]["texts"][1] == "7-Zip", 10,
                  "%s ticked for the current user" % ext, self.fm.windows)

    def test_system_page_lists_and_associates_pyz_and_pydata(self):
        self.fm.command(fm.IDM_OPTIONS)
        options = self.fm.wait_window("^Options$")
        rows = self.system_rows()
        self.assertIn("pyz", rows)
        self.assertIn("pydata", rows)
        # The list shows an icon for an associated type only.
        for ext in ("pyz", "pydata"):
            self.assertEqual(rows[ext]["texts"][1:], ["", ""])
            self.assertEqual(rows[ext]["image"], -1)
        # Scroll to the end (a click on the first row gives the list the focus),
        # then a click on each row and Space ticks it for the current user.
        first = next(iter(rows.values()))
        self.fm.click(options, first["rect"], left=True)
        self.fm.keys(options, "End")
        for ext in ("pyz", "pydata"):
            self.tick(options, ext)
        ticked = [k for k, r in self.system_rows().items() if r["texts"][1]]
        self.assertEqual(sorted(ticked), ["pydata", "pyz"])
        rows = self.system_rows()
        images = {ext: rows[ext]["image"] for ext in ("pyz", "pydata")}
        self.assertGreaterEqual(images["pyz"], 0, "no icon for pyz")
        self.assertGreaterEqual(images["pydata"], 0, "no icon for pydata")
        self.assertNotEqual(images["pyz"], images["pydata"])
        self.shot("options-system.png")
        self.fm.keys(options, "alt+a")
        plugin = "Z:" + str(fm.HOST / "Formats" / "Tarn.64.dll").replace("/", "\\")
        for ext, icon in (("pyz", 0), ("pydata", 1)):
            desk.wait(lambda: desk.reg_query(r"%s\.%s" % (self.CLASSES, ext)).get("") == "7-Zip." + ext,
                      20, "the association of .%s" % ext)
            self.assertEqual(desk.reg_query(r"%s\7-Zip.%s\DefaultIcon" % (self.CLASSES, ext)).get(""),
                             "%s,%d" % (plugin, icon))
            command = desk.reg_query(r"%s\7-Zip.%s\shell\open\command" % (self.CLASSES, ext)).get("")
            self.assertIn("7zFM.exe", command or "")
        ok = next(c for c in self.fm.wait_window("^Options$").controls("Button", 1))
        self.fm.click(options, ok["rect"])
        self.fm.wait_gone(options)


class DamagedEntryTest(FileManagerCase):
    """A damaged entry: Test and F5 report a data error in the file manager's
    own progress window; the other entries extract."""

    def test_test_and_copy_report_data_error(self):
        self.fm.open_item("damaged.pydata")
        self.fm.command(fm.TOOLBAR_TEST)
        window = self.wait_text("Data error : main.pyc")
        self.assertRegex(window.title, "Testing")
        self.fm.keys(window, "Escape")
        self.fm.wait_quiet()
        path, win = self.out_dir("fm-damaged")
        self.fm.select_all()
        self.fm.copy_to(win)
        window = self.wait_text("Data error : main.pyc")
        self.assertRegex(window.title, "Copying")
        self.fm.keys(window, "Escape")
        self.fm.wait_quiet()
        got = files_in(path)
        self.assertEqual(got["first.txt"], b"first entry\n" * 20)
        self.assertEqual(got["last.txt"], b"last entry\n")
        self.assertEqual(got.get("main.pyc", b""), b"")


class LargePackageTest(FileManagerCase):
    """The progress window while a large package extracts, and Cancel."""

    folder = "large"

    def test_progress_window_and_cancel(self):
        self.fm.open_item("large.pydata")
        path, win = self.out_dir("fm-large")
        self.fm.select_all()
        self.fm.copy_to(win)
        progress = self.fm.wait_window(r"^\d+% Copying", 30)
        self.assertIn("Cancel", [c["text"] for c in progress.controls("Button")])
        self.fm.keys(progress, "Escape")  # pauses and asks
        ask = self.wait_text("Are you sure you want to cancel?", 20)
        self.fm.keys(ask, "y")
        self.fm.wait_quiet(60)
        written = sum(p.stat().st_size for p in path.rglob("*") if p.is_file())
        self.assertLess(written, 8 * (256 << 20), "Cancel did not stop the extraction")


# Packages for the writing tests: Python 3.11's (the machine's python3), laid
# out as PyInstaller writes them (the bootstrap group, then by type and name),
# their script importing two modules of the PYZ entry.
WRITE_MODULES = [
    ("mypkg", F.PYZ_PKG, "VERSION = '1.0'\n"),
    ("mypkg.core", F.PYZ_MODULE, "from mypkg import VERSION\n\ndef info():\n    return 'core ' + VERSION\n"),
    ("spare_a", F.PYZ_MODULE, "A = 1\n"),
    ("spare_b", F.PYZ_MODULE, "B = 2\n"),
    ("textutil", F.PYZ_MODULE, "def shout(s):\n    return s.upper() + '!'\n"),
]
WRITE_SCRIPT = "import textutil, mypkg.core\nprint(textutil.shout('old code'), mypkg.core.info())\n"
NEW_TEXTUTIL = "def shout(s):\n    return s.lower() + '?'\n"
WRITE_KEY = "s3cret-key"


def writable_package(encrypted: bool) -> bytes:
    def code(name, source, type_code):
        return F.CEntry(name, F.source_to_code_bytes(source, name + ".py"), type_code, True)
    pyz = (F.build_encrypted_pyz(WRITE_MODULES, WRITE_KEY, "ctr") if encrypted
           else F.build_pyz(WRITE_MODULES))[0]
    boot = [code("struct", "STRUCT = 1\n", "m")]
    if encrypted:
        boot.append(F.CEntry(F.KEY_MODULE, F.code_bytes(F.key_module_code(WRITE_KEY)), "m", True))
    boot += [code("pyimod01_archive", "ARCHIVE = 1\n", "m"),
             code("pyiboot01_bootstrap", "import sys\n", "s"),
             code("hello", WRITE_SCRIPT, "s")]
    rest = [F.CEntry("lib/libdemo.so", bytes(range(256)) * 8, "b", True),
            F.CEntry("notes.txt", b"notes\n" * 40, "x", True),
            F.CEntry("other.txt", b"other\n" * 40, "x", True),
            F.CEntry("PYZ-00.pyz", pyz, "z", False)]
    return F.build_carchive(boot + rest, python_version=F.running_python_version(),
                            python_lib=b"libpython3.11.so.1.0")[0]


def with_checksum(pe: bytes) -> bytes:
    """The PE checksum made over the whole file, as PyInstaller leaves a build."""
    out = bytearray(pe)
    lfanew, = struct.unpack_from("<I", out, 0x3C)
    struct.pack_into("<I", out, lfanew + 24 + 64, R.pe_checksum(bytes(out)))
    return bytes(out)


def standin(path: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(STANDIN), str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


class WritingCase(FileManagerCase):
    """Tarn's formats write: the file manager's in-place edit (F4), Delete and
    Rename change the package file, through the PYZ entry opened inside it.
    Each test gets fresh files in write/; what they leave is read back by the
    stand-in of the bootloader and by the independent reader (tests/e2e)."""

    folder = "write"
    editor = True

    def setUp(self):
        folder = WORK / self.folder
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        self.originals = {
            "app.pydata": writable_package(False),
            "locked-app.exe": with_checksum(F.minimal_pe() + writable_package(True)),
        }
        for name, data in self.originals.items():
            (folder / name).write_bytes(data)
        (folder / "textutil.pyc").write_bytes(F.source_to_pyc(NEW_TEXTUTIL, "textutil.py"))
        self.editor_args = T(self.folder, "textutil.pyc")
        super().setUp()

    def answer_update(self, name: str):
        """Yes to 7-Zip's "File NAME was modified. Do you want to update it in
        the archive?", then waits until the update is written."""
        box = self.wait_text("update it in the archive")
        self.assertIn(name, box.text())
        self.fm.keys(box, "y")
        self.fm.wait_gone(box)
        self.fm.wait_quiet()

    def leave_pyz(self, archive: str):
        """Backspace out of the PYZ entry, which changed: 7-Zip asks whether to
        update it in the package."""
        self.fm.keys(self.fm.main(), "BackSpace")
        self.answer_update("PYZ-00.pyz")
        self.fm.wait_path(T(self.folder, archive) + "\\")

    def open_pyz(self, archive: str):
        self.fm.open_item(archive, "ctrl+Next")
        self.assertEqual(self.handler(), "CArchive")
        self.fm.open_item("PYZ-00.pyz")
        self.assertEqual(self.handler(), "ZlibArchive")

    def written(self, archive: str):
        """(the package before, the package now) as the independent reader reads them."""
        self.fm.quit()
        data = (WORK / self.folder / archive).read_bytes()
        self.assertNotEqual(data, self.originals[archive], "the file did not change")
        return R.read_carchive(self.originals[archive]), R.read_carchive(data)

    def assert_kept(self, before, after, changed=()):
        for e in before.entries:
            if e.name in changed or e.name not in after.names:
                continue
            self.assertEqual(before.raw(e.name), after.raw(e.name), e.name)

    def assert_runs(self, archive: str, expected: str):
        run = standin(WORK / self.folder / archive)
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        self.assertEqual(run.stdout.decode(), expected)


class EditInPlaceTest(WritingCase):
    """F4 on a module inside the PYZ inside the package: the stand-in editor
    writes a .pyc of new code over it; 7-Zip asks to update the PYZ, and again
    for the package on leaving the PYZ; the program then runs the new code."""

    def test_edited_module_runs_its_new_code(self):
        for archive, encrypted in (("app.pydata", False), ("locked-app.exe", True)):
            with self.subTest(archive=archive):
                if encrypted:
                    self.fm.quit()
                    self.fm = fm.FileManager(desk, T(self.folder) + "\\")
                    self.fm.wait_path(T(self.folder) + "\\")
                self.open_pyz(archive)
                self.fm.select("textutil.pyc")
                self.fm.keys(self.fm.main(), "F4")
                self.answer_update("textutil.pyc")
                self.leave_pyz(archive)
                before, after = self.written(archive)
                self.assert_kept(before, after, changed={"PYZ-00.pyz"})
                self.assertEqual(after.names, before.names)
                self.assertFalse(after.entry("PYZ-00.pyz").compressed)
                old, new = R.read_pyz(before.raw("PYZ-00.pyz")), R.read_pyz(after.raw("PYZ-00.pyz"))
                self.assertEqual(new.names, old.names)
                for name in old.names:
                    if name != "textutil":
                        self.assertEqual(new.raw(name), old.raw(name), name)
                key = F.pyi_cipher_key(WRITE_KEY) if encrypted else None
                self.assertEqual(new.code_bytes("textutil", key),
                                 F.source_to_code_bytes(NEW_TEXTUTIL, "textutil.py"))
                self.assert_runs(archive, "old code? core 1.0\n")
                if encrypted:
                    data = (WORK / self.folder / archive).read_bytes()
                    self.assertEqual(R.pe_checksum(data), R.pe_stored_checksum(data))


class DeleteRenameTest(WritingCase):
    """Delete (confirmed) and Rename (F2) of a module inside the PYZ entry and
    of an entry of the package: the package is rewritten without the one and
    with the other's new name, every other entry's stored bytes kept."""

    def delete(self, name: str):
        self.fm.select(name)
        self.fm.keys(self.fm.main(), "Delete")
        box = self.wait_text("Are you sure")
        self.assertIn(name, box.text())
        self.fm.keys(box, "y")
        self.fm.wait_gone(box)
        self.fm.wait_quiet()
        desk.wait(lambda: name not in self.fm.names(), 20, "%r deleted" % name, self.fm.windows)

    def rename(self, name: str, new: str):
        self.fm.select(name)
        main = self.fm.main()
        self.fm.keys(main, "F2")
        desk.wait(lambda: any(c["visible"] and c["text"] == name
                              for c in self.fm.main().controls("Edit")), 10,
                  "the name %r in an edit box" % name, self.fm.windows)
        self.fm.keys(main, "ctrl+a")
        self.fm.type(main, new)
        self.fm.keys(main, "Return")
        self.fm.wait_quiet()
        desk.wait(lambda: new in self.fm.names() and name not in self.fm.names(), 20,
                  "%r renamed %r" % (name, new), self.fm.windows)

    def test_delete_and_rename_in_the_pyz_and_the_package(self):
        archive = "app.pydata"
        self.open_pyz(archive)
        self.delete("spare_a.pyc")
        self.rename("spare_b.pyc", "spare_c.pyc")
        self.leave_pyz(archive)
        self.delete("notes.txt")
        self.rename("other.txt", "renamed.txt")
        before, after = self.written(archive)
        self.assertEqual(after.names, [n.replace("other.txt", "renamed.txt") for n in before.names
                                       if n != "notes.txt"])
        self.assertEqual(after.raw("renamed.txt"), before.raw("other.txt"))
        self.assert_kept(before, after, changed={"PYZ-00.pyz"})
        old, new = R.read_pyz(before.raw("PYZ-00.pyz")), R.read_pyz(after.raw("PYZ-00.pyz"))
        self.assertEqual(new.names, ["mypkg", "mypkg.core", "spare_c", "textutil"])
        self.assertEqual(new.raw("spare_c"), old.raw("spare_b"))
        for name in ("mypkg", "mypkg.core", "textutil"):
            self.assertEqual(new.raw(name), old.raw(name), name)
        self.assert_runs(archive, "OLD CODE! core 1.0\n")
        # Tarn's own listing of what the file manager wrote.
        self.assertEqual(self.console_names(T(self.folder, archive)),
                         ["PYZ-00.pyz", "hello.pyc", "lib", "pyiboot01_bootstrap.pyc",
                          "pyimod01_archive.pyc", "renamed.txt", "struct.pyc"])


class RefusedTest(FileManagerCase):
    """What stays refused, each file left as it was and the refusal shown:
    a macOS build (its signature covers the package) and a signed Windows
    build (reached as items of 7-Zip's MachO and PE handlers, whose packages
    Tarn opens read-only there), and a new archive made in the Add dialog
    (Tarn rewrites what PyInstaller wrote, it makes no new archives)."""

    folder = "refuse"
    editor = True

    def setUp(self):
        folder = WORK / self.folder
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        package = writable_package(False)
        # From 4 KiB on, the PE handler lists the bytes after its image as
        # [0] (the package and the zero bytes that align the certificate table).
        pe = F.minimal_pe()
        self.originals = {
            "app-macos": F.minimal_macho(package=package),
            "signed.exe": with_checksum(F.sign_like(pe + bytes(4096 - len(pe)) + package)),
            "new.txt": b"a file to add\n",
        }
        for name, data in self.originals.items():
            (folder / name).write_bytes(data)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        folder = WORK / self.folder
        self.assertEqual(sorted(p.name for p in folder.iterdir()), sorted(self.originals))
        for name, data in self.originals.items():
            self.assertEqual((folder / name).read_bytes(), data, "%s changed" % name)

    def refused_delete_and_edit(self, name: str):
        """Delete, then F4-edit-and-save, of the package entry name: both
        refused with 7-Zip's read-only box."""
        self.fm.select(name)
        self.fm.keys(self.fm.main(), "Delete")
        box = self.wait_text("Read-only")
        self.assertIn("Operation is not supported", box.text())
        self.fm.keys(box, "Escape")
        self.fm.wait_quiet()
        self.fm.select(name)
        self.fm.keys(self.fm.main(), "F4")
        box = self.wait_text("Cannot update file")
        self.assertIn("Read-only", box.text())
        self.fm.keys(box, "Escape")
        self.fm.wait_quiet()
        self.assertIn(name, self.fm.names())

    def test_macos_build(self):
        self.fm.open_item("app-macos")
        self.assertEqual(self.handler(), "MachO")
        self.fm.open_item("__LINKEDIT")
        self.assertEqual(self.handler(), "CArchive")
        self.refused_delete_and_edit("notes.txt")

    def test_signed_windows_build(self):
        # Open Inside: the PE, and the package in its [0] at once.
        self.fm.open_item("signed.exe", "ctrl+Next")
        self.assertEqual(self.levels(), ["CArchive", "PE"])
        self.refused_delete_and_edit("notes.txt")
        self.back(T(self.folder) + "\\")
        # Open Inside *: the PE; Enter on [0] opens the package.
        self.fm.select("signed.exe")
        self.fm.command(fm.IDM_OPEN_INSIDE_ONE)
        self.fm.wait_path(T(self.folder, "signed.exe") + "\\")
        self.fm.open_item("[0]")
        self.assertEqual(self.handler(), "CArchive")
        self.refused_delete_and_edit("notes.txt")

    def test_add_dialog_makes_no_new_archive(self):
        for format_name, ext in (("ZlibArchive", "pyz"), ("CArchive", "pydata")):
            with self.subTest(format=format_name):
                self.fm.select("new.txt")
                self.fm.command(fm.TOOLBAR_ADD)
                dialog = self.fm.wait_window("^Add to Archive$", 30, image="7zG.exe")
                desk.choose(dialog.controls("ComboBox", 104)[0], format_name)
                desk.wait(lambda: any(c["text"] == "new." + ext for c in
                                      self.fm.wait_window("^Add to Archive$", image="7zG.exe")
                                      .controls("Edit", 1001)), 10,
                          "the archive named new.%s" % ext, self.fm.windows)
                self.fm.click(dialog, dialog.controls("Button", 1)[0]["rect"])
                box = self.wait_text("Not implemented", 60)
                self.assertEqual(box["image"], "7zG.exe")
                self.fm.keys(box, "Escape")
                self.fm.wait_quiet(60)


class ColumnsTest(FileManagerCase):
    """A listing declares the columns that carry something for the archive."""

    def test_symbolic_link_and_mode_only_with_links(self):
        self.fm.open_item("plain.pydata")
        headers = self.fm.listing()["headers"]
        self.assertNotIn("Symbolic Link", headers)
        self.assertNotIn("Mode", headers)
        self.back(T("files") + "\\")
        self.fm.open_item("links.pydata")
        listing = self.fm.listing()
        self.assertIn("Symbolic Link", listing["headers"])
        self.assertIn("Mode", listing["headers"])
        rows = {r["texts"][0]: dict(zip(listing["headers"], r["texts"])) for r in listing["rows"]}
        self.assertEqual(rows["libpython3.so"]["Symbolic Link"], "lib/libpython3.so")


@unittest.skipUnless(REAL.exists(), "no real samples in %s" % REAL)
class ParserTest(FileManagerCase):
    """Open Inside # (7-Zip's parser) on a Linux build: each item it names as
    an archive (by its extension) opens; the package is not listed cut short
    at the PYZ archive inside it (1.pydata, which did not open)."""

    def test_parser_items_open(self):
        self.fm.select("app-linux")
        self.fm.command(fm.IDM_OPEN_INSIDE_PARSER)
        self.fm.wait_path(T("files", "app-linux") + "\\")
        names = self.fm.names()
        self.assertIn("2.pyz", names)
        self.assertNotIn("1.pydata", names)
        for name in names:
            if "." not in name:
                continue  # bytes of no format (7-Zip's parser names them by number)
            with self.subTest(item=name):
                try:
                    self.fm.open_item(name)
                    self.assert_only_main_window()
                    self.assertTrue(self.fm.names())
                    self.back(T("files", "app-linux") + "\\")
                finally:
                    self.fm.dismiss()


class GuiFrontEndTest(FileManagerCase):
    """At folder level Test and Extract run 7zG.exe."""

    def test_folder_level_test_and_extract(self):
        self.fm.select("plain.pydata")
        self.fm.command(fm.TOOLBAR_TEST)
        window = self.wait_text("There are no errors", 60)
        self.assertEqual(window["image"], "7zG.exe")
        self.fm.keys(window, "Escape")
        self.fm.wait_quiet()
        path, win = self.out_dir("7zg")
        self.fm.select("plain.pydata")
        self.fm.command(fm.TOOLBAR_EXTRACT)
        dialog = self.fm.wait_window("^Extract", 30, image="7zG.exe")
        edit = [c for c in dialog.controls("Edit") if c["visible"]][0]
        self.fm.click(dialog, edit["rect"])
        self.fm.keys(dialog, "ctrl+a")
        self.fm.type(dialog, win)
        self.fm.keys(dialog, "Return")
        self.fm.wait_quiet(60)
        # The dialog extracts into a folder named after the archive.
        self.assertEqual(files_in(path / "plain"), self.console_extract("plain", T("files", "plain.pydata")))


class PicturesTest(FileManagerCase):
    """The README's pictures: the demo build listed with Tarn's columns, and
    its PYZ's modules (TARN_GUI_SHOTS=DIR writes them)."""

    folder = "demo"

    def test_demo_listing_and_modules(self):
        self.fm.resize(1000, 420)
        self.fm.open_item("app.exe", "ctrl+Next")
        names = self.fm.names()
        self.assertIn("PYZ-00.pyz", names)
        for column in TARN_COLUMNS:
            self.assertIn(column, self.fm.listing()["headers"])
        self.fm.select(names[0])
        self.shot("package.png")
        self.fm.open_item("PYZ-00.pyz")
        self.assertTrue(self.fm.names())
        self.fm.select(self.fm.names()[0])
        self.shot("pyz-modules.png")


if __name__ == "__main__":
    unittest.main()
