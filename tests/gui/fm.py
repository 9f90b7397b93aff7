"""Driving the real 7-Zip file manager (7zFM.exe, built by scripts/deps.sh into
.deps/7zfm-win/ beside the Windows 7z.dll, with Tarn in Formats/) under wine,
on an X server of its own (Xvfb) with a small window manager (openbox), by
keys (xdotool), and reading back what it shows without OCR:

    Desktop      the X server, the window manager, the wine server of the
                 project's prefix, the test programs (winspy.exe, editor.exe
                 built from tests/gui/winspy.c) and the drive T: that maps the
                 tests' work folder (so no path of this machine shows)
    FileManager  one 7zFM.exe: its windows (read by winspy.exe: titles,
                 controls' texts, list views' headers and rows), keys to one
                 of them (focused first, every time), the menu and toolbar
                 commands, waiting for a window by polling with a timeout

Every wait polls (about 0.3 s per look) and ends with a GuiError that says what
was awaited and what the windows showed.
"""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

ROOT = Path(__file__).resolve().parents[2]
DEPS = ROOT / ".deps"
HOST = DEPS / "7zfm-win"
PREFIX = DEPS / "wineprefix"
PLUGIN = ROOT / "build" / "win64" / "Tarn.64.dll"
TOOLS = ROOT / "build" / "gui"
SPY_SOURCE = ROOT / "tests" / "gui" / "winspy.c"
DRIVE = "t:"
FM_KEY = r"HKCU\Software\7-Zip\FM"

# Commands of the file manager's menu and toolbar (CPP/7zip/UI/FileManager:
# resource.h, App.h).
IDM_OPEN_INSIDE_ONE = 590
IDM_OPEN_INSIDE_PARSER = 591
IDM_OPTIONS = 900
TOOLBAR_ADD, TOOLBAR_EXTRACT, TOOLBAR_TEST = 1070, 1071, 1072

MINGW = "x86_64-w64-mingw32-gcc-posix"


class GuiError(AssertionError):
    pass


class Window(dict):
    """One top-level window as winspy.exe printed it."""

    @property
    def title(self) -> str:
        return self["title"]

    def controls(self, cls: str = None, ident: int = None) -> List[dict]:
        return [c for c in self["controls"]
                if (cls is None or c["class"] == cls) and (ident is None or c["id"] == ident)]

    def texts(self) -> List[str]:
        """The window's title, its visible controls' texts and its list views' cells."""
        out = [self.title]
        for c in self["controls"]:
            if c["visible"] and c["text"]:
                out.append(c["text"])
            for row in (c.get("list") or {}).get("rows", []):
                out.extend(t for t in row["texts"] if t)
        return out

    def text(self) -> str:
        return "\n".join(self.texts())

    def list_view(self, ident: int = None) -> Optional[dict]:
        for c in self.controls("SysListView32", ident):
            if c["visible"] and c.get("list") is not None:
                return c["list"]
        return None


def describe(windows: List[Window]) -> str:
    lines = []
    for w in windows:
        lines.append("  [%s] %r" % (w["image"], w.title))
        for c in w["controls"]:
            if c["visible"] and c["text"]:
                lines.append("      %s %d: %r" % (c["class"], c["id"], c["text"][:200]))
            lv = c.get("list")
            if lv:
                lines.append("      list %r, %d rows: %r" % (
                    lv["headers"], len(lv["rows"]), [r["texts"][0] for r in lv["rows"][:12]]))
    return "\n".join(lines) or "  (no window)"


def strip_png_times(data: bytes) -> bytes:
    """The PNG without its time and text chunks (ImageMagick writes the time of
    writing into tIME and tEXt), so that the same picture gives the same bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    out, pos = [data[:8]], 8
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        chunk = data[pos:pos + 12 + length]
        if kind not in (b"tIME", b"tEXt", b"zTXt", b"iTXt"):
            out.append(chunk)
        pos += 12 + length
    return b"".join(out)


class Desktop:
    """An X server with a window manager, and the wine prefix's server, for
    the file manager; one at a time per tree (a lock in .deps/)."""

    def __init__(self, work: Path):
        self.work = work
        self.procs: List[subprocess.Popen] = []
        self.env = dict(os.environ)
        self.lock = None

    # --- set-up ------------------------------------------------------------
    def start(self):
        self.lock = open(DEPS / ".gui-lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        for what, path in (("the file manager", HOST / "7zFM.exe"), ("the GUI front end", HOST / "7zG.exe"),
                           ("the wine prefix", PREFIX / ".tarn-ready"), ("Tarn.64.dll", PLUGIN)):
            if not path.exists():
                raise GuiError("%s is missing (%s): run scripts/deps.sh and scripts/build.sh win64"
                               % (what, path))
        self.build_tools()
        formats = HOST / "Formats"
        formats.mkdir(exist_ok=True)
        if not (formats / "Tarn.64.dll").exists() or \
                (formats / "Tarn.64.dll").read_bytes() != PLUGIN.read_bytes():
            shutil.copyfile(PLUGIN, formats / "Tarn.64.dll")
        self.work.mkdir(parents=True, exist_ok=True)
        drive = PREFIX / "dosdevices" / DRIVE
        if drive.is_symlink() or drive.exists():
            drive.unlink()
        drive.symlink_to(self.work)

        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.procs.append(xvfb)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            raise GuiError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env.update(DISPLAY=self.display, WINEPREFIX=str(PREFIX), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # A wine server left from console runs serves no display: start afresh,
        # persistent while the suite runs.
        self.wineserver("-k")
        self.wineserver("-p")
        subprocess.run(["wine", "cmd.exe", "/c", "exit", "0"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.wait(lambda: self.run(["xdotool", "getactivewindow"]).returncode in (0, 1), 10, "openbox")

    def build_tools(self):
        TOOLS.mkdir(parents=True, exist_ok=True)
        for exe, extra in (("winspy.exe", []), ("editor.exe", ["-DWINSPY_EDITOR", "-Wno-unused-function"])):
            out = TOOLS / exe
            if out.exists() and out.stat().st_mtime >= SPY_SOURCE.stat().st_mtime:
                continue
            subprocess.run([MINGW, "-O1", "-Wall", "-Werror", "-municode", *extra, "-o", str(out),
                            str(SPY_SOURCE), "-lcomctl32", "-lpsapi"], check=True)
        self.spy_exe = TOOLS / "winspy.exe"
        self.editor_exe = TOOLS / "editor.exe"

    def stop(self):
        if self.env.get("WINEPREFIX") == str(PREFIX):  # not another prefix's server
            self.wineserver("-k")
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        drive = PREFIX / "dosdevices" / DRIVE
        if drive.is_symlink():
            drive.unlink()
        if self.lock:
            self.lock.close()

    # --- running things ------------------------------------------------------
    def run(self, args, timeout=60) -> subprocess.CompletedProcess:
        """Runs a program to its end. Its output goes through files, not pipes:
        wine's system processes, started by the first program of a wine
        server, inherit its standard handles and would hold a pipe open."""
        args = [str(a) for a in args]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                rc = subprocess.run(args, env=self.env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                raise GuiError("%s did not end within %d s" % (" ".join(args), timeout))
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, rc, out.read(), err.read())

    def wineserver(self, *args):
        subprocess.run(["wineserver", *args], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def console(self, args, timeout=120) -> subprocess.CompletedProcess:
        return self.run(["wine", *args], timeout=timeout)

    def seven(self, *args, timeout=300) -> subprocess.CompletedProcess:
        """The console 7z.exe of the same folder as the file manager."""
        return self.console([HOST / "7z.exe", *args], timeout=timeout)

    def windows(self, *images) -> List[Window]:
        images = images or ("7zFM.exe", "7zG.exe", "notepad.exe")
        images = [i for i in images if i]  # ("",): every window
        for _ in range(3):
            r = self.console([self.spy_exe, *images], timeout=30)
            text = r.stdout.decode("utf-8", "replace")
            try:
                return [Window(w) for w in json.loads(text)]
            except ValueError:
                time.sleep(0.2)  # a window went away while it was read
        raise GuiError("winspy.exe printed no JSON: %r" % text[-500:])

    def command(self, window: Window, ident: int):
        r = self.console([self.spy_exe, "--command", window["hwnd"], ident])
        if r.returncode != 0:
            raise GuiError("WM_COMMAND %d to %r failed" % (ident, window.title))

    def choose(self, combo: dict, text: str):
        """Selects the item text of a combo box (a control as winspy.exe gives it)."""
        r = self.console([self.spy_exe, "--choose", combo["hwnd"], text])
        if r.returncode != 0:
            raise GuiError("no item %r in the combo box %d" % (text, combo["id"]))

    def wait(self, predicate: Callable, timeout: float, what: str, describe_with=None):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                extra = ("\nwindows:\n" + describe(describe_with())) if describe_with else ""
                raise GuiError("timed out after %.0f s waiting for %s%s" % (timeout, what, extra))
            time.sleep(0.1)

    # --- the registry ----------------------------------------------------------
    def reg_delete(self, key: str):
        self.console(["reg", "delete", key, "/f"])

    def reg_delete_many(self, keys: List[str]):
        """Deletes keys (and their subkeys) in one run of regedit."""
        if not keys:
            return
        text = "Windows Registry Editor Version 5.00\r\n\r\n" + "".join(
            "[-%s]\r\n" % k.replace("HKCU\\", "HKEY_CURRENT_USER\\", 1) for k in keys)
        script = self.work / "forget.reg"
        script.write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
        self.console(["regedit", "/s", "Z:" + str(script).replace("/", "\\")])
        script.unlink()

    def reg_subkeys(self, key: str) -> List[str]:
        r = self.console(["reg", "query", key])
        prefix = key.replace("HKCU\\", "HKEY_CURRENT_USER\\", 1) + "\\"
        return [line.strip()[len(prefix):] for line in r.stdout.decode("utf-8", "replace").splitlines()
                if line.strip().startswith(prefix)]

    def reg_add(self, key: str, name: str, value: str):
        r = self.console(["reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"])
        if r.returncode != 0:
            raise GuiError("reg add %s %s failed: %r" % (key, name, r.stderr))

    def reg_query(self, key: str) -> Dict[str, str]:
        """{value name ('' for the default): data} of a key, {} when it is missing."""
        r = self.console(["reg", "query", key])
        values = {}
        if r.returncode != 0:
            return values
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            m = re.match(r"\s{4}(.*?)\s{4}(REG_\w+)\s{4}(.*)$", line.rstrip("\r"))
            if m:
                name = "" if m.group(1) == "(Default)" else m.group(1)
                values[name] = m.group(3)
        return values

    # --- X input ---------------------------------------------------------------
    def xdo(self, *args, check=True) -> str:
        r = self.run(["xdotool", *args], timeout=30)
        if check and r.returncode != 0:
            raise GuiError("xdotool %s: %s" % (" ".join(map(str, args)), r.stderr.decode().strip()))
        return r.stdout.decode().strip()

    def screenshot(self, xid: str, out: Path):
        r = self.run(["import", "-window", xid, "png:-"])
        if r.returncode != 0:
            raise GuiError("import failed: %r" % r.stderr)
        out.write_bytes(strip_png_times(r.stdout))


def windows_path(path: Path, work: Path) -> str:
    """The Windows path of a file under the work folder, on drive T:."""
    rel = path.resolve().relative_to(work.resolve())
    return "T:\\" + "\\".join(rel.parts)


class FileManager:
    """One 7zFM.exe started on a path (a folder or a file)."""

    def __init__(self, desk: Desktop, path: str):
        self.desk = desk
        self.proc = subprocess.Popen(["wine", str(HOST / "7zFM.exe"), path], env=desk.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        main = desk.wait(lambda: [w for w in desk.windows("7zFM.exe") if w["class"] == "7-Zip::FM"],
                         30, "the file manager's main window")
        self.pid = main[0]["pid"]

    # --- what it shows -----------------------------------------------------------
    def windows(self) -> List[Window]:
        return [w for w in self.desk.windows() if w["pid"] == self.pid or w["image"] != "7zFM.exe"]

    def main(self) -> Window:
        for w in self.desk.windows("7zFM.exe"):
            if w["pid"] == self.pid and w["class"] == "7-Zip::FM":
                return w
        raise GuiError("the file manager's main window is gone")

    def path(self) -> str:
        edits = self.main().controls("Edit", 1003)
        return edits[0]["text"] if edits else ""

    def listing(self) -> dict:
        lv = self.main().list_view(1001)
        if lv is None:
            raise GuiError("no list view in the main window")
        return lv

    def names(self) -> List[str]:
        return [r["texts"][0] for r in self.listing()["rows"]]

    def others(self) -> List[Window]:
        """Every window besides the main window (dialogs, progress, 7zG's)."""
        return [w for w in self.windows() if w["class"] != "7-Zip::FM"]

    def wait_window(self, pattern: str, timeout: float = 20, image: str = None) -> Window:
        rx = re.compile(pattern)

        def look():
            for w in self.windows():
                if rx.search(w.title) and (image is None or w["image"] == image):
                    return w
            return None
        return self.desk.wait(look, timeout, "a window titled /%s/" % pattern, self.windows)

    def wait_gone(self, window: Window, timeout: float = 30):
        self.desk.wait(lambda: all(w["hwnd"] != window["hwnd"] for w in self.windows()), timeout,
                       "window %r to close" % window.title, self.windows)

    def wait_quiet(self, timeout: float = 60, settle: float = 0.6):
        """Waits until only the main window is left, and stays so for a moment."""
        quiet_since = [None]

        def look():
            if self.others():
                quiet_since[0] = None
                return False
            if quiet_since[0] is None:
                quiet_since[0] = time.monotonic()
            return time.monotonic() - quiet_since[0] >= settle
        self.desk.wait(look, timeout, "the file manager's other windows to close", self.windows)

    def wait_path(self, suffix: str, timeout: float = 20) -> str:
        return self.desk.wait(lambda: self.path().endswith(suffix) and self.path(), timeout,
                              "the path bar to end with %r" % suffix, self.windows)

    # --- input -----------------------------------------------------------------
    def xid(self, window: Window) -> str:
        """The X window of a Windows window: by its title among the visible
        windows of this wine process (7zG.exe's by title alone)."""
        name = "^%s$" % re.escape(window.title)
        args = ["search", "--onlyvisible"]
        if window["image"] == "7zFM.exe":
            args += ["--pid", str(self.proc.pid)]
        ids = self.desk.xdo(*args, "--name", name, check=False).split()
        if not ids:
            raise GuiError("no X window for %r" % window.title)
        return ids[-1]

    def focus(self, window: Window) -> str:
        xid = self.xid(window)
        self.desk.xdo("windowactivate", "--sync", xid, check=False)
        self.desk.xdo("windowfocus", "--sync", xid, check=False)
        return xid

    def keys(self, window: Window, *keys: str):
        for key in keys:
            self.focus(window)
            self.desk.xdo("key", "--clearmodifiers", key)

    def type(self, window: Window, text: str):
        self.focus(window)
        self.desk.xdo("type", "--clearmodifiers", "--delay", "20", text)

    def click(self, window: Window, rect, double=False, left=False):
        """A click in the middle of rect (screen coordinates, as winspy.exe gives
        them), or near its left end (a list row's first column)."""
        x, y = (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2
        if left:
            x = rect[0] + min(12, (rect[2] - rect[0]) // 2)
        self.focus(window)
        self.desk.xdo("mousemove", "--sync", x, y)
        self.desk.xdo("click", "--repeat", "2" if double else "1", "1")

    def command(self, ident: int):
        self.desk.command(self.main(), ident)

    def select(self, name: str):
        """Selects the one row called name (Home, then Down to it: no type-ahead,
        whose Shift for capitals would extend the selection)."""
        names = self.names()
        if name not in names:
            raise GuiError("no row %r in %s: %r" % (name, self.path(), names))
        index = names.index(name)
        main = self.main()
        if len(names) == 1:
            self.keys(main, "ctrl+a")
        else:
            # A move of the focus selects the row it reaches (End first: Home
            # on the focused first row would move nothing).
            self.keys(main, "End", "Home")
            for _ in range(index):
                self.keys(main, "Down")

        def selected():
            rows = self.listing()["rows"]
            chosen = [r["texts"][0] for r in rows if r["selected"]]
            focused = [r["texts"][0] for r in rows if r["focused"]]
            return chosen == [name] and focused == [name]
        self.desk.wait(selected, 10, "row %r selected alone" % name, self.windows)

    def select_all(self):
        self.keys(self.main(), "ctrl+a")
        self.desk.wait(lambda: all(r["selected"] for r in self.listing()["rows"]), 10,
                       "every row selected", self.windows)

    def open_item(self, name: str, key: str = "Return") -> str:
        """Selects name and opens it (Enter; ctrl+Next is Open Inside); the new path."""
        before = self.path()
        self.select(name)
        self.keys(self.main(), key)
        return self.desk.wait(lambda: self.path() != before and self.path().rstrip("\\").endswith(name)
                              and self.path(), 30, "%s to open %r" % (key, name), self.windows)

    def copy_to(self, target: str):
        """F5 of the selection into the folder target (a Windows path)."""
        self.keys(self.main(), "F5")
        dialog = self.wait_window("^Copy$")
        self.type(dialog, target)
        self.desk.wait(lambda: any(c["text"] == target for c in self.wait_window("^Copy$").controls("Edit")),
                       10, "the target path typed", self.windows)
        self.keys(dialog, "Return")
        self.wait_gone(dialog)

    def resize(self, width: int, height: int):
        """The main window's size (outer, in pixels), for the pictures."""
        self.desk.xdo("windowsize", "--sync", self.xid(self.main()), width, height, check=False)
        self.desk.wait(lambda: self.main()["rect"][2] - self.main()["rect"][0] >= width - 40, 10,
                       "the main window resized", self.windows)

    def screenshot(self, out: Path):
        self.desk.screenshot(self.xid(self.main()), out)

    def dismiss(self, timeout: float = 30):
        """Escape to every other window until none is left (one box may follow
        another)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            others = self.others()
            if not others:
                try:
                    self.wait_quiet(5)
                    return
                except GuiError:
                    continue
            for w in others:
                try:
                    self.keys(w, "Escape")
                except GuiError:
                    pass
            time.sleep(0.3)
        raise GuiError("windows left: %r" % [w.title for w in self.others()])

    # --- ending ----------------------------------------------------------------
    def quit(self, timeout: float = 15):
        if self.proc.poll() is None:
            try:
                for w in self.others():
                    self.keys(w, "Escape")
                self.keys(self.main(), "alt+F4")
            except GuiError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def kill(self):
        """Ends this file manager and every window of the tests' programs left
        (by their Windows process ids)."""
        pids = {w["pid"] for w in self.desk.windows()}
        pids.add(self.pid)
        for pid in pids:
            self.desk.console(["taskkill", "/f", "/pid", str(pid)])
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
