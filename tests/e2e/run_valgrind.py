#!/usr/bin/env python3
"""Runs the real Linux 7-Zip under valgrind (memcheck) with Tarn.64.so loaded.

    python3 tests/e2e/run_valgrind.py           all files, all commands
    python3 tests/e2e/run_valgrind.py --keep    keep the work folder (valgrind's
                                                XML reports, extracted files)
    python3 tests/e2e/run_valgrind.py --set corrupted --set hostile-names
                                                only these sets of files

Files (see fixture_sets.py), in sets: "generated", the generated fixtures,
which hold the damaged and refused packages and PYZ archives of the
end-to-end suites and a Nuitka payload of each generation's layout; "corrupted", seeded single-byte changes, bit flips and
cuts of a few generated fixtures and of the smallest real samples
(TARN_CORRUPTION_SEED, default 8, chooses them; the file names tell what was
changed where); "hostile-names", the packages and PYZ archives of hostile
entry names of test_hostile_names.py; "real", the real samples of
../shared/fixtures/real/ (read from there); "damaged-real", the same cut
short or with a byte changed; "embedded-pyz", the PYZ archives inside the real
packages.
Commands: `l -slt`, `t` and `x`, one run per command and group of files that
take the same switches (-an -ai!PATH ...).

Each run is made twice, without and with
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
             --errors-for-leak-kinds=definite --show-leak-kinds=definite,indirect
             --xml=yes --xml-file=...
and passes when
  - the exit code under valgrind is 7-Zip's own (not 99) and the same as
    without, and so is the output (the run did the same work);
  - valgrind reports no error but leaks: no invalid read or write, no use of
    uninitialised values, no bad free;
  - no definitely or indirectly lost block has Tarn.64.so in its stack.
Suppressions (tests/e2e/valgrind-host.supp) name the host's own code only:
7-Zip 26.02's PE handler branches on an uninitialised value, with or without
Tarn loaded.

glibc's AVX2 wmemcmp (which std::wstring::find calls) compares 32 bytes at a
time and so reads past the end of a string, within the same page; memcheck
reports each such read as invalid ("Invalid read of size 32" in
__wmemcmp_avx2_movbe, also for a ten-line program that only calls find). The
host runs with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2, so that glibc picks its
other wmemcmp, rather than with a suppression that would hide reads made on
behalf of Tarn.

Prints one line per run and closes with "N passed, N failed" (runs); exit
code 0 when every run passed.
"""

import argparse
import shutil
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import List, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import fixture_sets as S  # noqa: E402
import sevenzip  # noqa: E402

HOST = "linux"
SUPPRESSIONS = HERE / "valgrind-host.supp"
PLUGIN_NAME = sevenzip.PLUGIN_NAMES[HOST]
ERROR_EXIT = 99
# See above: no AVX2 string functions under memcheck.
TUNABLES = "glibc.cpu.hwcaps=-AVX2"
SETS = ("generated", "corrupted", "hostile-names", "real", "damaged-real", "embedded-pyz")
COMMANDS = {
    "l": ("l", "-slt"),
    "t": ("t", "-bb1"),
    "x": ("x", "-bb1", "-y"),
}


def valgrind_command(xml_file: Path) -> str:
    args = ["valgrind", "--tool=memcheck", "--error-exitcode=%d" % ERROR_EXIT,
            "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--show-leak-kinds=definite,indirect", "--num-callers=40",
            # Frames in a library the host has unloaded keep their names.
            "--keep-debuginfo=yes",
            "--xml=yes", "--xml-file=%s" % xml_file]
    if SUPPRESSIONS.exists():
        args.append("--suppressions=%s" % SUPPRESSIONS)
    return " ".join(args)


def comparable(text: str) -> str:
    text = sevenzip.normalize_newlines(text)
    at = text.find("Scanning the drive for archives:")
    return text[at:] if at >= 0 else text


def frames(error) -> List[Tuple[str, str]]:
    """(object file, function) of each frame of an <error>'s first stack."""
    stack = error.find("stack")
    if stack is None:
        return []
    return [(f.findtext("obj", ""), f.findtext("fn", "???")) for f in stack.findall("frame")]


def describe(error) -> str:
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    lines = ["%s: %s" % (error.findtext("kind"), what)]
    for obj, fn in frames(error)[:16]:
        lines.append("    %s (%s)" % (fn, obj))
    return "\n".join(lines)


def suppressed_in(xml_file: Path) -> int:
    """How many errors the suppressions hid."""
    root = ET.parse(xml_file).getroot()
    return sum(int(pair.findtext("count", "0")) for pair in root.findall("suppcounts/pair"))


def problems_in(xml_file: Path) -> Tuple[List[str], int]:
    """(the errors that fail the run, described; the number of leak records
    that do not involve Tarn). A definitely lost block fails the run through
    valgrind's exit code wherever it was allocated."""
    root = ET.parse(xml_file).getroot()
    bad, foreign_leaks = [], 0
    for error in root.findall("error"):
        kind = error.findtext("kind", "")
        if not kind.startswith("Leak_"):
            bad.append(describe(error))
        elif kind in ("Leak_DefinitelyLost", "Leak_IndirectlyLost"):
            if any(Path(obj).name == PLUGIN_NAME for obj, _ in frames(error)):
                bad.append(describe(error))
            else:
                foreign_leaks += 1
    return bad, foreign_leaks


def run_host(args, wrapper=None) -> sevenzip.Result:
    env = {"TARN_HOST_WRAPPER": wrapper or ""}
    if wrapper:
        env["GLIBC_TUNABLES"] = TUNABLES
    return sevenzip.run(args, host=HOST, runner=sevenzip.HOST_SCRIPTS[HOST], env=env,
                        timeout=max(sevenzip.DEFAULT_TIMEOUT, 1200))


def check_run(label: str, args: List[str], work: Path) -> Tuple[bool, str]:
    plain = run_host(args)
    xml_file = work / ("%s.xml" % label)
    start = time.monotonic()
    under = run_host(args, valgrind_command(xml_file))
    took = time.monotonic() - start
    failures = []
    if under.returncode == ERROR_EXIT:
        failures.append("valgrind counted errors (exit code %d)" % ERROR_EXIT)
    elif under.returncode != plain.returncode:
        failures.append("exit code %d under valgrind, %d without"
                        % (under.returncode, plain.returncode))
    if under.returncode not in (0, 1, 2, ERROR_EXIT):
        failures.append("7-Zip failed:\n" + under.describe())
    if comparable(under.stdout) != comparable(plain.stdout):
        failures.append("the output under valgrind differs from the output without")
    foreign = suppressed = 0
    if not xml_file.exists():
        failures.append("valgrind wrote no report\n" + under.describe())
    else:
        try:
            bad, foreign = problems_in(xml_file)
            suppressed = suppressed_in(xml_file)
        except ET.ParseError as exc:
            bad = ["unreadable report %s: %s" % (xml_file, exc)]
        failures += bad
    note = "%.1f s, exit %d" % (took, under.returncode)
    if foreign:
        note += ", %d leak record(s) of the host's own code" % foreign
    if suppressed:
        note += ", %d suppressed in the host's own code" % suppressed
    if failures:
        return False, note + "\n  " + "\n  ".join("\n  ".join(f.split("\n")) for f in failures)
    return True, note


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--set", dest="sets", action="append", default=[], choices=SETS,
                        help="run only this set of files (repeatable; default: all)")
    args = parser.parse_args(argv)
    wanted = set(args.sets or SETS)

    if shutil.which("valgrind") is None:
        print("run_valgrind.py: valgrind is not installed; run scripts/deps.sh", file=sys.stderr)
        return 1
    # Installs and builds build/linux/Tarn.64.so when needed.
    prepared = sevenzip.run(["i"], host=HOST)
    if prepared.returncode != 0 or PLUGIN_NAME not in prepared.stdout:
        print("run_valgrind.py: the Linux host with Tarn did not start\n" + prepared.describe(),
              file=sys.stderr)
        return 1

    work = Path(tempfile.mkdtemp(prefix="tarn-valgrind-"))
    try:
        real = S.real_cases()
        if not real:
            print("no real samples in %s: generated fixtures only" % S.REAL_DIR)
        sets = []
        if "generated" in wanted:
            sets.append(("generated", S.generated_cases(work / "generated")))
        if "corrupted" in wanted:
            print("corrupted inputs: seed %d" % S.CORRUPTION_SEED)
            sets.append(("corrupted", S.corrupted_cases(work / "corrupted")))
        if "hostile-names" in wanted:
            sets.append(("hostile-names", S.hostile_name_cases(work / "hostile")))
        if real:
            if "real" in wanted:
                sets.append(("real", real))
            if "damaged-real" in wanted:
                sets.append(("damaged-real", S.damaged_real_cases(work / "damaged-real")))
            if "embedded-pyz" in wanted:
                # The PYZ archives inside the packages, extracted without valgrind.
                out = work / "plain-x"
                roots = []
                for n, (switches, group) in enumerate(S.groups(real).items()):
                    run_host(["x", "-y", *switches, "-o%s/%d/*" % (out, n), *S.batch_args(group)])
                    roots += [(c.path.stem, out / str(n) / c.path.stem) for c in group]
                sets.append(("embedded-pyz", S.embedded_pyz_cases(roots, work / "embedded")))

        passed = failed = 0
        for set_name, cases in sets:
            for n, (switches, group) in enumerate(S.groups(cases).items()):
                for command, head in COMMANDS.items():
                    label = "%s-%d-%s" % (set_name, n, command)
                    cmd = [*head, *switches, "-bse1", "-sccUTF-8"]
                    if command == "x":
                        cmd.append("-o%s/*" % (work / ("x-" + label)))
                    cmd += S.batch_args(group)
                    ok, note = check_run(label, cmd, work)
                    what = "%-22s %-3s %3d files%s" % (set_name, command, len(group),
                                                       " " + " ".join(switches) if switches else "")
                    print("%s  %s  %s" % ("ok  " if ok else "FAIL", what, note), flush=True)
                    if ok:
                        passed += 1
                    else:
                        failed += 1
                if "x" in COMMANDS:
                    # The extracted files are not needed any more.
                    for path in work.glob("x-%s-%d-*" % (set_name, n)):
                        if not args.keep:
                            shutil.rmtree(path, ignore_errors=True)
        print("valgrind (memcheck) of the Linux 7-Zip with %s: %s" % (
            PLUGIN_NAME, "clean" if not failed else "%d run(s) with findings" % failed))
        print("%d passed, %d failed" % (passed, failed))
        return 0 if failed == 0 else 1
    finally:
        if args.keep:
            print("work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
