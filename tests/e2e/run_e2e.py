#!/usr/bin/env python3
"""Runs the end-to-end tests (tests/e2e/test_*.py) against the real 7-Zip host.

    python3 tests/e2e/run_e2e.py               all of them
    python3 tests/e2e/run_e2e.py -k CArchive   only tests whose name matches
    python3 tests/e2e/run_e2e.py -f            stop at the first failure

Exit code 0 when every test passed, 1 otherwise (also when no test ran).
"""

import argparse
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only tests matching this substring or glob (repeatable)")
    parser.add_argument("-f", "--failfast", action="store_true",
                        help="stop at the first failure")
    args = parser.parse_args(argv)

    sys.path.insert(0, str(HERE))
    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in args.patterns]
    suite = loader.discover(str(HERE), pattern="test_*.py", top_level_dir=str(HERE))
    runner = unittest.TextTestRunner(verbosity=2, failfast=args.failfast)
    result = runner.run(suite)
    if result.testsRun == 0:
        print("run_e2e.py: no test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
