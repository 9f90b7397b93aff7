// Figure 11: the triage's cost (it runs at every open, a plain `7z l`).
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

//
// Packages laid out against the triage, each at three sizes (n, 2n, 4n), a
// host's pass over each as in figure 9 (open, every property of every
// item, a test of every item) in a process of its own: the time per byte at
// 4n against that at n, per doubling (goal <= 1.3), and the most memory the
// pass took / 4x the file and 16 MiB (goal <= 1).

// A PYZ archive whose first module's name is `length` bytes ("pkg." and
// letters) and whose n modules after it refer back to that name.
Bytes PyzOfOneNameReferredTo(size_t length, size_t n) {
  Bytes file = StartHostilePyz();
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back('[');
  PutLE32(file, static_cast<uint32_t>(1 + n));
  for (size_t i = 0; i <= n; ++i) {
    file.push_back(')');
    file.push_back(2);
    if (i == 0) {
      file.push_back(0x80 | 'a');  // flagged: reference 0
      PutLE32(file, static_cast<uint32_t>(length));
      const std::string name = "pkg." + std::string(length - 4, 'm');
      file.insert(file.end(), name.begin(), name.end());
    } else {
      file.push_back('r');
      PutLE32(file, 0);
    }
    file.push_back(')');
    file.push_back(3);
    file.push_back('F');
    file.push_back('F');
    file.push_back('F');
  }
  return file;
}

// A package around a PYZ entry of n modules named by one name of 64 KiB.
Bytes PackageOfOneModuleName(size_t n) {
  TCArchiveWriter w;
  const Bytes script = MakeContent(200, 7, false);
  const Bytes pyz = PyzOfOneNameReferredTo(64 * KiB, n);
  const uint32_t s = w.Append(script);
  const uint32_t z = w.Append(pyz);
  w.Entry("main", 's', false, s, 200, 200);
  w.Entry("PYZ-00.pyz", 'z', false, z, static_cast<uint32_t>(pyz.size()),
          static_cast<uint32_t>(pyz.size()));
  return w.Finish();
}

// A package of n PYZ entries, each its own archive of one module.
Bytes PackageOfManyPyz(size_t n) {
  TCArchiveWriter w;
  const Bytes stream = ZlibStream(MakeContent(40, 8, false));
  for (size_t i = 0; i < n; ++i) {
    TPyzWriter pyz;
    pyz.Module(Format("m%06zu", i), 0, pyz.Append(stream), static_cast<uint32_t>(stream.size()));
    const Bytes archive = pyz.Finish();
    const uint32_t at = w.Append(archive);
    w.Entry(Format("PYZ-%06zu.pyz", i), 'z', false, at, static_cast<uint32_t>(archive.size()),
            static_cast<uint32_t>(archive.size()));
  }
  return w.Finish();
}

// A package of n empty data entries.
Bytes PackageOfEmptyEntries(size_t n) {
  TCArchiveWriter w;
  for (size_t i = 0; i < n; ++i) w.Entry(Format("e%07zu", i), 'x', false, 0, 0, 0);
  return w.Finish();
}

}  // namespace

void Figure11(const TOptions& o) {
  Heading("11. The triage's cost: a host's pass (open, every property, test) at three sizes; "
          "time per byte at 4n against n, per doubling, and the most memory the pass took "
          "against 4x the file and 16 MiB");
  struct TLayout {
    const char* Name;
    std::function<Bytes(size_t)> Make;
    size_t N;      // full size
    size_t TinyN;  // --tiny
    bool ListModules;
  };
  const TLayout layouts[] = {
      {"PYZ names referring back to one of 64 KiB", PackageOfOneModuleName, 100000, 2000, false},
      {"n separate PYZ entries, -mpyz", PackageOfManyPyz, 25000, 200, true},
      {"n empty entries", PackageOfEmptyEntries, 250000, 2000, false},
  };
  char letter = 'a';
  for (const TLayout& l : layouts) {
    const size_t n = o.Tiny ? l.TinyN : l.N;
    std::vector<TPassCost> costs;
    std::vector<size_t> fileSizes;
    for (size_t k : {n, 2 * n, 4 * n}) {
      const Bytes file = l.Make(k);
      fileSizes.push_back(file.size());
      costs.push_back(MeasurePass(file, l.ListModules, o.Tiny ? 1 : 3));
      if (costs.back().Items == 0) Fail(Format("figure 11: %s was refused", l.Name));
    }
    FigureGrowthAndMemory(11, letter, l.Name, costs, fileSizes);
  }
}

}  // namespace bench
