"""The real 7-Zip loads Tarn and lists its three formats: the Windows host
Tarn.64.dll, the Linux host (TARN_HOST=linux) Tarn.64.so with its version. The
DLL exports exactly the entry points the Windows host uses and needs only
system DLLs; the shared module exports exactly the Linux host's entry points."""

import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import sevenzip

DLL = sevenzip.PLUGINS["win"]
SO = sevenzip.PLUGINS["linux"]
OBJDUMP = "x86_64-w64-mingw32-objdump"
NM = "nm"
READELF = "readelf"



def project_version():
    """(major, minor, patch) of project(Tarn VERSION ...) in CMakeLists.txt."""
    text = (sevenzip.ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"^project\(Tarn VERSION (\d+)\.(\d+)\.(\d+)\b", text, re.M)
    if not m:
        raise AssertionError("CMakeLists.txt has no project(Tarn VERSION x.y.z ...)")
    return tuple(int(x) for x in m.groups())


# The version `7z i` shows for the plug-in: the Linux host asks GetModuleProp,
# which only the Linux build exports, and prints major.NN (NN = minor * 10 +
# patch, as library/qor7zVersion.h.in packs it); the Windows host shows 0.00
# without it (the DLL carries its version in its version resource instead).
_MAJOR, _MINOR, _PATCH = project_version()
LISTED_VERSION = {"win": "0.00", "linux": "%d.%02d" % (_MAJOR, _MINOR * 10 + _PATCH)}


class PluginLoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = sevenzip.run(["i"])
        if cls.result.returncode == sevenzip.SETUP_FAILED:
            raise AssertionError("./run.sh could not install, build or start the host\n"
                                 + cls.result.describe())
        cls.info = sevenzip.parse_info(cls.result.stdout)

    def test_exits_with_zero(self):
        self.assertEqual(self.result.returncode, 0, self.result.describe())

    def test_no_library_fails_to_load(self):
        self.assertEqual(self.info.load_errors, [], self.result.describe())
        for text in (self.result.stdout, self.result.stderr):
            self.assertNotIn("Load Error", text)
            self.assertNotIn("not compatible", text)

    def test_whole_formats_section_is_readable(self):
        self.assertEqual(self.info.unparsed, [], self.result.describe())
        # 7-Zip's own formats are still there.
        for name in ("7z", "zip", "PE", "ELF"):
            self.assertIsNotNone(self.info.format(name), name)

    def test_tarn_is_among_the_libraries(self):
        lib = self.info.lib_named(sevenzip.PLUGIN_NAME)
        self.assertIsNotNone(lib, self.result.describe())
        self.assertTrue(lib.path.endswith(sevenzip.SEP.join(["", "Formats", sevenzip.PLUGIN_NAME])),
                        self.result.describe())

    def test_tarn_version(self):
        lib = self.info.lib_named(sevenzip.PLUGIN_NAME)
        self.assertIsNotNone(lib, self.result.describe())
        self.assertEqual(lib.version, LISTED_VERSION[sevenzip.HOST], self.result.describe())

    def test_line_ends(self):
        # 7z.exe under wine ends its lines with CR LF, the Linux 7-Zip with LF.
        raw = self.result.stdout_bytes
        if sevenzip.HOST == "win":
            self.assertIn(b"\r\n", raw)
            self.assertNotIn(b"\n", raw.replace(b"\r\n", b""))
        else:
            self.assertNotIn(b"\r", raw)

    def _tarn_format(self, name):
        fmt = self.info.format(name)
        self.assertIsNotNone(fmt, f"{name} not listed\n" + self.result.describe())
        lib = self.info.lib_named(sevenzip.PLUGIN_NAME)
        self.assertIsNotNone(lib)
        self.assertEqual(fmt.lib, lib.index, fmt.line)
        return fmt

    def test_carchive_format(self):
        fmt = self._tarn_format("CArchive")
        # It writes: 7z u, d, rn and a into a package that exists.
        self.assertTrue(fmt.updatable, fmt.line)
        self.assertEqual(fmt.extensions, ["pydata"], fmt.line)
        self.assertIsNone(fmt.offset, fmt.line)
        self.assertEqual(fmt.signature_text, "", fmt.line)
        self.assertEqual(fmt.signatures, [], fmt.line)

    def test_zlibarchive_format(self):
        fmt = self._tarn_format("ZlibArchive")
        # It writes: 7z u, d, rn and a into an archive that exists.
        self.assertTrue(fmt.updatable, fmt.line)
        self.assertEqual(fmt.extensions, ["pyz"], fmt.line)
        self.assertIsNone(fmt.offset, fmt.line)
        self.assertEqual(fmt.signature_text, "P Y Z 00", fmt.line)
        self.assertEqual(fmt.signatures, [b"PYZ\x00"], fmt.line)

    def test_nuitka_format(self):
        # No signature: a payload lies inside executables, where the host
        # tries formats without one; an extension no other file type has
        # (never "exe", which belongs to 7-Zip's PE handler).
        fmt = self._tarn_format("Nuitka")
        self.assertFalse(fmt.updatable, fmt.line)
        self.assertEqual(fmt.extensions, ["nuitka"], fmt.line)
        self.assertIsNone(fmt.offset, fmt.line)
        self.assertEqual(fmt.signatures, [], fmt.line)
        pe = self.info.format("PE")
        self.assertIsNotNone(pe, "7-Zip's PE handler is still listed")
        self.assertIn("exe", pe.extensions, pe.line)


# System DLLs a plug-in may import (lower case). Anything else, e.g.
# libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll or zlib1.dll, is not
# found when 7z.exe loads the plug-in.
ALLOWED_IMPORTS = {
    "kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "oleaut32.dll", "ole32.dll",
    "user32.dll", "advapi32.dll", "ntdll.dll", "shell32.dll", "shlwapi.dll",
    "bcrypt.dll", "version.dll",
}
ALLOWED_IMPORT_PATTERNS = [re.compile(r"api-ms-win-[a-z0-9-]+\.dll")]


def parse_objdump_exports(text):
    """{name: ordinal} and the number of entries in the export address table,
    from `objdump -p`."""
    base = None
    count = None
    exports = {}
    in_names = False
    for line in text.splitlines():
        m = re.match(r"\s*Ordinal Base\s+(\d+)", line)
        if m and base is None:
            base = int(m.group(1))
        m = re.match(r"\s*Export Address Table\s+([0-9a-fA-F]+)\s*$", line)
        if m and count is None:
            count = int(m.group(1), 16)
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            # "\t[   3] CreateObject", or with newer binutils
            # "\t[   3] +base[   4]  0003 CreateObject"
            m = re.match(r"\s*\[\s*(\d+)\](?:\s*\+base\[\s*(\d+)\])?(?:\s+[0-9a-fA-F]{4})?\s+(\S+)\s*$", line)
            if not m:
                in_names = False
                continue
            ordinal = int(m.group(2)) if m.group(2) else int(m.group(1)) + (base or 0)
            exports[m.group(3)] = ordinal
    return exports, count


def parse_objdump_imports(text):
    return re.findall(r"^\s*DLL Name:\s*(\S+)", text, re.MULTILINE)


def dll_resources():
    """The DLL's resources, read from its bytes by the package suite's reader."""
    sys.path.insert(0, str(sevenzip.ROOT / "tests" / "package"))
    import test_packages as packages  # the module only: its tests stay its own
    resources = packages.PeFile(DLL.read_bytes()).resources()
    return (packages.resource_string(resources, 100), packages.icon_groups(resources))


class DllResourcesTest(unittest.TestCase):
    """The file manager's associations: string resource 100 and the icons,
    read from the DLL's bytes and listed by 7-Zip's own PE handler (either
    host reads the Windows DLL)."""

    @classmethod
    def setUpClass(cls):
        if not DLL.exists():
            sevenzip.run(["i"], host="win")  # ./run.sh builds it
        if not DLL.exists():
            raise AssertionError(f"{DLL} was not built")

    def test_extensions_and_their_icons(self):
        string, groups = dll_resources()
        self.assertEqual(string, "pyz:0 pydata:1")
        self.assertEqual([name for name, _ in groups], [1, 2])
        for _, images in groups:
            self.assertEqual(sorted((w, h, bits) for w, h, bits, _ in images),
                             [(16, 16, 32), (32, 32, 32), (48, 48, 32)])

    def test_7zip_lists_the_string_table_and_the_icons(self):
        result = sevenzip.run(["l", "-tPE", DLL])
        self.assertEqual(result.returncode, 0, result.describe())
        names = [r.name.replace("\\", "/") for r in sevenzip.parse_list(result.stdout).rows]
        self.assertIn(".rsrc/string.txt", names, result.describe())
        self.assertIn(".rsrc/ICON/1.ico", names, result.describe())
        self.assertIn(".rsrc/ICON/2.ico", names, result.describe())
        out = Path(tempfile.mkdtemp(prefix="tarn-dll-rsrc-"))
        try:
            result = sevenzip.run(["x", "-y", "-tPE", "-o%s" % out, DLL, ".rsrc/string.txt"])
            self.assertEqual(result.returncode, 0, result.describe())
            text = (out / ".rsrc" / "string.txt").read_bytes()
            # UTF-16 (little-endian, with or without a byte order mark).
            decoded = text.decode("utf-16-le").lstrip("\ufeff")
            self.assertIn("100\tpyz:0 pydata:1", decoded.splitlines())
        finally:
            shutil.rmtree(out, ignore_errors=True)


@unittest.skipUnless(sevenzip.HOST == "win", "checks the Windows DLL (TARN_HOST=win)")
class PluginDllTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DLL.exists():
            # ./run.sh builds it.
            sevenzip.run(["i"], host="win")
        if shutil.which(OBJDUMP) is None:
            raise AssertionError(f"{OBJDUMP} not found: run scripts/deps.sh")
        if not DLL.exists():
            raise AssertionError(f"{DLL} was not built")
        cls.dump = subprocess.run([OBJDUMP, "-p", str(DLL)], capture_output=True,
                                  text=True, check=True, timeout=120).stdout

    def test_exports_exactly_the_host_entry_points_with_fixed_ordinals(self):
        exports, count = parse_objdump_exports(self.dump)
        self.assertEqual(exports, {
            "GetIsArc": 1,
            "GetHandlerProperty2": 2,
            "GetNumberOfFormats": 3,
            "CreateObject": 4,
        })
        # No export without a name.
        self.assertEqual(count, 4)

    def test_imports_only_system_dlls(self):
        imports = parse_objdump_imports(self.dump)
        self.assertTrue(imports, "no import table found")
        foreign = [dll for dll in imports
                   if dll.lower() not in ALLOWED_IMPORTS
                   and not any(p.fullmatch(dll.lower()) for p in ALLOWED_IMPORT_PATTERNS)]
        self.assertEqual(foreign, [], f"non-system DLLs imported: {foreign}; all: {imports}")


def parse_nm_defined(text):
    """{symbol: type letter} from `nm -D --defined-only`."""
    out = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 3:
            out[fields[2]] = fields[1]
    return out


# Libraries every Linux system with a C++ runtime and zlib has, libdeflate
# (compressed entries), zstd (Nuitka payloads) and OpenSSL's libcrypto (AES for encrypted PYZ
# archives); the host loads the module with dlopen, which finds them in the
# usual places, and the .deb depends on their packages.
ALLOWED_NEEDED = {"libz.so.1", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                  "libc.so.6", "ld-linux-x86-64.so.2", "libpthread.so.0", "libdl.so.2",
                  "libcrypto.so.3", "libdeflate.so.0", "libzstd.so.1"}


@unittest.skipUnless(sevenzip.HOST == "linux", "checks the Linux module (TARN_HOST=linux)")
class PluginSoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SO.exists():
            # ./run.sh --linux builds it.
            sevenzip.run(["i"], host="linux")
        for tool in (NM, READELF):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} not found: run scripts/deps.sh")
        if not SO.exists():
            raise AssertionError(f"{SO} was not built")
        cls.symbols = parse_nm_defined(subprocess.run(
            [NM, "-D", "--defined-only", str(SO)], capture_output=True, text=True,
            check=True, timeout=120).stdout)
        cls.dynamic = subprocess.run([READELF, "-d", str(SO)], capture_output=True, text=True,
                                     check=True, timeout=120).stdout

    def test_exports_exactly_the_host_entry_points(self):
        self.assertEqual(self.symbols, {
            "CreateObject": "T",
            "GetHandlerProperty2": "T",
            "GetIsArc": "T",
            "GetModuleProp": "T",
            "GetNumberOfFormats": "T",
        })

    def test_needs_only_common_system_libraries(self):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", self.dynamic)
        self.assertTrue(needed, self.dynamic)
        self.assertEqual(sorted(set(needed) - ALLOWED_NEEDED), [], needed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
