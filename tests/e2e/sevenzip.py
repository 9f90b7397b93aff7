"""Helpers for the end-to-end tests: run 7-Zip with Tarn loaded and read what
it prints.

    run(args)          runs ./run.sh ARGS: the Windows 7-Zip console under wine,
                       or with TARN_HOST=linux the real Linux 7-Zip (./run.sh --linux)
    seven(*args)       the same for the tests: ./run.sh once, then the host's
                       script; a failed install, build or start raises
    parse_slt(text)    reads the output of `7z l -slt`
    parse_list(text)   reads the table that plain `7z l` prints
    parse_info(text)   reads the output of `7z i`

The host the suites run against is chosen by the environment variable
TARN_HOST: "win" (the default) or "linux". HOST, SEP, HOST_SCRIPT, PLUGIN and
PLUGIN_NAME describe it; run(..., host=...) reaches either host whatever
TARN_HOST says (the comparison of the hosts uses both).

7z.exe writes CR LF line ends (and may write a lone CR); the Linux 7-Zip
writes LF. Every parser here accepts both, and Result.stdout/.stderr already
have CR LF turned into LF.
"""

from __future__ import annotations

import dataclasses
import os
import re
import subprocess
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Sequence

ROOT = Path(__file__).resolve().parents[2]
RUN_SH = ROOT / "run.sh"
# The real PyInstaller samples by others (MANIFEST.tsv lists them), beside
# the project; read from there, never copied in. Absent on some machines.
REAL_SAMPLES_DIR = ROOT.parent / "shared" / "fixtures" / "real"

HOSTS = ("win", "linux")
HOST = os.environ.get("TARN_HOST", "") or "win"
if HOST not in HOSTS:
    raise SystemExit("TARN_HOST must be one of %s, not %r" % (", ".join(HOSTS), HOST))

# Per host: the script that runs it directly (no install or build step), the
# separator it prints in item paths and that PYZ folders use, and the plug-in.
HOST_SCRIPTS = {"win": ROOT / "scripts" / "host-win.sh",
                "linux": ROOT / "scripts" / "host-linux.sh"}
SEPARATORS = {"win": "\\", "linux": "/"}
PLUGIN_NAMES = {"win": "Tarn.64.dll", "linux": "Tarn.64.so"}
PLUGINS = {"win": ROOT / "build" / "win64" / "Tarn.64.dll",
           "linux": ROOT / "build" / "linux" / "Tarn.64.so"}
# What ./run.sh takes before the 7-Zip arguments to run the host.
RUN_SH_SWITCHES = {"win": [], "linux": ["--linux"]}

HOST_SCRIPT = HOST_SCRIPTS[HOST]
SEP = SEPARATORS[HOST]
PLUGIN_NAME = PLUGIN_NAMES[HOST]
PLUGIN = PLUGINS[HOST]


def unify_separators(path: str) -> str:
    """The path with "\\" turned into "/": item paths of the two hosts compare
    equal this way, and so do archive paths as the Windows host prints them
    (an absolute /x/y given to it is printed \\x\\y)."""
    return path.replace("\\", "/")


# run.sh's exit code when installing, building or starting the host failed
# (7-Zip itself uses 0, 1, 2, 7, 8 and 255).
SETUP_FAILED = 125

# The first run may install packages, create the wine prefix and build the
# plug-in; later runs take well under a second.
DEFAULT_TIMEOUT = float(os.environ.get("TARN_E2E_TIMEOUT", "600"))


def normalize_newlines(text: str) -> str:
    """CR LF and lone CR become LF."""
    return text.replace("\r\n", "\n").replace("\r", "\n")


@dataclasses.dataclass
class Result:
    args: List[str]
    returncode: int
    stdout_bytes: bytes
    stderr_bytes: bytes
    encoding: str = "utf-8"
    # What ran, relative to the root where it is below it, e.g.
    # ["./run.sh", "--linux", "l", "x.pyz"] or ["scripts/host-win.sh", "t", "x.pyz"].
    command: Optional[List[str]] = None
    host: str = HOST

    @property
    def stdout(self) -> str:
        return normalize_newlines(self.stdout_bytes.decode(self.encoding, "replace"))

    @property
    def stderr(self) -> str:
        return normalize_newlines(self.stderr_bytes.decode(self.encoding, "replace"))

    def describe(self) -> str:
        """Everything about the run, for assertion messages."""
        command = self.command or ["./run.sh", *RUN_SH_SWITCHES[self.host], *self.args]
        return (f"command: {' '.join(command)}\n"
                f"exit code: {self.returncode}\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


def _shown(path: os.PathLike) -> str:
    path = Path(path)
    try:
        rel = path.relative_to(ROOT).as_posix()
    except ValueError:
        return str(path)
    return "./" + rel if "/" not in rel else rel


def run(args: Sequence[str], *, cwd: Optional[os.PathLike] = None,
        timeout: float = DEFAULT_TIMEOUT, input: Optional[bytes] = None,
        env: Optional[Dict[str, str]] = None, encoding: str = "utf-8",
        runner: Optional[os.PathLike] = None, host: Optional[str] = None) -> Result:
    """Runs `./run.sh ARGS` (`./run.sh --linux ARGS` for the Linux host) and
    returns its exit code and output.

    `host` is "win" or "linux" (default: TARN_HOST). `runner` replaces
    ./run.sh, e.g. by the host's own script (HOST_SCRIPTS[host]), which skips
    run.sh's install and build checks.

    stdout and stderr go to temporary files rather than pipes, so the result
    does not depend on when helper processes (wine's) close inherited
    descriptors. Raises subprocess.TimeoutExpired after `timeout` seconds.
    `encoding` decodes the output (7z.exe's -scc switch chooses what it writes).
    """
    host = host or HOST
    if host not in HOSTS:
        raise ValueError("unknown host %r" % host)
    args = [str(a) for a in args]
    runner = Path(runner) if runner is not None else RUN_SH
    switches = RUN_SH_SWITCHES[host] if runner == RUN_SH else []
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(
            [str(runner), *switches, *args], cwd=str(cwd) if cwd is not None else None,
            stdout=out, stderr=err,
            stdin=subprocess.DEVNULL if input is None else None,
            input=input, env=full_env, timeout=timeout, check=False)
        out.seek(0)
        err.seek(0)
        return Result(args, proc.returncode, out.read(), err.read(), encoding,
                      command=[_shown(runner), *switches, *args], host=host)


# The hosts this process has already run through ./run.sh.
_prepared = set()


def seven(*args, cwd: Optional[os.PathLike] = None, host: Optional[str] = None,
          **kwargs) -> Result:
    """7-Zip with Tarn on `host` (default TARN_HOST): a process's first run on
    a host goes through ./run.sh, which installs and builds; later runs go
    through the host's own script with that same plug-in (run.sh's up-to-date
    check would add about half a second to each). A failed install, build or
    start is a fault of the run, not a result: it raises. Other keyword
    arguments go to run()."""
    host = host or HOST
    runner = HOST_SCRIPTS[host] if host in _prepared else None
    result = run([str(a) for a in args], cwd=cwd, host=host, runner=runner, **kwargs)
    if result.returncode == SETUP_FAILED:
        raise AssertionError("./run.sh could not install, build or start the %s host\n" % host
                             + result.describe())
    _prepared.add(host)
    return result


# ---------------------------------------------------------------------------
# 7z l -slt

@dataclasses.dataclass
class SltListing:
    # One dict per archive level between "--" and "----------" (an archive
    # found inside another, e.g. at the end of an executable, adds a level);
    # `archive` is the last of them, the archive whose items are listed.
    levels: List[Dict[str, str]]
    items: List[Dict[str, str]]
    # Lines in the archive block that are not "Key = Value" (e.g. "ERRORS:",
    # "Open WARNING: ...").
    archive_notes: List[str]
    # Non-empty lines after the items (summaries, "Errors: 1", ...).
    trailer: List[str]

    @property
    def archive(self) -> Dict[str, str]:
        return self.levels[-1] if self.levels else {}

    def paths(self) -> List[str]:
        return [item.get("Path", "") for item in self.items]

    def by_path(self) -> Dict[str, Dict[str, str]]:
        return {item.get("Path", ""): item for item in self.items}


_KEY_VALUE = re.compile(r"^([A-Za-z][^=]*?) = ?(.*)$")


def _key_value(line: str):
    m = _KEY_VALUE.match(line)
    return (m.group(1), m.group(2)) if m else None


def parse_slt(text: str) -> SltListing:
    """Reads the output of `7z l -slt ARCHIVE` (one archive).

    Values are strings exactly as printed ("Size = 600" gives "600"); an empty
    value ("Created = ") gives "".
    """
    lines = normalize_newlines(text).split("\n")
    levels: List[Dict[str, str]] = []
    notes: List[str] = []
    items: List[Dict[str, str]] = []
    trailer: List[str] = []

    i = 0
    # Up to the "--" line that opens the archive block.
    while i < len(lines) and lines[i].rstrip() != "--":
        i += 1
    i += 1
    current: Dict[str, str] = {}
    while i < len(lines) and lines[i].rstrip() != "----------":
        line = lines[i].rstrip(" ")
        i += 1
        if not line.strip():
            if current:
                levels.append(current)
                current = {}
            continue
        kv = _key_value(line)
        if kv and kv[0] not in current:
            current[kv[0]] = kv[1]
        elif kv:
            # The same key again without a blank line: a new level.
            levels.append(current)
            current = {kv[0]: kv[1]}
        else:
            notes.append(line.strip())
    if current:
        levels.append(current)
    i += 1

    current = {}
    in_items = True
    while i < len(lines):
        line = lines[i]
        i += 1
        if not in_items:
            if line.strip():
                trailer.append(line.strip())
            continue
        if not line.strip():
            if current:
                items.append(current)
                current = {}
            continue
        kv = _key_value(line)
        if kv is None:
            if current:
                items.append(current)
                current = {}
            in_items = False
            trailer.append(line.strip())
            continue
        current[kv[0]] = kv[1]
    if current:
        items.append(current)
    return SltListing(levels, items, notes, trailer)


# ---------------------------------------------------------------------------
# 7z l (the table)

@dataclasses.dataclass
class ListRow:
    attr: str                  # e.g. "....." or "D...."
    size: Optional[int]        # None when the column is blank
    packed: Optional[int]
    name: str                  # the rest of the line, as printed


@dataclasses.dataclass
class PlainListing:
    # The archive block(s) between "--" and the table, as in SltListing.
    levels: List[Dict[str, str]]
    rows: List[ListRow]
    # The line under the table, e.g. "2111  1829  8 files", or "".
    summary: str

    @property
    def archive(self) -> Dict[str, str]:
        return self.levels[-1] if self.levels else {}

    def names(self) -> List[str]:
        return [row.name for row in self.rows]


def _int_or_none(text: str) -> Optional[int]:
    text = text.strip()
    return int(text) if text else None


def parse_list(text: str) -> PlainListing:
    """Reads the output of `7z l ARCHIVE` (one archive).

    The columns are found from the dashed rule under the heading
    ("------------------- ----- ------------ ------------  ---------"): date and
    time, attributes, size, compressed size, then the name, which runs to the
    end of the line and may hold spaces.
    """
    lines = normalize_newlines(text).split("\n")
    levels: List[Dict[str, str]] = []
    rules = [i for i, line in enumerate(lines) if re.fullmatch(r"-{19} -+ -+ -+  -+", line.rstrip())]
    if len(rules) < 2:
        return PlainListing(levels, [], "")

    i = 0
    while i < rules[0] and lines[i].rstrip() != "--":
        i += 1
    current: Dict[str, str] = {}
    for line in lines[i + 1:rules[0]]:
        kv = _key_value(line.rstrip(" "))
        if kv is None:
            if not line.strip() and current:
                levels.append(current)
                current = {}
            continue
        if kv[0] in current:
            levels.append(current)
            current = {}
        current[kv[0]] = kv[1]
    if current:
        levels.append(current)

    spans = [m.span() for m in re.finditer(r"-+", lines[rules[0]])]
    attr, size, packed, name = spans[1], spans[2], spans[3], spans[4]
    rows = []
    for line in lines[rules[0] + 1:rules[1]]:
        rows.append(ListRow(attr=line[attr[0]:attr[1]].strip(),
                            size=_int_or_none(line[size[0]:size[1]]),
                            packed=_int_or_none(line[packed[0]:packed[1]]),
                            name=line[name[0]:]))
    summary = lines[rules[1] + 1].strip() if rules[1] + 1 < len(lines) else ""
    return PlainListing(levels, rows, summary)


# ---------------------------------------------------------------------------
# 7z i

@dataclasses.dataclass
class Library:
    index: int
    version: str
    path: str

    @property
    def name(self) -> str:
        """The file name, e.g. "Tarn.64.dll"."""
        return re.split(r"[\\/]", self.path)[-1]


@dataclasses.dataclass
class Format:
    lib: Optional[int]          # index into Info.libs (None: built into 7z.exe)
    updatable: bool             # the "C" column
    flags: str                  # e.g. "......................"
    options: str                # e.g. "w...0" after the flags, or ""
    name: str
    extensions: List[str]       # as printed, e.g. ["tgz", "(.tar)"] or ["pyz"]
    offset: Optional[int]       # from "offset=N", else None
    signature_text: str         # as printed, e.g. "P Y Z 00", "" when none
    signatures: List[bytes]     # the byte strings ("||" separates several)
    line: str                   # the whole line

    @property
    def extension_names(self) -> List[str]:
        """The extensions without the "(.tar)"-style additions."""
        return [e for e in self.extensions if not e.startswith("(")]


@dataclasses.dataclass
class Info:
    libs: List[Library]
    formats: List[Format]
    # Lines that tell of a library that failed ("Codec Load Error: ...").
    load_errors: List[str]
    # Lines of the Formats section that could not be read.
    unparsed: List[str]

    def format(self, name: str) -> Optional[Format]:
        for fmt in self.formats:
            if fmt.name == name:
                return fmt
        return None

    def lib_named(self, file_name: str) -> Optional[Library]:
        for lib in self.libs:
            if lib.name.lower() == file_name.lower():
                return lib
        return None


# " 0 : 26.03 : Z:\...\7z.dll"
_LIB_LINE = re.compile(r"^\s*(\d+)\s*:\s*(.*?)\s*:\s(.*\S)\s*$")

# " 0 C...F..........c.a.m+.. w...0  7z       7z            7 z BC AF ' 1C"
#  lib index (2 wide, blank for formats built into 7z.exe), a space, "C" or a
#  space, the flag letters, optionally a space and a second group, two spaces,
#  then the name padded to 8 and a space, the extensions padded to 13 and a
#  space, then "offset=N " and the signature(s).
_FORMAT_HEAD = re.compile(
    r"^ ?(?P<lib>\d+| ) (?P<c>[C ])(?P<flags>\S+)(?: (?P<options>\S+))?  (?P<name>\S+)")

_NAME_WIDTH = 8
_EXT_WIDTH = 13


def _is_signature_token(tok: str) -> bool:
    return (len(tok) == 1
            or bool(re.fullmatch(r"[0-9A-F]{2}", tok))
            or bool(re.fullmatch(r"\^.", tok))
            or tok == "||"
            or bool(re.fullmatch(r"offset=\d+", tok)))


def _signature_bytes(tokens: List[str]) -> List[bytes]:
    sigs: List[bytes] = []
    cur = bytearray()
    for tok in tokens:
        if tok == "||":
            sigs.append(bytes(cur))
            cur = bytearray()
        elif len(tok) == 1:
            cur.append(ord(tok))
        elif tok.startswith("^"):
            cur.append(0x7F if tok == "^?" else ord(tok[1]) & 0x1F)
        else:
            cur.append(int(tok, 16))
    if cur or sigs:
        sigs.append(bytes(cur))
    return sigs


def parse_format_line(line: str) -> Optional[Format]:
    line = line.rstrip("\r\n")
    m = _FORMAT_HEAD.match(line)
    if not m:
        return None
    name = m.group("name")
    ext_col = m.start("name") + max(len(name), _NAME_WIDTH) + 1
    tail = line[ext_col:] if ext_col <= len(line) else ""
    tokens = [(t.start(), t.group()) for t in re.finditer(r"\S+", tail)]
    # The signature is the longest run of signature-like tokens at the end
    # that starts after the (padded) extension field.
    split = len(tokens)
    for k in range(len(tokens) - 1, -1, -1):
        pos, tok = tokens[k]
        if pos >= _EXT_WIDTH + 1 and _is_signature_token(tok):
            split = k
        else:
            break
    exts = [tok for _, tok in tokens[:split]]
    sig_tokens = [tok for _, tok in tokens[split:]]
    offset = None
    if sig_tokens and sig_tokens[0].startswith("offset="):
        offset = int(sig_tokens[0][len("offset="):])
        sig_tokens = sig_tokens[1:]
    lib = m.group("lib")
    return Format(
        lib=int(lib) if lib.strip() else None,
        updatable=m.group("c") == "C",
        flags=m.group("flags"),
        options=m.group("options") or "",
        name=name,
        extensions=exts,
        offset=offset,
        signature_text=" ".join(sig_tokens),
        signatures=_signature_bytes(sig_tokens),
        line=line,
    )


def parse_info(text: str) -> Info:
    """Reads the output of `7z i`: the Libs and Formats sections."""
    libs: List[Library] = []
    formats: List[Format] = []
    errors: List[str] = []
    unparsed: List[str] = []
    section = None
    for line in normalize_newlines(text).split("\n"):
        stripped = line.strip()
        if "Load Error" in line or "module is not compatible" in line:
            errors.append(stripped)
            continue
        if re.fullmatch(r"[A-Za-z]+:", stripped):
            section = stripped[:-1]
            continue
        if not stripped:
            if section in ("Libs", "Formats"):
                section = None
            continue
        if section == "Libs":
            m = _LIB_LINE.match(line)
            if m:
                libs.append(Library(int(m.group(1)), m.group(2), m.group(3)))
            else:
                unparsed.append(line)
        elif section == "Formats":
            fmt = parse_format_line(line)
            if fmt:
                formats.append(fmt)
            else:
                unparsed.append(line)
    return Info(libs, formats, errors, unparsed)
