#!/usr/bin/env python3
"""Seed inputs for the fuzz targets.

    make_seeds.py [OUT]              write the generated seeds into OUT/<target>/
                                     (default: tests/fuzz/corpus, the committed ones)
    make_seeds.py --derive REAL OUT  write inputs derived from the real samples in REAL
                                     into OUT/<target>/ (small ones, for fuzzing) and
                                     OUT/<target>-large/ (whole ones, for replays), at
                                     run time only: nothing derived from the real
                                     samples goes into the project

Targets: carchive (packages), pyz (module archives), nested (packages opened with
their PYZ entries' modules listed), exelayout (executables that
carry a package before data of their own), nuitka (Nuitka onefile payloads, bare
and in executables, made by tests/fixtures/nuitka_fixtures.py). Every generated seed is a few KB at most
(but one Nuitka seed of 70 KB, past the size read once into memory);
they are made with the fixture builders of tests/fixtures/pyi_fixtures.py, which use
this machine's compile, marshal and zlib.
"""

import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import nuitka_fixtures as NF  # noqa: E402
import pyi_fixtures as F  # noqa: E402

COOKIE_MAGIC = F.COOKIE_MAGIC
# The password the PYZ fuzz target's host offers (tests/fuzz/fuzz_pyz.cpp).
FUZZ_PASSWORD = "fuzz"


def code(source, filename="m.py"):
    return F.source_to_code_bytes(source, filename)


# --------------------------------------------------------------------------- packages

def carchive_seeds():
    E = F.CEntry
    pyz, _ = F.build_demo_pyz()
    small = [
        E("readme.txt", b"stored entry\n", "x", False),
        E("data/blob.bin", bytes(range(64)) * 4, "x", True),
        E("main", code("print('seed')\n", "main.py"), "s", True),
    ]
    seeds = {
        "basic.pkg": F.build_carchive(small)[0],
        "short-cookie.pkg": F.build_carchive(small, short_cookie=True, python_version=27)[0],
        "empty-toc.pkg": F.build_carchive([])[0],
        "empty-toc-short.pkg": F.build_carchive([], short_cookie=True)[0],
        "exe-prefix.exe": F.build_carchive(small, prefix=F.tiny_pe_stub(256))[0],
        "stored-script.pkg": F.build_carchive(
            [E("main", code("x = 1\n"), "s", False), E("mod", code("y = 2\n"), "m", False)],
            python_version=36)[0],
        "type-codes.pkg": F.build_carchive(
            [E("t-" + c, bytes([ord(c)]) * 8, c, i % 2 == 1)
             for i, c in enumerate("bdoxzZMmslX\xe9")], python_version=314)[0],
        "names.pkg": F.build_carchive(
            [E("", b"nameless", "x"), E("caf\u00e9/\u20ac.txt", b"utf8", "x"),
             E("dir\\sub/file", b"sep", "x"), E(b"\xff\xfe", b"bad utf8", "x"),
             E("unpadded", b"u", "x", raw_name=b"unpadded")], pad16=False)[0],
        "damaged.pkg": F.build_carchive(
            [E("bad", b"a" * 300, "x", True,
               packed_override=zlib.compress(b"a" * 300)[:-3] + b"\x00\x00\x00"),
             E("short", b"b" * 100, "b", False, size_override=5000),
             E("more", b"c" * 100, "x", True, size_override=50),
             E("fewer", b"d" * 100, "x", True, size_override=150),
             E("good", b"e" * 100, "x", True)])[0],
        "versions-38.pkg": F.build_carchive(small, python_version=38,
                                            python_lib=b"libpython3.8.so.1.0")[0],
        "demo.pkg": F.build_demo_package(),
        # Entries over one PYZ archive and one link target, an option that
        # carries bytes: the fuzz target also lists the modules (-mpyz).
        "shared-bytes.pkg": F.build_carchive(
            [E("PYZ-00.pyz", pyz, "z", False),
             E("PYZ-01.pyz", b"", "z", False, position_override=0, packsize_override=len(pyz),
               size_override=len(pyz)),
             E("lib/a.so", b"target.so", "n", False),
             E("lib/b.so", b"", "n", False, position_override=len(pyz), packsize_override=9,
               size_override=9),
             E("pyi-options", b"o" * 40, "o", True)])[0],
        # An encrypted PYZ archive and the key module that opens it.
        "encrypted-key.pkg": F.build_carchive(
            [E(F.KEY_MODULE, F.pyc_bytes(F.key_module_code("0123456789abcdef")), "m", True),
             E("PYZ-00.pyz", F.build_encrypted_pyz(
                 [("m", F.PYZ_MODULE, "x = 1\n")], "0123456789abcdef", "ctr")[0], "z", False)],
             python_version=F.running_python_version())[0],
        # Key modules: one that cannot be read, a decoy's key, the key of the
        # encrypted PYZ (whose first module the key does not open).
        "keys.pkg": F.build_carchive(
            [E(F.KEY_MODULE, b"\xe3\x01", "m", True),
             E(F.KEY_MODULE, F.code_bytes(F.key_module_code("decoy")), "m", True),
             E(F.KEY_MODULE, F.code_bytes(F.key_module_code(FUZZ_PASSWORD)), "m", True),
             E("PYZ-00.pyz", judged_pyz([("alpha", F.PYZ_MODULE, "A = 1\n"),
                                         ("beta", F.PYZ_MODULE, "B = 2\n" * 40)]), "z", False)],
            python_version=F.running_python_version())[0],
    }
    return seeds


# --------------------------------------------------------------------------- nested PYZ

def nested_seeds():
    """Packages whose PYZ entries the nested target lists: plain ones, encrypted
    ones with the key module that opens them (or only a decoy's key, so that the
    host's password "fuzz" is asked for), and entries that cannot be listed."""
    E = F.CEntry
    few = [("alpha", F.PYZ_MODULE, "A = 1\n"), ("pkg", F.PYZ_PKG, ""),
           ("pkg.beta", F.PYZ_MODULE, "B = 2\n" * 30)]
    plain = F.build_pyz(few)[0]
    encrypted = F.build_encrypted_pyz(few, FUZZ_PASSWORD, "ctr")[0]
    version = F.running_python_version()
    key = E(F.KEY_MODULE, F.code_bytes(F.key_module_code(FUZZ_PASSWORD)), "m", True)
    decoy = E(F.KEY_MODULE, F.code_bytes(F.key_module_code("decoy")), "m", True)
    return {
        "plain.pkg": F.build_carchive([E("PYZ-00.pyz", plain, "z", False)])[0],
        "two.pkg": F.build_carchive([E("PYZ-00.pyz", plain, "z", False),
                                     E("x.txt", b"between\n", "x", False),
                                     E("PYZ-01.pyz", F.build_demo_pyz()[0], "z", False)])[0],
        "encrypted-key.pkg": F.build_carchive([key, E("PYZ-00.pyz", encrypted, "z", False)],
                                              python_version=version)[0],
        "encrypted-decoy.pkg": F.build_carchive([decoy, E("PYZ-00.pyz", encrypted, "z", False)],
                                                python_version=version)[0],
        "cfb8-keys.pkg": F.build_carchive(
            [decoy, key, E("PYZ-00.pyz", F.build_encrypted_pyz(few, FUZZ_PASSWORD, "cfb8")[0],
                           "z", False)], python_version=version)[0],
        "unlisted.pkg": F.build_carchive([E("PYZ-00.pyz", plain[:14], "z", False),
                                          E("PYZ-01.pyz", plain, "z", True),
                                          E("PYZ-02.pyz", plain, "z", False,
                                            size_override=len(plain) + 1)])[0],
    }


# --------------------------------------------------------------------------- PYZ

def pyz_seeds():
    few = [("alpha", F.PYZ_MODULE, "A = 1\n"), ("pkg", F.PYZ_PKG, ""),
           ("pkg.beta", F.PYZ_MODULE, "B = 2\n"), ("ns", F.PYZ_NSPKG, b"")]
    many = [("m%d" % i if i % 7 else "p%d" % i, F.PYZ_PKG if i % 7 == 0 else F.PYZ_MODULE,
             "V = %d\n" % i) for i in range(40)]
    forms = dict(list_flag=False, entry_tuple_flag=True, info_tuple_flag=True,
                 name_form="z", name_flag=False, int_flag="small", int_refs=True)
    damaged, info = F.build_pyz(few)
    damaged = bytearray(damaged)
    first = info.modules[0]
    damaged[first.position + first.length // 2] ^= 0xFF
    seeds = {
        "demo.pyz": F.build_demo_pyz()[0],
        "few.pyz": F.build_pyz(few)[0],
        "many.pyz": F.build_pyz(many)[0],
        "forms-custom.pyz": F.build_pyz(few, toc_encoder="custom", toc_options=forms)[0],
        "refs.pyz": F.build_pyz(few + [("alpha", F.PYZ_MODULE, "A = 3\n")], toc_encoder="custom",
                                toc_options=dict(name_refs=True, int_refs=True))[0],
        "empty.pyz": F.build_pyz([])[0],
        "negative-count.pyz": F.build_pyz(few, toc_encoder="custom",
                                          toc_options=dict(list_count=-1))[0],
        "damaged.pyz": bytes(damaged),
        "py27-magic.pyz": F.build_pyz(few, magic=b"\x03\xf3\x0d\x0a")[0],
        "py35-magic.pyz": F.build_pyz(few, magic=b"\x17\x0d\x0d\x0a")[0],
        # Encrypted with the password the fuzz target's host gives (FUZZ_PASSWORD).
        "encrypted-ctr.pyz": F.build_encrypted_pyz(few, FUZZ_PASSWORD, "ctr")[0],
        "encrypted-cfb8.pyz": F.build_encrypted_pyz(few, FUZZ_PASSWORD, "cfb8",
                                                    magic=b"\x03\xf3\x0d\x0a")[0],
        # PyInstaller's 17-byte header with its encryption flag, a plain decoy
        # first, a module the key does not open, modules over another's bytes.
        "encrypted-judged.pyz": judged_pyz(few),
        "overlapping.pyz": overlapping_pyz(),
    }
    return seeds


def judged_pyz(modules):
    _, info, _ = F.build_encrypted_pyz(modules, FUZZ_PASSWORD, "ctr")
    stored = [(m.name, m.typecode, m.compressed) for m in info.modules]
    damaged = bytearray(stored[0][2])
    damaged[16:24] = bytes(b ^ 0x5A for b in damaged[16:24])
    stored = ([("decoy", F.PYZ_MODULE, zlib.compress(code("d = 1\n")))]
              + [(stored[0][0], stored[0][1], bytes(damaged))] + stored[1:])
    data = bytearray(F.build_pyz(stored, padding=5)[0])
    data[12] = 1
    return bytes(data)


def overlapping_pyz():
    stream = zlib.compress(code("o = 1\n" * 50))
    toc = [("m%d" % i, (0, 12 + (i % 2), len(stream))) for i in range(4)]
    data = bytearray(F.build_pyz([("m", F.PYZ_MODULE, stream)])[0])
    toc_at = len(data) - len(__import__("marshal").dumps([("m", (0, 12, len(stream)))]))
    return bytes(data[:toc_at]) + __import__("marshal").dumps(toc)


# --------------------------------------------------------------------------- executables

def small_package():
    return F.build_carchive([F.CEntry("a.txt", b"seed data\n", "x", False),
                             F.CEntry("b.bin", bytes(range(40)), "x", True)])[0]


def pe(package, signed=True, plus=True, image=512):
    """A minimal PE (PE32+ or PE32), the package after its image and, when signed, a
    certificate table after the package, 8-byte aligned, named by directory 4."""
    magic, count_offset, optional_size = (0x20B, 108, 240) if plus else (0x10B, 92, 224)
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = struct.pack("<HHIIIHH", 0x8664 if plus else 0x14C, 1, 0, 0, 0, optional_size, 0x22)
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, magic)
    struct.pack_into("<I", optional, count_offset, 16)
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", image, 0x1000, image, 0x200,
                                           0, 0, 0, 0, 0x60000020)
    head = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + section
    body = head.ljust(0x200, b"\0") + bytes((i * 7 + 3) & 0xFF for i in range(image))
    body += package
    if not signed:
        return body
    body += b"\0" * (-len(body) % 8)
    cert = struct.pack("<IHH", 24, 0x200, 2) + b"\x30\x82" + b"\x11" * 14
    directories = 64 + 4 + 20 + count_offset + 4
    out = bytearray(body + cert)
    struct.pack_into("<II", out, directories + 4 * 8, len(body), len(cert))
    return bytes(out)


def elf(package, bits=64, big=False, extra_sections=0):
    """A minimal ELF file whose section "pydata" holds the package, followed by the
    section names and the section header table, as PyInstaller's Linux builds are."""
    e = ">" if big else "<"
    names = b"\0pydata\0.shstrtab\0.text\0"
    text = bytes(range(64))
    header_size, entry_size = (64, 64) if bits == 64 else (52, 40)
    text_at = header_size
    pydata_at = text_at + len(text)
    names_at = pydata_at + len(package)
    table_at = names_at + len(names)
    table_at += -table_at % 8
    sections = [(0, 0, 0, 0, 0), (18, 1, text_at, len(text), 0),
                (1, 1, pydata_at, len(package), 0), (8, 3, names_at, len(names), 0)]
    sections += [(18, 1, text_at, 8, 0)] * extra_sections
    ident = b"\x7fELF" + bytes([2 if bits == 64 else 1, 2 if big else 1, 1]) + b"\0" * 9
    if bits == 64:
        header = ident + struct.pack(e + "HHIQQQIHHHHHH", 2, 0x3E, 1, 0, 0, table_at, 0,
                                     header_size, 56, 0, entry_size, len(sections), 3)
    else:
        header = ident + struct.pack(e + "HHIIIIIHHHHHH", 2, 3, 1, 0, 0, table_at, 0,
                                     header_size, 32, 0, entry_size, len(sections), 3)
    table = b""
    for name, kind, offset, size, link in sections:
        if bits == 64:
            table += struct.pack(e + "IIQQQQIIQQ", name, kind, 0, 0, offset, size, link, 0, 1, 0)
        else:
            table += struct.pack(e + "IIIIIIIIII", name, kind, 0, 0, offset, size, link, 0, 1, 0)
    body = header + text + package + names
    return body + b"\0" * (table_at - len(body)) + table


def macho(package, bits=64, big=False):
    """A thin Mach-O file signed after the package: LC_CODE_SIGNATURE names the
    signature, which starts 16-byte aligned after the package."""
    e = ">" if big else "<"
    header_size = 32 if bits == 64 else 28
    commands = struct.pack(e + "II", 0x2, 24) + b"\0" * 16      # LC_SYMTAB, empty
    commands += struct.pack(e + "IIII", 0x1D, 16, 0, 0)          # LC_CODE_SIGNATURE
    magic = 0xFEEDFACF if bits == 64 else 0xFEEDFACE
    header = struct.pack(e + "IiiIIII", magic, 0x0100000C, 0, 2, 2, len(commands), 0)
    if bits == 64:
        header += b"\0" * 4
    body = (header + commands).ljust(256, b"\0") + package
    body += b"\0" * (-len(body) % 16)
    signature = struct.pack(">II", 0xFADE0CC0, 40) + b"\x22" * 32
    out = bytearray(body + signature)
    struct.pack_into(e + "II", out, header_size + 24 + 8, len(body), len(signature))
    return bytes(out)


def fat(slices, wide=False, align=12):
    """A universal Mach-O file as lipo lays it out: the big-endian fat header and one
    entry per (cputype, image) slice, each slice at the next multiple of 2**align."""
    entry = 32 if wide else 20
    out = bytearray(struct.pack(">II", 0xCAFEBABF if wide else 0xCAFEBABE, len(slices)))
    out += b"\0" * (entry * len(slices))
    for i, (cputype, image) in enumerate(slices):
        offset = -(-len(out) >> align) << align
        out += b"\0" * (offset - len(out)) + image
        if wide:
            struct.pack_into(">IIQQII", out, 8 + entry * i, cputype, 0, offset, len(image), align, 0)
        else:
            struct.pack_into(">IIIII", out, 8 + entry * i, cputype, 0, offset, len(image), align)
    return bytes(out)


def exelayout_seeds():
    package = small_package()
    arm64, x86_64 = 0x0100000C, 0x01000007
    return {
        "macho-fat-first": fat([(arm64, macho(package)), (x86_64, macho(b""))]),
        "macho-fat64-last": fat([(arm64, macho(b"")), (x86_64, macho(package))], wide=True),
        "pe64-signed.exe": pe(package),
        "pe32-signed.exe": pe(package, plus=False),
        "pe64-unsigned.exe": pe(package, signed=False),
        "elf64-pydata": elf(package),
        "elf32be-pydata": elf(package, bits=32, big=True),
        "elf64-many-sections": elf(package, extra_sections=40),
        "macho64-signed": macho(package),
        "macho32be-signed": macho(package, bits=32, big=True),
        "pe64-signed-no-package.exe": pe(b"not a package" * 8),
    }


# --------------------------------------------------------------------------- real samples

def find_package(data):
    """The package that ends with the last cookie in data: (start, end) or None."""
    at = data.rfind(COOKIE_MAGIC)
    while at >= 0:
        for size in (F.COOKIE_SIZE, F.SHORT_COOKIE_SIZE):
            if at + size <= len(data):
                length = struct.unpack_from(">I", data, at + 8)[0]
                end = at + size
                if 0 < length <= end:
                    return end - length, end, size
        at = data.rfind(COOKIE_MAGIC, 0, at)
    return None


def compact_package(data, keep=16384):
    """The package's first bytes of entry data, its TOC and cookie: the real TOC
    with every entry past the kept bytes pointing outside them."""
    found = find_package(data)
    if not found:
        return None
    start, end, cookie_size = found
    cookie = bytearray(data[end - cookie_size:end])
    toc_offset, toc_length = struct.unpack_from(">II", cookie, 12)
    toc = data[start + toc_offset:start + toc_offset + toc_length]
    kept = data[start:start + min(keep, toc_offset)]
    struct.pack_into(">III", cookie, 8, len(kept) + len(toc) + cookie_size, len(kept), len(toc))
    return kept + toc + bytes(cookie), (start, toc_offset, toc)


def pyz_entries(data):
    """The 'z' entries of the package in data (a PYZ each)."""
    found = find_package(data)
    if not found:
        return []
    start, end, cookie_size = found
    toc_offset, toc_length = struct.unpack_from(">II", data, end - cookie_size + 12)
    at, stop, out = start + toc_offset, start + toc_offset + toc_length, []
    while at + 18 <= stop:
        length, position, pack, size, flag, kind = struct.unpack_from(">IIIIBB", data, at)
        if length < 18:
            break
        if kind == ord("z") and flag == 0:
            out.append(data[start + position:start + position + pack])
        at += length
    return out


def compact_pyz(data, keep=16384):
    """The PYZ's header, its first bytes of module data and its real TOC."""
    if data[:4] != F.PYZ_MAGIC or len(data) < 12:
        return None
    toc_offset = struct.unpack_from(">I", data, 8)[0]
    if toc_offset > len(data):
        return None
    kept = data[12:min(toc_offset, 12 + keep)]
    return data[:8] + struct.pack(">I", 12 + len(kept)) + kept + data[toc_offset:]


def derive(real, out):
    written = 0
    for name in sorted(os.listdir(real)):
        path = os.path.join(real, name)
        if not os.path.isfile(path) or name.endswith(".tsv"):
            continue
        with open(path, "rb") as f:
            data = f.read()
        outputs = []
        compact = compact_package(data)
        if compact:
            outputs.append(("carchive", name + ".compact", compact[0]))
            outputs.append(("nested", name + ".compact", compact[0]))
            head = data[:min(len(data), 65536)]
            outputs.append(("exelayout", name + ".head", head))
        for i, pyz in enumerate(pyz_entries(data)):
            outputs.append(("pyz-large", "%s.z%d.pyz" % (name, i), pyz))
            small = compact_pyz(pyz)
            if small:
                outputs.append(("pyz", "%s.z%d.compact.pyz" % (name, i), small))
        small = compact_pyz(data)
        if small:
            outputs.append(("pyz", name + ".compact", small))
        for target, file_name, blob in outputs:
            folder = os.path.join(out, target)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(blob)
            written += 1
    print("%d inputs derived from %s into %s" % (written, real, out))


# --------------------------------------------------------------------------- Nuitka

def nuitka_seeds():
    posix = [NF.File("app.bin", b"\x7fELF" + bytes(range(200)), NF.FLAG_EXEC),
             NF.File("lib/a.so", b"lib " * 40, NF.FLAG_EXEC),
             NF.File("data/empty", b""),
             NF.File("link", target="lib/a.so")]
    plain = posix[:3]
    win = [NF.File("main.exe", b"MZ" + bytes(range(100))), NF.File("lib\\b.dll", b"dll " * 30),
           NF.File("e", b"")]

    def appended(image, body, pad):
        out = image + body
        if pad:
            out += b"\0" * (-len(out) % 8)
        return out + struct.pack("<Q", len(out) - len(image))

    return {
        "stored-fq.bin": NF.payload_bin(posix, "F Q", mode="stored"),
        "stream-fqc.bin": NF.payload_bin(posix, "F Q C", mode="stream"),
        "archive-fqcz.bin": NF.payload_bin(posix, "F Q C Z", mode="archive"),
        "stored-qfc.bin": NF.payload_bin(plain, "Q F C", mode="stored"),
        "wide-q-stream.bin": NF.payload_bin(win, "Q", wide=True, mode="stream"),
        "wide-qc.bin": NF.payload_bin(win, "Q C", wide=True, mode="stored"),
        "resource27.exe": NF.pe(resource27=NF.payload_bin(win, "Q C Z", wide=True, mode="archive")),
        "overlay.exe": appended(NF.pe(), NF.payload_body(win, "Q", wide=True, mode="stored"), True),
        "elf-appended": appended(NF.elf(), NF.payload_body(plain, "F Q", mode="stream"), False),
        "macho-section": NF.macho(NF.payload_bin(posix, "F Q", mode="stored")),
        "fat": NF.fat([NF.macho(b"x" * 64, b"__DATA", b"__data"),
                       NF.macho(NF.payload_bin(plain, "F Q", mode="stream"))]),
        # The payload as a constant blob in the image, found by the scan.
        "blob-rdata.exe": NF.pe(rdata=NF.blob(NF.payload_bin(win, "Q C", wide=True, mode="stored"),
                                              True, b"KAX\xff\0KAYKAY!\0")),
        "blob-rodata": NF.elf(rodata=NF.blob(NF.payload_bin(posix, "F Q", mode="stream"), False,
                                             b"KAXa\0\x01")),
        "macho-payload_bin": NF.macho(NF.payload_bin(plain, "F Q C", mode="stream"),
                                      b"payload_bin", b"payload_bin"),
        # The table of contents.
        "toc-debug.bin": NF.toc_payload(posix, crc=True, zstd_body=True, magic=True),
        "toc-overlay.exe": NF.pe() + NF.toc_payload(win, wide=True),
        "toc-elf": NF.elf(NF.toc_payload(plain, zstd_body=True)),
        "toc-blob": NF.elf(rodata=NF.blob(NF.toc_payload(posix, magic=True))),
        # The 2026 sources' resource modes for an ELF blob.
        "blob-incbin": NF.elf_blob(NF.payload_bin(plain, "F Q", mode="stream"), "incbin"),
        "blob-linker": NF.elf_blob(NF.payload_bin(plain, "F Q C", mode="stored"), "linker"),
        "blob-code": NF.elf_blob(NF.payload_bin(plain, "F Q Z", mode="archive"), "code"),
        # Bytes no file accounts for, between the frame and the trailer.
        "unaccounted.bin": NF.finish(NF.payload_body(plain, "F Q", mode="stream") + b"hidden",
                                     pad=False),
        # Past the 64 KiB that are read once into memory: an image of "KA"
        # hits that each pass the scan's cheap checks (the read budget).
        "hits-past-64k": b"\x7fELF\2\1\1\0" + b"KAXapp.bin\0\x01\x10\0\0\0\0\0\0\0" * 3700,
    }


def write_seeds(out):
    count = 0
    for target, seeds in (("carchive", carchive_seeds()), ("pyz", pyz_seeds()),
                          ("nested", nested_seeds()),
                          ("exelayout", exelayout_seeds()), ("nuitka", nuitka_seeds())):
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, blob in sorted(seeds.items()):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(blob)
            count += 1
    print("%d seeds written into %s" % (count, out))


def main(argv):
    if len(argv) >= 2 and argv[1] == "--derive":
        if len(argv) != 4:
            print(__doc__, file=sys.stderr)
            return 2
        derive(argv[2], argv[3])
        return 0
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__, file=sys.stderr)
        return 2
    write_seeds(argv[1] if len(argv) == 2 else os.path.join(HERE, "corpus"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
