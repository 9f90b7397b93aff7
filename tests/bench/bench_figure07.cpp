// Figure 7: the whole program in one extraction.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// A package of a few entries and a PYZ of n modules of some KiB each, every
// module its own stream.
Bytes MakeProgramPackage(size_t n) {
  TPyzWriter pyz;
  std::vector<Bytes> pool;
  // The 64 streams inflate to 4000 up to 10111 bytes (4000 + 97 * 63). Compressing them once keeps
  // the setup short even for 20000 modules.
  for (size_t i = 0; i < 64; ++i)
    pool.push_back(ZlibStream(MakeContent(4000 + 97 * i, 700 + i, false)));
  for (size_t i = 0; i < n; ++i) {
    const Bytes& stream = pool[i % pool.size()];
    // The stream is appended again for each module, so modules 0 and 64 have equal bytes at
    // different offsets and the archive grows with n.
    const uint32_t at = pyz.Append(stream);
    // The running number keeps names unique: modules 0 and 5100 share the prefix pkg000.sub00.
    pyz.Module(Format("pkg%03zu.sub%02zu.module_%06zu", i % 300, i % 17, i), i % 40 == 0 ? 1 : 0,
               at, static_cast<uint32_t>(stream.size()));
  }
  const Bytes archive = pyz.Finish();
  TCArchiveWriter w;
  const Bytes blob = MakeContent(100000, 9, true);
  const Bytes packed = ZlibStream(blob);
  uint32_t at = w.Append(packed);
  w.Entry("lib/python311.dll", 'b', true, at, static_cast<uint32_t>(packed.size()),
          static_cast<uint32_t>(blob.size()));
  // The PYZ is stored as it is, so its packed and unpacked sizes are equal.
  at = w.Append(archive);
  w.Entry("PYZ-00.pyz", 'z', false, at, static_cast<uint32_t>(archive.size()),
          static_cast<uint32_t>(archive.size()));
  return w.Finish();
}

}  // namespace

void Figure7(const TOptions& o) {
  const size_t n = o.Tiny ? 200 : 20000;
  Heading(Format("7. The whole program in one extraction, in the real Linux 7-Zip: `x -mpyz` of a "
                 "package with a PYZ of %zu modules against `x` of the package and `x` of its "
                 "extracted PYZ",
                 n));
  if (o.Root.empty() || !FileExists(o.Root + "/build/linux/Tarn.64.so")) {
    Note("skipped: no --root, or build/linux/Tarn.64.so is not built");
    return;
  }
  const std::string work = (o.Work.empty() ? o.Root + "/build/bench/e2e" : o.Work) +
                           (o.Tiny ? "/tiny-program" : "/program");
  const Bytes file = MakeProgramPackage(n);
  // Unlike figure 6, nothing is kept from an earlier run.
  RunOk({"/bin/rm", "-rf", work}, "/", "/dev/null");
  MakeDirs(work);
  WriteFile(work + "/program.pydata", file);
  const std::string host = o.Root + "/scripts/host-linux.sh";
  const std::string log = work + "/x.log";
  // Both passes call this first, so each extracts into a fresh directory, and the removal counts
  // in the time of both.
  auto clean = [&] { RunOk({"/bin/rm", "-rf", work + "/one", work + "/two"}, "/", "/dev/null"); };
  auto one = [&] {
    clean();
    RunOk({host, "x", "-y", "-mpyz", "-oone", "program.pydata"}, work, log);
  };
  // The order matters: the second command reads the PYZ that the first one has just extracted.
  auto two = [&] {
    clean();
    RunOk({host, "x", "-y", "-otwo", "program.pydata"}, work, log);
    RunOk({host, "x", "-y", "-otwo/PYZ-00.pyz_extracted", "two/PYZ-00.pyz"}, work, log);
  };
  // An untimed pass, whose log is checked before anything is measured.
  one();
  if (ReadText(log).find("Everything is Ok") == std::string::npos)
    Fail("7-Zip did not extract the program cleanly:\n" + ReadText(log));
  TOptions once = o;
  once.RoundSeconds = 0;  // every run takes seconds already
  // Caps the rounds at 5 at full size; a smaller number asked for stands.
  if (!o.Tiny && once.Rounds > 5) once.Rounds = 5;
  auto rounds = SideBySide({one, two}, once);
  clean();
  // One pass over two: 5.5 s against 5.0 s gives 1.10, the most the goal allows.
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
  Figure("7", "x -mpyz / (x of the package + x of its PYZ)", ratio, "<= 1.10",
         Format("Linux 7-Zip: %.2f s against %.2f s, a package of %.1f MB", MedianColumn(rounds, 0),
                MedianColumn(rounds, 1), file.size() / 1e6));
}

}  // namespace bench
