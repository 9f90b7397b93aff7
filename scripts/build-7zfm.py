#!/usr/bin/env python3
"""Builds 7-Zip's file manager (7zFM.exe) and GUI front end (7zG.exe) for
Windows x64 with MinGW-w64, from the source of Debian's package `7zip`.

    build-7zfm.py SRC OUT [JOBS]

SRC is the unpacked source (the folder with C/ and CPP/), OUT the folder the
two programs are written to. 7-Zip ships nmake lists only: each program's
`makefile` (and what it includes: FM.mak, Sort.mak, Crc.mak) names its
objects as `$O\\Name.obj` under list variables, and CPP/7zip/7zip.mak gives
each list its source folder. This script reads those lists, writes a GNU
makefile into OUT/obj and runs make with JOBS jobs (default: the number of
processors). The sources spell some Windows headers in mixed case
(`CommCtrl.h`, ...); MinGW's are lower case, so small forwarding headers go
on the include path.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

PROGRAMS = {
    # program: folder of its makefile and resources, relative to CPP/7zip
    "7zFM": "UI/FileManager",
    "7zG": "UI/GUI",
}

# Where 7zip.mak takes each list's sources from, relative to CPP/7zip.
LIST_FOLDERS = {
    "CURRENT_OBJS": None,  # the program's own folder
    "COMMON_OBJS": "../Common",
    "WIN_OBJS": "../Windows",
    "WIN_CTRL_OBJS": "../Windows/Control",
    "7ZIP_COMMON_OBJS": "Common",
    "UI_COMMON_OBJS": "UI/Common",
    "AGENT_OBJS": "UI/Agent",
    "EXPLORER_OBJS": "UI/Explorer",
    "FM_OBJS": "UI/FileManager",
    "GUI_OBJS": "UI/GUI",
    "COMPRESS_OBJS": "Compress",
    "CRYPTO_OBJS": "Crypto",
    "AR_COMMON_OBJS": "Archive/Common",
    "C_OBJS": "../../C",
    # The assembler lists name C sources too (Sort, 7zCrcOpt): built from C.
    "ASM_OBJS": "../../C",
}

DEFINES = ["-DZ7_EXTERNAL_CODECS", "-DZ7_LANG", "-DZ7_DEVICE_FILE", "-DUNICODE", "-D_UNICODE",
           "-DNDEBUG", "-D_WIN32_WINNT=0x0601", "-DWINVER=0x0601"]
LIBS = ["-lcomctl32", "-lhtmlhelp", "-lcomdlg32", "-lmpr", "-lgdi32", "-lole32", "-loleaut32",
        "-luuid", "-lshell32", "-ladvapi32", "-luser32", "-lshlwapi", "-lversion", "-lnetapi32",
        "-lpsapi"]
CXX = "x86_64-w64-mingw32-g++-posix"
CC = "x86_64-w64-mingw32-gcc-posix"
WINDRES = "x86_64-w64-mingw32-windres"
# 7-Zip's sources under MinGW (not a configuration 7-Zip supports) raise many
# warnings; they are silenced for this build only.
OPT = ["-O1", "-w"]


def object_lists(makefile: Path):
    """{list: [object names]} as nmake would see them, Windows CE left out."""
    lists = {}
    current = None
    skipping = []  # one flag per open conditional: True while its lines are left out

    def read(path: Path):
        nonlocal current
        for raw in path.read_text(encoding="utf-8", errors="replace").splitlines():
            line = raw.strip()
            if line.startswith("!"):
                word = line[1:].split(None, 1)
                word, rest = (word[0].upper(), word[1] if len(word) > 1 else "")
                if word == "IFDEF":
                    skipping.append(rest.strip() == "UNDER_CE")
                elif word == "IFNDEF":
                    skipping.append(False)
                elif word == "IF":
                    skipping.append(False)
                elif word == "ELSE":
                    skipping[-1] = not skipping[-1]
                elif word == "ENDIF":
                    skipping.pop()
                elif word == "INCLUDE" and not any(skipping):
                    name = rest.strip().strip('"')
                    if not name.endswith("7zip.mak"):
                        read(path.parent / name)
                continue
            if any(skipping):
                continue
            m = re.match(r"([A-Z0-9_]+)\s*=\s*(.*)$", line)
            if m:
                var, value = m.group(1), m.group(2)
                current = var if var in LIST_FOLDERS else None
                if current is not None and not value.startswith("$(%s)" % var):
                    lists[current] = []
                line = value
            if current is None:
                continue
            for name in re.findall(r"\$O\\([A-Za-z0-9_]+)\.obj", line):
                if name not in lists.setdefault(current, []):
                    lists[current].append(name)
            if not line.endswith("\\"):
                current = None

    read(makefile)
    return lists


def sources(cpp7zip: Path, program_dir: str):
    """[(source path, object name)] of one program."""
    lists = object_lists(cpp7zip / program_dir / "makefile")
    out = [(cpp7zip / program_dir / "StdAfx.cpp", "StdAfx")]
    for var, names in lists.items():
        folder = cpp7zip / (LIST_FOLDERS[var] or program_dir)
        for name in names:
            for ext in (".cpp", ".c"):
                src = folder / (name + ext)
                if src.exists():
                    out.append((src, name))
                    break
            else:
                raise SystemExit("build-7zfm: no source for %s in %s (%s)" % (name, folder, var))
    return out


def forwarding_headers(src: Path, include: Path):
    """A header per mixed-case Windows header the sources name, forwarding to
    MinGW's lower-case one."""
    include.mkdir(parents=True, exist_ok=True)
    mingw = Path("/usr/share/mingw-w64/include")
    names = set()
    for path in list(src.rglob("*.cpp")) + list(src.rglob("*.h")) + list(src.rglob("*.c")):
        text = path.read_text(encoding="utf-8", errors="replace")
        names.update(re.findall(r'#\s*include\s*[<"]([A-Za-z0-9_]+\.h)[>"]', text))
    for name in sorted(names):
        if name != name.lower() and (mingw / name.lower()).exists():
            (include / name).write_text("#include <%s>\n" % name.lower())


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, out = Path(argv[0]).resolve(), Path(argv[1]).resolve()
    jobs = argv[2] if len(argv) > 2 else str(os.cpu_count() or 2)
    cpp7zip = src / "CPP" / "7zip"
    obj = out / "obj"
    include = obj / "include"
    forwarding_headers(src, include)

    rules = ["# Written by scripts/build-7zfm.py from 7-Zip's nmake lists.",
             "CXXFLAGS = %s -I%s %s" % (" ".join(OPT), include, " ".join(DEFINES)),
             "all: %s" % " ".join(str(out / (p + ".exe")) for p in PROGRAMS), ""]
    for program, program_dir in PROGRAMS.items():
        pobj = obj / program
        objects = []
        for path, name in sources(cpp7zip, program_dir):
            o = pobj / (name + ".o")
            tool = "$(CXX)" if path.suffix == ".cpp" else "$(CC)"
            rules += ["%s: %s" % (o, path),
                      "\t@mkdir -p %s" % pobj,
                      "\t%s $(CXXFLAGS) -c %s -o %s" % (tool, path, o)]
            objects.append(str(o))
        res = pobj / "resource.o"
        rc = cpp7zip / program_dir / "resource.rc"
        rules += ["%s: %s" % (res, rc),
                  "\t@mkdir -p %s" % pobj,
                  "\t$(WINDRES) -I%s %s -DUNICODE -D_UNICODE -O coff -i %s -o %s"
                  % (rc.parent, "-I" + str(include), rc, res)]
        objects.append(str(res))
        exe = out / (program + ".exe")
        rules += ["%s: %s" % (exe, " ".join(objects)),
                  "\t$(CXX) -mwindows -static -s -o %s %s %s"
                  % (exe, " ".join(objects), " ".join(LIBS)), ""]
    makefile = obj / "Makefile"
    makefile.write_text("CXX = %s\nCC = %s\nWINDRES = %s\n" % (CXX, CC, WINDRES)
                        + "\n".join(rules) + "\n")
    return subprocess.call(["make", "-s", "-f", str(makefile), "-j" + jobs])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
