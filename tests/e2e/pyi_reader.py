"""An independent reader of what Tarn writes, for the tests: the bytes as
PyInstaller's own reader takes them (its ZlibArchiveReader, and the
bootloader's importer over it), written from the format, not from Tarn.

PYZ archive ("ZlibArchive"):
  header  b"PYZ\\0", the .pyc magic of the Python that wrote it (4 bytes), the
          TOC's offset (big-endian, signed 32 bits: PyInstaller unpacks "!i");
          PyInstaller 1 to 5 write 5 more bytes (the encryption flag and zeros),
          and the first module follows the header
  TOC     marshal.load at that offset: a list of (name, (typecode, position,
          length)), or the dict name: (flag, position, length) of the oldest
          builds; PyInstaller takes dict(...) of it
  module  the bytes at position, length long; encrypted builds (--key,
          PyInstaller 3 to 5): a 16-byte IV, then the zlib stream under AES-128
          (counter mode from 4.0, 8-bit cipher feedback in 3.x); then
          zlib.decompress, then marshal.loads (the code object); typecode 3
          (a namespace package, 6.x) may carry no bytes

read_pyz(data) returns a PyzArchive or raises PyiReadError with the reason;
nothing here trusts Tarn: every offset is checked against the bytes.
"""

import dataclasses
import importlib.util
import marshal
import struct
import subprocess
import zlib
from typing import Dict, List, Optional

PYZ_MAGIC = b"PYZ\0"
PYZ_HEADER = 12
PYZ_MODULE, PYZ_PKG, PYZ_DATA, PYZ_NSPKG = 0, 1, 2, 3
IV_SIZE = 16


class PyiReadError(Exception):
    """The bytes are not what PyInstaller's reader would take."""


@dataclasses.dataclass
class PyzEntry:
    name: str
    typecode: int
    position: int
    length: int


@dataclasses.dataclass
class PyzArchive:
    data: bytes
    pymagic: bytes
    toc_offset: int
    toc_form: str          # "list" or "dict"
    entries: List[PyzEntry]
    header_extra: bytes    # the bytes between the 12-byte header and the first module

    @property
    def names(self) -> List[str]:
        return [e.name for e in self.entries]

    def entry(self, name: str) -> PyzEntry:
        for e in self.entries:
            if e.name == name:
                return e
        raise PyiReadError("no module %r in the TOC" % name)

    def raw(self, name: str) -> bytes:
        """The module's bytes as stored."""
        e = self.entry(name)
        return self.data[e.position:e.position + e.length]

    def code_bytes(self, name: str, key: Optional[bytes] = None, mode: str = "ctr") -> bytes:
        """The marshalled code of a module: decrypted with the AES-128 key where one is
        given, then inflated."""
        stored = self.raw(name)
        if key is not None and stored:
            if len(stored) <= IV_SIZE:
                raise PyiReadError("module %r: %d bytes, no room for an IV" % (name, len(stored)))
            stored = aes128_decrypt(mode, key, stored[:IV_SIZE], stored[IV_SIZE:])
        try:
            return zlib.decompress(stored)
        except zlib.error as e:
            raise PyiReadError("module %r does not inflate: %s" % (name, e))

    def code(self, name: str, key: Optional[bytes] = None, mode: str = "ctr"):
        """marshal.loads of the module's code; only for an archive of the running
        Python (marshal reads no other Python's code objects)."""
        if self.pymagic != importlib.util.MAGIC_NUMBER:
            raise PyiReadError("the archive's magic %s is not the running Python's %s"
                               % (self.pymagic.hex(), importlib.util.MAGIC_NUMBER.hex()))
        try:
            return marshal.loads(self.code_bytes(name, key, mode))
        except (ValueError, EOFError, TypeError) as e:
            raise PyiReadError("module %r: marshal.loads fails: %s" % (name, e))


def aes128_decrypt(mode: str, key: bytes, iv: bytes, body: bytes) -> bytes:
    """AES-128 in counter ("ctr") or 8-bit cipher feedback ("cfb8") mode, by openssl."""
    if mode not in ("ctr", "cfb8"):
        raise ValueError("mode must be 'ctr' or 'cfb8'")
    args = ["openssl", "enc", "-aes-128-" + mode, "-d", "-K", key.hex(), "-iv", iv.hex(),
            "-nopad", "-nosalt"]
    return subprocess.run(args, input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True).stdout


def read_pyz(data: bytes, check_pymagic: Optional[bytes] = None) -> PyzArchive:
    """Reads a PYZ archive as PyInstaller's ZlibArchiveReader does, and checks what it
    takes on trust: every module lies inside the file, after the header and before the
    TOC, and no two overlap."""
    if len(data) < PYZ_HEADER:
        raise PyiReadError("%d bytes, shorter than the header" % len(data))
    if data[:4] != PYZ_MAGIC:
        raise PyiReadError("PYZ magic pattern mismatch: %s" % data[:4].hex())
    pymagic = data[4:8]
    if check_pymagic is not None and pymagic != check_pymagic:
        raise PyiReadError("Python magic pattern mismatch: %s" % pymagic.hex())
    (toc_offset,) = struct.unpack("!i", data[8:12])
    if not PYZ_HEADER <= toc_offset < len(data):
        raise PyiReadError("TOC offset %d outside the file of %d bytes" % (toc_offset, len(data)))
    try:
        toc = marshal.loads(data[toc_offset:])
    except (ValueError, EOFError, TypeError) as e:
        raise PyiReadError("the TOC does not unmarshal: %s" % e)
    if isinstance(toc, dict):
        form, pairs = "dict", list(toc.items())
    elif isinstance(toc, list):
        form, pairs = "list", toc
    else:
        raise PyiReadError("the TOC is a %s" % type(toc).__name__)
    try:
        as_dict: Dict = dict(pairs)
    except (TypeError, ValueError) as e:
        raise PyiReadError("the TOC is no list of pairs: %s" % e)
    if len(as_dict) != len(pairs):
        raise PyiReadError("the TOC names a module twice")
    entries = []
    for name, info in pairs:
        if isinstance(name, bytes):
            name = name.decode("utf-8")
        if not isinstance(name, str):
            raise PyiReadError("a TOC name is a %s" % type(name).__name__)
        if not (isinstance(info, tuple) and len(info) == 3 and all(isinstance(v, int) for v in info)):
            raise PyiReadError("module %r: entry %r is no (typecode, position, length)" % (name, info))
        typecode, position, length = (int(v) for v in info)
        entries.append(PyzEntry(name, typecode, position, length))
    first = toc_offset
    end = PYZ_HEADER
    for e in sorted((e for e in entries if e.length), key=lambda e: e.position):
        if e.position < end:
            raise PyiReadError("module %r at %d overlaps the bytes before it (up to %d)"
                               % (e.name, e.position, end))
        if e.length < 0 or e.position + e.length > toc_offset:
            raise PyiReadError("module %r (%d + %d) runs past the TOC at %d"
                               % (e.name, e.position, e.length, toc_offset))
        first = min(first, e.position)
        end = e.position + e.length
    return PyzArchive(data, pymagic, toc_offset, form, entries, data[PYZ_HEADER:first])


# --------------------------------------------------------------------------- CArchive
#
# The package ("CArchive"), as PyInstaller's CArchiveReader and the bootloader
# take it:
#   cookie  found by scanning back from the end of the file for the magic
#           b"MEI\x0c\x0b\x0a\x0b\x0e" (the last one wins), then "!8sIIII64s":
#           magic, package length (cookie included), TOC offset and length
#           (from the package start), Python version, library name; the
#           package starts at cookie position + 88 - package length. Builds
#           older than PyInstaller 2.1 end with the 24-byte form (no name).
#   TOC     entries "!IIIIBc" + name: entry length, position, packed length,
#           length, compression flag, type code, the name padded with zero
#           bytes (PyInstaller pads each entry to 16 bytes); 'o' entries are
#           options, the others files by name
#   entry   the packed bytes at the package start + position; zlib.decompress
#           where the flag is 1

CARCHIVE_MAGIC = b"MEI\x0c\x0b\x0a\x0b\x0e"
COOKIE_FORMAT = "!8sIIII64s"
COOKIE_SIZE = struct.calcsize(COOKIE_FORMAT)  # 88
SHORT_COOKIE_SIZE = 24
TOC_ENTRY_FORMAT = "!IIIIBc"
TOC_ENTRY_SIZE = struct.calcsize(TOC_ENTRY_FORMAT)  # 18


@dataclasses.dataclass
class PackageEntry:
    name: str
    typecode: str
    position: int
    packed_length: int
    length: int
    compressed: bool
    entry_length: int
    name_field: bytes  # the name with its zero bytes, as the TOC holds it


@dataclasses.dataclass
class Package:
    data: bytes
    start: int             # of the package in the file
    end: int               # the cookie's end
    cookie_size: int
    magic: bytes
    package_length: int
    toc_offset: int
    toc_length: int
    python_version: int
    python_library: bytes
    entries: List[PackageEntry]

    @property
    def names(self) -> List[str]:
        return [e.name for e in self.entries]

    @property
    def options(self) -> List[str]:
        return [e.name for e in self.entries if e.typecode == "o"]

    def entry(self, name: str) -> PackageEntry:
        found = [e for e in self.entries if e.name == name and e.typecode != "o"]
        if not found:
            raise PyiReadError("no entry %r in the TOC" % name)
        return found[-1]  # CArchiveReader keeps the last of a name

    def raw(self, name: str) -> bytes:
        e = self.entry(name)
        return self.data[self.start + e.position:self.start + e.position + e.packed_length]

    def extract(self, name: str) -> bytes:
        e = self.entry(name)
        raw = self.raw(name)
        if e.compressed:
            try:
                raw = zlib.decompress(raw)
            except zlib.error as err:
                raise PyiReadError("entry %r does not inflate: %s" % (name, err))
        if len(raw) != e.length:
            raise PyiReadError("entry %r: %d bytes where the TOC says %d" % (name, len(raw), e.length))
        return raw

    @property
    def tail(self) -> bytes:
        """What follows the cookie in the file."""
        return self.data[self.end:]


def find_cookie(data: bytes, magic: bytes = CARCHIVE_MAGIC) -> int:
    """The position of the last magic in the file, as the bootloader and
    CArchiveReader scan for it; -1 when there is none."""
    return data.rfind(magic)


def read_carchive(data: bytes) -> Package:
    """Reads a package (standalone or in an executable) as PyInstaller's reader does,
    and checks what it takes on trust: the TOC lies in the package, every entry's bytes
    before the TOC, none overlapping another."""
    at = find_cookie(data)
    if at < 0:
        raise PyiReadError("no cookie magic in the file")
    if at + COOKIE_SIZE <= len(data):
        size = COOKIE_SIZE
        magic, length, toc_offset, toc_length, pyvers, pylib = struct.unpack(
            COOKIE_FORMAT, data[at:at + COOKIE_SIZE])
    elif at + SHORT_COOKIE_SIZE <= len(data):
        size = SHORT_COOKIE_SIZE
        magic, length, toc_offset, toc_length, pyvers = struct.unpack(
            "!8sIIII", data[at:at + SHORT_COOKIE_SIZE])
        pylib = b""
    else:
        raise PyiReadError("the cookie at %d is cut short" % at)
    end = at + size
    start = end - length
    if start < 0:
        raise PyiReadError("package length %d is more than the %d bytes before the cookie's end"
                           % (length, end))
    if toc_offset + toc_length > length - size:
        raise PyiReadError("TOC %d+%d runs past the package of %d" % (toc_offset, toc_length, length))
    toc = data[start + toc_offset:start + toc_offset + toc_length]
    entries = []
    pos = 0
    while pos < len(toc):
        if len(toc) - pos < TOC_ENTRY_SIZE:
            raise PyiReadError("TOC entry at %d: %d bytes left" % (pos, len(toc) - pos))
        entry_length, position, packed, size_, flag, typecode = struct.unpack(
            TOC_ENTRY_FORMAT, toc[pos:pos + TOC_ENTRY_SIZE])
        if entry_length < TOC_ENTRY_SIZE or pos + entry_length > len(toc):
            raise PyiReadError("TOC entry at %d: length %d" % (pos, entry_length))
        field = toc[pos + TOC_ENTRY_SIZE:pos + entry_length]
        name = field.rstrip(b"\0").decode("utf-8")
        entries.append(PackageEntry(name, typecode.decode("ascii"), position, packed, size_,
                                    flag == 1, entry_length, field))
        pos += entry_length
    edge = 0
    for e in sorted((e for e in entries if e.packed_length), key=lambda e: e.position):
        if e.position < edge:
            raise PyiReadError("entry %r at %d overlaps the one before (up to %d)"
                               % (e.name, e.position, edge))
        if e.position + e.packed_length > toc_offset:
            raise PyiReadError("entry %r (%d + %d) runs past the TOC at %d"
                               % (e.name, e.position, e.packed_length, toc_offset))
        edge = e.position + e.packed_length
    return Package(data, start, end, size, magic, length, toc_offset, toc_length, pyvers,
                   pylib.rstrip(b"\0"), entries)


def pe_checksum(data: bytes) -> int:
    """The PE checksum as pefile computes it (PyInstaller's winutils on a machine that
    has no imagehlp): 32-bit words summed with their carries, the checksum field
    skipped, folded to 16 bits, plus the length."""
    (lfanew,) = struct.unpack_from("<I", data, 0x3C)
    field = lfanew + 24 + 64
    padded = data + b"\0" * (-len(data) % 4)
    checksum = 0
    top = 1 << 32
    for i, (dword,) in enumerate(struct.iter_unpack("<I", padded)):
        if i == field // 4:
            continue
        checksum = (checksum & 0xFFFFFFFF) + dword + (checksum >> 32)
        if checksum > top:
            checksum = (checksum & 0xFFFFFFFF) + (checksum >> 32)
    checksum = (checksum & 0xFFFF) + (checksum >> 16)
    checksum = checksum + (checksum >> 16)
    return (checksum & 0xFFFF) + len(data)


def pe_stored_checksum(data: bytes) -> int:
    (lfanew,) = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<I", data, lfanew + 24 + 64)[0]
