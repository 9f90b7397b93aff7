// Figure 1: compressed entries.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// libdeflate alone: each stream decoded whole from memory into a buffer of
// its size, the new limit of whole-entry decoding.
UInt64 DecodeWholeFromMemory(const Bytes& file, const std::vector<TStreamRef>& streams) {
  // Buffer and decompressor are static, so they outlive the call: Figure1 calls this once for its
  // byte check before timing, and by then the buffer has grown to the largest stream, so the timed
  // rounds pay for decoding and not for allocation.
  static std::vector<uint8_t> out;
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) Fail("libdeflate_alloc_decompressor");
  UInt64 total = 0;
  for (const TStreamRef& s : streams) {
    if (out.size() < s.Size) out.resize(s.Size);
    size_t actual = 0;
    // The capacity passed is the stream's own size, not the buffer's, so a stream that inflates to
    // more fails here. One that inflates to less still succeeds, because the actual length is
    // asked for; the caller's comparison of totals catches that.
    if (libdeflate_zlib_decompress(d, file.data() + s.Position, s.PackSize, out.data(), s.Size,
                                   &actual) != LIBDEFLATE_SUCCESS)
      Fail("libdeflate_zlib_decompress");
    total += actual;
  }
  return total;
}

}  // namespace

// Compresses only a small pool of contents, then repeats its streams in random order until the
// inflated total reaches the target. The fixed seeds give the same package on every run.
TCompressedPackage MakeCompressedPackage(bool tiny) {
  TCompressedPackage p;
  TRandom r(1);
  const size_t poolCount = tiny ? 6 : 48;
  const UInt64 target = tiny ? 256 * KiB : 200 * MiB;
  std::vector<Bytes> packed;
  for (size_t i = 0; i < poolCount; ++i) {
    size_t size = r.LogUniform(512, tiny ? 64 * KiB : 8 * MiB);
    // Two of three contents are binary: of 48, the 16 with i = 2, 5, 8 and so on are text. The
    // loop below repeats this test on k, so the two must change together.
    p.Pool.push_back(MakeContent(size, 100 + i, i % 3 != 2));
    packed.push_back(ZlibStream(p.Pool.back()));
  }
  TCArchiveWriter w;
  // The last entry may pass the target, so Inflated is the exact sum to compare with, not target.
  while (p.Inflated < target) {
    size_t k = r.Below(static_cast<uint32_t>(poolCount));
    bool binary = k % 3 != 2;
    size_t n = p.Streams.size();
    std::string name = binary ? Format("lib/mod%02zu/lib%04zu.so", n % 37, n)
                              : Format("share/data%02zu/part%04zu.dat", n % 23, n);
    uint32_t at = w.Append(packed[k]);
    uint32_t size = static_cast<uint32_t>(p.Pool[k].size());
    w.Entry(name, binary ? 'b' : 'x', true, at, static_cast<uint32_t>(packed[k].size()), size);
    // The same numbers as in the TOC, kept so that the in-memory decoders find each stream without
    // parsing the package.
    p.Streams.push_back({at, static_cast<uint32_t>(packed[k].size()), size});
    p.Names.push_back(name);
    p.PoolIndex.push_back(k);
    p.Inflated += size;
  }
  p.File = w.Finish();
  return p;
}

void Figure1(const TOptions& o, const TCompressedPackage& p) {
  Heading(Format("1. Compressed entries: %zu entries, %.1f MB inflated from %.1f MB, test mode "
                 "through CreateObject/Open/Extract, against zlib inflating the same streams "
                 "from memory",
                 p.Streams.size(), p.Inflated / 1e6, p.File.size() / 1e6));
  const UInt64 items = p.Streams.size();
  if (ExtractAll(kCArchiveID, p.File, false, items) != p.Inflated) Fail("figure 1: bytes");
  if (InflateFromMemory(p.File, p.Streams) != p.Inflated) Fail("figure 1: zlib bytes");
  if (DecodeWholeFromMemory(p.File, p.Streams) != p.Inflated) Fail("figure 1: libdeflate bytes");
  // The order of these lambdas fixes the columns of rounds: t[0] plug-in, t[1] zlib, t[2]
  // libdeflate. The byte checks above run first, so a wrong decoder stops the figure before it is
  // timed.
  auto rounds = SideBySide({[&] { ExtractAll(kCArchiveID, p.File, true, items); },
                            [&] { InflateFromMemory(p.File, p.Streams); },
                            [&] { DecodeWholeFromMemory(p.File, p.Streams); }},
                           o);
  // Other time over plug-in time, so higher is better for the plug-in: zlib at 1.6 s against 1.0 s
  // gives 1.60.
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; });
  Figure("1", "compressed entries, test mode / zlib", ratio, ">= 1.60",
         "plug-in " + Rate(p.Inflated, MedianColumn(rounds, 0)) + ", zlib " +
             Rate(p.Inflated, MedianColumn(rounds, 1)));
  TRatio limit = RatioOf(rounds, [](const std::vector<double>& t) { return t[2] / t[0]; });
  Figure("1b", "compressed entries, test mode / libdeflate", limit, ">= 0.90",
         "plug-in " + Rate(p.Inflated, MedianColumn(rounds, 0)) + ", libdeflate " +
             Rate(p.Inflated, MedianColumn(rounds, 2)));
}

}  // namespace bench
