"""The harness's own readers, on output captured from 7z.exe 26.03 and from
x86_64-w64-mingw32-objdump 2.40 (no wine needed)."""

import os
import unittest
from pathlib import Path

import sevenzip
from test_plugin_load import parse_objdump_exports, parse_objdump_imports

INFO = "\r\n".join([
    "",
    "7-Zip 26.03 (x64) : Copyright (c) 1999-2026 Igor Pavlov : 2026-09-03",
    "",
    "",
    "Libs:",
    r" 0 : 26.03 : Z:\work\main\.deps\7zip-win\7z.dll",
    r" 1 : 0.00 : Z:\work\main\.deps\7zip-win\Formats\Tarn.64.dll",
    "",
    "Formats:",
    " 0 C...F..........c.a.m+.. w...0  7z       7z            7 z BC AF ' 1C",
    " 0  ......................  APFS     apfs img      offset=32 N X S B 00",
    " 0  ......................  Ar       ar a deb udeb lib ! < a r c h > 0A",
    " 0  K.....O.....X.........  Base64   b64           ",
    " 1  ......................  CArchive pydata        ",
    " 0  ......................  Chm      chm chi chq chw I T S F 03 00 00 00 ` 00 00 00",
    " 0  ....M.................  Cpio     cpio          0 7 0 7 0  ||  C7 q  ||  q C7",
    " 0  .........E............  ELF      elf           \x7f E L F",
    " 0  ......................  Split    001           ",
    " 0  ......................  Z        z taz (.tar)  1F 9D",
    " 1  ......................  ZlibArchive pyz           P Y Z 00",
    " 0 CK.................m+.. .u..1  gzip     gz gzip tgz (.tar) tpz (.tar) apk (.tar) 1F 8B 08",
    "   CK.....O.....XC........  Hash     sha256 sha512 crc32 asc ",
    "",
    "Codecs:",
    " 0 4ED   303011B BCJ2",
    "",
])

SLT = "\r\n".join([
    "",
    "7-Zip 26.03 (x64) : Copyright (c) 1999-2026 Igor Pavlov : 2026-09-03",
    "",
    "Scanning the drive for archives:",
    "1 file, 578009 bytes (565 KiB)",
    "",
    r"Listing archive: \tmp\sfx.exe",
    "",
    "--",
    r"Path = \tmp\sfx.exe",
    "Type = zip",
    "Offset = 577536",
    "Physical Size = 473",
    "",
    "----------",
    "Path = a.txt",
    "Folder = -",
    "Size = 600",
    "Packed Size = 14",
    "Created = ",
    "Method = Deflate",
    "",
    r"Path = d\b = c.bin",
    "Folder = -",
    "Size = 256",
    "Method = Deflate",
    "",
    "",
])

LIST = "\r\n".join([
    "",
    "7-Zip 26.03 (x64) : Copyright (c) 1999-2026 Igor Pavlov : 2026-09-03",
    "",
    "Scanning the drive for archives:",
    "1 file, 2765 bytes (3 KiB)",
    "",
    "Listing archive: demo.exe",
    "",
    "--",
    "Path = demo.exe",
    "Open WARNING: Cannot open the file as [PE] archive",
    "Type = CArchive",
    "Version = 311",
    "Comment = python311.dll",
    "",
    "   Date      Time    Attr         Size   Compressed  Name",
    "------------------- ----- ------------ ------------  ------------------------",
    "                    .....            0            0  pyi-contents-directory _internal",
    "                    .....          141          113  pyimod_greeting.pyc",
    "2024-01-02 03:04:05 D....                            lib",
    "                    .....          514          514  lib/helper.dll",
    "------------------- ----- ------------ ------------  ------------------------",
    "                                  2111         1829  8 files",
    "",
    "Warnings: 1",
    "",
])

OBJDUMP = """\
The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 00009000\t00009040 00000000 00000000 00009318 00009100

\tDLL Name: KERNEL32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t91c0\t  283  DeleteCriticalSection

\tDLL Name: msvcrt.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t92e8\t 1118  vfprintf

There is an export table in .edata at 0x30f968000

The Export Tables (interpreted .edata section contents)

Export Flags \t\t\t0
Ordinal Base \t\t\t1
Number in:
\tExport Address Table \t\t00000004
\t[Name Pointer/Ordinal] Table\t00000004
Table Addresses
\tExport Address Table \t\t0000000000008028

Export Address Table -- Ordinal Base 1
\t[   0] +base[   1] 1370 Export RVA
\t[   1] +base[   2] 1380 Export RVA
\t[   2] +base[   3] 1390 Export RVA
\t[   3] +base[   4] 13a0 Export RVA

[Ordinal/Name Pointer] Table
\t[   3] CreateObject
\t[   1] GetHandlerProperty2
\t[   0] GetIsArc
\t[   2] GetNumberOfFormats

The Function Table (interpreted .pdata section contents)
"""


class InfoParserTest(unittest.TestCase):
    def setUp(self):
        self.info = sevenzip.parse_info(INFO)

    def test_libraries(self):
        self.assertEqual([(l.index, l.version, l.name) for l in self.info.libs],
                         [(0, "26.03", "7z.dll"), (1, "0.00", "Tarn.64.dll")])
        self.assertEqual(self.info.lib_named("tarn.64.dll").index, 1)

    def test_every_format_line_is_read_and_codecs_are_not(self):
        self.assertEqual(self.info.unparsed, [])
        self.assertEqual(len(self.info.formats), 13)
        self.assertIsNone(self.info.format("BCJ2"))

    def test_format_with_update_and_options(self):
        f = self.info.format("7z")
        self.assertEqual((f.lib, f.updatable, f.options), (0, True, "w...0"))
        self.assertEqual(f.extensions, ["7z"])
        self.assertEqual(f.signatures, [b"7z\xbc\xaf\x27\x1c"])

    def test_offset_and_long_extension_lists(self):
        f = self.info.format("APFS")
        self.assertEqual((f.extensions, f.offset, f.signatures), (["apfs", "img"], 32, [b"NXSB\0"]))
        f = self.info.format("Ar")
        self.assertEqual(f.extensions, ["ar", "a", "deb", "udeb", "lib"])
        self.assertEqual(f.signatures, [b"!<arch>\n"])
        f = self.info.format("Chm")
        self.assertEqual(f.extensions, ["chm", "chi", "chq", "chw"])
        self.assertEqual(f.signature_text, "I T S F 03 00 00 00 ` 00 00 00")

    def test_several_signatures_and_raw_bytes(self):
        self.assertEqual(self.info.format("Cpio").signatures, [b"07070", b"\xc7q", b"q\xc7"])
        self.assertEqual(self.info.format("ELF").signatures, [b"\x7fELF"])

    def test_no_signature(self):
        for name, exts in (("Base64", ["b64"]), ("Split", ["001"])):
            f = self.info.format(name)
            self.assertEqual((f.extensions, f.signatures, f.signature_text, f.offset),
                             (exts, [], "", None), name)

    def test_added_extensions(self):
        f = self.info.format("Z")
        self.assertEqual(f.extensions, ["z", "taz", "(.tar)"])
        self.assertEqual(f.extension_names, ["z", "taz"])
        self.assertEqual(f.signatures, [b"\x1f\x9d"])
        f = self.info.format("gzip")
        self.assertEqual(f.extension_names, ["gz", "gzip", "tgz", "tpz", "apk"])
        self.assertEqual(f.options, ".u..1")

    def test_tarn_formats(self):
        f = self.info.format("CArchive")
        self.assertEqual((f.lib, f.updatable, f.flags), (1, False, "." * 22))
        self.assertEqual((f.extensions, f.signatures), (["pydata"], []))
        f = self.info.format("ZlibArchive")
        self.assertEqual((f.lib, f.extensions, f.signature_text), (1, ["pyz"], "P Y Z 00"))
        self.assertEqual(f.signatures, [b"PYZ\0"])

    def test_format_built_into_the_program(self):
        f = self.info.format("Hash")
        self.assertIsNone(f.lib)
        self.assertTrue(f.updatable)
        self.assertEqual(f.extensions, ["sha256", "sha512", "crc32", "asc"])

    def test_load_errors_are_collected(self):
        info = sevenzip.parse_info(INFO + "Codec Load Error: Z:\\x\\Formats\\bad.dll : E_FAIL\r\n")
        self.assertEqual(info.load_errors, ["Codec Load Error: Z:\\x\\Formats\\bad.dll : E_FAIL"])


class SltParserTest(unittest.TestCase):
    def test_archive_and_items(self):
        listing = sevenzip.parse_slt(SLT)
        self.assertEqual(listing.archive, {"Path": r"\tmp\sfx.exe", "Type": "zip",
                                           "Offset": "577536", "Physical Size": "473"})
        self.assertEqual(len(listing.levels), 1)
        self.assertEqual(listing.paths(), ["a.txt", r"d\b = c.bin"])
        first = listing.by_path()["a.txt"]
        self.assertEqual(first["Size"], "600")
        self.assertEqual(first["Created"], "")
        self.assertEqual(listing.items[1]["Size"], "256")
        self.assertEqual((listing.archive_notes, listing.trailer), ([], []))

    def test_failed_open_has_no_items(self):
        text = ("\r\n7-Zip 26.03 (x64)\r\n\r\nListing archive: \\tmp\\g.pyz\r\n"
                "\r\n\r\nErrors: 1\r\n")
        listing = sevenzip.parse_slt(text)
        self.assertEqual((listing.levels, listing.items), ([], []))

    def test_archive_errors_and_trailer(self):
        text = "\n".join(["--", "Path = x.pyz", "Type = ZlibArchive", "ERRORS:",
                          "Unexpected end of archive", "", "----------",
                          "Path = a", "Size = 1", "", "Errors: 1", ""])
        listing = sevenzip.parse_slt(text)
        self.assertEqual(listing.archive["Type"], "ZlibArchive")
        self.assertEqual(listing.archive_notes, ["ERRORS:", "Unexpected end of archive"])
        self.assertEqual(listing.items, [{"Path": "a", "Size": "1"}])
        self.assertEqual(listing.trailer, ["Errors: 1"])

    def test_lone_carriage_returns(self):
        self.assertEqual(sevenzip.normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n")


class ListParserTest(unittest.TestCase):
    def test_archive_rows_and_summary(self):
        listing = sevenzip.parse_list(LIST)
        self.assertEqual(listing.archive, {"Path": "demo.exe", "Type": "CArchive",
                                           "Version": "311", "Comment": "python311.dll"})
        self.assertEqual(listing.names(), ["pyi-contents-directory _internal",
                                           "pyimod_greeting.pyc", "lib", "lib/helper.dll"])
        self.assertEqual([(r.attr, r.size, r.packed) for r in listing.rows],
                         [(".....", 0, 0), (".....", 141, 113), ("D....", None, None),
                          (".....", 514, 514)])
        self.assertEqual(listing.summary, "2111         1829  8 files")

    def test_failed_open_has_no_rows(self):
        listing = sevenzip.parse_list("\r\nListing archive: x.pydata\r\n\r\n\r\nErrors: 1\r\n")
        self.assertEqual((listing.levels, listing.rows, listing.summary), ([], [], ""))


class ObjdumpParserTest(unittest.TestCase):
    def test_exports_with_ordinals(self):
        exports, count = parse_objdump_exports(OBJDUMP)
        self.assertEqual(exports, {"CreateObject": 4, "GetHandlerProperty2": 2,
                                   "GetIsArc": 1, "GetNumberOfFormats": 3})
        self.assertEqual(count, 4)

    def test_newer_binutils_layout(self):
        text = ("Ordinal Base \t\t\t1\n\tExport Address Table \t\t00000001\n"
                "[Ordinal/Name Pointer] Table\n\t[   0] +base[   1]  0000 GetIsArc\n\n")
        self.assertEqual(parse_objdump_exports(text), ({"GetIsArc": 1}, 1))

    def test_imports(self):
        self.assertEqual(parse_objdump_imports(OBJDUMP), ["KERNEL32.dll", "msvcrt.dll"])


class WineRetryTest(unittest.TestCase):
    """host-win.sh's tarn_wine_run, with a stand-in for wine on PATH that
    answers as told for each call in turn: a run that fails without a word
    is run once more, any other result stands."""

    FAKE_WINE = """#!/bin/bash
n=$(( $(cat "$CALLS" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$CALLS"
case $(sed -n "${n}p" "$PLAN") in
    silent) exit 1 ;;
    fails) echo "ERROR: the program's own"; exit 2 ;;
    *) echo "7-Zip $*"; exit 0 ;;
esac
"""

    def run_with(self, plan):
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "wine").write_text(self.FAKE_WINE)
            (tmp / "wine").chmod(0o755)
            (tmp / "plan").write_text("\n".join(plan) + "\n")
            env = dict(os.environ, PATH="%s:%s" % (tmp, os.environ["PATH"]),
                       CALLS=str(tmp / "calls"), PLAN=str(tmp / "plan"),
                       HOST_WIN=str(sevenzip.HOST_SCRIPTS["win"]))
            proc = subprocess.run(
                ["bash", "-c", '. "$HOST_WIN"; tarn_wine_run 7z.exe l x.pyz'],
                capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
            calls = int((tmp / "calls").read_text())
        return proc, calls

    def test_a_silent_failure_runs_once_more(self):
        proc, calls = self.run_with(["silent", "ok"])
        self.assertEqual((proc.returncode, calls), (0, 2))
        self.assertEqual(proc.stdout, "7-Zip 7z.exe l x.pyz\n")
        self.assertIn("7z.exe ended 1 without any output; running it again", proc.stderr)

    def test_other_results_stand(self):
        for plan, code, calls in ((["ok"], 0, 1), (["fails", "ok"], 2, 1),
                                  (["silent", "silent", "ok"], 1, 2)):
            with self.subTest(plan):
                proc, n = self.run_with(plan)
                self.assertEqual((proc.returncode, n), (code, calls), proc.stderr)


class WineTestRetryTest(unittest.TestCase):
    """scripts/wine-test.sh, the emulator of the Windows build's unit tests,
    with a stand-in for wine (TARN_WINE) that answers as told for each call
    in turn: a run that wine did not start (a failure code, nothing printed
    by the program, at most wine's own lines) is run once more; a test that
    ran, whatever it printed or returned, is never run again."""

    FAKE_WINE = """#!/bin/bash
n=$(( $(cat "$CALLS" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$CALLS"
case $(sed -n "${n}p" "$PLAN") in
    silent) exit 1 ;;
    wine-says) echo "wine: could not load kernel32.dll, status c0000135" >&2; exit 53 ;;
    failed-test) echo "[  FAILED  ] Suite.Test"; exit 1 ;;
    stderr-only) echo "Assertion failed" >&2; exit 3 ;;
    silent-pass) exit 0 ;;
    *) echo "[  PASSED  ] 1 test: $*"; exit 0 ;;
esac
"""

    def run_with(self, plan):
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "fake-wine").write_text(self.FAKE_WINE)
            (tmp / "fake-wine").chmod(0o755)
            (tmp / "plan").write_text("\n".join(plan) + "\n")
            env = dict(os.environ, TARN_WINE=str(tmp / "fake-wine"), CALLS=str(tmp / "calls"),
                       PLAN=str(tmp / "plan"))
            proc = subprocess.run(
                [str(sevenzip.ROOT / "scripts" / "wine-test.sh"), "/b/tarn_unit_tests.exe",
                 "--gtest_filter=Suite.Test"],
                capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
            calls = int((tmp / "calls").read_text())
        return proc, calls

    def test_a_start_failure_runs_once_more(self):
        for first in ("silent", "wine-says"):
            with self.subTest(first):
                proc, calls = self.run_with([first, "ok"])
                self.assertEqual((proc.returncode, calls), (0, 2), proc.stderr)
                self.assertEqual(proc.stdout,
                                 "[  PASSED  ] 1 test: /b/tarn_unit_tests.exe "
                                 "--gtest_filter=Suite.Test\n")
                self.assertIn("wine-test.sh: wine did not start tarn_unit_tests.exe", proc.stderr)

    def test_a_test_that_ran_is_never_run_again(self):
        for plan, code, calls, out in (
                (["ok"], 0, 1, "[  PASSED  ]"),
                (["failed-test", "ok"], 1, 1, "[  FAILED  ] Suite.Test"),
                (["stderr-only", "ok"], 3, 1, ""),
                (["silent-pass", "ok"], 0, 1, ""),
                (["silent", "silent", "ok"], 1, 2, ""),
                (["silent", "failed-test", "ok"], 1, 2, "[  FAILED  ]")):
            with self.subTest(plan):
                proc, n = self.run_with(plan)
                self.assertEqual((proc.returncode, n), (code, calls), proc.stderr)
                self.assertTrue(proc.stdout.startswith(out), proc.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
