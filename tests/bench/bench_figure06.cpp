// Figure 6: end to end in the real 7-Zip.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

// Times 7-Zip's test command on a package and on a zip of the same files, and reports the ratio
// for each host. The package, the zip and a stamp stay in a work directory, so later runs with the
// same stamp skip the writing. Both archives are tested once through run.sh, which has to come
// first because it prepares the host and installs the plug-in; the host scripts are then timed
// directly. Without a root directory nothing is run.
void Figure6(const TOptions& o, const TCompressedPackage& p) {
  Heading(Format("6. End to end in the real 7-Zip: `t` of the package of figure 1 (%.1f MB "
                 "inflated, .pydata) against `t` of a zip of the same files made by 7-Zip "
                 "itself (Deflate)",
                 p.Inflated / 1e6));
  if (o.Root.empty()) {
    Note("skipped: no --root (bench.sh passes it)");
    return;
  }
  const std::string work =
      (o.Work.empty() ? o.Root + "/build/bench/e2e" : o.Work) + (o.Tiny ? "/tiny" : "/full");
  const std::string stamp = Format("tarn-bench-e2e 1 %zu %llu", p.File.size(),
                                   static_cast<unsigned long long>(p.Inflated));
  const std::string runSh = o.Root + "/run.sh";
  // The stamp is written last, so a run that stopped halfway leaves none that matches and
  // everything is written again. It tells packages apart by their two sizes.
  if (!FileExists(work + "/bench.zip") || !FileExists(work + "/bench.pydata") ||
      ReadText(work + "/stamp") != stamp) {
    Note("writing the package, its files and the zip (7-Zip, Deflate) into " + work);
    RunOk({"/bin/rm", "-rf", work}, "/", "/dev/null");
    MakeDirs(work + "/tree");
    WriteFile(work + "/bench.pydata", p.File);
    for (size_t i = 0; i < p.Names.size(); ++i) {
      std::string path = work + "/tree/" + p.Names[i];
      MakeDirs(path.substr(0, path.rfind('/')));
      // Names point into a pool of contents, so several files may be written from one pool entry.
      WriteFile(path, p.Pool[p.PoolIndex[i]]);
    }
    RunOk({runSh, "a", "-tzip", "-mm=Deflate", "bench.zip", "tree"}, work, work + "/zip.log");
    RunOk({"/bin/rm", "-rf", work + "/tree"}, "/", "/dev/null");  // the zip holds it now
    std::ofstream(work + "/stamp") << stamp;
  }
  const std::string log = work + "/t.log";
  // run.sh as a user runs it: it prepares the host and installs the plug-in.
  RunOk({runSh, "t", "bench.pydata"}, work, log);
  if (ReadText(log).find("Everything is Ok") == std::string::npos)
    Fail("7-Zip did not test the package cleanly:\n" + ReadText(log));
  RunOk({runSh, "t", "bench.zip"}, work, log);

  struct THost {
    std::string Short;
    std::string Name;
    std::string Script;
    std::string Module;
  };
  const THost hosts[] = {
      {"Windows", "Windows 7-Zip under wine", "/scripts/host-win.sh", ""},
      {"Linux", "Linux 7-Zip (p7zip)", "/scripts/host-linux.sh", "/build/linux/Tarn.64.so"}};
  int letter = 0;
  for (const THost& h : hosts) {
    // The Windows host names no module and is not skipped here; the Linux host needs its built
    // plug-in.
    if (!h.Module.empty() && !FileExists(o.Root + h.Module)) {
      Note(h.Name + ": skipped, " + h.Module.substr(1) + " is not built");
      continue;
    }
    const std::string host = o.Root + h.Script;
    TOptions once = o;
    once.RoundSeconds = 0;  // every run takes seconds already
    // An untimed run of this host, so that its first start does not count in the rounds.
    RunOk({host, "t", "bench.pydata"}, work, log);
    auto rounds = SideBySide({[&] {
                                RunOk({host, "t", "bench.pydata"}, work, log);
                              },
                              [&] {
                                RunOk({host, "t", "bench.zip"}, work, log);
                              }},
                             once);
    // Package time over zip time: 2 s against 4 s gives 0.50, and lower is better.
    TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
    Figure(Format("6%c", 'a' + letter++), h.Short + " 7-Zip t: Tarn package / 7-Zip's own zip",
           ratio, h.Short == "Windows" ? "<= 0.55" : "<= 0.50",
           h.Name +
               Format(": %.2f s against %.2f s", MedianColumn(rounds, 0), MedianColumn(rounds, 1)));
  }
}

}  // namespace bench
