"""Nuitka onefile payloads ("Nuitka") through the real 7-Zip with Tarn
loaded: the Windows host, or the Linux one with TARN_HOST=linux.

The payloads and their executables are written by tests/fixtures/
nuitka_fixtures.py as Nuitka's writer and build steps lay them out: every
record layout, the stored, stream and archive modes, Windows builds (names
UTF-16LE) with the payload in resource RT_RCDATA 27 or appended (with both
trailer meanings, and before an Authenticode certificate table), Linux ELF
files with it appended, macOS Mach-O files (thin and universal) with the
section "payload", and the bare __payload.bin.

Expected for each: `l -slt` lists every file with its path (a "\\" of a
Windows build is a folder separator on Linux), size, CRC where the build
stored one, a POSIX mode where it stored flags, symbolic links as links;
`t` is OK; `x` writes every file's bytes exactly. Damaged payloads: the files
before the damage extract exactly, the damaged ones are item errors, and a
payload of which no record can be read is refused.
"""

import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import nuitka_fixtures as N  # noqa: E402

LINUX = sevenzip.HOST == "linux"


def seven(*args, cwd=None):
    # Output in UTF-8 on both hosts: names beyond ASCII are compared.
    return sevenzip.seven(args[0], "-sccUTF-8", *args[1:], cwd=cwd)

_ITEM_ERROR = re.compile(r"^ERROR: (Data Error|Unexpected end of data|CRC Failed|"
                         r"Unsupported Method|Headers Error) : (.+)$", re.MULTILINE)


def item_errors(result):
    return {m.group(2).strip(): m.group(1) for m in _ITEM_ERROR.finditer(result.stderr)}


def noise(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def text_like(n, seed):
    words = [b"import ", b"python ", b"nuitka ", b"onefile ", b"data\n", b"0123 "]
    r = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += r.choice(words)
    return bytes(out[:n])


def windows_files():
    return [N.File("main.exe", b"MZ" + noise(3000, 1) + text_like(20000, 2)),
            N.File("python311.dll", b"MZ" + text_like(40000, 3)),
            N.File("lib\\site\\_ext.pyd", noise(700, 4)),
            N.File("data\\empty.txt", b""),
            N.File("data\\\u00fcn\u00efc\u00f6de \u540d.txt", "h\u00e9llo".encode("utf-8"))]


def posix_files(links=True):
    files = [N.File("app.bin", b"\x7fELF" + noise(2000, 5) + text_like(30000, 6), N.FLAG_EXEC),
             N.File("lib/libpython3.11.so.1.0", text_like(25000, 7), N.FLAG_EXEC),
             N.File("data/readme.txt", b"hello from the payload\n"),
             N.File("data/empty", b""),
             N.File("data/\u00fcn\u00efc\u00f6de \u540d.txt", noise(300, 8))]
    if links:
        files.append(N.File("data/readme-link", target="readme.txt"))
    return files


def shown(name):
    return name.replace("\\", "/") if LINUX else name.replace("/", "\\")


def digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def appended(image, body, pad, absolute=False):
    """image + body + padding + trailer (the length back to the body's start,
    or, before 0.7, its offset in the file)."""
    out = image + body
    if pad:
        out += b"\0" * (-len(out) % 8)
    return out + struct.pack("<Q", len(image) if absolute else len(out) - len(image))


# name -> (file bytes, files, record, archive "Location" start)
def cases():
    w, p = windows_files(), posix_files()
    pn = posix_files(links=False)
    c = {}
    c["win-resource-stream"] = (
        N.pe(resource27=N.payload_bin(w, "Q", wide=True, mode="stream", level=22)), w, "Q",
        "resource 27")
    c["win-resource-stored-crc"] = (
        N.pe(resource27=N.payload_bin(w, "Q C", wide=True, mode="stored")), w, "Q C", "resource 27")
    c["win-resource-archive"] = (
        N.pe(resource27=N.payload_bin(w, "Q C Z", wide=True, mode="archive")), w, "Q C Z",
        "resource 27")
    c["win-overlay-1.1"] = (
        appended(N.pe(), N.payload_body(w, "Q F C", wide=True, mode="stream"), pad=True), w,
        "Q F C", "appended")
    c["win-overlay-absolute-0.6"] = (
        appended(N.pe(), N.payload_body(w, "Q", wide=True, mode="stored"), pad=True, absolute=True),
        w, "Q", "appended")
    png = b"\x89PNG\r\n\x1a\n" + noise(200, 9)
    c["win-splash-png-and-overlay"] = (
        appended(N.pe(resource27=png), N.payload_body(w, "Q C", wide=True, mode="stream"), pad=True),
        w, "Q C", "appended")
    c["linux-stream"] = (
        appended(N.elf(), N.payload_body(p, "F Q", mode="stream", level=22), pad=False), p, "F Q",
        "appended")
    c["linux-stored-1.2"] = (
        appended(N.elf(), N.payload_body(pn, "Q F C", mode="stored"), pad=False), pn, "Q F C",
        "appended")
    c["linux-archive"] = (
        appended(N.elf(), N.payload_body(p, "F Q C Z", mode="archive"), pad=False), p, "F Q C Z",
        "appended")
    c["linux-0.9"] = (
        appended(N.elf(), N.payload_body(pn, "Q", mode="stored"), pad=False), pn, "Q", "appended")
    c["macos-thin"] = (N.macho(N.payload_bin(p, "F Q", mode="stream")), p, "F Q", "section")
    c["macos-fat"] = (N.fat([N.macho(b"\xCF\xFA" * 64, b"__DATA", b"__data"),
                             N.macho(N.payload_bin(p, "F Q C", mode="stream"))]), p, "F Q C",
                      "slice 1: section")
    # Later builds: the payload linked into the image as a constant blob.
    def rodata(payload, coff_length=False):
        return N.blob(payload, coff_length, N.RODATA_BEFORE, N.RODATA_AFTER)
    c["win-rdata-blob-stream"] = (
        N.pe(rdata=rodata(N.payload_bin(w, "Q", wide=True, mode="stream", level=22), True)), w, "Q",
        "a blob in the image")
    c["win-rdata-blob-stored-crc"] = (
        N.pe(rdata=rodata(N.payload_bin(w, "Q C", wide=True, mode="stored"), True)), w, "Q C",
        "a blob in the image")
    c["linux-rodata-blob-stream"] = (
        N.elf(rodata=rodata(N.payload_bin(p, "F Q", mode="stream"))), p, "F Q",
        "a blob in the image")
    c["linux-rodata-blob-archive"] = (
        N.elf(rodata=rodata(N.payload_bin(p, "F Q C Z", mode="archive"))), p, "F Q C Z",
        "a blob in the image")
    c["macos-payload_bin"] = (
        N.macho(N.payload_bin(p, "F Q C", mode="stream"), b"payload_bin", b"payload_bin"), p,
        "F Q C", "section payload_bin")
    c["bare-posix"] = (N.payload_bin(p, "F Q", mode="stream"), p, "F Q", "the whole file")
    c["bare-windows"] = (N.payload_bin(w, "Q", wide=True, mode="stored"), w, "Q", "the whole file")
    return c


_tmp = None


def setUpModule():
    global _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="tarn-nuitka-e2e-")


def tearDownModule():
    _tmp.cleanup()


def write(name, data):
    path = Path(_tmp.name) / name
    path.write_bytes(data)
    return path


class NuitkaLayoutsTest(unittest.TestCase):
    """Every layout and container: listed, tested and extracted exactly."""

    def check_listing(self, name, path, files, record, where):
        result = seven("l", "-slt", "-tNuitka", path)
        self.assertEqual(result.returncode, 0, result.describe())
        slt = sevenzip.parse_slt(result.stdout)
        self.assertEqual(slt.paths(), [shown(f.name) for f in files], name)
        arc = slt.archive
        self.assertEqual(arc.get("Type"), "Nuitka", name)
        self.assertIn(where, arc.get("Location", ""), name)
        self.assertTrue(arc.get("Layout", "").endswith("records " + record), (name, arc))
        fields = record.split()
        for f, item in zip(files, slt.items):
            link = f.target is not None
            self.assertEqual(int(item["Size"]), len(f.target.encode()) if link else len(f.data),
                             (name, item))
            if "C" in fields and not link:
                self.assertEqual(item.get("CRC"), "%08X" % N.crc32(f.data), (name, item))
            else:
                self.assertEqual(item.get("CRC", ""), "", (name, item))
            if link:
                self.assertEqual(item.get("Symbolic Link"), f.target, (name, item))
            if "F" in fields:
                # Linux: "Mode = -rwxr-xr-x"; Windows: "Attributes = A -rwxr-xr-x".
                mode = item.get("Mode") or item.get("Attributes", "")
                self.assertTrue(link or ("x" in mode) == bool(f.flags & N.FLAG_EXEC),
                                (name, item))
        self.assertEqual(slt.items[0].get("Comment"), "the program that runs", name)
        solid = arc.get("Solid")
        self.assertEqual(solid, "+" if "stream" in arc.get("Layout", "") else "-", (name, arc))

    def test_every_layout_lists_tests_and_extracts(self):
        for name, (data, files, record, where) in cases().items():
            with self.subTest(name):
                path = write(name + ".exe", data)
                self.check_listing(name, path, files, record, where)
                result = seven("t", "-tNuitka", path)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertIn("Everything is Ok", result.stdout, result.describe())
                out = Path(_tmp.name) / (name + ".out")
                out.mkdir()
                result = seven("x", "-tNuitka", "-o" + str(out), path)
                links = [f for f in files if f.target is not None]
                if LINUX or not links:
                    self.assertEqual(result.returncode, 0, result.describe())
                else:
                    # Under wine 7-Zip makes no symbolic links (nor those of a
                    # tar archive): those are the only errors.
                    failed = re.findall(r"Cannot create symbolic link : .* : (.+)$",
                                        result.stderr, re.MULTILINE)
                    self.assertEqual(len(failed), len(links), result.describe())
                    self.assertNotIn("Data Error", result.stderr, result.describe())
                for f in files:
                    target = out / f.name.replace("\\", "/")
                    if f.target is not None:
                        if LINUX:
                            self.assertEqual(os.readlink(target), f.target, name)
                        continue
                    self.assertEqual(digest(target.read_bytes()), digest(f.data), (name, f.name))
                    if LINUX and "F" in record.split():
                        self.assertEqual(bool(target.stat().st_mode & 0o100),
                                         bool(f.flags & N.FLAG_EXEC), (name, f.name))

    def test_bare_payload_and_appended_linux_payload_open_without_a_type(self):
        w = posix_files(links=False)
        for name, data in [("__payload.bin", N.payload_bin(w, "F Q", mode="stream")),
                           ("app-linux", appended(N.elf(), N.payload_body(w, "F Q", mode="stream"),
                                                  pad=False))]:
            with self.subTest(name):
                path = write(name, data)
                result = seven("l", "-slt", path)
                self.assertEqual(result.returncode, 0, result.describe())
                slt = sevenzip.parse_slt(result.stdout)
                self.assertEqual(slt.archive.get("Type"), "Nuitka", result.describe())
                self.assertEqual(slt.paths(), [shown(f.name) for f in w])

    @unittest.skipUnless(shutil.which("osslsigncode") and shutil.which("openssl"),
                         "osslsigncode and openssl make the signed executable")
    def test_signed_windows_executable_with_the_payload_before_the_certificates(self):
        w = windows_files()
        unsigned = write("unsigned.exe", appended(N.pe(), N.payload_body(w, "Q", wide=True,
                                                                         mode="stream"), pad=True))
        key, cert = Path(_tmp.name) / "key.pem", Path(_tmp.name) / "cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/CN=tarn test", "-days", "2", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        signed = Path(_tmp.name) / "signed.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", unsigned,
                        "-out", signed], check=True, capture_output=True)
        self.assertGreater(signed.stat().st_size, unsigned.stat().st_size)
        result = seven("l", "-slt", "-tNuitka", signed)
        self.assertEqual(result.returncode, 0, result.describe())
        slt = sevenzip.parse_slt(result.stdout)
        self.assertEqual(slt.paths(), [shown(f.name) for f in w])
        self.assertIn("certificate table", slt.archive.get("Location", ""))
        result = seven("t", "-tNuitka", signed)
        self.assertEqual(result.returncode, 0, result.describe())


class NuitkaTableOfContentsTest(unittest.TestCase):
    """The newest writer's table of contents: with and without the debug
    magic, appended or a blob in the image, raw or one zstd frame."""

    def test_table_of_contents_lists_tests_and_extracts(self):
        w, p = windows_files(), posix_files()
        rodata = N.blob(N.toc_payload(p, zstd_body=True, magic=True), False, N.RODATA_BEFORE,
                        N.RODATA_AFTER)
        cases = {
            "toc-bare-debug": (N.toc_payload(p, crc=True, zstd_body=True, magic=True), p,
                               "the whole file", True),
            "toc-win-overlay-raw": (N.pe() + N.toc_payload(w, wide=True), w,
                                    "appended, before the file's end", False),
            "toc-win-overlay-zstd-cached": (N.pe() + N.toc_payload(w, wide=True, crc=True,
                                                                    zstd_body=True, level=22),
                                            w, "appended, before the file's end", True),
            "toc-linux-overlay-zstd": (N.elf(N.toc_payload(p, zstd_body=True)), p,
                                       "appended, before the file's end", True),
            "toc-linux-rodata-debug": (N.elf(rodata=rodata), p, "a blob in the image", True),
        }
        for name, (data, files, where, solid) in cases.items():
            with self.subTest(name):
                path = write(name + ".exe", data)
                result = seven("l", "-slt", "-tNuitka", path)
                self.assertEqual(result.returncode, 0, result.describe())
                slt = sevenzip.parse_slt(result.stdout)
                self.assertEqual(slt.paths(), [shown(f.name) for f in files], name)
                arc = slt.archive
                self.assertTrue(arc.get("Layout", "").startswith("table of contents"), arc)
                self.assertEqual(arc.get("Location"), where, arc)
                self.assertEqual(arc.get("Solid"), "+" if solid else "-", arc)
                result = seven("t", "-tNuitka", path)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertIn("Everything is Ok", result.stdout, result.describe())
                out = Path(_tmp.name) / (name + ".out")
                out.mkdir()
                result = seven("x", "-tNuitka", "-o" + str(out), path)
                links = [f for f in files if f.target is not None]
                if LINUX or not links:
                    self.assertEqual(result.returncode, 0, result.describe())
                for f in files:
                    target = out / f.name.replace("\\", "/")
                    if f.target is not None:
                        if LINUX:
                            self.assertEqual(os.readlink(target), f.target, name)
                        continue
                    self.assertEqual(digest(target.read_bytes()), digest(f.data), (name, f.name))

    def test_damaged_table_is_refused(self):
        p = posix_files(links=False)
        good = N.toc_payload(p, magic=True)
        bad_flags = bytearray(good)
        bad_flags[7 + 16] |= 8
        # The reasons are checked by the unit tests. A payload whose trailer
        # points at its start is Nuitka's beyond doubt: 7-Zip shows its error
        # ("Headers Error" and the reason); a cut one is refused, and with
        # -tNuitka 7-Zip prints the reason after "Cannot open".
        for name, data, shown in [("toc-bad-flags", bytes(bad_flags), True),
                                  ("toc-cut", good[:-9], False)]:
            with self.subTest(name):
                result = seven("l", "-tNuitka", write(name, data))
                self.assertEqual(result.returncode, 2, result.describe())
                both = result.stdout + result.stderr
                self.assertIn("Headers Error" if shown else "Cannot open", both, result.describe())
                self.assertIn("ERROR = ", both, result.describe())


class NuitkaDamageTest(unittest.TestCase):
    """Damaged payloads: files before the damage are whole, the rest are errors."""

    def run_damaged(self, name, data):
        path = write(name, data)
        out = Path(_tmp.name) / (name + ".out")
        out.mkdir()
        return seven("x", "-tNuitka", "-o" + str(out), path), out

    def test_cuts_at_every_region_boundary(self):
        files = posix_files(links=False)
        body = N.payload_body(files, "F Q C", mode="stored")
        # The boundaries: after each name, record and data.
        bounds = [3]
        at = 3
        for f in files:
            at += len(f.name.encode()) + 1
            bounds.append(at)
            at += 1 + 8 + 4
            bounds.append(at)
            at += len(f.data) // 2
            bounds.append(at)
            at += len(f.data) - len(f.data) // 2
            bounds.append(at)
        for cut in sorted(set(bounds)):
            with self.subTest(cut=cut):
                result, out = self.run_damaged("cut-%d.bin" % cut, body[:cut])
                # Files whose data lie wholly before the cut.
                whole, pos = [], 3
                for f in files:
                    pos += len(f.name.encode()) + 1 + 13
                    if pos + len(f.data) <= cut and pos <= cut:
                        whole.append(f)
                    pos += len(f.data)
                if cut <= 3 + len(files[0].name) + 1 + 13 - 1:
                    self.assertEqual(result.returncode, 2, result.describe())
                    self.assertIn("Cannot open", result.stdout + result.stderr, result.describe())
                    continue
                for f in whole:
                    self.assertEqual(digest((out / f.name).read_bytes()), digest(f.data),
                                     (cut, f.name, result.describe()))
                errors = item_errors(result)
                for f in whole:
                    self.assertNotIn(shown(f.name), errors, result.describe())

    def test_size_past_the_end_and_bad_crc_are_item_errors(self):
        files = posix_files(links=False)
        body = bytearray(N.payload_body(files, "F Q C", mode="stored"))
        # The CRC of file 1, then the size of file 2 made too large.
        at = 3 + len(files[0].name.encode()) + 1 + 13 + len(files[0].data)
        crc_at = at + len(files[1].name.encode()) + 1 + 1 + 8
        bad_crc = bytearray(body)
        bad_crc[crc_at] ^= 0xFF
        result, out = self.run_damaged("bad-crc.bin", bytes(bad_crc) + struct.pack("<Q", len(body)))
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertEqual(item_errors(result), {shown(files[1].name): "CRC Failed"},
                         result.describe())
        self.assertEqual(digest((out / files[0].name).read_bytes()), digest(files[0].data))
        self.assertEqual(digest((out / files[2].name).read_bytes()), digest(files[2].data))

        size_at = crc_at - 8
        past = bytearray(body)
        past[size_at:size_at + 8] = struct.pack("<Q", 1 << 40)
        result, out = self.run_damaged("past-end.bin", bytes(past))
        self.assertEqual(result.returncode, 2, result.describe())
        self.assertEqual(item_errors(result), {shown(files[1].name): "Unexpected end of data"},
                         result.describe())
        self.assertEqual(digest((out / files[0].name).read_bytes()), digest(files[0].data))

    def test_flipped_byte_in_a_file_frame_and_in_the_stream(self):
        files = posix_files(links=False)
        body = bytearray(N.payload_body(files, "F Q C Z", mode="archive"))
        # File 1's frame: flip a byte in its middle.
        at = 3 + len(files[0].name.encode()) + 1 + 17
        z0 = struct.unpack_from("<I", body, at - 4)[0]
        at += z0 + len(files[1].name.encode()) + 1 + 17
        z1 = struct.unpack_from("<I", body, at - 4)[0]
        body[at + z1 // 2] ^= 0x55
        result, out = self.run_damaged("flip-frame.bin", bytes(body))
        self.assertEqual(result.returncode, 2, result.describe())
        errors = item_errors(result)
        self.assertEqual(list(errors), [shown(files[1].name)], result.describe())
        for f in files[:1] + files[2:]:
            self.assertEqual(digest((out / f.name).read_bytes()), digest(f.data), f.name)

        stream = bytearray(N.payload_body(files, "F Q C", mode="stream"))
        stream[len(stream) * 2 // 3] ^= 0x55
        result, out = self.run_damaged("flip-stream.bin", bytes(stream))
        # Whatever the decoder makes of it: a file is exact or an error.
        errors = item_errors(result)
        if result.returncode == 0:
            self.fail("a flipped byte went unnoticed\n" + result.describe())
        for f in files:
            if shown(f.name) not in errors and (out / f.name).exists():
                self.assertEqual(digest((out / f.name).read_bytes()), digest(f.data),
                                 (f.name, result.describe()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
