#!/usr/bin/env python3
"""A stand-in of PyInstaller's bootloader, for the tests: runs the package of a
frozen program (standalone, or appended to an executable) in the running Python,
so that a rewritten package shows what its new code prints.

    python3 tests/e2e/bootloader_standin.py FILE

What it does, in the bootloader's order:
  1. finds the package as the bootloader does: the last cookie magic from the end of
     the file; the package starts at the cookie's position + 88 - its length
     (tests/e2e/pyi_reader.py: read_carchive); the cookie's Python must be the
     running one;
  2. imports the package's modules ('m', 'M' entries, in table order) as modules of
     their names: their code unmarshalled (a .pyc header in front is passed over)
     and run, as the bootloader runs PyInstaller's bootstrap modules;
  3. installs an importer over each PYZ entry ('z'): its modules come from the PYZ's
     table of contents, decrypted with the key of the key module
     (pyimod00_crypto_key's "key") where there is one, in the mode that opens them
     (counter mode, as PyInstaller 4 and 5 write; 8-bit cipher feedback, as 3.x did);
  4. runs the scripts ('s' entries) in table order as __main__: compiled code, or
     source text for the oldest builds.

Exit code: the program's (0 when it ends normally), 2 when the file cannot be run,
with the reason on the standard error. Nothing of Tarn is used.
"""

import importlib.abc
import importlib.machinery
import importlib.util
import marshal
import sys
import types
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pyi_reader  # noqa: E402

KEY_MODULE = "pyimod00_crypto_key"
BLOCK = 16


class StandInError(Exception):
    pass


def aes_decrypt(mode: str, key: bytes, iv: bytes, body: bytes) -> bytes:
    """AES-128 in counter or 8-bit cipher feedback mode (python3-cryptography)."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    chosen = modes.CTR(iv) if mode == "ctr" else modes.CFB8(iv)
    decryptor = Cipher(algorithms.AES(key), chosen).decryptor()
    return decryptor.update(body) + decryptor.finalize()


def cipher_key(text) -> bytes:
    """The AES key a --key build derives from the key string: its first 16
    characters, or the string filled with zeros in front to 16."""
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    text = text[:BLOCK] if len(text) >= BLOCK else text.zfill(BLOCK)
    key = text.encode("utf-8")
    if len(key) != BLOCK:
        raise StandInError("key %r does not make a 16-byte AES key" % (text,))
    return key


def code_of(data: bytes, name: str):
    """A module's code: marshalled, with or without a .pyc header in front."""
    if data[:4] == importlib.util.MAGIC_NUMBER:
        data = data[16:]
    try:
        return marshal.loads(data)
    except (ValueError, EOFError, TypeError) as e:
        raise StandInError("%s: the code does not unmarshal: %s" % (name, e))


class PyzImporter(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """The modules of one PYZ entry, as PyInstaller's frozen importer offers them."""

    def __init__(self, pyz: pyi_reader.PyzArchive, key, label: str):
        self.pyz = pyz
        self.label = label
        self.modules = {e.name: e for e in pyz.entries}
        self.key = key
        self.mode = None
        if key is not None:
            self.mode = self._find_mode()

    def _find_mode(self) -> str:
        sample = next((e for e in self.pyz.entries if e.length > BLOCK), None)
        if sample is None:
            return "ctr"
        stored = self.pyz.raw(sample.name)
        for mode in ("ctr", "cfb8"):
            try:
                zlib.decompress(aes_decrypt(mode, self.key, stored[:BLOCK], stored[BLOCK:]))
                return mode
            except zlib.error:
                continue
        raise StandInError("%s: the key opens no module in either mode" % self.label)

    def _code(self, name: str):
        entry = self.modules[name]
        stored = self.pyz.raw(name)
        if not stored:
            return None
        if self.key is not None:
            stored = aes_decrypt(self.mode, self.key, stored[:BLOCK], stored[BLOCK:])
        try:
            return marshal.loads(zlib.decompress(stored))
        except (zlib.error, ValueError, EOFError) as e:
            raise ImportError("%s: module %s (type %d) does not load: %s"
                              % (self.label, name, entry.typecode, e))

    def find_spec(self, fullname, path=None, target=None):
        entry = self.modules.get(fullname)
        if entry is None:
            return None
        package = entry.typecode in (pyi_reader.PYZ_PKG, pyi_reader.PYZ_DATA,
                                     pyi_reader.PYZ_NSPKG)
        return importlib.machinery.ModuleSpec(fullname, self, is_package=package,
                                              origin="%s/%s" % (self.label, fullname))

    def create_module(self, module_spec):
        # The default module object: exec_module fills it.
        return None

    def exec_module(self, module):
        code = self._code(module.__spec__.name)
        if code is not None:
            exec(code, module.__dict__)


def run(path: str) -> int:
    data = Path(path).read_bytes()
    try:
        package = pyi_reader.read_carchive(data)
    except pyi_reader.PyiReadError as e:
        raise StandInError("no package: %s" % e)
    running = sys.version_info[0] * 100 + sys.version_info[1]
    version = package.python_version
    if version < 100:  # PyInstaller up to 4.5: 38 for 3.8
        version = version // 10 * 100 + version % 10
    if version != running:
        raise StandInError("the package is for Python %d.%d, this is %d.%d"
                           % (version // 100, version % 100, running // 100, running % 100))
    entries = [e for e in package.entries if e.typecode != "o"]
    # 2. the package's modules, the key module among them.
    key = None
    for e in entries:
        if e.typecode not in ("m", "M"):
            continue
        module = types.ModuleType(e.name)
        exec(code_of(package.extract(e.name), e.name), module.__dict__)
        sys.modules[e.name] = module
        if e.name == KEY_MODULE:
            key = cipher_key(module.key)
    # 3. the PYZ archives.
    for e in entries:
        if e.typecode != "z":
            continue
        try:
            pyz = pyi_reader.read_pyz(package.extract(e.name), importlib.util.MAGIC_NUMBER)
        except pyi_reader.PyiReadError as err:
            raise StandInError("%s: %s" % (e.name, err))
        sys.meta_path.insert(0, PyzImporter(pyz, key, e.name))
    # 4. the scripts, in table order.
    for e in entries:
        if e.typecode != "s":
            continue
        body = package.extract(e.name)
        try:
            code = marshal.loads(body)
        except (ValueError, EOFError, TypeError):
            code = compile(body, e.name + ".py", "exec")
        main = types.ModuleType("__main__")
        main.__file__ = e.name + ".py"
        sys.modules["__main__"] = main
        try:
            exec(code, main.__dict__)
        except SystemExit as exit:
            return exit.code if isinstance(exit.code, int) else 1
        sys.stdout.flush()
    return 0


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        return run(argv[1])
    except StandInError as e:
        print("bootloader_standin: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
