// Figure 9: packages laid out to exhaust a host.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// n entries of a type that all name the same bytes, after the first.
Bytes EntriesOverOne(size_t n, char typeCode, const Bytes& data, const char* name) {
  TCArchiveWriter w;
  const uint32_t at = w.Append(data);
  const uint32_t size = static_cast<uint32_t>(data.size());
  for (size_t i = 0; i < n; ++i) w.Entry(Format(name, i), typeCode, false, at, size, size);
  return w.Finish();
}

Bytes PyzOverOne(size_t n) {
  TPyzWriter pyz;
  const Bytes stream = ZlibStream(MakeContent(200, 3, false));
  pyz.Module("m", 0, pyz.Append(stream), static_cast<uint32_t>(stream.size()));
  return EntriesOverOne(n, 'z', pyz.Finish(), "PYZ-%06zu.pyz");
}

Bytes LinksOverOne(size_t n) {
  return EntriesOverOne(n, 'n', Bytes(4096, 'l'), "lib/link%06zu.so");
}

Bytes LongName(size_t n) {
  TCArchiveWriter w;
  const Bytes data = MakeContent(100, 4, false);
  w.Entry(std::string(n, 'n'), 'x', false, w.Append(data), 100, 100);
  return w.Finish();
}

// A PE, a package of n entries whose last has a type code PyInstaller never
// writes, 200 cookies that name its TOC (each from the package's start),
// and one byte: refused, after the cookies' proofs.
Bytes CookiesOverOneToc(size_t n) {
  testexe::TPeLayout pe;
  pe.CertificateTable = false;
  pe.Signed = false;
  pe.Sections = {{".text", testexe::Filler(0x600, 3)}};
  const Bytes image = testexe::BuildPe(pe).File;
  TCArchiveWriter w;
  const uint32_t at = w.Append(MakeContent(64, 5, false));
  for (size_t i = 0; i < n; ++i)
    w.Entry(Format("entry%07zu", i), i + 1 == n ? '!' : 'x', false, at, 64, 64);
  Bytes package = w.Finish();
  package.resize(package.size() - 88);  // its own cookie: replaced by the 200
  const uint32_t tocOffset = 64;
  const uint32_t tocLength = static_cast<uint32_t>(package.size() - tocOffset);
  Bytes file = image;
  file.insert(file.end(), package.begin(), package.end());
  for (int i = 0; i < 200; ++i) {
    const uint8_t magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
    const uint32_t length = static_cast<uint32_t>(file.size() + 88 - image.size());
    file.insert(file.end(), magic, magic + 8);
    for (uint32_t v : {length, tocOffset, tocLength, 311u})
      for (int k = 3; k >= 0; --k) file.push_back(static_cast<uint8_t>(v >> (8 * k)));
    file.resize(file.size() + 64, 0);
  }
  file.push_back(0);
  return file;
}

// A fat Mach-O whose 32 slices all name one image of n load commands, and
// bytes after it: refused, after the walks of its image.
Bytes SlicesOverOneImage(size_t n) {
  testexe::TMachOLayout thin;
  thin.Signed = false;
  thin.SignatureBlob = false;
  thin.Package.clear();
  for (size_t i = 0; i < n; ++i) thin.Commands.push_back({testexe::kLcUuid, 24, ""});
  thin.CodeAt = (32 + 24 * n + 0x1000) & ~size_t(0xFFF);
  const Bytes image = testexe::BuildMachO(thin).File;
  testexe::TFatLayout fat;
  fat.Slices.push_back({testexe::kCpuTypeArm64, 0, image, 14, {}, {}, {}});
  for (int i = 1; i < 32; ++i)
    fat.Slices.push_back({testexe::kCpuTypeArm64, 0, {}, 14, uint64_t(1) << 14, image.size(), {}});
  Bytes file = testexe::BuildFat(fat).File;
  const Bytes after = MakeContent(5000, 6, true);
  file.insert(file.end(), after.begin(), after.end());
  return file;
}

}  // namespace

void Figure9(const TOptions& o) {
  Heading("9. Packages laid out to exhaust a host: a host's pass (open, every property, test) at "
          "three sizes; time per byte at 4n against n, per doubling, and the most memory the "
          "pass took against 4x the file and 16 MiB");
  struct TAttack {
    const char* Name;
    std::function<Bytes(size_t)> Make;
    size_t N;      // full size
    size_t TinyN;  // --tiny
    bool ListModules;
    bool Opens;
  };
  const TAttack attacks[] = {
      {"'z' entries over one PYZ, -mpyz", PyzOverOne, 64000, 500, true, true},
      {"'n' links over one 4 KiB target", LinksOverOne, 100000, 500, false, true},
      {"a name of n bytes", LongName, 25u << 20, 1u << 20, false, true},
      {"200 cookies over one TOC of n entries", CookiesOverOneToc, 250000, 2000, false, false},
      {"32 fat slices over one image of n commands", SlicesOverOneImage, 100000, 1000, false,
       false},
  };
  char letter = 'a';
  for (const TAttack& a : attacks) {
    const size_t n = o.Tiny ? a.TinyN : a.N;
    std::vector<size_t> sizes = {n, 2 * n, 4 * n};
    std::vector<TPassCost> costs;
    std::vector<size_t> fileSizes;
    for (size_t k : sizes) {
      const Bytes file = a.Make(k);
      fileSizes.push_back(file.size());
      costs.push_back(MeasurePass(file, a.ListModules, o.Tiny ? 1 : 3));
      if ((costs.back().Items != 0) != a.Opens)
        Fail(Format("figure 9: %s %s", a.Name, a.Opens ? "was refused" : "opened"));
    }
    FigureGrowthAndMemory(9, letter, a.Name, costs, fileSizes);
  }
}

}  // namespace bench
