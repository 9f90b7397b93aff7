"""Encrypted builds (PyInstaller 3.x to 5.x, --key) through the real 7-Zip with
Tarn loaded (TARN_HOST picks the host, see sevenzip.py).

PYZ archives are encrypted here the way each PyInstaller generation did it:
every module's zlib stream behind a 16-byte IV, encrypted with AES-128 in
counter mode (4.x-5.x) or 8-bit cipher feedback mode (3.x), by the openssl
command line (tests/fixtures/pyi_fixtures.py: build_encrypted_pyz). The key is
the --key string, cut or filled with zeros to 16 characters.

What Tarn is expected to do:
  l -slt   an encrypted archive's modules: "Encrypted = +", "Method = AES ZLib";
           a plain archive lists as it always did (no Encrypted line); a
           package with a key module shows "Key = <the key string>"
  x / t    the password comes from 7-Zip (-p, or its prompt on standard input):
           the modules come out as plain ones do (header + inflated code); a
           wrong password is "Wrong password" for every module, with nothing
           written; no password at all ends as 7-Zip's own encrypted archives
           do
"""

import marshal
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import sevenzip
from test_pyz_e2e import expected_paths, pyc_header, seven, toc_of

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

REAL = sevenzip.REAL_SAMPLES_DIR
LAVA = REAL / "lava-py310-win-onedir-encrypted.exe"
LAVA_KEY = "0000000000032393"
PYENV_310 = Path.home() / ".pyenv" / "versions" / "3.10.13" / "bin" / "python3.10"

# A run that waits for a password nobody gives must end well before this.
PROMPT_TIMEOUT = 120

MODULES = [
    ("app", F.PYZ_MODULE, "import app.util\n\ndef main():\n    return app.util.twice(21)\n"),
    ("app.util", F.PYZ_MODULE, "def twice(x):\n    return 2 * x\n" + "# padding\n" * 300),
    ("pkg", F.PYZ_PKG, "NAME = 'pkg'\n"),
    ("pkg.sub", F.PYZ_PKG, ""),
    ("pkg.sub.leaf", F.PYZ_MODULE, "LEAF = [%s]\n" % ", ".join(str(i * i) for i in range(2000))),
]

# (case, mode, key as the build had it, passwords that give the same AES key)
KEYS = [
    ("ctr-16", "ctr", "0000000000032393", ["0000000000032393", "32393"]),
    ("ctr-short", "ctr", "s3cret", ["s3cret", "0000000000s3cret"]),
    ("ctr-long", "ctr", "ThisKeyIsLongerThan16", ["ThisKeyIsLongerThan16", "ThisKeyIsLongerT"]),
    ("cfb8-16", "cfb8", "abcdefghijklmnop", ["abcdefghijklmnop"]),
    ("cfb8-short", "cfb8", "42", ["42", "0000000000000042"]),
    ("cfb8-long", "cfb8", "A much longer key than that", ["A much longer key than that"]),
]

_WRONG_PASSWORD = re.compile(r"^ERROR: Wrong password : (.+)$", re.MULTILINE)

TMP = None


def setUpModule():
    global TMP
    TMP = Path(tempfile.mkdtemp(prefix="tarn-encrypted-"))


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


def fresh(name: str) -> Path:
    path = TMP / name
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def wrong_password_items(result: sevenzip.Result):
    return sorted(m.group(1).strip() for m in _WRONG_PASSWORD.finditer(result.stderr))


def host_path(path: str) -> str:
    """An expected item path as 7-Zip prints it on this host."""
    return path.replace("\\", sevenzip.SEP)


def files_under(folder: Path):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def run_with_input(args, data, timeout=PROMPT_TIMEOUT):
    """7-Zip with data on its standard input (None: a closed one). A run that
    hangs fails the test through TimeoutExpired."""
    seven("i")  # builds and installs first, so that the timeout is 7-Zip's alone
    return sevenzip.run([str(a) for a in args], input=data, timeout=timeout,
                        runner=sevenzip.HOST_SCRIPT)


class GeneratedEncryptedPyzTest(unittest.TestCase):
    """Archives of the running Python's code, encrypted in both modes with keys
    shorter than, as long as and longer than 16 characters."""

    @classmethod
    def setUpClass(cls):
        cls.cases = {}
        for case, mode, key, passwords in KEYS:
            data, info, plain = F.build_encrypted_pyz(MODULES, key, mode)
            path = TMP / ("%s.pyz" % case)
            path.write_bytes(data)
            cls.cases[case] = (path, info, plain, mode, passwords)

    def expected_files(self, info, plain):
        paths = expected_paths(info.toc)
        header = pyc_header(info.magic)
        return {p.replace("\\", "/"): (header + plain[name] if plain[name] else b"")
                for p, (name, _) in zip(paths, info.toc)}

    def test_listing_marks_every_module_encrypted(self):
        for case, (path, info, _, _, _) in self.cases.items():
            with self.subTest(case):
                result = seven("l", "-slt", path)
                self.assertEqual(0, result.returncode, result.describe())
                listing = sevenzip.parse_slt(result.stdout)
                self.assertEqual("ZlibArchive", listing.archive.get("Type"), result.describe())
                self.assertEqual([host_path(p) for p in expected_paths(info.toc)],
                                 listing.paths())
                for item in listing.items:
                    self.assertEqual("+", item.get("Encrypted"), item)
                    self.assertEqual("AES ZLib", item.get("Method"), item)

    def test_every_password_form_extracts_every_module(self):
        for case, (path, info, plain, _, passwords) in self.cases.items():
            for password in passwords:
                with self.subTest(case=case, password=password):
                    out = fresh("x-%s" % case)
                    result = seven("x", "-y", "-p" + password, "-o%s" % out, path)
                    self.assertEqual(0, result.returncode, result.describe())
                    files = files_under(out)
                    self.assertEqual(self.expected_files(info, plain), files)
                    header = len(pyc_header(info.magic))
                    for name, data in files.items():
                        code = marshal.loads(data[header:])
                        self.assertEqual("code", type(code).__name__, name)

    def test_test_mode(self):
        for case, (path, _, _, _, passwords) in self.cases.items():
            with self.subTest(case):
                result = seven("t", "-p" + passwords[0], path)
                self.assertEqual(0, result.returncode, result.describe())
                self.assertIn("Everything is Ok", result.stdout, result.describe())

    def test_a_wrong_password_writes_nothing(self):
        for case, (path, info, _, _, passwords) in self.cases.items():
            with self.subTest(case):
                # Another first character: past the 16th a change would not count.
                wrong = ("x" if passwords[0][0] != "x" else "y") + passwords[0][1:]
                expected = sorted(host_path(p) for p in expected_paths(info.toc))
                tested = seven("t", "-p" + wrong, path)
                self.assertEqual(2, tested.returncode, tested.describe())
                self.assertEqual(expected, wrong_password_items(tested), tested.describe())
                self.assertNotIn("Data Error", tested.stderr)
                out = fresh("wrong-%s" % case)
                extracted = seven("x", "-y", "-p" + wrong, "-o%s" % out, path)
                self.assertEqual(2, extracted.returncode, extracted.describe())
                self.assertEqual(expected, wrong_password_items(extracted), extracted.describe())
                # 7-Zip may leave the files it created: they stay empty.
                for name, data in files_under(out).items():
                    self.assertEqual(b"", data, name)

    def test_a_plain_archive_lists_as_before(self):
        data, _ = F.build_pyz(MODULES)
        path = TMP / "plain.pyz"
        path.write_bytes(data)
        result = seven("l", "-slt", path)
        self.assertEqual(0, result.returncode, result.describe())
        for item in sevenzip.parse_slt(result.stdout).items:
            self.assertEqual(["Path", "Packed Size", "Method", "Type"], list(item), item)
            self.assertEqual("ZLib", item["Method"])


class PasswordPromptTest(unittest.TestCase):
    """7-Zip asks on its console when -p is missing, and reads the answer from
    its standard input."""

    @classmethod
    def setUpClass(cls):
        data, info, _ = F.build_encrypted_pyz(MODULES, "s3cret", "ctr")
        cls.path = TMP / "prompt.pyz"
        cls.path.write_bytes(data)
        cls.items = len(info.toc)
        # 7-Zip's own encrypted archive, made by the same host, answers the
        # same situations for comparison.
        folder = fresh("own")
        (folder / "f.txt").write_bytes(b"own encrypted archive\n")
        cls.own = TMP / "own.zip"
        if cls.own.exists():
            cls.own.unlink()
        made = seven("a", "-pown", cls.own, folder / "f.txt")
        if made.returncode != 0:
            raise AssertionError(made.describe())

    def test_the_typed_key_is_taken(self):
        result = run_with_input(["t", self.path], b"s3cret\n")
        self.assertEqual(0, result.returncode, result.describe())
        self.assertIn("Enter password", result.stdout + result.stderr, result.describe())
        self.assertIn("Everything is Ok", result.stdout, result.describe())

    def test_a_wrong_typed_key_is_a_wrong_password(self):
        result = run_with_input(["t", self.path], b"s3cre\n")
        self.assertEqual(2, result.returncode, result.describe())
        self.assertEqual(self.items, len(wrong_password_items(result)), result.describe())

    def test_no_answer_ends_as_7zips_own_archives_do(self):
        for data in (None, b""):
            with self.subTest(stdin="closed" if data is None else "empty"):
                ours = run_with_input(["t", self.path], data)
                own = run_with_input(["t", self.own], data)
                # Not a crash, not a hang: 7-Zip's own answer to a missing
                # password, whatever it is on this host.
                self.assertNotIn(ours.returncode, (0, sevenzip.SETUP_FAILED), ours.describe())
                self.assertEqual(own.returncode, ours.returncode,
                                 ours.describe() + "\n--- own archive ---\n" + own.describe())
                self.assertIn("Enter password", ours.stdout + ours.stderr, ours.describe())
                self.assertEqual(own.stderr.strip().splitlines()[-1:],
                                 ours.stderr.strip().splitlines()[-1:],
                                 ours.describe() + "\n--- own archive ---\n" + own.describe())


class PackageKeyTest(unittest.TestCase):
    """A package as a --key build makes it: the key module compiled by this
    machine's Python (bare or behind its .pyc header) and the encrypted PYZ."""

    def build(self, key, with_header, mode="ctr"):
        code = F.key_module_code(key)
        module = F.pyc_bytes(code) if with_header else F.code_bytes(code)
        pyz, info, plain = F.build_encrypted_pyz(MODULES, key, mode)
        data, _ = F.build_carchive([
            F.CEntry("struct", F.code_bytes(F.compile_script("x = 1\n", "struct.py")), "m", True),
            F.CEntry(F.KEY_MODULE, module, "m", True),
            F.CEntry("PYZ-00.pyz", pyz, "z", False),
            F.CEntry("main", F.code_bytes(F.compile_script("print(1)\n", "main.py")), "s", True),
        ], python_version=F.running_python_version())
        return data, info, plain

    def test_the_listing_shows_the_key_that_opens_the_pyz(self):
        cases = [("short", "s3cret", True, "ctr"), ("16", "0000000000032393", False, "ctr"),
                 ("long", "ThisKeyIsLongerThan16", True, "cfb8"),
                 ("bare-short", "42", False, "cfb8")]
        for case, key, with_header, mode in cases:
            with self.subTest(case):
                data, info, plain = self.build(key, with_header, mode)
                package = TMP / ("key-%s.pydata" % case)
                package.write_bytes(data)
                listing = seven("l", "-slt", package)
                self.assertEqual(0, listing.returncode, listing.describe())
                props = sevenzip.parse_slt(listing.stdout).archive
                self.assertEqual("+", props.get("Encrypted"), listing.describe())
                self.assertEqual(key, props.get("Key"), listing.describe())

                out = fresh("pkg-%s" % case)
                got = seven("x", "-y", "-o%s" % out, package, "PYZ-00.pyz")
                self.assertEqual(0, got.returncode, got.describe())
                modules = fresh("pkg-%s-modules" % case)
                result = seven("x", "-y", "-p" + props["Key"], "-o%s" % modules,
                               out / "PYZ-00.pyz")
                self.assertEqual(0, result.returncode, result.describe())
                files = files_under(modules)
                self.assertEqual(len(info.toc), len(files))
                header = len(pyc_header(info.magic))
                for name, body in files.items():
                    if body:
                        self.assertEqual("code", type(marshal.loads(body[header:])).__name__, name)

    def test_no_key_line_without_a_key_module(self):
        data, _ = F.build_carchive([F.CEntry("a.txt", b"text\n", "x", False)])
        package = TMP / "nokey.pydata"
        package.write_bytes(data)
        listing = seven("l", "-slt", package)
        self.assertEqual(0, listing.returncode, listing.describe())
        props = sevenzip.parse_slt(listing.stdout).archive
        self.assertNotIn("Key", props)
        self.assertEqual("-", props.get("Encrypted"))


@unittest.skipUnless(LAVA.exists(), "no real samples (../shared/fixtures/real)")
class RealEncryptedSampleTest(unittest.TestCase):
    """A real PyInstaller 5 build for Python 3.10 made with --key."""

    @classmethod
    def setUpClass(cls):
        out = fresh("lava")
        got = seven("x", "-y", "-o%s" % out, LAVA, "PYZ-00.pyz")
        if got.returncode != 0:
            raise AssertionError(got.describe())
        cls.pyz = out / "PYZ-00.pyz"
        cls.data = cls.pyz.read_bytes()
        cls.toc = toc_of(cls.data)

    def test_the_listing_shows_the_key(self):
        listing = seven("l", "-slt", LAVA)
        self.assertEqual(0, listing.returncode, listing.describe())
        props = sevenzip.parse_slt(listing.stdout).archive
        self.assertEqual(LAVA_KEY, props.get("Key"), listing.describe())
        self.assertEqual("+", props.get("Encrypted"), listing.describe())

    def test_every_module_decrypts_as_openssl_does(self):
        self.assertEqual(308, len(self.toc))
        out = fresh("lava-modules")
        result = seven("x", "-y", "-p" + LAVA_KEY, "-o%s" % out, self.pyz)
        self.assertEqual(0, result.returncode, result.describe())
        files = files_under(out)
        self.assertEqual(308, len(files))
        header = pyc_header(self.data[4:8])
        for path, (name, (_, position, length)) in zip(expected_paths(self.toc), self.toc):
            stored = self.data[position:position + length]
            expected = header + zlib.decompress(F.decrypt_module(stored, LAVA_KEY, "ctr"))
            self.assertEqual(expected, files[path.replace("\\", "/")], name)
        if PYENV_310.exists():
            # The code objects load in the Python they were made for.
            script = ("import marshal, pathlib, sys\n"
                      "n = 0\n"
                      "for p in sorted(pathlib.Path(sys.argv[1]).rglob('*.pyc')):\n"
                      "    assert type(marshal.loads(p.read_bytes()[16:])).__name__ == 'code', p\n"
                      "    n += 1\n"
                      "print(n)\n")
            loaded = subprocess.run([str(PYENV_310), "-c", script, str(out)],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(0, loaded.returncode, loaded.stderr)
            self.assertEqual("308", loaded.stdout.strip())

    def test_a_wrong_password(self):
        result = seven("t", "-p0000000000032394", self.pyz)
        self.assertEqual(2, result.returncode, result.describe())
        self.assertEqual(308, len(wrong_password_items(result)), result.describe())

    def test_no_password_in_a_run_without_a_console(self):
        result = run_with_input(["t", self.pyz], None)
        self.assertNotIn(result.returncode, (0, sevenzip.SETUP_FAILED), result.describe())
        self.assertIn("Enter password", result.stdout + result.stderr, result.describe())
        self.assertEqual([], wrong_password_items(result), result.describe())

    def test_the_key_typed_at_the_prompt(self):
        result = run_with_input(["t", self.pyz], (LAVA_KEY + "\n").encode())
        self.assertEqual(0, result.returncode, result.describe())
        self.assertIn("Everything is Ok", result.stdout, result.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
