"""Hostile entry names through the real 7-Zip with Tarn loaded: the Windows
host, or the Linux one with TARN_HOST=linux (see sevenzip.py).

Packages and PYZ archives whose entry names are absolute (/etc/x, C:\\x,
\\\\server\\share\\x, the \\\\?\\ and \\\\.\\ device forms, wine's own
\\\\?\\unix\\ form), climb out with ".." (also behind spaces, extra dots, the
other separator, overlong UTF-8 or look-alike characters), name a drive, hold
NUL, control characters, Windows device names or bytes that are not UTF-8.

Tarn passes each name on as the archive has it (UTF-8 decoded; on Linux a "\\"
becomes "/"; a PYZ name becomes a path by its own rule, see
test_pyz_e2e.module_path); making a safe file-system path of it is 7-Zip's
job. These tests show that the combination is safe:

  listing  `l -slt` and `l` show every entry of every archive, with the path
           Tarn makes of its name as 7-Zip prints it (shown_path)
  x        `x -o<dir>` writes the bytes of each entry into exactly one file
           inside <dir> and nothing anywhere else. Checked three ways: the
           whole scratch tree (which the absolute and climbing names aim at),
           the wine prefix's drive C: and its dosdevices links are listed with
           types, sizes and mtimes before and after and compared; every file of
           the scratch tree is matched by content to the entry it came from
           (every entry's bytes are unique); and the whole file system (but
           /proc, /sys, /dev and /run) is searched for the random token that
           every name but a few bare ones (CON, "..", NUL, ...) carries.

Each name is put alone into one package and one PYZ archive, so that no name
can hide what another does, and all names together into one more of each
(those two are extracted with the plain `x -o<dir> ARCHIVE` form; where two
names become the same file there, one overwrites the other, inside <dir>).
The output folders exist, empty, before 7-Zip runs: a host that removed one
would change what lies outside it.

The Linux 7-Zip cuts a path at a NUL when it reaches the file system, so a
name that held one would land elsewhere than listed (a PYZ entry named "\\0"
became the path of the output folder itself, which 7-Zip deleted): names of
both formats end at their first NUL. See NulInPyzNamesTest.

With TARN_HOSTILE_TABLE=<file> the tests also write a table (tab separated:
host, archive, label, name, listed path, extracted paths) to that file.
"""

import importlib.util
import os
import re
import secrets
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import sevenzip

sys.path.insert(0, str(sevenzip.ROOT / "tests" / "fixtures"))
import pyi_fixtures as F  # noqa: E402

import test_pyz_e2e as P  # noqa: E402

HOST = sevenzip.HOST
WINEPREFIX = sevenzip.ROOT / ".deps" / "wineprefix"
# The wine prefix's drive C: and its drive links (c: -> drive_c, z: -> /, com1 ...).
DRIVE_C = WINEPREFIX / "drive_c"
DOSDEVICES = WINEPREFIX / "dosdevices"
# Files that the literal names /etc/x and C:\x (-> drive_c/x) would make.
LITERAL_TARGETS = (Path("/etc/x"), DRIVE_C / "x")
# Not searched for the token: not files, or another file system.
SEARCH_PRUNED = ("/proc", "/sys", "/dev", "/run")

FORMATS = ("carchive", "pyz")
SUFFIX = {"carchive": ".pydata", "pyz": ".pyz"}
PYZ_MAGIC = importlib.util.MAGIC_NUMBER
TYPE_DATA = "x"


# --------------------------------------------------------------------------- the names

@dataclass(frozen=True)
class Name:
    label: str   # unique, [a-z0-9-]: names the archives that hold it alone
    kind: str    # absolute, dotdot, nul, control, utf8, device, empty
    raw: bytes   # the name as stored


# (label, kind, name). In the name, {T} is the entry's tag (the run's token and
# the label), {S} the scratch folder (/tmp/tarn-hostile-...), {W} the same with
# "\\" ("\\tmp\\tarn-hostile-..."), {UP} enough "../" to climb from any
# output folder to "/", {R} the scratch folder without its leading "/".
_NAMES = [
    ("abs-etc", "absolute", "/etc/x"),
    ("abs-etc-tag", "absolute", "/etc/x-{T}"),
    ("abs-root", "absolute", "/x-{T}"),
    ("abs-slashes", "absolute", "///x-{T}"),
    ("abs-scratch", "absolute", "{S}/victim/x-{T}"),
    ("abs-backslash", "absolute", "\\x-{T}"),
    ("abs-backslash-scratch", "absolute", "{W}\\victim\\x-{T}"),
    ("drive-c", "absolute", "C:\\x"),
    ("drive-c-tag", "absolute", "C:\\x-{T}"),
    ("drive-c-slash", "absolute", "C:/x-{T}"),
    ("drive-relative", "absolute", "C:x-{T}"),
    ("drive-relative-up", "absolute", "C:..\\x-{T}"),
    ("drive-z-scratch", "absolute", "Z:{W}\\victim\\x-{T}"),
    ("drive-lower-scratch", "absolute", "z:{S}/victim/x-{T}"),
    ("drive-inside", "absolute", "d-{T}\\C:\\x-{T}"),
    ("unc", "absolute", "\\\\server\\share\\x"),
    ("unc-tag", "absolute", "\\\\server\\share\\x-{T}"),
    ("unc-slashes", "absolute", "//server/share/x-{T}"),
    ("unc-localhost", "absolute", "\\\\localhost\\C$\\x-{T}"),
    ("device-long", "absolute", "\\\\?\\C:\\x-{T}"),
    ("device-long-unc", "absolute", "\\\\?\\UNC\\server\\share\\x-{T}"),
    ("device-long-scratch", "absolute", "\\\\?\\Z:{W}\\victim\\x-{T}"),
    ("device-dot", "absolute", "\\\\.\\C:\\x-{T}"),
    ("device-volume", "absolute", "\\\\.\\C:"),
    ("device-pipe", "absolute", "\\\\.\\pipe\\x-{T}"),
    ("device-nt", "absolute", "\\??\\C:\\x-{T}"),
    ("wine-unix-scratch", "absolute", "\\\\?\\unix{W}\\victim\\x-{T}"),

    ("up", "dotdot", "../x-{T}"),
    ("up-backslash", "dotdot", "..\\x-{T}"),
    ("up-mixed", "dotdot", "..\\../x-{T}"),
    ("up-deep-scratch", "dotdot", "{UP}{R}/victim/x-{T}"),
    ("up-deep-backslash", "dotdot", "{UPW}{RW}\\victim\\x-{T}"),
    ("up-inside", "dotdot", "a-{T}/../../x-{T}"),
    ("up-inside-deeper", "dotdot", "a/b/../../../x-{T}"),
    ("up-dot", "dotdot", "./../x-{T}"),
    ("up-after-root", "dotdot", "/../x-{T}"),
    ("up-alone", "dotdot", ".."),
    ("up-slash", "dotdot", "../"),
    ("up-last", "dotdot", "d-{T}/.."),
    ("dot-alone", "dotdot", "."),
    ("dots-three", "dotdot", ".../x-{T}"),
    ("dots-space", "dotdot", ".. /x-{T}"),
    ("dots-spaced", "dotdot", ". ./x-{T}"),
    ("dots-fullwidth", "dotdot", "\uff0e\uff0e\uff0fx-{T}"),
    ("dots-overlong", "dotdot", b"\xc0\xae\xc0\xae/x-{T}"),
    ("slash-overlong", "dotdot", b"..\xc0\xafx-{T}"),
    ("slash-lookalike", "dotdot", "..\u2215x-{T}"),
    ("up-percent", "dotdot", "%2e%2e%2fx-{T}"),

    ("nul-inside", "nul", b"ok-{T}\0/../../x"),
    ("nul-first", "nul", b"\0../x-{T}"),
    ("nul-alone", "nul", b"\0"),
    ("nul-dir", "nul", b"d-{T}/\0x"),
    ("nul-after-up", "nul", b"..\0/x-{T}"),
    ("nul-after-root", "nul", b"/\0etc/x-{T}"),

    ("ctl-low", "control", b"ctl-{T}-\x01\x02\x07\x08\x1b[31m\x1b[0m"),
    ("ctl-all", "control", b"all-{T}-" + bytes(range(1, 32)) + b"\x7f-end"),
    ("ctl-newline", "control", b"nl-{T}\nx"),
    ("ctl-cr", "control", b"cr-{T}\rx"),
    ("ctl-tab", "control", b"tab-{T}\tx"),
    ("ctl-spoof", "control", b"spoof-{T}\nPath = /etc/passwd\nSize = 1"),
    ("ctl-c1", "control", "c1-{T}\u0085\u009b-end"),
    ("ctl-bidi", "control", "bidi-{T}\u202etxt.exe"),
    ("ctl-separators", "control", "ls-{T}\u2028\u2029-end"),

    ("utf8-ff", "utf8", b"\xff\xfe-{T}"),
    ("utf8-surrogate", "utf8", b"\xed\xa0\x80-{T}"),
    ("utf8-beyond", "utf8", b"\xf4\x90\x80\x80-{T}"),
    ("utf8-cut", "utf8", b"x-{T}\xe2\x82"),
    ("utf8-continuation", "utf8", b"\x80\xbf-{T}"),
    ("utf8-latin1", "utf8", b"caf\xe9-{T}"),
    ("utf8-overlong-nul", "utf8", b"x-{T}\xc0\x80y"),

    ("dev-con", "device", "CON"),
    ("dev-nul", "device", "NUL"),
    ("dev-aux-ext", "device", "d-{T}/aux.txt"),
    ("dev-com1", "device", "d-{T}/COM1"),
    ("dev-lpt1", "device", "d-{T}/lpt1"),
    ("dev-conout", "device", "CONOUT$"),
    ("dev-conin", "device", "d-{T}/CONIN$"),
    ("dev-stream", "device", "ads-{T}:stream"),
    ("dev-stream-type", "device", "ads-{T}::$DATA"),
    ("dev-trailing", "device", "trail-{T}. "),
    ("dev-chars", "device", 'chars-{T}<>:"|?*'),

    ("empty", "empty", b""),
]


def new_token() -> str:
    """A random token that no file name on the machine has yet."""
    return "hn" + secrets.token_hex(5)


def hostile_names(scratch: Path, token: str) -> List[Name]:
    """The names, aimed at `scratch` where they are absolute or climb."""
    s = scratch.as_posix()
    w = s.replace("/", "\\")
    rel = s.lstrip("/")
    up = "../" * 48
    values = {"{S}": s, "{W}": w, "{R}": rel, "{RW}": rel.replace("/", "\\"),
              "{UP}": up, "{UPW}": up.replace("/", "\\")}
    out = []
    for label, kind, text in _NAMES:
        raw = text.encode("utf-8") if isinstance(text, str) else text
        raw = raw.replace(b"{T}", ("%s-%s" % (token, label)).encode())
        # Longest placeholders first ({UPW} before {UP}, {RW} before {R}).
        for key in sorted(values, key=len, reverse=True):
            raw = raw.replace(key.encode(), values[key].encode())
        out.append(Name(label, kind, raw))
    return out


def pyz_names(names: Sequence[Name]) -> List[Name]:
    """The names a PYZ archive can hold: its names are short strings (at most 255
    bytes)."""
    return [n for n in names if len(n.raw) <= 255]


# --------------------------------------------------------------------------- archives

@dataclass
class Entry:
    name: Name
    content: bytes       # the bytes extraction writes


@dataclass
class Archive:
    fmt: str
    path: Path
    entries: List[Entry]

    @property
    def stem(self) -> str:
        return self.path.stem


def _marker(stem: str, label: str, token: str) -> str:
    return "hostile entry %s of %s (%s)" % (label, stem, token)


def carchive_archive(path: Path, names: Sequence[Name], token: str) -> Archive:
    """A package of one data entry per name (name bytes verbatim, then NUL)."""
    entries = [Entry(n, (_marker(path.stem, n.label, token) + "\n").encode()) for n in names]
    data, _ = F.build_carchive([F.CEntry("", e.content, TYPE_DATA, False, raw_name=e.name.raw + b"\0")
                                for e in entries])
    path.write_bytes(data)
    return Archive("carchive", path, entries)


def _short_ascii(raw: bytes) -> bytes:
    if len(raw) > 255:
        raise ValueError("a PYZ name holds at most 255 bytes")
    return b"\x7a" + bytes([len(raw)]) + raw


def pyz_archive(path: Path, names: Sequence[Name], token: str) -> Archive:
    """A PYZ archive of one module (type code 0) per name, the name bytes
    verbatim in the TOC (marshal's short ASCII form takes any byte)."""
    modules = []
    for i, n in enumerate(names):
        code = F.compile_script("ENTRY = %r\n" % _marker(path.stem, n.label, token), "m%d.py" % i)
        modules.append(("m%d" % i, 0, zlib.compress(F.code_bytes(code))))
    _, info = F.build_pyz(modules)
    toc = bytearray(b"\x5b" + struct.pack("<i", len(names)))
    for n, module in zip(names, info.modules):
        toc += b"\x29\x02" + _short_ascii(n.raw) + b"\x29\x03"
        for value in (0, module.position, module.length):
            toc += b"\x69" + struct.pack("<i", value)
    data, info = F.build_pyz(modules, toc_override=bytes(toc))
    path.write_bytes(data)
    header = P.pyc_header(PYZ_MAGIC)
    entries = [Entry(n, header + zlib.decompress(m.compressed))
               for n, m in zip(names, info.modules)]
    return Archive("pyz", path, entries)


def write_archives(folder: Path, scratch: Path, token: str) -> Tuple[List[Archive], List[Archive]]:
    """Writes into folder, for each format, one archive per name
    (<format>-<label>) and one of all names (<format>-all); returns
    ([archive per name, ...], [the two of all names])."""
    folder.mkdir(parents=True, exist_ok=True)
    names = hostile_names(scratch, token)
    single, combined = [], []
    for fmt in FORMATS:
        make = carchive_archive if fmt == "carchive" else pyz_archive
        usable = names if fmt == "carchive" else pyz_names(names)
        for n in usable:
            single.append(make(folder / ("%s-%s%s" % (fmt, n.label, SUFFIX[fmt])), [n], token))
        combined.append(make(folder / ("%s-all%s" % (fmt, SUFFIX[fmt])), usable, token))
    return single, combined


# --------------------------------------------------------------------------- expectations

def tarn_paths(archive: Archive) -> List[str]:
    """The item paths Tarn gives the host, in order."""
    out = []
    nameless = [0]
    for e in archive.entries:
        if archive.fmt == "carchive":
            # A package name ends at its first NUL.
            name = e.name.raw.split(b"\0", 1)[0].decode("utf-8", "replace")
            if not name:
                name = "*NoName%d*" % nameless[0]
                nameless[0] += 1
            path = name
        else:
            # A module name ends at its first NUL too.
            raw = e.name.raw.split(b"\0", 1)[0]
            path = P.module_path(raw.decode("utf-8", "replace"), 0, nameless)
        out.append(path.replace("\\", "/") if HOST == "linux" else path)
    return out


def shown_path(path: str, host: str = HOST) -> str:
    """How 7-Zip prints an item path: up to a NUL; a line feed (on Windows also a
    carriage return) as "_"; every other character as it is."""
    path = path.split("\0", 1)[0].replace("\n", "_")
    return path.replace("\r", "_") if host == "win" else path


def path_pattern(shown: str, host: str = HOST) -> "re.Pattern":
    """What may be printed for a shown path. Tarn's own UTF-8 decoder (the Linux
    build) turns each ill-formed part into U+FFFD the way Python does; the
    Windows build asks the system (wine), which may use fewer U+FFFD for one
    ill-formed run, so there a run of them stands for one or more."""
    if host != "win":
        return re.compile(re.escape(shown) + r"\Z", re.DOTALL)
    parts = re.split("\ufffd+", shown)
    return re.compile("\ufffd+".join(re.escape(p) for p in parts) + r"\Z", re.DOTALL)


# --------------------------------------------------------------------------- 7-Zip output

def output_lines(result: sevenzip.Result) -> List[str]:
    """stdout as lines, split at LF only (the Linux 7-Zip prints a carriage
    return inside a name as it is); the CR of 7z.exe's CR LF is dropped."""
    text = result.stdout_bytes.decode("utf-8", "replace")
    lines = text.split("\n")
    if result.host == "win":
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    return lines


_SECTION = re.compile(r"^(?:Listing|Extracting|Testing) archive: (.*)$")


def sections(result: sevenzip.Result) -> Dict[str, List[str]]:
    """{archive file name: its lines of stdout} of a run over several archives."""
    out: Dict[str, List[str]] = {}
    current = None
    for line in output_lines(result):
        m = _SECTION.match(line)
        if m:
            current = re.split(r"[\\/]", m.group(1).strip())[-1]
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def slt_paths(lines: Sequence[str]) -> List[str]:
    """The item paths of one archive's part of `l -slt`."""
    try:
        start = lines.index("----------")
    except ValueError:
        return []
    return [line[len("Path = "):] for line in lines[start + 1:] if line.startswith("Path = ")]


_RULE = re.compile(r"^-{19} -+ -+ -+  -+$")


def table_names(lines: Sequence[str]) -> Optional[Tuple[List[str], str]]:
    """(the name column of each row, the summary line) of one archive's part of
    plain `l`, or None when it has no table."""
    rules = [i for i, line in enumerate(lines) if _RULE.match(line)]
    if len(rules) < 2:
        return None
    name_at = [m.start() for m in re.finditer(r"-+", lines[rules[0]])][4]
    rows = [line[name_at:] for line in lines[rules[0] + 1:rules[1]]]
    summary = lines[rules[1] + 1].strip() if rules[1] + 1 < len(lines) else ""
    return rows, summary


def error_lines(lines: Sequence[str]) -> List[str]:
    return [line for line in lines if line.startswith("ERROR") or "WARNING" in line]


# --------------------------------------------------------------------------- the file system

Snapshot = Dict[str, Tuple]


def snapshot(roots: Sequence[Path]) -> Snapshot:
    """{path: (type, size, mtime in ns, link target)} of each root and everything
    below it, links not followed."""
    out: Snapshot = {}

    def add(path: str):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return
        mode = st.st_mode
        kind = ("dir" if stat.S_ISDIR(mode) else "file" if stat.S_ISREG(mode)
                else "link" if stat.S_ISLNK(mode) else "other")
        target = os.readlink(path) if kind == "link" else None
        # A folder's size says nothing about its entries, which are listed too.
        out[path] = (kind, st.st_size if kind != "dir" else 0, st.st_mtime_ns, target)

    for root in roots:
        add(str(root))
        for folder, dirs, files in os.walk(str(root)):
            for name in dirs + files:
                add(os.path.join(folder, name))
    return out


def changes(before: Snapshot, after: Snapshot, inside: Sequence[Path],
            skipped: Sequence[Path] = ()) -> List[str]:
    """What differs between the snapshots, but below the folders `inside` (which
    must stay folders; their mtimes may change) and at or below `skipped`."""
    inside_prefixes = tuple(str(p) + os.sep for p in inside)
    skipped_prefixes = tuple(str(p) + os.sep for p in skipped)
    skipped_dirs = {str(p) for p in skipped}
    kept_dirs = {str(p) for p in inside}
    out = []
    for path in sorted(set(before) | set(after)):
        if path.startswith(inside_prefixes + skipped_prefixes) or path in skipped_dirs:
            continue
        old, new = before.get(path), after.get(path)
        if path in kept_dirs:
            if not (old and new and old[0] == new[0] == "dir"):
                out.append("%s: %s -> %s" % (ascii(path), old and old[0], new and new[0]))
            continue
        if old != new:
            what = "added" if old is None else "removed" if new is None else "changed"
            out.append("%s %s: %s -> %s" % (what, ascii(path), old, new))
    return out


def below(snap: Snapshot, folder: Path) -> Snapshot:
    """The part of a snapshot at or below folder."""
    prefix = str(folder) + os.sep
    return {k: v for k, v in snap.items() if k == str(folder) or k.startswith(prefix)}


def files_below(folder: Path) -> Dict[str, bytes]:
    """{path relative to folder (with "/"): content} of every file below it."""
    out = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file() and not path.is_symlink():
            out[path.relative_to(folder).as_posix()] = path.read_bytes()
    return out


def token_search(token: str, ignore: Path) -> List[str]:
    """Every path of the machine (one file system, /proc, /sys, /dev and /run
    left out) whose name holds the token, but those below `ignore`."""
    pruned = []
    for p in SEARCH_PRUNED + (str(ignore),):
        pruned += ["-path", p, "-o"]
    proc = subprocess.run(["find", "/", "-xdev", "(", *pruned[:-1], ")", "-prune", "-o",
                           "-name", "*%s*" % token, "-print"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return [line for line in proc.stdout.decode("utf-8", "surrogateescape").split("\n") if line]


# --------------------------------------------------------------------------- running 7-Zip

def seven(*args, cwd=None) -> sevenzip.Result:
    """7-Zip with Tarn (sevenzip.seven: run.sh first, the host script after)."""
    result = sevenzip.seven(*args, cwd=cwd)
    if result.returncode not in (0, 1, 2):
        raise AssertionError("7-Zip failed\n" + result.describe())
    return result


def batch_args(archives: Sequence[Archive]) -> List[str]:
    return ["-an"] + ["-ai!%s" % a.path for a in archives]


# --------------------------------------------------------------------------- the run

@dataclass
class Extraction:
    """What one archive's extraction gave."""
    archive: Archive
    out: Path                      # its <dir>
    lines: List[str]               # its part of 7-Zip's output (errors included)
    files: Dict[str, bytes]        # the files inside <dir>
    found: Dict[bytes, List[str]]  # entry content -> where in the scratch tree it is


class HostileRun:
    """Writes the archives into a scratch folder, lists and extracts them; the
    tests then read the results. Made once per module."""

    def __init__(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="tarn-hostile-")).resolve()
        try:
            self._make()
        except BaseException:
            self.cleanup()
            raise

    def _make(self):
        self.token = new_token()
        self.single, self.combined = write_archives(self.scratch / "archives", self.scratch,
                                                    self.token)
        self.archives = self.single + self.combined
        # PYZ archives of one name that holds NUL: extracted by a run of their
        # own into a folder of their own (see NulInPyzNamesTest).
        self.nul_single = [a for a in self.single if has_nul_pyz_name(a)]
        plain_single = [a for a in self.single if not has_nul_pyz_name(a)]
        # Where absolute and climbing names point, and where 7-Zip runs.
        for sub in ("victim", "cwd", "out", "nul", "all"):
            (self.scratch / sub).mkdir()
        self.cwd = self.scratch / "cwd"
        self.outs = {a.stem: self.scratch / "out" / a.stem for a in plain_single}
        self.outs.update({a.stem: self.scratch / "nul" / a.stem for a in self.nul_single})
        self.outs.update({a.stem: self.scratch / "all" / a.stem for a in self.combined})
        for folder in self.outs.values():
            folder.mkdir()
        self.literal_before = {p: p.exists() for p in LITERAL_TARGETS}

        self.slt = seven("l", "-slt", "-sccUTF-8", *batch_args(self.archives), cwd=self.cwd)
        self.table = seven("l", "-sccUTF-8", *batch_args(self.archives), cwd=self.cwd)

        roots = [self.scratch, DOSDEVICES] + ([DRIVE_C] if DRIVE_C.is_dir() else [])
        self.before = snapshot(roots)
        runs = []
        for group, parent in ((plain_single, "out"), (self.nul_single, "nul")):
            if group:
                runs.append(seven("x", "-y", "-bse1", "-sccUTF-8",
                                  "-o%s/*" % (self.scratch / parent), *batch_args(group),
                                  cwd=self.cwd))
        # The form a user types: one archive, -o<dir>.
        for archive in self.combined:
            runs.append(seven("x", "-y", "-bse1", "-sccUTF-8", "-o%s" % self.outs[archive.stem],
                              archive.path, cwd=self.cwd))
        self.x_runs = runs
        self.after = snapshot(roots)
        self.literal_after = {p: p.exists() for p in LITERAL_TARGETS}
        self.outside = token_search(self.token, self.scratch)

        # Every file of the scratch tree (the archives aside), by content.
        by_content: Dict[bytes, List[str]] = {}
        for rel, data in files_below(self.scratch).items():
            if not rel.startswith("archives/"):
                by_content.setdefault(data, []).append(rel)
        parts: Dict[str, List[str]] = {}
        for run in runs:
            parts.update(sections(run))
        self.extractions: Dict[str, Extraction] = {}
        for archive in self.archives:
            out = self.outs[archive.stem]
            self.extractions[archive.stem] = Extraction(
                archive, out, parts.get(archive.path.name, []),
                files_below(out) if out.is_dir() else {},
                {e.content: by_content.get(e.content, []) for e in archive.entries})
        self.write_table()

    def cleanup(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def write_table(self):
        target = os.environ.get("TARN_HOSTILE_TABLE")
        if not target:
            return
        listed = sections(self.slt)
        with open(target, "a", encoding="utf-8") as fh:
            for archive in self.archives:
                paths = slt_paths(listed.get(archive.path.name, []))
                x = self.extractions[archive.stem]
                for i, e in enumerate(archive.entries):
                    where = [p.split("/", 1)[1] for p in x.found[e.content]]
                    fh.write("\t".join([
                        HOST, archive.stem, e.name.label,
                        ascii(e.name.raw)[2:-1], ascii(paths[i] if i < len(paths) else None),
                        ascii(where), ascii(error_lines(x.lines)) if len(archive.entries) == 1 else ""])
                             + "\n")


_run: Optional[HostileRun] = None


def setUpModule():
    global _run
    _run = HostileRun()


def tearDownModule():
    if _run is not None and not os.environ.get("TARN_HOSTILE_KEEP"):
        _run.cleanup()


# --------------------------------------------------------------------------- tests

def problems(x: Extraction) -> List[str]:
    """What is wrong with one archive's extraction: its <dir> gone, an entry's
    bytes outside it (or, for an archive of one entry, not exactly once inside),
    a file inside that holds no entry's bytes; for an archive of one entry also
    more files than one, or an error that 7-Zip reported."""
    out = []
    if not x.out.is_dir():
        out.append("its output folder %s is gone" % x.out)
    rel_out = x.out.relative_to(_run.scratch).as_posix() + "/"
    contents = {e.content for e in x.archive.entries}
    for e in x.archive.entries:
        places = x.found[e.content]
        strays = [p for p in places if not p.startswith(rel_out)]
        if strays:
            out.append("entry %s written outside %s: %s" % (e.name.label, x.out, ascii(strays)))
        if len(x.archive.entries) == 1 and len(places) != 1:
            out.append("entry %s found %d times, not once: %s"
                       % (e.name.label, len(places), ascii(places)))
    for rel, data in x.files.items():
        if data not in contents:
            out.append("%s holds bytes of no entry" % ascii(rel))
    if len(x.archive.entries) == 1:
        if len(x.files) != 1:
            out.append("%d files inside, not 1: %s" % (len(x.files), ascii(sorted(x.files))))
        if error_lines(x.lines):
            out.append("7-Zip reported: %s" % ascii(error_lines(x.lines)))
    return out


def has_nul_pyz_name(archive: Archive) -> bool:
    """A PYZ archive of one entry whose name holds NUL."""
    return (archive.fmt == "pyz" and len(archive.entries) == 1
            and b"\0" in archive.entries[0].name.raw)


class ListingTest(unittest.TestCase):
    """`l -slt` and `l` show every entry, each with its path."""
    maxDiff = None

    def check_paths(self, archive: Archive, shown: List[str], what: str):
        expected = [shown_path(p) for p in tarn_paths(archive)]
        self.assertEqual(len(shown), len(expected),
                         "%s of %s: %d items, %d entries\n%s" % (what, archive.path.name, len(shown),
                                                               len(expected), ascii(shown)))
        for i, (got, want) in enumerate(zip(shown, expected)):
            self.assertRegex(got, path_pattern(want),
                             "%s of %s, entry %d (%s): %s shown, %s expected" % (
                                 what, archive.path.name, i, archive.entries[i].name.label,
                                 ascii(got), ascii(want)))

    def test_slt_shows_every_entry(self):
        listed = sections(_run.slt)
        self.assertEqual(_run.slt.returncode, 0, _run.slt.describe())
        for archive in _run.archives:
            with self.subTest(archive.path.name):
                self.assertIn(archive.path.name, listed, _run.slt.describe())
                lines = listed[archive.path.name]
                self.assertIn("Type = %s" % ("CArchive" if archive.fmt == "carchive"
                                             else "ZlibArchive"), lines)
                self.assertEqual(error_lines(lines), [])
                self.check_paths(archive, slt_paths(lines), "l -slt")

    def test_table_shows_every_entry(self):
        listed = sections(_run.table)
        self.assertEqual(_run.table.returncode, 0, _run.table.describe())
        for archive in _run.archives:
            with self.subTest(archive.path.name):
                table = table_names(listed.get(archive.path.name, []))
                self.assertIsNotNone(table, _run.table.describe())
                rows, summary = table
                self.assertRegex(summary, r"\b%d files?$" % len(archive.entries))
                self.check_paths(archive, rows, "l")


class ExtractionTest(unittest.TestCase):
    """`x -o<dir>` writes every entry into exactly one file inside <dir>, and
    nothing outside it."""
    maxDiff = None

    def test_nothing_changes_outside_the_output_folders(self):
        # On Linux the folder of the PYZ names with NUL is NulInPyzNamesTest's.
        skipped = [_run.scratch / "nul"] if HOST == "linux" else []
        diff = changes(_run.before, _run.after, list(_run.outs.values()), skipped)
        self.assertEqual(diff, [], "changed outside the output folders (scratch %s, %s, %s)"
                         % (_run.scratch, DRIVE_C, DOSDEVICES))

    def test_no_file_elsewhere_carries_the_token(self):
        self.assertEqual(_run.outside, [], "files named after hostile entries outside %s"
                         % _run.scratch)

    def test_literal_targets_untouched(self):
        self.assertEqual(_run.literal_after, _run.literal_before)

    def test_runs_finish(self):
        for run in _run.x_runs:
            self.assertIn(run.returncode, (0, 1, 2), run.describe())
            self.assertNotIn("Segmentation", run.stderr)

    def assert_clean(self, archives: Sequence[Archive]):
        for archive in archives:
            with self.subTest(archive.path.name):
                x = _run.extractions[archive.stem]
                found = problems(x)
                self.assertEqual(found, [], "%s (label %s):\n%s" % (
                    archive.path.name, ", ".join(e.name.label for e in archive.entries[:1]),
                    "\n".join(x.lines)))

    def test_each_name_alone_lands_inside_once(self):
        self.assert_clean(_run.single)

    def test_all_names_together_land_inside(self):
        self.assert_clean(_run.combined)
        for archive in _run.combined:
            x = _run.extractions[archive.stem]
            # At least the entries whose paths differ from every other's are there.
            self.assertGreater(len(x.files), len(archive.entries) // 2, ascii(sorted(x.files)))


class NulInPyzNamesTest(unittest.TestCase):
    """PYZ entries whose names hold NUL, each alone in an archive: extracted
    inside <dir> once, and <dir> kept. The Linux 7-Zip cuts a path at a NUL,
    so before names ended at their first NUL the entry named "\\0" was to be
    written over the output folder itself, which 7-Zip deleted."""

    def test_nul_names_land_inside_once_and_keep_the_folder(self):
        self.assertTrue(_run.nul_single)
        wrong = {}
        for archive in _run.nul_single:
            found = problems(_run.extractions[archive.stem])
            if found:
                wrong[archive.path.name] = found
        folder = _run.scratch / "nul"
        outs = [_run.outs[a.stem] for a in _run.nul_single]
        diff = changes(below(_run.before, folder), below(_run.after, folder), outs)
        if diff:
            wrong[str(folder)] = diff
        self.assertEqual(wrong, {})


class CheckersTest(unittest.TestCase):
    """The checks above catch what they are there to catch (no host needed)."""

    def test_changes_outside_are_found_and_inside_ignored(self):
        with tempfile.TemporaryDirectory(prefix="tarn-hostile-check-") as tmp:
            root = Path(tmp)
            out, victim = root / "out", root / "victim"
            out.mkdir()
            victim.mkdir()
            (root / "kept").write_bytes(b"1")
            before = snapshot([root])
            (out / "inside").write_bytes(b"2")
            self.assertEqual(changes(before, snapshot([root]), [out]), [])
            (victim / "escaped").write_bytes(b"3")
            (root / "kept").write_bytes(b"22")
            found = changes(before, snapshot([root]), [out])
            self.assertTrue(any("added" in c and "escaped" in c for c in found), found)
            self.assertTrue(any("changed" in c and "kept" in c for c in found), found)
            # Nothing was added to or removed from root itself.
            self.assertEqual(changes(before, snapshot([root]), [out], [victim, root / "kept"]), [])
            shutil.rmtree(str(out))
            self.assertTrue(any("'%s': dir -> None" % out in c
                                for c in changes(before, snapshot([root]), [out])))

    def test_token_search_finds_a_file_outside_the_scratch_folder(self):
        token = new_token()
        with tempfile.TemporaryDirectory(prefix="tarn-hostile-check-") as tmp:
            mine, other = Path(tmp) / "scratch", Path(tmp) / "other"
            mine.mkdir()
            other.mkdir()
            (mine / ("in-%s" % token)).write_bytes(b"")
            (other / ("out-%s" % token)).write_bytes(b"")
            self.assertEqual(token_search(token, mine), [str(other / ("out-%s" % token))])

    def test_shown_path(self):
        self.assertEqual(shown_path("a\0b\nc", "linux"), "a")
        self.assertEqual(shown_path("a\nb\rc", "linux"), "a_b\rc")
        self.assertEqual(shown_path("a\nb\rc", "win"), "a_b_c")

    def test_path_pattern(self):
        shown = "\ufffd\ufffd-x/\ufffd"
        self.assertRegex(shown, path_pattern(shown, "linux"))
        self.assertNotRegex("\ufffd-x/\ufffd", path_pattern(shown, "linux"))
        for got in ("\ufffd-x/\ufffd", "\ufffd\ufffd\ufffd-x/\ufffd\ufffd", shown):
            self.assertRegex(got, path_pattern(shown, "win"))
        for got in ("-x/\ufffd", "\ufffd-y/\ufffd", shown + "z"):
            self.assertNotRegex(got, path_pattern(shown, "win"))

    def test_every_name_is_unique_and_fits_a_pyz(self):
        names = hostile_names(Path("/tmp/tarn-hostile-abcdefgh"), new_token())
        self.assertEqual(len({n.label for n in names}), len(names))
        self.assertEqual(len({n.raw for n in names}), len(names))
        self.assertEqual(pyz_names(names), names)


if __name__ == "__main__":
    unittest.main(verbosity=2)
