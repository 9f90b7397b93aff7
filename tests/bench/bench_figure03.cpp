// Figure 3: PYZ modules.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

// Draws each module's stream from a pool compressed once, so the number of modules can grow
// without more compression work.
TPyzArchive MakePyz(size_t modules, bool tiny) {
  TPyzArchive a;
  TRandom r(4);
  const size_t poolCount = tiny ? 16 : 256;
  std::vector<Bytes> packed;
  // Runs parallel to packed, with the same index. The contents are dropped after compression; only
  // their sizes are needed for the expected totals.
  std::vector<uint32_t> sizes;
  for (size_t i = 0; i < poolCount; ++i) {
    size_t size = r.LogUniform(256, 32 * KiB);
    Bytes code = MakeContent(size, 1000 + i, i % 3 != 0);  // marshalled code: mostly binary
    packed.push_back(ZlibStream(code));
    sizes.push_back(static_cast<uint32_t>(size));
  }
  TPyzWriter w;
  for (size_t i = 0; i < modules; ++i) {
    size_t k = r.Below(static_cast<uint32_t>(poolCount));
    uint32_t at = w.Append(packed[k]);
    bool package = i % 40 == 0;
    // For i = 850 this gives pkg002.sub3.mod00850. The full index at the end keeps names distinct,
    // and every fortieth module is a package.
    std::string name =
        Format("pkg%03zu.sub%zu.%s%05zu", i / 400, i % 7, package ? "pkg" : "mod", i);
    w.Module(name, package ? 1 : 0, at, static_cast<uint32_t>(packed[k].size()));
    // The TOC entry holds only the packed length, so the inflated size is kept here for the zlib
    // side.
    a.Streams.push_back({at, static_cast<uint32_t>(packed[k].size()), sizes[k]});
    a.Inflated += sizes[k];
  }
  a.File = w.Finish();
  return a;
}

namespace {}  // namespace

void Figure3(const TOptions& o) {
  const size_t modules = o.Tiny ? 200 : 20000;
  TPyzArchive a = MakePyz(modules, o.Tiny);
  Heading(Format("3. PYZ archive: %zu modules, %.1f MB inflated from %.1f MB, test mode, "
                 "against zlib inflating the same streams from memory",
                 modules, a.Inflated / 1e6, a.File.size() / 1e6));
  // Every module gets a 16-byte compiled-module header (Python 3.11).
  if (ExtractAll(kPyzID, a.File, false, modules) != a.Inflated + 16 * modules)
    Fail("figure 3: bytes");
  // zlib sees only the streams, so its total has no 16-byte headers, unlike the extraction's
  // above.
  if (InflateFromMemory(a.File, a.Streams) != a.Inflated) Fail("figure 3: zlib bytes");
  auto rounds = SideBySide({[&] { ExtractAll(kPyzID, a.File, true, modules); },
                            [&] { InflateFromMemory(a.File, a.Streams); }},
                           o);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; });
  // Seconds for a whole round become microseconds per module: 0.5 s over 20000 modules is 25 us.
  Figure("3a", "PYZ modules, test mode / zlib", ratio, ">= 1.40",
         "plug-in " + Format("%.2f us", MedianColumn(rounds, 0) / modules * 1e6) +
             "/module, zlib " + Format("%.2f us", MedianColumn(rounds, 1) / modules * 1e6) +
             "/module");

  // What the extraction asks of the host's stream: an in-memory stream makes
  // reading cheap, a file or a stream of the outer package does not.
  UInt64 packed = 0;
  for (const TStreamRef& s : a.Streams) packed += s.PackSize;
  // A separate, untimed run with its own stream object, whose counters therefore start with this
  // archive.
  TqorComPtr<IInArchive> archive = CreateArchive(kPyzID);
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(a.File.data(), a.File.size()));
  Check(archive->Open(in.Get(), nullptr, nullptr), S_OK, "Open");
  // Taken after Open, so that reading the header and the TOC is left out of the differences below.
  const UInt64 reads = in->Reads, bytes = in->BytesRead;
  TqorComPtr<TExtractCallback> callback(new TExtractCallback());
  // A null index list with the count 0xFFFFFFFF selects every item; the 1 asks for test mode, as
  // in the timed rounds.
  Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()), S_OK, "Extract");
  // A ratio of 1 means as many bytes read as the streams hold; 44 MB read for 40 MB packed gives
  // 1.10. The figure is reported without a goal.
  Figure("3b", "PYZ extraction: host bytes read / packed bytes",
         static_cast<double>(in->BytesRead - bytes) / packed, "-",
         Format("%.1f host reads and %.0f bytes per module of %.0f packed bytes",
                static_cast<double>(in->Reads - reads) / modules,
                static_cast<double>(in->BytesRead - bytes) / modules,
                static_cast<double>(packed) / modules));
}

}  // namespace bench
