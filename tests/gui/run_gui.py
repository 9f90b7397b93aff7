#!/usr/bin/env python3
"""Runs the file-manager tests (tests/gui/test_file_manager.py): the real
7-Zip file manager under wine on an X server of their own.

    python3 tests/gui/run_gui.py [-k PATTERN] [--shots DIR] [-f]

--shots DIR writes the README's screenshots into DIR. Needs scripts/deps.sh
(7zFM.exe, 7zG.exe, Xvfb, openbox, xdotool) and scripts/build.sh win64.
"""

import argparse
import os
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", action="append", default=[], help="only tests matching PATTERN")
    parser.add_argument("--shots", help="write the screenshots into this folder")
    parser.add_argument("-f", action="store_true", help="stop at the first failure")
    args = parser.parse_args()
    if args.shots:
        os.environ["TARN_GUI_SHOTS"] = str(Path(args.shots).resolve())
    sys.path.insert(0, str(HERE))
    loader = unittest.TestLoader()
    if args.k:
        loader.testNamePatterns = ["*%s*" % k for k in args.k]
    suite = loader.loadTestsFromName("test_file_manager")
    result = unittest.TextTestRunner(verbosity=2, failfast=args.f).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
