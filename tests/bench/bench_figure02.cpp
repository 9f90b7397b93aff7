// Figure 2: stored entries.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

TStoredPackage MakeStoredPackage(bool tiny) {
  TStoredPackage p;
  TRandom r(2);
  const UInt64 target = tiny ? 256 * KiB : 200 * MiB;
  const size_t largest = tiny ? 64 * KiB : 8 * MiB;
  // Twice the largest entry, so that a slice from any start below largest stays inside: in the
  // tiny case a start of 65535 plus 65536 bytes ends at 131071 of 131072.
  Bytes source = RandomBytes(2 * largest, 3);
  TCArchiveWriter w;
  while (p.Total < target) {
    size_t size = r.LogUniform(1 * KiB, largest);
    size_t from = r.Below(static_cast<uint32_t>(largest));
    uint32_t at = w.Append(source.data() + from, size);
    // A stored entry has the same packed and unpacked size; the number in its name is the count of
    // entries so far, which keeps names distinct.
    w.Entry(Format("data/blob%05zu.bin", p.Entries.size()), 'x', false, at,
            static_cast<uint32_t>(size), static_cast<uint32_t>(size));
    p.Entries.push_back({at, static_cast<uint32_t>(size), static_cast<uint32_t>(size)});
    p.Total += size;
  }
  p.File = w.Finish();
  return p;
}

namespace {

constexpr UInt32 kReadSize = 65536;  // what a host reads an item stream with

// The same bytes straight from the host's stream: a seek to each entry,
// then reads of up to 64 KiB.
UInt64 ReadDirect(const Bytes& file, const std::vector<TStreamRef>& entries) {
  static uint8_t buffer[kReadSize];
  TqorComPtr<TMemoryInStream> memory(new TMemoryInStream(file.data(), file.size()));
  IInStream* in = memory.Get();
  UInt64 total = 0;
  for (const TStreamRef& e : entries) {
    // One seek for each entry, even where the stream already stands there, so the baseline
    // includes the cost of positioning.
    Check(in->Seek(static_cast<Int64>(e.Position), STREAM_SEEK_SET_, nullptr), S_OK, "Seek");
    UInt32 left = e.Size;
    // A read may return less than asked, so the loop counts what arrived. The request is capped at
    // what is left, which keeps it out of the next entry: 150000 bytes are asked for as 65536,
    // 65536 and 18928 when reads come back full.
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
  // Opening happens inside the timed function, so the item-stream side also pays for parsing the
  // TOC, which the direct side never does.
  TqorComPtr<IInArchive> archive = OpenArchive(kCArchiveID, file);
  TqorComPtr<IInArchiveGetStream> getStream;
  archive.QueryTo(kIID_IInArchiveGetStream, getStream);
  if (!getStream) Fail("no IInArchiveGetStream");
  UInt64 total = 0;
  for (UInt32 i = 0; i < items; ++i) {
    // Declared inside the loop, so each item's stream is released before the next is requested and
    // before the archive is closed.
    TqorComPtr<ISequentialInStream> s;
    Check(getStream->GetStream(i, s.Receive()), S_OK, "GetStream");
    // Reads until a call returns no bytes and never consults the entry's size; a stream that is
    // too short or too long shows up in the total that Figure2 compares.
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

}  // namespace

void Figure2(const TOptions& o) {
  TStoredPackage p = MakeStoredPackage(o.Tiny);
  Heading(Format("2. Stored entries: %zu entries, %.1f MB, extracted and read through item "
                 "streams, against reading the same bytes straight from the stream",
                 p.Entries.size(), p.Total / 1e6));
  const UInt32 items = static_cast<UInt32>(p.Entries.size());
  if (ExtractAll(kCArchiveID, p.File, false, items) != p.Total) Fail("figure 2: bytes");
  if (ReadItemStreams(p.File, items) != p.Total) Fail("figure 2: stream bytes");
  if (ReadDirect(p.File, p.Entries) != p.Total) Fail("figure 2: direct bytes");
  // Columns: t[0] extraction, t[1] item streams, t[2] direct reads. Both ratios divide the direct
  // time by the plug-in's, so 0.08 s direct against 0.10 s gives 0.80, and 1 would mean no
  // overhead.
  auto rounds =
      SideBySide({[&] { ExtractAll(kCArchiveID, p.File, false, items); },
                  [&] { ReadItemStreams(p.File, items); }, [&] { ReadDirect(p.File, p.Entries); }},
                 o);
  TRatio extract = RatioOf(rounds, [](const std::vector<double>& t) { return t[2] / t[0]; });
  TRatio streams = RatioOf(rounds, [](const std::vector<double>& t) { return t[2] / t[1]; });
  const std::string direct = ", direct " + Rate(p.Total, MedianColumn(rounds, 2));
  Figure("2a", "stored entries, extraction / direct reads", extract, ">= 0.80",
         "plug-in " + Rate(p.Total, MedianColumn(rounds, 0)) + direct);
  Figure("2b", "stored entries, item streams / direct reads", streams, ">= 0.80",
         "plug-in " + Rate(p.Total, MedianColumn(rounds, 1)) + direct);
}

}  // namespace bench
