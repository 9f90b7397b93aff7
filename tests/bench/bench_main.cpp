// Tarn's benchmark: every figure is a ratio of two measurements taken side
// by side in the same run (the plug-in against the physical limit: zlib
// inflating from memory, plain reads of the same bytes, the real 7-Zip's own
// zip support), with its goal and whether it is met. Absolute times on a
// shared machine drift; ratios of runs taken in turn hold.
//
//   tarn_bench [--tiny] [--rounds N] [--round-seconds S] [--only 1,2,...]
//              [--root REPO] [--work DIR]
//
// The figures:
//   1  test-mode extraction of a package of compressed entries (about 200 MB
//      inflated) through CreateObject/Open/Extract / zlib inflating the same
//      streams from memory (goal >= 1.6), and (b) against libdeflate decoding
//      each stream whole from memory, the limit of whole-entry decoding
//      (goal >= 0.9)
//   2  stored entries, extracted (a) and read through item streams (b) /
//      the same bytes read straight from the stream (goal >= 0.8)
//   3  test-mode extraction of a PYZ archive of 20000 modules / zlib on the
//      same streams (goal >= 1.4); (b) the bytes it asks of the host per
//      packed byte
//   4  open and list of 1000, 10000 and 100000 entries, both formats: time
//      per entry at 100000 / at 1000 (goal <= 1.3), and the heap the open
//      archive holds: per entry besides its name's bytes (goal <= 48), and
//      per byte of the file (goal <= 4), also for a PYZ whose names are all
//      back-references to one long name
//   5  refusing 10000 foreign inputs as CArchive and as PYZ: bytes and reads
//      against what the cookie and executable headers (CArchive) or the
//      12-byte header (PYZ) need (goal <= 1, every read inside them), and
//      the time per refusal; (g) the host reads of refusing an ELF file of
//      100000 sections without "pydata" as CArchive (goal <= 8: its headers,
//      not one read per section); (h) refusing executables without a package
//      that have bytes after their image (a PE overlay, data appended to an
//      ELF file, a Mach-O __LINKEDIT, a fat file), which the search for a
//      cookie looks through: bytes against the cookie, the headers and the
//      search window (the bytes after the image, the last MiB at most; goal
//      <= 1, every read inside them)
//   6  `7z t` in the real 7-Zip (Windows under wine; Linux when
//      build/linux/Tarn.64.so exists) of the package of figure 1 / of a zip
//      of the same files that 7-Zip made itself (goal <= 0.55 under wine,
//      <= 0.5 on Linux)
//   7  `7z x -mpyz` in the real Linux 7-Zip of a package with a PYZ of 20000
//      modules / `7z x` of the package and `7z x` of its extracted PYZ
//      (goal <= 1.1: one pass over the file, no copy of the PYZ, as fast)
//   8  hostile PYZ archives (a name of dots, references to it, a TOC whose
//      every object is flagged, modules over one stream that inflates to
//      1 GiB), each at three sizes twice apart: open and list (test for the
//      last) time per byte at the largest / at the smallest (goal <= 1.69,
//      1.3 per doubling), peak memory per byte of the file beyond 16 MiB
//      (goal <= 4)
//   9  packages laid out to exhaust a host, each at three sizes (n, 2n, 4n
//      of its repeated part), a host's pass over each (open, every property
//      of every item, a test of every item) in a process of its own: the
//      time per byte of the file at 4n against that at n, per doubling
//      (goal <= 1.3), and the most memory the pass took / 4x the file and 16
//      MiB (goal <= 1). The layouts: 'z' entries that all name one PYZ
//      archive (with -mpyz), 'n' links that all name one 4 KiB target, one
//      name of megabytes, a PE overlay whose 200 cookies all name one TOC
//      that fails at its last entry, a fat Mach-O whose 32 slices all name
//      one image of many load commands
//  10  test-mode extraction of an opened stream-mode Nuitka payload (one zstd
//      frame with a 128 MiB window over about 256 MB of files) / the zstd tool
//      decoding the same frame to /dev/null (goal >= 0.9); (c) opening it,
//      which decodes the frame once for the names in it (no goal); (b) the peak heap
//      during the extraction / the frame's window and 1 MiB of buffers
//      (goal <= 1: memory is the window, whatever the files' sizes)
//  11  the triage's cost (it runs at every open): packages whose PYZ module
//      names all refer back to one name of 64 KiB, of many separate PYZ
//      entries (with -mpyz), of many empty entries, each at three sizes, a
//      host's pass over each as in figure 9: time per byte at 4n / at n, per
//      doubling (goal <= 1.3), and the most memory / 4x the file and 16 MiB
//      (goal <= 1)
//  12  opening a stream-mode Nuitka payload (about 30 MB of frame, 100 MB of
//      files) and extracting it to files / the zstd tool decoding the same
//      frame to one file (goal <= 1.2: the open's decode is kept, the
//      extraction does not decode again)
//  13  Nuitka payloads laid out to exhaust a host (a stream list of tiny
//      entries, RLE blocks that expand 32768 times, 16 nested blobs over one
//      run of RLE blocks, an image of plausible "KA" hits past the 64 KiB
//      read-once line, stored lists and tables of contents of empty files),
//      each at three sizes in figure 9's form: time per byte per doubling
//      (goal <= 1.3), memory / (4x the file, the zstd window and 16 MiB)
//      and host bytes read / (2x the file and 1 MiB) (goals <= 1)
//  14  rewriting one module of the PYZ archive of figure 3 (open, then
//      UpdateItems into a discarding stream: every other module copied, the
//      TOC written, the whole read back) / reading it (open, then test mode)
//      (goal <= 1: a rewrite costs no more than a read); (b) the update alone
//      / copying the file's bytes in memory and compressing the new module
//      (goal <= 4: a copy, and per module the plan, the TOC and the
//      read-back's open)
//  15  a rewrite of the package of figure 2 (about 200 MB of stored entries)
//      with one entry replaced by 4 KiB, through the CArchive writer, its
//      output discarded / copying the file's bytes from the same stream to a
//      discarding one in 64 KiB pieces (goal <= 1.5: kept entries are
//      streamed, never held; the recompression of the small entry is noise)
//
// Each comparison runs its sides once (warm-up), then N rounds (default 7);
// in a round every side runs as often in a row as makes about S seconds
// (default 1), the order reversed every other round. A figure is the median
// of the rounds' ratios; the spread of the rounds is printed beside it.
//
// --tiny runs every figure once on tiny inputs (it checks the results, never
// the times). --root names the repository, whose run.sh and host scripts
// the end-to-end figure (6) runs; without it that figure is skipped. --work
// is where figure 6 keeps its files (default REPO/build/bench/e2e; about
// 250 MB for the full size).
#include <libdeflate.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formats/carchive/qorCArchive.h"
#include "formats/carchive/qorCArchiveWriter.h"
#include "formats/nuitka/qorNuitka.h"
#include "inflate/qorZstd.h"
#include "formats/pyz/qorPyz.h"
#include "library/qor7zExports.h"
#include "streams/qor7zPropValue.h"
#include "tests/bench/BenchHost.h"
#include "tests/bench/BenchInputs.h"
#include "tests/support/ExecutableBuilder.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

const GUID kCArchiveID = Tqor7zCArchiveArchive::GetFormatClassID();
const GUID kPyzID = Tqor7zZlibArchiveArchive::GetFormatClassID();

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;
constexpr UInt32 kReadSize = 65536;  // what a host reads an item stream with

struct TOptions {
  bool Tiny = false;
  int Rounds = 7;
  double RoundSeconds = 1.0;
  std::string Root;
  std::string Work;
  std::set<int> Only;
  bool Wanted(int figure) const { return Only.empty() || Only.count(figure) != 0; }
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void Check(HRESULT hr, HRESULT expected, const char* what) {
  if (hr != expected) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s returned 0x%08X, expected 0x%08X", what,
                  static_cast<unsigned>(hr), static_cast<unsigned>(expected));
    Fail(text);
  }
}

// ---------------------------------------------------------------------------
// The table of figures

enum class TVerdict { Met, Missed, NotJudged };

struct TLine {
  std::string Figure;
  std::string What;
  double Ratio;
  std::string Goal;
  TVerdict Verdict;
};

std::vector<TLine> gLines;
bool gTiny = false;

// goal: ">= x" or "<= x"; the verdict follows from the ratio and, when
// given, a condition that the goal needs besides (not judged with tiny
// inputs, where only the results count).
void Figure(const std::string& figure, const std::string& what, double ratio,
            const std::string& goal, const std::string& detail, bool alsoNeeded = true) {
  TVerdict verdict = TVerdict::NotJudged;
  if (!gTiny && goal.size() > 3) {
    double bound = std::atof(goal.c_str() + 3);
    bool met = alsoNeeded && (goal[0] == '>' ? ratio >= bound : ratio <= bound);
    verdict = met ? TVerdict::Met : TVerdict::Missed;
  }
  const char* verdictText = verdict == TVerdict::Met      ? "yes"
                            : verdict == TVerdict::Missed ? "NO"
                                                          : "-";
  std::printf("%-4s %-50s %8.3f  %-8s %-4s %s\n", figure.c_str(), what.c_str(), ratio,
              goal.c_str(), verdictText, detail.c_str());
  std::fflush(stdout);
  gLines.push_back({figure, what, ratio, goal, verdict});
}

// A ratio measured in rounds: the median is judged, the spread is shown.
void Figure(const std::string& figure, const std::string& what, const struct TRatio& ratio,
            const std::string& goal, const std::string& detail);

void Note(const std::string& text) {
  std::printf("     %s\n", text.c_str());
  std::fflush(stdout);
}

void Heading(const std::string& text) {
  std::printf("\n%s\n", text.c_str());
  std::fflush(stdout);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// ---------------------------------------------------------------------------
// Timing side by side

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs every side once (warm-up, and to size the rounds), then the rounds:
// in each, every side runs as often in a row as brings it to about
// RoundSeconds, the order of the sides reversed every other round so that a
// drift of the machine's speed hits all alike. Returns, per round, the
// seconds of one run of each side.
std::vector<std::vector<double>> SideBySide(const std::vector<std::function<void()>>& sides,
                                            const TOptions& o) {
  const size_t n = sides.size();
  std::vector<int> repeat(n, 1);
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    sides[i]();
    double t = Seconds(t0);
    if (o.RoundSeconds > 0 && t > 0)
      repeat[i] = std::max(1, static_cast<int>(std::lround(o.RoundSeconds / t)));
  }
  std::vector<std::vector<double>> rounds;
  for (int r = 0; r < o.Rounds; ++r) {
    std::vector<double> times(n);
    for (size_t j = 0; j < n; ++j) {
      size_t i = r % 2 == 0 ? j : n - 1 - j;
      auto t0 = Clock::now();
      for (int k = 0; k < repeat[i]; ++k) sides[i]();
      times[i] = Seconds(t0) / repeat[i];
    }
    rounds.push_back(times);
  }
  return rounds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median over the rounds of f(one round's times).
double MedianOf(const std::vector<std::vector<double>>& rounds,
                const std::function<double(const std::vector<double>&)>& f) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(f(r));
  return Median(v);
}

double MedianColumn(const std::vector<std::vector<double>>& rounds, size_t i) {
  return MedianOf(rounds, [i](const std::vector<double>& r) { return r[i]; });
}

// A ratio taken in every round: its median and its spread.
struct TRatio {
  double Median;
  double Low;
  double High;
};

TRatio RatioOf(const std::vector<std::vector<double>>& rounds,
               const std::function<double(const std::vector<double>&)>& f) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(f(r));
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

std::string Rate(double bytes, double seconds) {
  return Format("%.0f MB/s", bytes / seconds / 1e6);
}

void Figure(const std::string& figure, const std::string& what, const TRatio& ratio,
            const std::string& goal, const std::string& detail) {
  std::string spread = gTiny ? std::string() : Format("rounds %.3f-%.3f; ", ratio.Low, ratio.High);
  Figure(figure, what, ratio.Median, goal, spread + detail);
}

// ---------------------------------------------------------------------------
// The plug-in, as a host drives it

TqorComPtr<IInArchive> CreateArchive(const GUID& classID) {
  void* object = nullptr;
  Check(CreateObject(&classID, &kIID_IInArchive, &object), S_OK, "CreateObject");
  TqorComPtr<IInArchive> archive;
  archive.Attach(static_cast<IInArchive*>(object));
  return archive;
}

TqorComPtr<IInArchive> OpenArchive(const GUID& classID, const Bytes& file) {
  TqorComPtr<IInArchive> archive = CreateArchive(classID);
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TOpenCallback> callback(new TOpenCallback());
  Check(archive->Open(in.Get(), nullptr, callback.Get()), S_OK, "Open");
  return archive;
}

// Extracts every item (test mode or into discarding streams); returns the
// bytes the host's streams took (0 in test mode).
UInt64 ExtractAll(const GUID& classID, const Bytes& file, bool testMode, UInt64 items) {
  TqorComPtr<IInArchive> archive = OpenArchive(classID, file);
  TqorComPtr<TExtractCallback> callback(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, testMode ? 1 : 0, callback.Get()), S_OK,
        "Extract");
  if (callback->Items != items || callback->Failures != 0)
    Fail(Format("extraction: %llu items, %llu failed; expected %llu items",
                static_cast<unsigned long long>(callback->Items),
                static_cast<unsigned long long>(callback->Failures),
                static_cast<unsigned long long>(items)));
  archive->Close();
  return callback->Out->Bytes;
}

// ---------------------------------------------------------------------------
// zlib alone: the streams inflated from memory in a tight loop

struct TStreamRef {
  UInt64 Position;
  UInt32 PackSize;
  UInt32 Size;
};

UInt64 InflateFromMemory(const Bytes& file, const std::vector<TStreamRef>& streams) {
  static uint8_t out[65536];
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) Fail("inflateInit");
  UInt64 total = 0;
  for (const TStreamRef& s : streams) {
    inflateReset(&z);
    z.next_in = const_cast<uint8_t*>(file.data() + s.Position);
    z.avail_in = s.PackSize;
    int result;
    do {
      z.next_out = out;
      z.avail_out = sizeof(out);
      result = inflate(&z, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END) Fail("inflate");
      total += sizeof(out) - z.avail_out;
    } while (result != Z_STREAM_END);
  }
  inflateEnd(&z);
  return total;
}

// libdeflate alone: each stream decoded whole from memory into a buffer of
// its size, the new limit of whole-entry decoding.
UInt64 DecodeWholeFromMemory(const Bytes& file, const std::vector<TStreamRef>& streams) {
  static std::vector<uint8_t> out;
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) Fail("libdeflate_alloc_decompressor");
  UInt64 total = 0;
  for (const TStreamRef& s : streams) {
    if (out.size() < s.Size) out.resize(s.Size);
    size_t actual = 0;
    if (libdeflate_zlib_decompress(d, file.data() + s.Position, s.PackSize, out.data(), s.Size,
                                   &actual) != LIBDEFLATE_SUCCESS)
      Fail("libdeflate_zlib_decompress");
    total += actual;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Figure 1: compressed entries

// A package of compressed entries of mixed sizes (binaries and data),
// drawn from a pool of distinct contents: every entry has its own copy of
// its stream in the package.
struct TCompressedPackage {
  Bytes File;
  std::vector<TStreamRef> Streams;
  UInt64 Inflated = 0;
  std::vector<std::string> Names;
  std::vector<size_t> PoolIndex;
  std::vector<Bytes> Pool;
};

TCompressedPackage MakeCompressedPackage(bool tiny) {
  TCompressedPackage p;
  TRandom r(1);
  const size_t poolCount = tiny ? 6 : 48;
  const UInt64 target = tiny ? 256 * KiB : 200 * MiB;
  std::vector<Bytes> packed;
  for (size_t i = 0; i < poolCount; ++i) {
    size_t size = r.LogUniform(512, tiny ? 64 * KiB : 8 * MiB);
    p.Pool.push_back(MakeContent(size, 100 + i, i % 3 != 2));
    packed.push_back(ZlibStream(p.Pool.back()));
  }
  TCArchiveWriter w;
  while (p.Inflated < target) {
    size_t k = r.Below(static_cast<uint32_t>(poolCount));
    bool binary = k % 3 != 2;
    size_t n = p.Streams.size();
    std::string name = binary ? Format("lib/mod%02zu/lib%04zu.so", n % 37, n)
                              : Format("share/data%02zu/part%04zu.dat", n % 23, n);
    uint32_t at = w.Append(packed[k]);
    uint32_t size = static_cast<uint32_t>(p.Pool[k].size());
    w.Entry(name, binary ? 'b' : 'x', true, at, static_cast<uint32_t>(packed[k].size()), size);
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
  auto rounds = SideBySide({[&] { ExtractAll(kCArchiveID, p.File, true, items); },
                            [&] { InflateFromMemory(p.File, p.Streams); },
                            [&] { DecodeWholeFromMemory(p.File, p.Streams); }},
                           o);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; });
  Figure("1", "compressed entries, test mode / zlib", ratio, ">= 1.60",
         "plug-in " + Rate(p.Inflated, MedianColumn(rounds, 0)) + ", zlib " +
             Rate(p.Inflated, MedianColumn(rounds, 1)));
  TRatio limit = RatioOf(rounds, [](const std::vector<double>& t) { return t[2] / t[0]; });
  Figure("1b", "compressed entries, test mode / libdeflate", limit, ">= 0.90",
         "plug-in " + Rate(p.Inflated, MedianColumn(rounds, 0)) + ", libdeflate " +
             Rate(p.Inflated, MedianColumn(rounds, 2)));
}

// ---------------------------------------------------------------------------
// Figure 2: stored entries

struct TStoredPackage {
  Bytes File;
  std::vector<TStreamRef> Entries;
  UInt64 Total = 0;
};

TStoredPackage MakeStoredPackage(bool tiny) {
  TStoredPackage p;
  TRandom r(2);
  const UInt64 target = tiny ? 256 * KiB : 200 * MiB;
  const size_t largest = tiny ? 64 * KiB : 8 * MiB;
  Bytes source = RandomBytes(2 * largest, 3);
  TCArchiveWriter w;
  while (p.Total < target) {
    size_t size = r.LogUniform(1 * KiB, largest);
    size_t from = r.Below(static_cast<uint32_t>(largest));
    uint32_t at = w.Append(source.data() + from, size);
    w.Entry(Format("data/blob%05zu.bin", p.Entries.size()), 'x', false, at,
            static_cast<uint32_t>(size), static_cast<uint32_t>(size));
    p.Entries.push_back({at, static_cast<uint32_t>(size), static_cast<uint32_t>(size)});
    p.Total += size;
  }
  p.File = w.Finish();
  return p;
}

// The same bytes straight from the host's stream: a seek to each entry,
// then reads of up to 64 KiB.
UInt64 ReadDirect(const Bytes& file, const std::vector<TStreamRef>& entries) {
  static uint8_t buffer[kReadSize];
  TqorComPtr<TMemoryInStream> memory(new TMemoryInStream(file.data(), file.size()));
  IInStream* in = memory.Get();
  UInt64 total = 0;
  for (const TStreamRef& e : entries) {
    Check(in->Seek(static_cast<Int64>(e.Position), STREAM_SEEK_SET_, nullptr), S_OK, "Seek");
    UInt32 left = e.Size;
    while (left != 0) {
      UInt32 got = 0;
      in->Read(buffer, left < kReadSize ? left : kReadSize, &got);
      if (got == 0) Fail("direct read ended early");
      left -= got;
      total += got;
    }
  }
  return total;
}

// Every item's stream (IInArchiveGetStream), read to its end.
UInt64 ReadItemStreams(const Bytes& file, UInt32 items) {
  static uint8_t buffer[kReadSize];
  TqorComPtr<IInArchive> archive = OpenArchive(kCArchiveID, file);
  TqorComPtr<IInArchiveGetStream> getStream;
  archive.QueryTo(kIID_IInArchiveGetStream, getStream);
  if (!getStream) Fail("no IInArchiveGetStream");
  UInt64 total = 0;
  for (UInt32 i = 0; i < items; ++i) {
    TqorComPtr<ISequentialInStream> s;
    Check(getStream->GetStream(i, s.Receive()), S_OK, "GetStream");
    for (;;) {
      UInt32 got = 0;
      Check(s->Read(buffer, kReadSize, &got), S_OK, "item stream Read");
      if (got == 0) break;
      total += got;
    }
  }
  archive->Close();
  return total;
}

void Figure2(const TOptions& o) {
  TStoredPackage p = MakeStoredPackage(o.Tiny);
  Heading(Format("2. Stored entries: %zu entries, %.1f MB, extracted and read through item "
                 "streams, against reading the same bytes straight from the stream",
                 p.Entries.size(), p.Total / 1e6));
  const UInt32 items = static_cast<UInt32>(p.Entries.size());
  if (ExtractAll(kCArchiveID, p.File, false, items) != p.Total) Fail("figure 2: bytes");
  if (ReadItemStreams(p.File, items) != p.Total) Fail("figure 2: stream bytes");
  if (ReadDirect(p.File, p.Entries) != p.Total) Fail("figure 2: direct bytes");
  auto rounds = SideBySide({[&] { ExtractAll(kCArchiveID, p.File, false, items); },
                            [&] { ReadItemStreams(p.File, items); },
                            [&] { ReadDirect(p.File, p.Entries); }},
                           o);
  TRatio extract = RatioOf(rounds, [](const std::vector<double>& t) { return t[2] / t[0]; });
  TRatio streams = RatioOf(rounds, [](const std::vector<double>& t) { return t[2] / t[1]; });
  const std::string direct = ", direct " + Rate(p.Total, MedianColumn(rounds, 2));
  Figure("2a", "stored entries, extraction / direct reads", extract, ">= 0.80",
         "plug-in " + Rate(p.Total, MedianColumn(rounds, 0)) + direct);
  Figure("2b", "stored entries, item streams / direct reads", streams, ">= 0.80",
         "plug-in " + Rate(p.Total, MedianColumn(rounds, 1)) + direct);
}

// ---------------------------------------------------------------------------
// Figure 12: rewriting a package

// The writer's host: the new data of the one entry, no going back.
class TPackageRewriteHost : public TqorPackageChangeHost {
 public:
  explicit TPackageRewriteHost(const Bytes& data) : FData(data) {}
  bool OpenData(UInt32, TqorComPtr<ISequentialInStream>& stream) override {
    stream = static_cast<ISequentialInStream*>(new TMemoryInStream(FData.data(), FData.size()));
    return true;
  }
  void DataDone(UInt32) override {}
  void SetTotal(UInt64) override {}
  void SetCompleted(UInt64) override {}
  bool CanWriteBack() const override { return false; }
  void WriteBack(UInt64, const void*, UInt32) override { Fail("figure 15: a write-back"); }

 private:
  const Bytes& FData;
};

UInt64 RewritePackageEntry(IInArchive* archive, UInt32 entries, const Bytes& replacement) {
  auto& handler = *static_cast<Tqor7zCArchiveArchive*>(archive);
  std::vector<TqorPackageChange> changes;
  for (UInt32 i = 0; i < entries; ++i) changes.push_back({TqorPackageChange::kKeep, i, i, L"", 0, nullptr});
  changes[entries / 2] = {TqorPackageChange::kReplace, entries / 2, entries / 2, L"",
                          replacement.size(), nullptr};
  TPackageRewriteHost host(replacement);
  TqorComPtr<TDiscardOutStream> out(new TDiscardOutStream());
  TqorCArchiveWriter writer(handler);
  writer.Write(out.Get(), changes, host, {});
  return out->Bytes;
}

UInt64 CopyPackageFile(const Bytes& file) {
  static uint8_t buffer[kReadSize];
  TqorComPtr<TMemoryInStream> memory(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TDiscardOutStream> out(new TDiscardOutStream());
  Check(memory->Seek(0, STREAM_SEEK_SET_, nullptr), S_OK, "Seek");
  for (;;) {
    UInt32 got = 0;
    memory->Read(buffer, kReadSize, &got);
    if (got == 0) break;
    out->Write(buffer, got, nullptr);
  }
  return out->Bytes;
}

void Figure15(const TOptions& o) {
  TStoredPackage p = MakeStoredPackage(o.Tiny);
  const UInt32 entries = static_cast<UInt32>(p.Entries.size());
  Heading(Format("15. Rewriting a package of %u stored entries, %.1f MB, with one entry "
                 "replaced, against copying the file",
                 entries, p.File.size() / 1e6));
  TqorComPtr<IInArchive> archive = OpenArchive(kCArchiveID, p.File);
  const Bytes replacement = RandomBytes(4 * KiB, 11);
  const UInt64 written = RewritePackageEntry(archive.Get(), entries, replacement);
  const UInt64 replaced = p.Entries[entries / 2].Size;
  if (written > p.File.size() + replacement.size() + 64 || written + replaced < p.File.size())
    Fail("figure 15: the rewrite's length");
  if (CopyPackageFile(p.File) != p.File.size()) Fail("figure 15: copy bytes");
  auto rounds = SideBySide({[&] { RewritePackageEntry(archive.Get(), entries, replacement); },
                            [&] { CopyPackageFile(p.File); }},
                           o);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
  Figure("15", "rewrite with one entry replaced / copy of the file", ratio, "<= 1.50",
         "rewrite " + Rate(p.File.size(), MedianColumn(rounds, 0)) + ", copy " +
             Rate(p.File.size(), MedianColumn(rounds, 1)));
  archive->Close();
}

// ---------------------------------------------------------------------------
// Figure 3: PYZ modules

struct TPyzArchive {
  Bytes File;
  std::vector<TStreamRef> Streams;
  UInt64 Inflated = 0;
};

TPyzArchive MakePyz(size_t modules, bool tiny) {
  TPyzArchive a;
  TRandom r(4);
  const size_t poolCount = tiny ? 16 : 256;
  std::vector<Bytes> packed;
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
    std::string name = Format("pkg%03zu.sub%zu.%s%05zu", i / 400, i % 7,
                              package ? "pkg" : "mod", i);
    w.Module(name, package ? 1 : 0, at, static_cast<uint32_t>(packed[k].size()));
    a.Streams.push_back({at, static_cast<uint32_t>(packed[k].size()), sizes[k]});
    a.Inflated += sizes[k];
  }
  a.File = w.Finish();
  return a;
}

void Figure3(const TOptions& o) {
  const size_t modules = o.Tiny ? 200 : 20000;
  TPyzArchive a = MakePyz(modules, o.Tiny);
  Heading(Format("3. PYZ archive: %zu modules, %.1f MB inflated from %.1f MB, test mode, "
                 "against zlib inflating the same streams from memory",
                 modules, a.Inflated / 1e6, a.File.size() / 1e6));
  // Every module gets a 16-byte compiled-module header (Python 3.11).
  if (ExtractAll(kPyzID, a.File, false, modules) != a.Inflated + 16 * modules)
    Fail("figure 3: bytes");
  if (InflateFromMemory(a.File, a.Streams) != a.Inflated) Fail("figure 3: zlib bytes");
  auto rounds = SideBySide({[&] { ExtractAll(kPyzID, a.File, true, modules); },
                            [&] { InflateFromMemory(a.File, a.Streams); }},
                           o);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; });
  Figure("3a", "PYZ modules, test mode / zlib", ratio, ">= 1.40",
         "plug-in " + Format("%.2f us", MedianColumn(rounds, 0) / modules * 1e6) +
             "/module, zlib " +
             Format("%.2f us", MedianColumn(rounds, 1) / modules * 1e6) + "/module");

  // What the extraction asks of the host's stream: an in-memory stream makes
  // reading cheap, a file or a stream of the outer package does not.
  UInt64 packed = 0;
  for (const TStreamRef& s : a.Streams) packed += s.PackSize;
  TqorComPtr<IInArchive> archive = CreateArchive(kPyzID);
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(a.File.data(), a.File.size()));
  Check(archive->Open(in.Get(), nullptr, nullptr), S_OK, "Open");
  const UInt64 reads = in->Reads, bytes = in->BytesRead;
  TqorComPtr<TExtractCallback> callback(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()), S_OK, "Extract");
  Figure("3b", "PYZ extraction: host bytes read / packed bytes",
         static_cast<double>(in->BytesRead - bytes) / packed, "-",
         Format("%.1f host reads and %.0f bytes per module of %.0f packed bytes",
                static_cast<double>(in->Reads - reads) / modules,
                static_cast<double>(in->BytesRead - bytes) / modules,
                static_cast<double>(packed) / modules));
}

// ---------------------------------------------------------------------------
// Figure 11: rewriting one module of a PYZ archive

namespace {

TqorComPtr<IInArchive> OpenAsFile(const GUID& classID, const Bytes& file) {
  TqorComPtr<IInArchive> archive = CreateArchive(classID);
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TFileOpenCallback> callback(new TFileOpenCallback(file.size()));
  Check(archive->Open(in.Get(), nullptr, callback.Get()), S_OK, "Open");
  return archive;
}

UInt64 RewriteOne(IInArchive* archive, UInt32 items, const Bytes& pyc) {
  TqorComPtr<IOutArchive> out;
  Check(archive->QueryInterface(kIID_IOutArchive, reinterpret_cast<void**>(out.Receive())), S_OK,
        "IOutArchive");
  TqorComPtr<TUpdateCallback> callback(new TUpdateCallback(1, L"pkg000/sub1/mod00001.pyc", pyc));
  TqorComPtr<TDiscardOutStream> sink(new TDiscardOutStream());
  Check(out->UpdateItems(sink.Get(), items, callback.Get()), S_OK, "UpdateItems");
  return sink->Bytes;
}

}  // namespace

void Figure14(const TOptions& o) {
  const size_t modules = o.Tiny ? 200 : 20000;
  TPyzArchive a = MakePyz(modules, o.Tiny);
  const UInt32 items = static_cast<UInt32>(modules);
  // The new module: a .pyc of Python 3.11 around 16 KiB of code.
  Bytes pyc = {0xA7, 0x0D, 0x0D, 0x0A};
  pyc.resize(16, 0);
  Bytes code = MakeContent(16 * KiB, 77, true);
  code[0] = 0xE3;
  pyc.insert(pyc.end(), code.begin(), code.end());
  Heading(Format("14. rewriting one module of the PYZ archive of figure 3 (%zu modules, %.1f MB)",
                 modules, a.File.size() / 1e6));
  {
    TqorComPtr<IInArchive> archive = OpenAsFile(kPyzID, a.File);
    const UInt64 written = RewriteOne(archive.Get(), items, pyc);
    if (written < a.File.size() / 2) Fail("figure 14: bytes written");
  }
  auto rounds = SideBySide(
      {[&] {
         TqorComPtr<IInArchive> archive = OpenAsFile(kPyzID, a.File);
         RewriteOne(archive.Get(), items, pyc);
       },
       [&] { ExtractAll(kPyzID, a.File, true, modules); }},
      o);
  Figure("14a", "PYZ: rewrite one module / read (open, test)",
         RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; }), "<= 1.00",
         Format("rewrite %.1f ms, read %.1f ms ", MedianColumn(rounds, 0) * 1e3,
                MedianColumn(rounds, 1) * 1e3));
  TqorComPtr<IInArchive> opened = OpenAsFile(kPyzID, a.File);
  Bytes copy;
  auto alone = SideBySide(
      {[&] { RewriteOne(opened.Get(), items, pyc); },
       [&] {
         copy.assign(a.File.begin(), a.File.end());
         if (ZlibStream(code).empty()) Fail("figure 14: zlib");
       }},
      o);
  Figure("14b", "PYZ: the update alone / copy + compress",
         RatioOf(alone, [](const std::vector<double>& t) { return t[0] / t[1]; }), "<= 4.00",
         Format("update %.2f ms, copy and compress %.2f ms", MedianColumn(alone, 0) * 1e3,
                MedianColumn(alone, 1) * 1e3));
}

// ---------------------------------------------------------------------------
// Figure 4: open and list

// n entries of the kinds a frozen program has; they all share the same few
// data bytes, only the TOC grows.
Bytes MakeListingPackage(size_t n) {
  TCArchiveWriter w;
  Bytes blob = MakeContent(64, 5, false);
  uint32_t stored = w.Append(blob);
  Bytes packedBlob = ZlibStream(blob);
  uint32_t packed = w.Append(packedBlob);
  const uint32_t packSize = static_cast<uint32_t>(packedBlob.size());
  for (size_t i = 0; i < n; ++i) {
    switch (i % 8) {
      case 0:
        w.Entry(Format("lib/python3.11/lib-dynload/_ext%06zu.cpython-311-x86_64-linux-gnu.so", i),
                'b', true, packed, packSize, 64);
        break;
      case 1:
        w.Entry(Format("share/pkg%03zu/resources/data%06zu.json", i % 512, i), 'x', false,
                stored, 64, 64);
        break;
      case 2: w.Entry(Format("pkg%03zu.module%06zu", i % 512, i), 'm', true, packed, packSize, 64); break;
      case 3: w.Entry(Format("pkg%03zu.sub%06zu", i % 512, i), 'M', true, packed, packSize, 64); break;
      case 4: w.Entry(Format("script%06zu", i), 's', true, packed, packSize, 64); break;
      case 5: w.Entry(Format("PYZ-%06zu.pyz", i), 'z', false, stored, 64, 64); break;
      case 6: w.Entry(Format("u option%06zu", i), 'o', false, stored, 0, 0); break;
      default:
        w.Entry(Format("lib/libdep%06zu.so.1", i), 'b', true, packed, packSize, 64);
        break;
    }
  }
  return w.Finish();
}

Bytes MakeListingPyz(size_t n) {
  TPyzWriter w;
  Bytes packedBlob = ZlibStream(MakeContent(64, 6, false));
  uint32_t at = w.Append(packedBlob);
  for (size_t i = 0; i < n; ++i)
    w.Module(Format("pkg%03zu.sub%02zu.module_%06zu", i % 512, i % 31, i), i % 50 == 0 ? 1 : 0,
             at, static_cast<uint32_t>(packedBlob.size()));
  return w.Finish();
}

// The bytes of the names in a package's TOC, each up to its first zero.
size_t CArchiveNameBytes(const Bytes& file) {
  auto be32 = [&](size_t at) {
    return (uint32_t(file[at]) << 24) | (uint32_t(file[at + 1]) << 16) |
           (uint32_t(file[at + 2]) << 8) | file[at + 3];
  };
  const size_t cookie = file.size() - 88;
  const size_t start = file.size() - be32(cookie + 8);
  size_t at = start + be32(cookie + 12);
  const size_t end = at + be32(cookie + 16);
  size_t total = 0;
  while (at + 18 <= end) {
    const uint32_t length = be32(at);
    for (size_t i = at + 18; i < at + length && file[i] != 0; ++i) ++total;
    at += length;
  }
  return total;
}

// The bytes of the names of MakeListingPyz(n).
size_t PyzNameBytes(size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i)
    total += Format("pkg%03zu.sub%02zu.module_%06zu", i % 512, i % 31, i).size();
  return total;
}

// n modules whose names all refer back to one flagged 255-byte name: each
// entry is a few bytes in the file.
Bytes MakeBackReferencePyz(size_t n) {
  Bytes stream = ZlibStream(MakeContent(64, 7, false));
  Bytes file = {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0};
  const uint32_t position = static_cast<uint32_t>(file.size());
  file.insert(file.end(), stream.begin(), stream.end());
  const uint32_t toc = static_cast<uint32_t>(file.size());
  file[8] = static_cast<uint8_t>(toc >> 24);
  file[9] = static_cast<uint8_t>(toc >> 16);
  file[10] = static_cast<uint8_t>(toc >> 8);
  file[11] = static_cast<uint8_t>(toc);
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  file.push_back('[');
  le32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    file.push_back(')');
    file.push_back(2);
    if (i == 0) {
      file.push_back(0x80 | 'z');  // flagged: reference 0
      file.push_back(255);
      for (int k = 0; k < 255; ++k) file.push_back(static_cast<uint8_t>('a' + k % 26));
    } else {
      file.push_back('r');
      le32(0);
    }
    file.push_back(')');
    file.push_back(3);
    file.push_back('i');
    le32(0);
    file.push_back('i');
    le32(position);
    file.push_back('i');
    le32(static_cast<uint32_t>(stream.size()));
  }
  return file;
}

// Open, the item count, then every property the handler answers for every
// item (the announced ones and IsDir), each released as a host does.
void OpenAndList(const GUID& classID, const Bytes& file, size_t n) {
  TqorComPtr<IInArchive> archive = OpenArchive(classID, file);
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  if (count != n) Fail("listing: wrong item count");
  UInt32 propCount = 0;
  archive->GetNumberOfProperties(&propCount);
  std::vector<PROPID> props = {kpidIsDir};
  for (UInt32 i = 0; i < propCount; ++i) {
    BSTR name = nullptr;
    PROPID id = 0;
    VARTYPE type = 0;
    archive->GetPropertyInfo(i, &name, &id, &type);
    if (name) SysFreeString(name);
    props.push_back(id);
  }
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  for (UInt32 i = 0; i < count; ++i)
    for (PROPID id : props) {
      archive->GetProperty(i, id, &value);
      ClearPropValue(&value);
    }
  archive->Close();
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void Figure4(const TOptions& o) {
  const std::vector<size_t> sizes =
      o.Tiny ? std::vector<size_t>{10, 100, 1000} : std::vector<size_t>{1000, 10000, 100000};
  Heading(Format("4. Open and list (the count, then every item property) of %zu, %zu and %zu "
                 "entries: time per entry at %zu against that at %zu, memory after opening",
                 sizes[0], sizes[1], sizes[2], sizes[2], sizes[0]));
  struct TFormat {
    const char* Name;
    const GUID* ID;
    std::function<Bytes(size_t)> Make;
  };
  const TFormat formats[] = {{"CArchive", &kCArchiveID, MakeListingPackage},
                             {"PYZ", &kPyzID, MakeListingPyz}};
  int letter = 0;
  for (const TFormat& f : formats) {
    std::vector<Bytes> files;
    for (size_t n : sizes) files.push_back(f.Make(n));
    std::vector<std::function<void()>> sides;
    for (size_t i = 0; i < sizes.size(); ++i)
      sides.push_back([&, i] { OpenAndList(*f.ID, files[i], sizes[i]); });
    auto rounds = SideBySide(sides, o);
    auto perEntry = [&](const std::vector<double>& t, size_t i) { return t[i] / sizes[i]; };
    TRatio ratio = RatioOf(rounds, [&](const std::vector<double>& t) {
      return perEntry(t, 2) / perEntry(t, 0);
    });
    double middle = MedianOf(rounds, [&](const std::vector<double>& t) {
      return perEntry(t, 1) / perEntry(t, 0);
    });

    // The heap that the open archive holds, per entry.
    size_t before = HeapInUse();
    size_t held;
    {
      TqorComPtr<IInArchive> archive = OpenArchive(*f.ID, files[2]);
      held = HeapInUse() - before;
      archive->Close();
    }
    Figure(Format("4%c", 'a' + letter++), Format("%s open+list, per entry %zu / %zu", f.Name,
                                                 sizes[2], sizes[0]),
           ratio, "<= 1.30",
           Format("%.2f us/entry at %zu, %.2f at %zu, %.2f at %zu (ratio %.2f); %.0f bytes/entry "
                  "held after opening %zu",
                  MedianColumn(rounds, 0) / sizes[0] * 1e6, sizes[0],
                  MedianColumn(rounds, 1) / sizes[1] * 1e6, sizes[1],
                  MedianColumn(rounds, 2) / sizes[2] * 1e6, sizes[2], middle,
                  static_cast<double>(held) / sizes[2], sizes[2]));
  }

  // Memory after opening, against the file: the records of the items
  // besides their names' bytes (goal <= 48 bytes an entry), and all the heap
  // the open archive holds per byte of the file (goal <= 4), for the listing
  // inputs and for a PYZ whose names are back-references to one long name
  // (a few bytes in the file for each 255-byte name).
  struct TMemoryCase {
    const char* Name;
    const GUID* ID;
    Bytes File;
    size_t Entries;
    size_t NameBytes;  // the bytes of names the file holds (each once)
  };
  const size_t n = sizes[2];
  std::vector<TMemoryCase> cases;
  {
    Bytes file = MakeListingPackage(n);
    cases.push_back({"CArchive listing", &kCArchiveID, file, n, CArchiveNameBytes(file)});
  }
  {
    Bytes file = MakeListingPyz(n);
    cases.push_back({"PYZ listing", &kPyzID, file, n, PyzNameBytes(n)});
  }
  cases.push_back({"PYZ of back-referenced names", &kPyzID, MakeBackReferencePyz(n), n, 255});
  for (const TMemoryCase& c : cases) {
    size_t before = HeapInUse();
    size_t held;
    {
      TqorComPtr<IInArchive> archive = OpenArchive(*c.ID, c.File);
      held = HeapInUse() - before;
      archive->Close();
    }
    const double records =
        (static_cast<double>(held) - static_cast<double>(c.NameBytes)) / c.Entries;
    const double perFileByte = static_cast<double>(held) / c.File.size();
    Figure(Format("4%c", 'a' + letter++),
           Format("%s: bytes held per entry besides its name", c.Name), records, "<= 48",
           Format("%zu entries, %zu name bytes, %zu bytes held after opening", c.Entries,
                  c.NameBytes, held));
    Figure(Format("4%c", 'a' + letter++),
           Format("%s: memory held after opening / file size", c.Name), perFileByte, "<= 4",
           Format("%zu bytes held, file of %zu bytes", held, c.File.size()));
  }
}

// ---------------------------------------------------------------------------
// Figure 5: refusing foreign inputs

typedef std::vector<std::pair<UInt64, UInt64>> TReads;

// The reads that refusing an input may take: CArchive the two cookies and
// the executable headers, PYZ the 12-byte header.
// The last MiB of a PE file is searched for a cookie even where the image
// covers it: a last section may be stretched over a package.
constexpr UInt64 kPeSearchWindow = 1u << 20;

TReads Budget(const TForeignInput& in, bool carchive) {
  const UInt64 n = in.Data.size();
  TReads reads;
  if (carchive) {
    if (n >= 88) reads.emplace_back(n - 88, 88);
    if (n >= 24) reads.emplace_back(n - 24, 24);
    reads.insert(reads.end(), in.HeaderReads.begin(), in.HeaderReads.end());
    if (in.Kind.compare(0, 2, "PE") == 0) {
      const UInt64 from = n > kPeSearchWindow ? n - kPeSearchWindow : 0;
      reads.emplace_back(from, n - from);
    }
  } else {
    reads.emplace_back(0, std::min<UInt64>(12, n));
    if (n < 12) reads.emplace_back(n, 0);  // the read that finds the end
  }
  return reads;
}

// Opens the input with the format, which must refuse it; the reads it took.
TReads Refuse(const GUID& classID, const TForeignInput& in, TReads* log) {
  TqorComPtr<IInArchive> archive = CreateArchive(classID);
  TqorComPtr<TMemoryInStream> stream(new TMemoryInStream(in.Data.data(), in.Data.size()));
  stream->Log = log;
  Check(archive->Open(stream.Get(), nullptr, nullptr), S_FALSE, ("Open of " + in.Kind).c_str());
  return log ? *log : TReads();
}

// Makes the reads directly, as the shortest way to the same answer.
void ReadSame(const TForeignInput& in, const TReads& reads) {
  static uint8_t buffer[8192];
  TqorComPtr<TMemoryInStream> stream(new TMemoryInStream(in.Data.data(), in.Data.size()));
  IInStream* s = stream.Get();
  UInt64 length = 0;
  s->Seek(0, STREAM_SEEK_END_, &length);
  for (const auto& r : reads) {
    s->Seek(static_cast<Int64>(r.first), STREAM_SEEK_SET_, nullptr);
    UInt32 got = 0;
    s->Read(buffer, static_cast<UInt32>(std::min<UInt64>(r.second, sizeof(buffer))), &got);
  }
}

std::string Family(const std::string& kind) {
  for (const char* f : {"random", "PE", "ELF", "Mach-O", "zip"})
    if (kind.compare(0, std::strlen(f), f) == 0) return f;
  return kind;
}

void Figure5(const TOptions& o) {
  const std::vector<TForeignInput> inputs = MakeForeignInputs(7, o.Tiny);
  // The inputs in turn by family: random bytes, PE, ELF, Mach-O, zip.
  std::map<std::string, std::vector<const TForeignInput*>> families;
  std::vector<std::string> order;
  for (const auto& in : inputs) {
    std::string f = Family(in.Kind);
    if (!families.count(f)) order.push_back(f);
    families[f].push_back(&in);
  }
  const size_t count = o.Tiny ? 200 : 10000;
  std::vector<const TForeignInput*> schedule;
  for (size_t i = 0; i < count; ++i) {
    const auto& members = families[order[i % order.size()]];
    schedule.push_back(members[(i / order.size()) % members.size()]);
  }
  Heading(Format("5. Refusing %zu foreign inputs (%zu distinct: random bytes, PE32/PE32+, "
                 "ELF 32/64 of both byte orders, Mach-O 32/64, zip) as CArchive and as PYZ",
                 count, inputs.size()));

  struct TFormat {
    const char* Name;
    const GUID* ID;
    bool CArchive;
    const char* Budget;
  };
  const TFormat formats[] = {{"CArchive", &kCArchiveID, true, "cookie+header reads"},
                             {"PYZ", &kPyzID, false, "12-byte header read"}};
  int letter = 0;
  for (const TFormat& f : formats) {
    // The reads of every distinct input, against its budget.
    std::map<const TForeignInput*, TReads> taken;
    std::map<std::string, std::pair<UInt64, UInt64>> byKind;  // reads, bytes
    bool within = true;
    UInt64 reads = 0, bytes = 0, budgetReads = 0, budgetBytes = 0;
    for (const auto& in : inputs) {
      TReads log;
      Refuse(*f.ID, in, &log);
      taken[&in] = log;
      TReads budget = Budget(in, f.CArchive);
      if (log.size() > budget.size()) within = false;
      for (const auto& r : log) {
        bool inside = r.second == 0;
        for (const auto& b : budget)
          if (r.first >= b.first && r.first + r.second <= b.first + b.second) inside = true;
        if (!inside) within = false;
      }
    }
    for (const TForeignInput* in : schedule) {
      const TReads& log = taken[in];
      TReads budget = Budget(*in, f.CArchive);
      reads += log.size();
      budgetReads += budget.size();
      for (const auto& r : log) bytes += r.second;
      for (const auto& b : budget) budgetBytes += b.second;
      auto& k = byKind[Family(in->Kind)];
      k.first += log.size();
      for (const auto& r : log) k.second += r.second;
    }
    std::string kinds;
    for (const auto& name : order) {
      const auto& k = byKind[name];
      double per = static_cast<double>(count) / order.size();
      kinds += Format("%s%s %.1f reads/%.0f B", kinds.empty() ? "" : ", ", name.c_str(),
                      k.first / per, k.second / per);
    }

    auto rounds = SideBySide(
        {[&] {
           for (const TForeignInput* in : schedule) Refuse(*f.ID, *in, nullptr);
         },
         [&] {
           for (const TForeignInput* in : schedule) ReadSame(*in, taken[in]);
         }},
        o);
    const char l = static_cast<char>('a' + letter);
    letter += 3;
    Figure(Format("5%c", l), Format("%s refusal: bytes read / %s", f.Name, f.Budget),
           budgetBytes ? static_cast<double>(bytes) / budgetBytes : 0.0,
           "<= 1.00",
           Format("%.1f reads, %.0f bytes per refusal; %s", static_cast<double>(reads) / count,
                  static_cast<double>(bytes) / count, kinds.c_str()),
           within);
    Figure(Format("5%c", l + 1), Format("%s refusal: host reads / %s", f.Name, f.Budget),
           budgetReads ? static_cast<double>(reads) / budgetReads : 0.0,
           "<= 1.00",
           within ? "every read inside the budget"
                  : "a read outside the budget (goal missed)",
           within);
    Figure(Format("5%c", l + 2), Format("%s refusal: time of its reads / refusal", f.Name),
           RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; }), "-",
           Format("%.2f us per refusal (CreateObject, Open, Release), %.2f us for the reads alone",
                  MedianColumn(rounds, 0) / count * 1e6, MedianColumn(rounds, 1) / count * 1e6));
  }

  // An ELF file of 100000 sections, none named "pydata": the cookie at the
  // end, the file header, the section table's ends and the section names.
  const TForeignInput many = MakeElf(true, false, 11, 0x3000, 100000 - 8);
  TReads log;
  Refuse(kCArchiveID, many, &log);
  UInt64 manyBytes = 0;
  for (const auto& r : log) manyBytes += r.second;
  Figure(Format("5%c", 'a' + letter), "ELF with 100000 sections: reads",
         static_cast<double>(log.size()), "<= 8",
         Format("%.0f bytes read of %zu (%zu in the section headers)",
                static_cast<double>(manyBytes), many.Data.size(), size_t(100000) * 64));
  ++letter;

  // Executables without a package that have bytes after their image: the
  // cookie at the end, the headers (and the cookie before each end they
  // give), and the search back from the end over the bytes after the image,
  // the last MiB at most.
  const std::vector<TForeignInput> trailing = MakeTrailingExecutables(13, o.Tiny);
  bool within = true;
  UInt64 bytes = 0, budgetBytes = 0, searched = 0;
  size_t reads = 0;
  std::string kinds;
  for (const TForeignInput& in : trailing) {
    TReads taken;
    Refuse(kCArchiveID, in, &taken);
    TReads budget = Budget(in, true);
    budget.emplace_back(in.SearchFrom, in.Data.size() - in.SearchFrom);
    UInt64 inBytes = 0;
    for (const auto& r : taken) {
      inBytes += r.second;
      bool inside = r.second == 0;
      for (const auto& b : budget)
        if (r.first >= b.first && r.first + r.second <= b.first + b.second) inside = true;
      if (!inside) within = false;
    }
    UInt64 inBudget = 0;
    for (const auto& b : budget) inBudget += b.second;
    bytes += inBytes;
    budgetBytes += inBudget;
    reads += taken.size();
    searched += in.Data.size() - in.SearchFrom;
    kinds += Format("%s%s %zu reads/%.0f KB of %.0f KB", kinds.empty() ? "" : ", ",
                    in.Kind.c_str(), taken.size(), inBytes / 1024.0, in.Data.size() / 1024.0);
  }
  Figure(Format("5%c", 'a' + letter),
         "CArchive, bytes after the image: read / budget",
         budgetBytes ? static_cast<double>(bytes) / budgetBytes : 0.0, "<= 1.00",
         Format("%s; %.1f reads, %.0f KB per refusal, %.0f KB of them searched; %s",
                within ? "every read inside the budget" : "a read outside the budget",
                static_cast<double>(reads) / trailing.size(),
                bytes / 1024.0 / trailing.size(), searched / 1024.0 / trailing.size(),
                kinds.c_str()),
         within);
}

// ---------------------------------------------------------------------------
// Figure 6: end to end in the real 7-Zip

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty()) mkdir(part.c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) Fail("cannot write " + path);
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the command in the folder, its output into the log file; the exit
// code.
int Run(const std::vector<std::string>& argv, const std::string& folder, const std::string& log) {
  pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RunOk(const std::vector<std::string>& argv, const std::string& folder,
           const std::string& log) {
  // (A Windows run that wine failed to start is run again by host-win.sh.)
  const int code = Run(argv, folder, log);
  if (code != 0) {
    std::string text = ReadText(log);
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    std::string command;
    for (const auto& a : argv) command += " " + a;
    Fail(Format("exit %d:", code) + command + "\n" + text);
  }
}

// ---------------------------------------------------------------------------
// Figure 7: the whole program in one extraction

// A package of a few entries and a PYZ of n modules of some KiB each, every
// module its own stream.
Bytes MakeProgramPackage(size_t n) {
  TPyzWriter pyz;
  std::vector<Bytes> pool;
  for (size_t i = 0; i < 64; ++i)
    pool.push_back(ZlibStream(MakeContent(4000 + 97 * i, 700 + i, false)));
  for (size_t i = 0; i < n; ++i) {
    const Bytes& stream = pool[i % pool.size()];
    const uint32_t at = pyz.Append(stream);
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
  at = w.Append(archive);
  w.Entry("PYZ-00.pyz", 'z', false, at, static_cast<uint32_t>(archive.size()),
          static_cast<uint32_t>(archive.size()));
  return w.Finish();
}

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
  RunOk({"/bin/rm", "-rf", work}, "/", "/dev/null");
  MakeDirs(work);
  WriteFile(work + "/program.pydata", file);
  const std::string host = o.Root + "/scripts/host-linux.sh";
  const std::string log = work + "/x.log";
  auto clean = [&] { RunOk({"/bin/rm", "-rf", work + "/one", work + "/two"}, "/", "/dev/null"); };
  auto one = [&] {
    clean();
    RunOk({host, "x", "-y", "-mpyz", "-oone", "program.pydata"}, work, log);
  };
  auto two = [&] {
    clean();
    RunOk({host, "x", "-y", "-otwo", "program.pydata"}, work, log);
    RunOk({host, "x", "-y", "-otwo/PYZ-00.pyz_extracted", "two/PYZ-00.pyz"}, work, log);
  };
  one();
  if (ReadText(log).find("Everything is Ok") == std::string::npos)
    Fail("7-Zip did not extract the program cleanly:\n" + ReadText(log));
  TOptions once = o;
  once.RoundSeconds = 0;  // every run takes seconds already
  if (!o.Tiny && once.Rounds > 5) once.Rounds = 5;
  auto rounds = SideBySide({one, two}, once);
  clean();
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
  Figure("7", "x -mpyz / (x of the package + x of its PYZ)", ratio, "<= 1.10",
         Format("Linux 7-Zip: %.2f s against %.2f s, a package of %.1f MB", MedianColumn(rounds, 0),
                MedianColumn(rounds, 1), file.size() / 1e6));
}

void Figure6(const TOptions& o, const TCompressedPackage& p) {
  Heading(Format("6. End to end in the real 7-Zip: `t` of the package of figure 1 (%.1f MB "
                 "inflated, .pydata) against `t` of a zip of the same files made by 7-Zip "
                 "itself (Deflate)",
                 p.Inflated / 1e6));
  if (o.Root.empty()) {
    Note("skipped: no --root (bench.sh passes it)");
    return;
  }
  const std::string work = (o.Work.empty() ? o.Root + "/build/bench/e2e" : o.Work) +
                           (o.Tiny ? "/tiny" : "/full");
  const std::string stamp = Format("tarn-bench-e2e 1 %zu %llu", p.File.size(),
                                   static_cast<unsigned long long>(p.Inflated));
  const std::string runSh = o.Root + "/run.sh";
  if (!FileExists(work + "/bench.zip") || !FileExists(work + "/bench.pydata") ||
      ReadText(work + "/stamp") != stamp) {
    Note("writing the package, its files and the zip (7-Zip, Deflate) into " + work);
    RunOk({"/bin/rm", "-rf", work}, "/", "/dev/null");
    MakeDirs(work + "/tree");
    WriteFile(work + "/bench.pydata", p.File);
    for (size_t i = 0; i < p.Names.size(); ++i) {
      std::string path = work + "/tree/" + p.Names[i];
      MakeDirs(path.substr(0, path.rfind('/')));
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
    if (!h.Module.empty() && !FileExists(o.Root + h.Module)) {
      Note(h.Name + ": skipped, " + h.Module.substr(1) + " is not built");
      continue;
    }
    const std::string host = o.Root + h.Script;
    TOptions once = o;
    once.RoundSeconds = 0;  // every run takes seconds already
    RunOk({host, "t", "bench.pydata"}, work, log);
    auto rounds = SideBySide({[&] { RunOk({host, "t", "bench.pydata"}, work, log); },
                              [&] { RunOk({host, "t", "bench.zip"}, work, log); }},
                             once);
    TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
    Figure(Format("6%c", 'a' + letter++), h.Short + " 7-Zip t: Tarn package / 7-Zip's own zip",
           ratio, h.Short == "Windows" ? "<= 0.55" : "<= 0.50",
           h.Name + Format(": %.2f s against %.2f s", MedianColumn(rounds, 0),
                           MedianColumn(rounds, 1)));
  }
}

// ---------------------------------------------------------------------------

std::string CpuName() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

// ---------------------------------------------------------------------------
// Figure 9: packages laid out to exhaust a host

// The resident bytes of this process now.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A host's pass: open (with -mpyz when asked), every property of every
// item, a test of every item; gives the items. An open that refuses ends
// the pass (some layouts are refused, at a cost).
UInt64 HostPass(const Bytes& file, bool listModules) {
  TqorComPtr<IInArchive> archive = CreateArchive(kCArchiveID);
  if (listModules) {
    TqorComPtr<ISetProperties> props;
    Check(archive->QueryInterface(kIID_ISetProperties, reinterpret_cast<void**>(props.Receive())),
          S_OK, "ISetProperties");
    const wchar_t* name = L"pyz";
    PROPVARIANT on;
    std::memset(&on, 0, sizeof(on));
    Check(props->SetProperties(&name, &on, 1), S_OK, "SetProperties");
  }
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TOpenCallback> callback(new TOpenCallback());
  if (archive->Open(in.Get(), nullptr, callback.Get()) != S_OK) return 0;
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  for (UInt32 i = 0; i < count; ++i)
    for (PROPID id : {kpidPath, kpidIsDir, kpidSize, kpidPackSize, kpidType, kpidMethod,
                      kpidSymLink, kpidPosixAttrib}) {
      archive->GetProperty(i, id, &value);
      ClearPropValue(&value);
    }
  TqorComPtr<TExtractCallback> test(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, test.Get()), S_OK, "Extract");
  archive->Close();
  return count;
}

struct TPassCost {
  double Seconds = 0;
  size_t Memory = 0;  // the most resident bytes the pass added
  UInt64 Items = 0;
};

// A pass in a child process: its time (the best of runs), and the peak of
// its resident memory above what it started with; the rest of the cost as
// the last run gives it. TCost has Seconds and Memory; pass() gives a TCost.
template <class TCost, class F>
TCost MeasureInChild(F pass, int runs) {
  int channel[2];
  if (pipe(channel) != 0) Fail("pipe");
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    close(channel[0]);
    TCost cost;
    const size_t base = ResidentBytes();
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      cost = pass();
      best = std::min(best, Seconds(t0));
    }
    cost.Seconds = best;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const size_t peak = static_cast<size_t>(usage.ru_maxrss) * 1024;
    cost.Memory = peak > base ? peak - base : 0;
    if (write(channel[1], &cost, sizeof(cost)) != static_cast<ssize_t>(sizeof(cost))) _exit(1);
    _exit(0);
  }
  close(channel[1]);
  TCost cost;
  const ssize_t got = read(channel[0], &cost, sizeof(cost));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(cost)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("the measuring process failed");
  return cost;
}

TPassCost MeasurePass(const Bytes& file, bool listModules, int runs) {
  return MeasureInChild<TPassCost>(
      [&] {
        TPassCost cost;
        cost.Items = HostPass(file, listModules);
        return cost;
      },
      runs);
}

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
    const double perByte0 = costs[0].Seconds / fileSizes[0];
    const double perByte2 = costs[2].Seconds / fileSizes[2];
    const double doublings = std::log2(static_cast<double>(fileSizes[2]) / fileSizes[0]);
    const double growth = std::pow(perByte2 / perByte0, 1.0 / doublings);
    double memory = 0;
    for (size_t i = 0; i < costs.size(); ++i)
      memory = std::max(memory, static_cast<double>(costs[i].Memory) /
                                    (4.0 * fileSizes[i] + 16.0 * MiB));
    Figure(Format("9%c", letter++), Format("%s: time per byte, per doubling", a.Name), growth,
           "<= 1.30",
           Format("%.3f s, %.3f s, %.3f s for %.1f, %.1f, %.1f MB", costs[0].Seconds,
                  costs[1].Seconds, costs[2].Seconds, fileSizes[0] / 1e6, fileSizes[1] / 1e6,
                  fileSizes[2] / 1e6));
    Figure(Format("9%c", letter++), Format("%s: memory / (4x file + 16 MiB)", a.Name), memory,
           "<= 1",
           Format("%.1f, %.1f, %.1f MB taken", costs[0].Memory / 1e6, costs[1].Memory / 1e6,
                  costs[2].Memory / 1e6));
  }
}

// ---------------------------------------------------------------------------
// Figure 8: hostile PYZ archives (names, flags, overlapping modules)
//
// Each attack at three sizes, each size twice the one before: the time of
// open and list (or test) and the growth of the peak resident memory, in a
// child process of its own. The figures: time per byte of the file at the
// largest size against that at the smallest (goal <= 1.3 per doubling, so
// <= 1.69 over two), and the peak memory per byte of the file at the largest
// size less 16 MiB (goal <= 4).

// Where the attack's file starts: a PYZ header of Python 3.11 whose TOC
// offset is filled in by FinishHostilePyz.
Bytes StartHostilePyz() { return {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0}; }

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void SetTocOffset(Bytes& file, uint32_t toc) {
  for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<uint8_t>(toc >> (24 - 8 * i));
}

// A module name of n dots, flagged, and refs entries that refer back to it.
Bytes MakeDotsPyz(size_t n, size_t refs) {
  Bytes file = StartHostilePyz();
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back('[');
  PutLE32(file, static_cast<uint32_t>(1 + refs));
  for (size_t i = 0; i <= refs; ++i) {
    file.push_back(')');
    file.push_back(2);
    if (i == 0) {
      file.push_back(0x80 | 'a');  // flagged: reference 0
      PutLE32(file, static_cast<uint32_t>(n));
      file.insert(file.end(), n, '.');
    } else {
      file.push_back('r');
      PutLE32(file, 0);
    }
    file.push_back(')');
    file.push_back(3);
    file.push_back('T');
    file.push_back('F');
    file.push_back('F');
  }
  return file;
}

// n entries of 9 bytes whose every object is flagged: a pair, an empty
// name, a triple of booleans.
Bytes MakeFlaggedPyz(size_t n) {
  Bytes file = StartHostilePyz();
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back(0x80 | '[');
  PutLE32(file, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    file.insert(file.end(), {0x80 | ')', 2, 0x80 | 'z', 0, 0x80 | ')', 3, 'F', 'F', 'F'});
  return file;
}

// n modules over one stream of 1 MB that inflates to 1 GiB.
Bytes MakeOverlappingPyz(size_t n, const Bytes& bomb) {
  Bytes file = StartHostilePyz();
  const uint32_t at = static_cast<uint32_t>(file.size());
  file.insert(file.end(), bomb.begin(), bomb.end());
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back('[');
  PutLE32(file, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const std::string name = Format("m%06zu", i);
    file.insert(file.end(), {')', 2, 'z', static_cast<uint8_t>(name.size())});
    file.insert(file.end(), name.begin(), name.end());
    file.insert(file.end(), {')', 3, 'i'});
    PutLE32(file, 0);
    file.push_back('i');
    PutLE32(file, at);
    file.push_back('i');
    PutLE32(file, static_cast<uint32_t>(bomb.size()));
  }
  return file;
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

struct TCost {
  double Seconds = 0;
  double PeakBytes = 0;  // the growth of the peak resident memory
};

// Runs work in a child process, its peak resident memory reset first.
TCost CostInChild(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const long before = StatusKiB("VmRSS:");
    TCost cost;
    const auto t0 = Clock::now();
    try {
      work();
    } catch (...) {
      _exit(3);
    }
    cost.Seconds = Seconds(t0);
    cost.PeakBytes = 1024.0 * static_cast<double>(StatusKiB("VmHWM:") - before);
    if (write(fds[1], &cost, sizeof(cost)) != static_cast<ssize_t>(sizeof(cost))) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  TCost cost;
  const ssize_t got = read(fds[0], &cost, sizeof(cost));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(cost)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("figure 8: a measuring child failed");
  return cost;
}

// Open, list every item's path, close.
void OpenListPaths(const Bytes& file) {
  TqorComPtr<IInArchive> archive = OpenArchive(kPyzID, file);
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  for (UInt32 i = 0; i < count; ++i) {
    archive->GetProperty(i, kpidPath, &value);
    ClearPropValue(&value);
  }
  archive->Close();
}

// Open and test every item, damaged ones included.
void OpenTestAll(const Bytes& file) {
  TqorComPtr<IInArchive> archive = OpenArchive(kPyzID, file);
  TqorComPtr<TExtractCallback> callback(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()), S_OK, "Extract");
  archive->Close();
}

void Figure8(const TOptions& o) {
  Heading("8. Hostile PYZ archives: open and list (or test) at three sizes, each twice the one "
          "before: time per byte at the largest / at the smallest, peak memory per byte");
  const size_t scale = o.Tiny ? 1 : 8;
  // 1 MB of zeros' stream, 1 GiB inflated (a few KB with tiny inputs).
  const Bytes bomb = ZlibStream(Bytes(o.Tiny ? size_t(1) << 20 : size_t(1) << 30, 0));
  struct TAttack {
    const char* Name;
    std::function<Bytes(size_t)> Make;
    size_t Base;
    bool Test;
  };
  const std::vector<TAttack> attacks = {
      {"a name of n dots", [](size_t n) { return MakeDotsPyz(n, 0); }, 100000 * scale, false},
      {"n dots, 20 references to them", [](size_t n) { return MakeDotsPyz(n, 20); },
       25000 * scale, false},
      {"20000 dots, n references to them",
       [](size_t n) { return MakeDotsPyz(20000, n); }, 2000 * scale, false},
      {"n entries, every object flagged", MakeFlaggedPyz, 125000 * scale, false},
      {"n modules over one 1 GiB stream (t)",
       [&bomb](size_t n) { return MakeOverlappingPyz(n, bomb); }, 2000 * scale, true},
  };
  int k = 0;
  for (const TAttack& a : attacks) {
    ++k;
    std::vector<TCost> costs;
    std::vector<double> sizes;
    for (size_t step = 0; step < 3; ++step) {
      const Bytes file = a.Make(a.Base << step);
      sizes.push_back(static_cast<double>(file.size()));
      TCost best;
      for (int round = 0; round < (o.Tiny ? 1 : 3); ++round) {
        const TCost c = CostInChild([&] { a.Test ? OpenTestAll(file) : OpenListPaths(file); });
        if (round == 0 || c.Seconds < best.Seconds) best.Seconds = c.Seconds;
        if (round == 0 || c.PeakBytes > best.PeakBytes) best.PeakBytes = c.PeakBytes;
      }
      costs.push_back(best);
    }
    const double growth = (costs[2].Seconds / sizes[2]) / (costs[0].Seconds / sizes[0]);
    const double memory =
        std::max(0.0, costs[2].PeakBytes - 16.0 * (1 << 20)) / sizes[2];
    Figure(Format("8%c", 'a' + 2 * (k - 1)), Format("%s: time growth", a.Name), growth, "<= 1.69",
           Format("%.3f / %.3f / %.3f s for %.2f / %.2f / %.2f MB", costs[0].Seconds,
                  costs[1].Seconds, costs[2].Seconds, sizes[0] / 1e6, sizes[1] / 1e6,
                  sizes[2] / 1e6));
    Figure(Format("8%c", 'a' + 2 * (k - 1) + 1), Format("%s: memory / byte", a.Name), memory,
           "<= 4", Format("peak %.1f / %.1f / %.1f MB", costs[0].PeakBytes / 1e6,
                          costs[1].PeakBytes / 1e6, costs[2].PeakBytes / 1e6));
  }
}

// ---------------------------------------------------------------------------
// Figure 11: the triage's cost (it runs at every open, a plain `7z l`)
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
    const double perByte0 = costs[0].Seconds / fileSizes[0];
    const double perByte2 = costs[2].Seconds / fileSizes[2];
    const double doublings = std::log2(static_cast<double>(fileSizes[2]) / fileSizes[0]);
    const double growth = std::pow(perByte2 / perByte0, 1.0 / doublings);
    double memory = 0;
    for (size_t i = 0; i < costs.size(); ++i)
      memory = std::max(memory, static_cast<double>(costs[i].Memory) /
                                    (4.0 * fileSizes[i] + 16.0 * MiB));
    Figure(Format("11%c", letter++), Format("%s: time per byte, per doubling", l.Name), growth,
           "<= 1.30",
           Format("%.3f s, %.3f s, %.3f s for %.1f, %.1f, %.1f MB", costs[0].Seconds,
                  costs[1].Seconds, costs[2].Seconds, fileSizes[0] / 1e6, fileSizes[1] / 1e6,
                  fileSizes[2] / 1e6));
    Figure(Format("11%c", letter++), Format("%s: memory / (4x file + 16 MiB)", l.Name), memory,
           "<= 1",
           Format("%.1f, %.1f, %.1f MB taken", costs[0].Memory / 1e6, costs[1].Memory / 1e6,
                  costs[2].Memory / 1e6));
  }
}

void Usage() {
  std::fprintf(stderr,
               "usage: tarn_bench [--tiny] [--rounds N] [--round-seconds S] [--only 1,2,...] "
               "[--root REPO] [--work DIR]\n");
  std::exit(2);
}

// ---------------------------------------------------------------------------
// Figure 8: a stream-mode Nuitka payload

// Takes every byte and notes the highest heap use seen while writing.
class THeapWatchStream : public TDiscardOutStream {
 public:
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processed) override {
    const size_t heap = HeapInUse();
    if (heap > Peak) Peak = heap;
    return TDiscardOutStream::Write(data, size, processed);
  }
  size_t Peak = 0;
};

void Figure10(const TOptions& o) {
  // The list: names, flags and sizes (POSIX records "F Q"), then the files,
  // compressed with a 128 MiB window as Nuitka's level 22 asks for.
  const UInt64 target = o.Tiny ? 2 * MiB : 256 * MiB;
  Bytes list;
  UInt64 files = 0, total = 0;
  TRandom r(8);
  auto put = [&](UInt64 v, int n) {
    for (int i = 0; i < n; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  while (total < target) {
    const std::string name = Format("lib/part%04llu.so", static_cast<unsigned long long>(files));
    const Bytes data = MakeContent(r.LogUniform(4096, o.Tiny ? 256 * KiB : 16 * MiB), 800 + files, files % 3 != 2);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    list.push_back(files == 0 ? 1 : 0);
    put(data.size(), 8);
    list.insert(list.end(), data.begin(), data.end());
    total += data.size();
    ++files;
  }
  list.push_back(0);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(list.size()));
  ZSTD_inBuffer in = {list.data(), list.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  if (ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end)) || in.pos != list.size())
    Fail("figure 8: compressing the list");
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  Bytes payload = {'K', 'A', 'Y'};
  payload.insert(payload.end(), frame.begin(), frame.end());
  const UInt64 bodySize = payload.size();
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(bodySize >> (8 * i)));
  list = Bytes();

  Heading(Format("10. Nuitka stream mode: %llu files, %.1f MB from a %.1f MB frame, test mode "
                 "through CreateObject/Open/Extract, against the zstd tool decoding the frame",
                 static_cast<unsigned long long>(files), total / 1e6, frame.size() / 1e6));
  char path[] = "/tmp/tarn-bench-frame-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
    Fail("figure 8: writing the frame");
  close(fd);
  frame = Bytes();
  const std::string tool = std::string("zstd -d -q -c --memory=128MB '") + path + "' >/dev/null";
  const GUID nuitka = Tqor7zNuitkaArchive::GetFormatClassID();
  if (ExtractAll(nuitka, payload, false, files) != total) Fail("figure 8: bytes");
  if (std::system(tool.c_str()) != 0) Fail("figure 8: the zstd tool failed");
  // The archive is opened once (listing decodes the frame once, for the
  // names inside it: figure 8c) and tested in every run.
  TqorComPtr<IInArchive> opened = OpenArchive(nuitka, payload);
  auto testOpened = [&] {
    TqorComPtr<TExtractCallback> callback(new TExtractCallback());
    Check(opened->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()), S_OK, "Extract");
    if (callback->Items != files || callback->Failures != 0) Fail("figure 8: test");
  };
  auto rounds = SideBySide({testOpened,
                            [&] {
                              if (std::system(tool.c_str()) != 0) Fail("figure 8: the zstd tool");
                            },
                            [&] { OpenArchive(nuitka, payload)->Close(); }},
                           o);
  opened->Close();
  unlink(path);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; });
  Figure("10", "Nuitka stream, test mode / the zstd tool", ratio, ">= 0.90",
         "plug-in " + Rate(total, MedianColumn(rounds, 0)) + ", zstd " +
             Rate(total, MedianColumn(rounds, 1)));
  TRatio open = RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[2]; });
  Figure("10c", "Nuitka stream, open (reads the list) / zstd tool", open, "",
         "open " + Rate(total, MedianColumn(rounds, 2)) + " of listed bytes");

  // Peak heap while extracting, above what was in use before the open.
  malloc_trim(0);
  const size_t before = HeapInUse();
  {
    TqorComPtr<IInArchive> archive = OpenArchive(nuitka, payload);
    TqorComPtr<TExtractCallback> callback(new TExtractCallback());
    TqorComPtr<THeapWatchStream> watch(new THeapWatchStream());
    callback->Out = watch.Get();
    Check(archive->Extract(nullptr, 0xFFFFFFFF, 0, callback.Get()), S_OK, "Extract");
    if (watch->Bytes != total || callback->Failures != 0) Fail("figure 8: peak run");
    const double bound = double(kZstdMaxWindow) + double(MiB);
    const double peak = watch->Peak > before ? double(watch->Peak - before) : 0;
    Figure("10b", "Nuitka stream, peak heap / (window + 1 MiB)", peak / bound, "<= 1.00",
           Format("peak %.1f MB above the heap before opening", peak / 1e6));
    archive->Close();
  }
}

// ---------------------------------------------------------------------------
// Figure 11: a stream-mode Nuitka payload opened and extracted to files

// Writes the bytes it takes to a file of its own, made anew (as 7-Zip
// replaces a file, and zstd -f its output: the old one is removed first).
class TFileOutStream : public TqorInterfacedObject, public ISequentialOutStream {
 public:
  explicit TFileOutStream(const std::string& path)
      : FFd((unlink(path.c_str()), open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644))) {
    if (FFd < 0) Fail("figure 12: creating " + path);
  }
  ~TFileOutStream() override { close(FFd); }
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override {
    const ssize_t n = write(FFd, data, size);
    if (n != static_cast<ssize_t>(size)) return E_FAIL;
    if (processedSize) *processedSize = size;
    return S_OK;
  }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  int FFd;
};

// Extracts every item into a file of the folder, as the host does.
class TFilesExtractCallback : public TExtractCallback {
 public:
  explicit TFilesExtractCallback(std::string folder) : FFolder(std::move(folder)) {}
  HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialOutStream** outStream,
                                      Int32 askExtractMode) override {
    *outStream = nullptr;
    if (askExtractMode == kExtract) {
      TFileOutStream* f = new TFileOutStream(FFolder + Format("/%u", index));
      f->AddRef();
      *outStream = f;
    }
    return S_OK;
  }

 private:
  std::string FFolder;
};

// The list of a stream-mode payload ("F Q" records) of about target bytes of
// files, and the payload: "KAY", the frame (level 3, a 128 MiB window), the
// trailer.
Bytes NuitkaStreamPayload(UInt64 target, UInt64& files, UInt64& total, Bytes& frame) {
  Bytes list;
  files = total = 0;
  TRandom r(11);
  auto put = [&](UInt64 v, int n) {
    for (int i = 0; i < n; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  while (total < target) {
    const std::string name = Format("lib/file%05llu.dat", static_cast<unsigned long long>(files));
    const Bytes data = MakeContent(r.LogUniform(4096, 4 * MiB), 900 + files, files % 4 != 3);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    list.push_back(0);
    put(data.size(), 8);
    list.insert(list.end(), data.begin(), data.end());
    total += data.size();
    ++files;
  }
  list.push_back(0);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  frame.assign(ZSTD_compressBound(list.size()), 0);
  ZSTD_inBuffer in = {list.data(), list.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  if (ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end)) || in.pos != list.size())
    Fail("figure 12: compressing the list");
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  Bytes payload = {'K', 'A', 'Y'};
  payload.insert(payload.end(), frame.begin(), frame.end());
  const UInt64 bodySize = payload.size();
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(bodySize >> (8 * i)));
  return payload;
}

void Figure12(const TOptions& o) {
  UInt64 files = 0, total = 0;
  Bytes frame;
  const Bytes payload = NuitkaStreamPayload(o.Tiny ? 2 * MiB : 100 * MiB, files, total, frame);
  Heading(Format("12. Nuitka stream mode: open and extract to files, %llu files, %.1f MB from a "
                 "%.1f MB frame, against the zstd tool decoding the frame to one file",
                 static_cast<unsigned long long>(files), total / 1e6, frame.size() / 1e6));
  char folder[] = "/tmp/tarn-bench-nuitka-XXXXXX";
  if (!mkdtemp(folder)) Fail("figure 12: a folder");
  const std::string dir = folder;
  const std::string framePath = dir + "/frame.zst", decoded = dir + "/decoded";
  {
    const int fd = open(framePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      Fail("figure 12: writing the frame");
    close(fd);
  }
  frame = Bytes();
  mkdir((dir + "/out").c_str(), 0755);
  const std::string tool =
      "zstd -d -q -f --memory=128MB '" + framePath + "' -o '" + decoded + "'";
  const GUID nuitka = Tqor7zNuitkaArchive::GetFormatClassID();
  auto tarn = [&] {
    TqorComPtr<IInArchive> archive = OpenArchive(nuitka, payload);
    TqorComPtr<TFilesExtractCallback> callback(new TFilesExtractCallback(dir + "/out"));
    Check(archive->Extract(nullptr, 0xFFFFFFFF, 0, callback.Get()), S_OK, "Extract");
    if (callback->Items != files || callback->Failures != 0) Fail("figure 12: extraction");
    archive->Close();
  };
  tarn();
  if (std::system(tool.c_str()) != 0) Fail("figure 12: the zstd tool failed");
  auto rounds = SideBySide({tarn,
                            [&] {
                              if (std::system(tool.c_str()) != 0) Fail("figure 12: the zstd tool");
                            }},
                           o);
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) Fail("figure 12: removing " + dir);
  TRatio ratio = RatioOf(rounds, [](const std::vector<double>& t) { return t[0] / t[1]; });
  Figure("12", "Nuitka stream, open + extract to files / zstd -d", ratio, "<= 1.20",
         "plug-in " + Rate(total, MedianColumn(rounds, 0)) + ", zstd " +
             Rate(total, MedianColumn(rounds, 1)));
}

// ---------------------------------------------------------------------------
// Figure 12: Nuitka payloads laid out to exhaust a host

struct TNuitkaPassCost {
  double Seconds = 0;
  size_t Memory = 0;     // the most resident bytes the pass added
  UInt64 BytesRead = 0;  // what the pass read of the host's stream (the last run)
  UInt64 Items = 0;
};

// A host's pass over a Nuitka payload: open, every property of every item,
// a test of every item.
TNuitkaPassCost NuitkaHostPass(const Bytes& file) {
  TNuitkaPassCost cost;
  TqorComPtr<IInArchive> archive = CreateArchive(Tqor7zNuitkaArchive::GetFormatClassID());
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TOpenCallback> callback(new TOpenCallback());
  if (archive->Open(in.Get(), nullptr, callback.Get()) == S_OK) {
    UInt32 count = 0;
    archive->GetNumberOfItems(&count);
    PROPVARIANT value;
    std::memset(&value, 0, sizeof(value));
    for (UInt32 i = 0; i < count; ++i)
      for (PROPID id : {kpidPath, kpidSize, kpidPackSize, kpidCRC, kpidMethod, kpidSymLink,
                        kpidPosixAttrib}) {
        archive->GetProperty(i, id, &value);
        ClearPropValue(&value);
      }
    TqorComPtr<TExtractCallback> test(new TExtractCallback());
    Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, test.Get()), S_OK, "Extract");
    cost.Items = count;
  }
  archive->Close();
  cost.BytesRead = in->BytesRead;
  return cost;
}

TNuitkaPassCost MeasureNuitkaPass(const Bytes& file, int runs) {
  return MeasureInChild<TNuitkaPassCost>([&] { return NuitkaHostPass(file); }, runs);
}

void PutLE(Bytes& b, UInt64 v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes WithTrailer(Bytes body) {
  PutLE(body, body.size(), 8);
  return body;
}

// A zstd block header: size, type (0 raw, 1 RLE), last.
void PutBlock(Bytes& b, UInt64 size, int type, bool last) {
  PutLE(b, (size << 3) | (UInt64(type) << 1) | (last ? 1 : 0), 3);
}

// A stream list of n entries of one byte's name and no data, compressed.
Bytes TinyEntriesStream(size_t n) {
  Bytes list;
  for (size_t i = 0; i < n; ++i) {
    list.push_back('a');
    list.push_back(0);
    list.push_back(0);
    PutLE(list, 0, 8);
  }
  list.push_back(0);
  Bytes frame(ZSTD_compressBound(list.size()));
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  const size_t n2 = ZSTD_compress2(c, frame.data(), frame.size(), list.data(), list.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n2)) Fail("figure 13: compressing");
  frame.resize(n2);
  Bytes body = {'K', 'A', 'Y'};
  body.insert(body.end(), frame.begin(), frame.end());
  return WithTrailer(body);
}

// One file whose data are n RLE blocks of 128 KiB each (32768 times their
// 4 bytes).
Bytes RleExpansion(size_t n) {
  Bytes body = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
  Bytes head = {'a', 'p', 'p', 0, 1};
  PutLE(head, UInt64(n) << 17, 8);
  PutBlock(body, head.size(), 0, false);
  body.insert(body.end(), head.begin(), head.end());
  for (size_t i = 0; i < n; ++i) {
    PutBlock(body, 1 << 17, 1, false);
    body.push_back('z');
  }
  PutBlock(body, 1, 0, true);
  body.push_back(0);
  return WithTrailer(body);
}

// 16 nested blobs in an ELF image whose frames all run into one run of n
// RLE blocks.
Bytes NestedBlobs(size_t n) {
  Bytes inner;
  for (int i = 0; i < 16; ++i) {
    Bytes head = {'a', 'p', 'p', '.', 'b', 'i', 'n', 0, 0};
    PutLE(head, inner.size() + (UInt64(n) << 17), 8);
    head.insert(head.end(), inner.begin(), inner.end());
    Bytes blob = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
    PutBlock(blob, head.size(), 0, false);
    blob.insert(blob.end(), head.begin(), head.end());
    inner = blob;
  }
  Bytes image = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  image.insert(image.end(), inner.begin(), inner.end());
  for (size_t i = 0; i < n; ++i) {
    PutBlock(image, 1 << 17, 1, false);
    image.push_back('z');
  }
  image.resize(image.size() + 100, 0x90);
  return image;
}

// An ELF image of n bytes full of "KAX" hits that pass the cheap checks.
Bytes PlausibleHits(size_t n) {
  Bytes image = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  const std::string hit("KAXapp.bin\0\x01\x10\0\0\0\0\0\0\0", 19);
  while (image.size() + hit.size() <= n) image.insert(image.end(), hit.begin(), hit.end());
  image.resize(n, 0x90);
  return image;
}

// A stored list of n empty files.
Bytes StoredEmptyFiles(size_t n) {
  Bytes body = {'K', 'A', 'X'};
  for (size_t i = 0; i < n; ++i) {
    body.push_back('a');
    body.push_back(0);
    body.push_back(0);
    PutLE(body, 0, 8);
  }
  body.push_back(0);
  return WithTrailer(body);
}

// A table of contents of n empty files.
Bytes TocEmptyFiles(size_t n) {
  Bytes table;
  for (size_t i = 0; i < n; ++i) {
    PutLE(table, i + 1 == n ? 4 : 0, 4);
    PutLE(table, 0, 8);
    table.push_back('a');
    table.push_back(0);
  }
  Bytes b;
  PutLE(b, table.size(), 8);
  PutLE(b, 0, 8);
  b.insert(b.end(), table.begin(), table.end());
  return WithTrailer(b);
}

void Figure13(const TOptions& o) {
  Heading("13. Nuitka payloads laid out to exhaust a host: a host's pass (open, every property, "
          "test) at three sizes; time per byte at 4n against n, per doubling, the most memory "
          "the pass took against 4x the file, the zstd window and 16 MiB, and the bytes it read "
          "of the host against 2x the file and 1 MiB");
  struct TAttack {
    const char* Name;
    std::function<Bytes(size_t)> Make;
    size_t N;      // full size
    size_t TinyN;  // --tiny
    UInt64 Window;
  };
  const TAttack attacks[] = {
      {"a stream list of n tiny entries", TinyEntriesStream, 4u << 20, 20000, 8 * MiB},
      {"one file of n RLE blocks (32768x)", RleExpansion, 1u << 16, 64, 128 * KiB},
      {"16 nested blobs over n RLE blocks", NestedBlobs, 1u << 14, 64, 128 * KiB},
      {"an image of n bytes of plausible hits", PlausibleHits, 65537, 65537, 0},
      {"a stored list of n empty files", StoredEmptyFiles, 1u << 20, 5000, 0},
      {"a table of contents of n empty files", TocEmptyFiles, 1u << 20, 5000, 0},
  };
  char letter = 'a';
  for (const TAttack& a : attacks) {
    const size_t n = o.Tiny ? a.TinyN : a.N;
    std::vector<TNuitkaPassCost> costs;
    std::vector<size_t> fileSizes;
    for (size_t k : {n, 2 * n, 4 * n}) {
      const Bytes file = a.Make(k);
      fileSizes.push_back(file.size());
      costs.push_back(MeasureNuitkaPass(file, o.Tiny ? 1 : 3));
    }
    const double perByte0 = costs[0].Seconds / fileSizes[0];
    const double perByte2 = costs[2].Seconds / fileSizes[2];
    const double doublings = std::log2(static_cast<double>(fileSizes[2]) / fileSizes[0]);
    const double growth = std::pow(perByte2 / perByte0, 1.0 / doublings);
    double memory = 0, reads = 0;
    for (size_t i = 0; i < costs.size(); ++i) {
      memory = std::max(memory, static_cast<double>(costs[i].Memory) /
                                    (4.0 * fileSizes[i] + double(a.Window) + 16.0 * MiB));
      reads = std::max(reads, static_cast<double>(costs[i].BytesRead) /
                                  (2.0 * fileSizes[i] + double(MiB)));
    }
    Figure(Format("13%c", letter++), Format("%s: time per byte, per doubling", a.Name), growth,
           "<= 1.30",
           Format("%.3f s, %.3f s, %.3f s for %.2f, %.2f, %.2f MB", costs[0].Seconds,
                  costs[1].Seconds, costs[2].Seconds, fileSizes[0] / 1e6, fileSizes[1] / 1e6,
                  fileSizes[2] / 1e6));
    Figure(Format("13%c", letter++), Format("%s: memory / (4x file + window + 16 MiB)", a.Name),
           memory, "<= 1",
           Format("%.1f, %.1f, %.1f MB taken", costs[0].Memory / 1e6, costs[1].Memory / 1e6,
                  costs[2].Memory / 1e6));
    Figure(Format("13%c", letter++), Format("%s: bytes read / (2x file + 1 MiB)", a.Name), reads,
           "<= 1",
           Format("%.2f, %.2f, %.2f MB read", costs[0].BytesRead / 1e6, costs[1].BytesRead / 1e6,
                  costs[2].BytesRead / 1e6));
  }
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--tiny") {
      o.Tiny = true;
    } else if (a == "--rounds") {
      o.Rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--round-seconds") {
      o.RoundSeconds = std::atof(value().c_str());
    } else if (a == "--only") {
      std::stringstream s(value());
      std::string item;
      while (std::getline(s, item, ',')) o.Only.insert(std::atoi(item.c_str()));
    } else if (a == "--root") {
      o.Root = value();
    } else if (a == "--work") {
      o.Work = value();
    } else {
      Usage();
    }
  }
  if (o.Tiny) {
    o.Rounds = 1;
    o.RoundSeconds = 0;
  }
  gTiny = o.Tiny;

  std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("Tarn benchmark%s, %s\n", o.Tiny ? " (tiny inputs: results checked, times not judged)" : "", date);
  std::printf("machine: %s, %u cores, %.0f GiB; %s, zlib %s, libdeflate %s; %d rounds of about "
              "%.1f s a side\n",
              CpuName().c_str(), std::thread::hardware_concurrency(),
              static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1 << 30),
#ifdef __OPTIMIZE__
              "optimised build",
#else
              "UNOPTIMISED build",
#endif
              zlibVersion(), LIBDEFLATE_VERSION_STRING, o.Rounds, o.RoundSeconds);
  std::printf("ratios: plug-in throughput / the limit's (>=), or the plug-in's cost / the "
              "limit's (<=); met: yes, NO, - (no goal or not judged)\n");
  std::printf("\n%-4s %-50s %8s  %-8s %-4s %s\n", "fig", "what", "ratio", "goal", "met", "detail");

  try {
    TCompressedPackage compressed;
    if (o.Wanted(1) || o.Wanted(6)) compressed = MakeCompressedPackage(o.Tiny);
    if (o.Wanted(1)) Figure1(o, compressed);
    if (o.Wanted(2)) Figure2(o);
    if (o.Wanted(3)) Figure3(o);
    if (o.Wanted(4)) Figure4(o);
    if (o.Wanted(5)) Figure5(o);
    if (o.Wanted(6)) Figure6(o, compressed);
    if (o.Wanted(7)) Figure7(o);
    if (o.Wanted(8)) Figure8(o);
    if (o.Wanted(9)) Figure9(o);
    if (o.Wanted(10)) Figure10(o);
    if (o.Wanted(11)) Figure11(o);
    if (o.Wanted(12)) Figure12(o);
    if (o.Wanted(13)) Figure13(o);
    if (o.Wanted(14)) Figure14(o);
    if (o.Wanted(15)) Figure15(o);
  } catch (const std::exception& e) {
    std::printf("\nbenchmark FAILED: %s\n", e.what());
    return 1;
  }

  int met = 0, judged = 0;
  for (const auto& l : gLines)
    if (l.Verdict != TVerdict::NotJudged) {
      ++judged;
      if (l.Verdict == TVerdict::Met) ++met;
    }
  std::printf("\nsummary: %zu figures", gLines.size());
  if (o.Tiny)
    std::printf(", tiny inputs: every result checked, no time judged\n");
  else
    std::printf(", goals met: %d of %d\n", met, judged);
  for (const auto& l : gLines)
    if (l.Verdict == TVerdict::Missed)
      std::printf("  missed: %s %s (%.3f, goal %s)\n", l.Figure.c_str(), l.What.c_str(), l.Ratio,
                  l.Goal.c_str());
  return 0;
}
