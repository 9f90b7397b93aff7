"""run_valgrind.py's reading of valgrind's XML report, on small reports of
the shape valgrind 3.19 writes (no valgrind or host needed)."""

import tempfile
import unittest
from pathlib import Path

import run_valgrind

TARN = "/work/main/.deps/7zip-linux/Formats/Tarn.64.so"
HOST = "/work/main/.deps/7zip-linux/7z"
HOST_SO = "/work/main/.deps/7zip-linux/7z.so"


def frame(obj, fn=None):
    return "<frame><ip>0x1</ip><obj>%s</obj>%s</frame>" % (obj, "<fn>%s</fn>" % fn if fn else "")


def error(kind, *frames, what="something"):
    text = "<xwhat><text>%s</text></xwhat>" % what if kind.startswith("Leak_") else \
        "<what>%s</what>" % what
    return "<error><unique>0x0</unique><tid>1</tid><kind>%s</kind>%s<stack>%s</stack></error>" % (
        kind, text, "".join(frames))


def report(*errors):
    return ('<?xml version="1.0"?>\n<valgrindoutput><protocolversion>4</protocolversion>'
            "<tool>memcheck</tool>%s<errorcounts></errorcounts></valgrindoutput>" % "".join(errors))


class ValgrindReportTest(unittest.TestCase):
    def problems(self, *errors):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "r.xml"
            path.write_text(report(*errors))
            return run_valgrind.problems_in(path)

    def test_clean_report(self):
        self.assertEqual(self.problems(), ([], 0))

    def test_invalid_read_anywhere_fails(self):
        bad, _ = self.problems(error("InvalidRead", frame(HOST_SO, "NArchive::X"), frame(HOST)))
        self.assertEqual(len(bad), 1)
        self.assertIn("InvalidRead", bad[0])
        bad, _ = self.problems(error("InvalidWrite", frame(TARN, "Tqor7z::Read"), frame(HOST)))
        self.assertIn("Tqor7z::Read", bad[0])

    def test_uninitialised_value_fails(self):
        bad, _ = self.problems(error("UninitCondition", frame(TARN), frame(HOST)))
        self.assertEqual(len(bad), 1)

    def test_leak_through_tarn_fails(self):
        for kind in ("Leak_DefinitelyLost", "Leak_IndirectlyLost"):
            with self.subTest(kind):
                bad, foreign = self.problems(error(kind, frame("/x/vgpreload_memcheck.so", "malloc"),
                                                   frame(TARN, "Make"), frame(HOST)))
                self.assertEqual((len(bad), foreign), (1, 0))

    def test_leak_of_the_host_alone_is_counted_not_failed(self):
        bad, foreign = self.problems(error("Leak_DefinitelyLost", frame(HOST_SO), frame(HOST)))
        self.assertEqual((bad, foreign), ([], 1))

    def test_possible_leaks_are_not_counted(self):
        self.assertEqual(self.problems(error("Leak_PossiblyLost", frame(TARN))), ([], 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
