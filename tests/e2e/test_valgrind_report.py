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


class CorruptedSetTest(unittest.TestCase):
    """fixture_sets.corrupted_cases, which the valgrind run goes through."""

    def test_same_seed_same_files(self):
        import fixture_sets as S
        with tempfile.TemporaryDirectory() as tmp:
            first = S.corrupted_cases(Path(tmp) / "a", seed=3)
            second = S.corrupted_cases(Path(tmp) / "b", seed=3)
            other = S.corrupted_cases(Path(tmp) / "c", seed=4)
            self.assertGreaterEqual(len(first), 24)
            self.assertEqual([c.path.name for c in first], [c.path.name for c in second])
            self.assertEqual([c.path.read_bytes() for c in first],
                             [c.path.read_bytes() for c in second])
            self.assertNotEqual([c.path.name for c in first], [c.path.name for c in other])

    def test_each_variant_changes_what_it_says(self):
        import random
        import fixture_sets as S
        data = S.M.FIXTURES["demo"]()
        spans = S.structure_spans(data)
        (toc_start, end), = spans
        self.assertEqual(end, len(data))
        self.assertEqual(data[end - S.F.COOKIE_SIZE:end - S.F.COOKIE_SIZE + 8], S.F.COOKIE_MAGIC)
        for seed in range(20):
            variants = dict(S.corruptions(data, random.Random(seed)))
            for label, variant in variants.items():
                at = int(label.lstrip("abcdefghijklmnopqrstuvwxyz").split(".")[0])
                if label.startswith("cut"):
                    self.assertEqual(variant, data[:at])
                    self.assertGreaterEqual(at, toc_start)
                    continue
                diff = [i for i in range(len(data)) if variant[i] != data[i]]
                self.assertEqual(diff, [at], label)
                if not label.startswith("any"):
                    self.assertGreaterEqual(at, toc_start, label)
                if label.startswith("bit"):
                    self.assertEqual(variant[at] ^ data[at], 1 << int(label.split(".")[1]))

    def test_pyz_structure_is_its_header_and_toc(self):
        import fixture_sets as S
        data = S.M.FIXTURES["pyz-demo"]()
        toc = int.from_bytes(data[8:12], "big")
        self.assertEqual(S.structure_spans(data), [(0, 12), (toc, len(data))])
        self.assertEqual(S.structure_spans(b"xyz"), [(0, 3)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
