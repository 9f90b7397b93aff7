"""The Windows and the Linux 7-Zip give the same results with Tarn loaded.

For the generated fixtures (the demo package and its PYZ, the packages and
PYZ archives of the other end-to-end suites, damaged and refused ones, the
signed-executable layouts), every real sample in ../shared/fixtures/real/
(read from there; skipped when absent), the real samples cut short or with
a byte changed, and the PYZ archives found inside the real packages (see
fixture_sets.py), both hosts run `l -slt`, `t` and `x` over all the files in
a few batched runs (-an -ai!PATH ...), and:

  l -slt  give the same archive properties and the same item fields (Path
          modulo the path separator, Size, Packed Size, Method, Type and any
          other field printed), in the same order;
  t       reports the same items ("T <path>" with -bb1) and the same errors for
          each of them, the same verdict per archive and the same exit code;
  x       writes byte-identical files in the same folder tree, and reports
          the same per-item results;

and the whole output of each run is the same text, once the banner (7-Zip's
version line) is dropped, CR LF read as LF and "\\" read as "/" (the Windows
host prints an absolute /x/y as \\x\\y and PYZ folders with "\\").

One difference is the Windows host's own and not Tarn's: 7-Zip for Windows
writes a character that a Windows file name cannot hold (* ? < > | " : and
control characters) as "_", so the Linux tree is compared with those
characters replaced.

The real samples' listings are also run once without -scc, each host
writing in its console's code page, and compared byte for byte: every text
Tarn composes is ASCII.

The comparison needs both hosts and runs once, in the TARN_HOST=linux run
(./test.sh's suite e2e-linux); with TARN_HOST=win it is skipped.
"""

import difflib
import hashlib
import re
import shutil
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import sevenzip
import fixture_sets as S
from fixture_sets import Case, REAL_DIR, MANIFEST

HOSTS = ("win", "linux")
# The fields every item of a Tarn archive must show alike (others printed are
# compared too).
ITEM_FIELDS = ("Path", "Size", "Packed Size", "Method", "Type")

WORK: Optional[Path] = None


# --------------------------------------------------------------------------- running both hosts


def seven(host: str, *args) -> sevenzip.Result:
    return sevenzip.seven(*args, host=host)

def comparable(text: str) -> str:
    """The output without the banner, with LF line ends and "/" for "\\"."""
    text = sevenzip.normalize_newlines(text)
    at = text.find("Scanning the drive for archives:")
    if at >= 0:
        text = text[at:]
    return sevenzip.unify_separators(text)


_ARCHIVE_LINE = re.compile(r"^(?:Listing|Testing|Extracting) archive: (.*)$", re.MULTILINE)


def split_archives(text: str) -> Dict[str, str]:
    """{archive path: its piece of the (comparable) output}."""
    chunks = _ARCHIVE_LINE.split(text)
    return {chunks[i].strip(): chunks[i + 1] for i in range(1, len(chunks) - 1, 2)}


def windows_file_name(path: str) -> str:
    """A relative "/" path as 7-Zip for Windows writes it to disk: characters a
    Windows file name cannot hold become "_"."""
    return re.sub(r'[*?<>|":\x00-\x1f]', "_", path)


def tree(folder: Path) -> Dict[str, Optional[Tuple[int, str]]]:
    """{relative path: (length, sha256)} of every file below folder, and
    {relative path + "/": None} of every folder."""
    out: Dict[str, Optional[Tuple[int, str]]] = {}
    if not folder.is_dir():
        return out
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if path.is_dir():
            out[rel + "/"] = None
        else:
            data = path.read_bytes()
            out[rel] = (len(data), hashlib.sha256(data).hexdigest())
    return out


def text_diff(a: str, b: str, limit: int = 80) -> str:
    lines = list(difflib.unified_diff(a.split("\n"), b.split("\n"), "Windows host",
                                      "Linux host", lineterm="", n=2))
    if len(lines) > limit:
        lines = lines[:limit] + ["... (%d more diff lines)" % (len(lines) - limit)]
    return "\n".join(lines)


@dataclass
class HostRun:
    """One command over one batch of archives on one host."""
    result: sevenzip.Result
    text: str                              # comparable(stdout)
    archives: Dict[str, str]               # split_archives(text)
    out: Optional[Path] = None             # x: the folder with one sub-folder per archive


@dataclass
class Comparison:
    """l -slt, t and x of a set of cases on both hosts: runs[command][switches][host]."""
    cases: List[Case]
    runs: Dict[str, Dict[Tuple[str, ...], Dict[str, HostRun]]] = field(default_factory=dict)

    def groups(self) -> Dict[Tuple[str, ...], List[Case]]:
        return S.groups(self.cases)


COMMANDS = {
    "l": ("l", "-slt"),
    "t": ("t", "-bb1"),
    "x": ("x", "-bb1", "-y"),
}


def compare(cases: Sequence[Case], work: Path, label: str) -> Comparison:
    """Runs every command on both hosts over the cases, one run per command,
    host and group of cases that take the same switches."""
    comparison = Comparison(list(cases))
    for command, head in COMMANDS.items():
        per_group = comparison.runs.setdefault(command, {})
        for n, (switches, group) in enumerate(comparison.groups().items()):
            per_host = per_group.setdefault(switches, {})
            for host in HOSTS:
                args = [*head, *switches, "-bse1", "-sccUTF-8"]
                out = None
                if command == "x":
                    out = work / host / ("%s-%d" % (label, n))
                    args.append("-o%s/*" % out)
                args += S.batch_args(group)
                result = seven(host, *args)
                text = comparable(result.stdout)
                per_host[host] = HostRun(result, text, split_archives(text), out)
    return comparison


# --------------------------------------------------------------------------- the checks

class AgreementChecks:
    """Checks of a Comparison; the TestCase sets `comparison`."""

    comparison: Comparison
    maxDiff = None
    # The share of the files Tarn's formats must open (so that the comparison
    # is not one of refusals only).
    min_opened_share = 0.5

    def each_archive(self, command):
        """(case, key, {host: its piece of the output}, {host: HostRun}) for every case."""
        for switches, per_host in self.comparison.runs[command].items():
            for case in self.comparison.groups()[switches]:
                key = sevenzip.unify_separators(str(case.path))
                yield case, key, {h: per_host[h].archives.get(key) for h in HOSTS}, per_host

    def test_every_archive_is_reported_by_both_hosts(self):
        for command in COMMANDS:
            for case, key, chunks, per_host in self.each_archive(command):
                with self.subTest(command=command, archive=case.path.name):
                    for host in HOSTS:
                        self.assertIsNotNone(chunks[host], "%s: no output for %s\n%s" % (
                            host, key, per_host[host].result.describe()))

    def test_tarn_opened_archives(self):
        opened = 0
        for case, key, chunks, _ in self.each_archive("l"):
            levels = sevenzip.parse_slt(chunks["linux"] or "").levels
            if any(level.get("Type") in ("CArchive", "ZlibArchive") for level in levels):
                opened += 1
        self.assertGreaterEqual(opened, len(self.comparison.cases) * self.min_opened_share)

    def test_listing_item_fields_agree(self):
        for case, key, chunks, per_host in self.each_archive("l"):
            with self.subTest(archive=case.path.name, switches=case.switches):
                win, linux = (sevenzip.parse_slt(chunks[h] or "") for h in HOSTS)
                fields = [[tuple(item.get(k) for k in ITEM_FIELDS) for item in listing.items]
                          for listing in (win, linux)]
                self.assertEqual(fields[0], fields[1],
                                 text_diff(chunks["win"] or "", chunks["linux"] or ""))
                self.assertEqual(win.items, linux.items,
                                 text_diff(chunks["win"] or "", chunks["linux"] or ""))

    def test_archive_properties_agree(self):
        for case, key, chunks, per_host in self.each_archive("l"):
            with self.subTest(archive=case.path.name, switches=case.switches):
                win, linux = (sevenzip.parse_slt(chunks[h] or "") for h in HOSTS)
                self.assertEqual(win.levels, linux.levels,
                                 text_diff(chunks["win"] or "", chunks["linux"] or ""))
                self.assertEqual(win.archive_notes, linux.archive_notes)

    def test_test_results_agree_item_by_item(self):
        for case, key, chunks, per_host in self.each_archive("t"):
            with self.subTest(archive=case.path.name, switches=case.switches):
                self.assertEqual(chunks["win"], chunks["linux"],
                                 text_diff(chunks["win"] or "", chunks["linux"] or ""))

    def test_extraction_reports_agree(self):
        for case, key, chunks, per_host in self.each_archive("x"):
            with self.subTest(archive=case.path.name, switches=case.switches):
                self.assertEqual(chunks["win"], chunks["linux"],
                                 text_diff(chunks["win"] or "", chunks["linux"] or ""))

    def test_extracted_files_are_byte_identical(self):
        for switches, per_host in self.comparison.runs["x"].items():
            for case in self.comparison.groups()[switches]:
                with self.subTest(archive=case.path.name, switches=switches):
                    win = tree(per_host["win"].out / case.path.stem)
                    linux = {windows_file_name(p): d for p, d in
                             tree(per_host["linux"].out / case.path.stem).items()}
                    self.assertEqual(sorted(win), sorted(linux))
                    self.assertEqual(win, linux)

    def test_exit_codes_agree(self):
        for command in COMMANDS:
            for switches, per_host in self.comparison.runs[command].items():
                with self.subTest(command=command, switches=switches):
                    self.assertEqual(per_host["win"].result.returncode,
                                     per_host["linux"].result.returncode,
                                     per_host["linux"].result.describe())

    def test_whole_outputs_agree(self):
        for command in COMMANDS:
            for switches, per_host in self.comparison.runs[command].items():
                with self.subTest(command=command, switches=switches):
                    self.assertEqual(per_host["win"].text, per_host["linux"].text,
                                     text_diff(per_host["win"].text, per_host["linux"].text))


# --------------------------------------------------------------------------- the comparisons

def setUpModule():
    global WORK
    if sevenzip.HOST != "linux":
        return
    WORK = Path(tempfile.mkdtemp(prefix="tarn-hosts-agree-"))


def tearDownModule():
    if WORK is not None:
        shutil.rmtree(WORK, ignore_errors=True)


ONCE = "compares both hosts once, in the TARN_HOST=linux run"


@unittest.skipUnless(sevenzip.HOST == "linux", ONCE)
class GeneratedFixturesAgreeTest(AgreementChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cases = S.generated_cases(WORK / "generated")
        cls.comparison = compare(cases, WORK / "out", "generated")


# --------------------------------------------------------------------------- real samples

_real: Optional[Comparison] = None


def real_comparison() -> Comparison:
    """The comparison of the real samples, made once for the two classes below."""
    global _real
    if _real is None:
        cases = S.real_cases()
        if not cases:
            raise unittest.SkipTest("no real samples in %s" % REAL_DIR)
        _real = compare(cases, WORK / "out", "real")
    return _real


@unittest.skipUnless(sevenzip.HOST == "linux", ONCE)
@unittest.skipUnless(REAL_DIR.is_dir(), "no real samples in %s" % REAL_DIR)
class RealSamplesAgreeTest(AgreementChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.comparison = real_comparison()

    def test_every_sample_is_compared(self):
        names = {c.path.name for c in self.comparison.cases}
        if MANIFEST.exists():
            self.assertLessEqual({r["file"] for r in S.C.read_manifest()}, names)


def comparable_bytes(data: bytes) -> bytes:
    """comparable() on the bytes as the console was given them."""
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    at = data.find(b"Scanning the drive for archives:")
    if at >= 0:
        data = data[at:]
    return data.replace(b"\\", b"/")


@unittest.skipUnless(sevenzip.HOST == "linux", ONCE)
@unittest.skipUnless(REAL_DIR.is_dir(), "no real samples in %s" % REAL_DIR)
class RealSamplesConsoleBytesAgreeTest(unittest.TestCase):
    """The real samples' listings once without -scc, each host writing in its
    console's own code page: what Tarn composes is ASCII, so the bytes are
    the same (the samples' names are ASCII too)."""

    def test_listing_bytes_agree(self):
        cases = S.real_cases()
        if not cases:
            self.skipTest("no real samples in %s" % REAL_DIR)
        for switches, group in S.groups(cases).items():
            with self.subTest(switches=switches):
                out = {}
                for host in HOSTS:
                    result = seven(host, "l", "-slt", *switches, *S.batch_args(group))
                    out[host] = comparable_bytes(result.stdout_bytes)
                self.assertIn(b"PyInstaller = ", out["linux"])
                self.assertEqual(out["win"], out["linux"], text_diff(
                    out["win"].decode("latin-1"), out["linux"].decode("latin-1")))
                self.assertTrue(out["linux"].isascii(), [
                    line for line in out["linux"].split(b"\n") if not line.isascii()][:5])


@unittest.skipUnless(sevenzip.HOST == "linux", ONCE)
@unittest.skipUnless(REAL_DIR.is_dir(), "no real samples in %s" % REAL_DIR)
class EmbeddedPyzAgreeTest(AgreementChecks, unittest.TestCase):
    """The PYZ archives inside the real packages, as extracted."""

    @classmethod
    def setUpClass(cls):
        real = real_comparison()
        roots = [(case.path.stem, per_host["linux"].out / case.path.stem)
                 for switches, per_host in real.runs["x"].items()
                 for case in real.groups()[switches]]
        cases = S.embedded_pyz_cases(roots, WORK / "embedded")
        if not cases:
            raise unittest.SkipTest("no PYZ inside the real packages")
        cls.comparison = compare(cases, WORK / "out", "embedded")



@unittest.skipUnless(sevenzip.HOST == "linux", ONCE)
@unittest.skipUnless(REAL_DIR.is_dir(), "no real samples in %s" % REAL_DIR)
class DamagedRealSamplesAgreeTest(AgreementChecks, unittest.TestCase):
    """The real samples cut by one byte, cut in half, and with a byte changed."""

    # Those cut short are refused; most of those with a byte changed open.
    min_opened_share = 0.25

    @classmethod
    def setUpClass(cls):
        cases = S.damaged_real_cases(WORK / "damaged-real")
        if not cases:
            raise unittest.SkipTest("no real samples in %s" % REAL_DIR)
        cls.comparison = compare(cases, WORK / "out", "damaged-real")


if __name__ == "__main__":
    unittest.main(verbosity=2)
