/*
 * Collects the places in a file where a payload may begin, and the reasons why other places fell
 * out. FindNuitkaRegions tests the first bytes, then for PE, Mach-O and ELF in turn, and hands
 * what it finds to a TCollector that adds to the caller's two vectors without clearing them.
 * Embedded places come with a start and a size and need no trailer; appended ones are worked out
 * backwards from the 8 bytes before a given end. The reads move the shared stream's position.
 */
#include "formats/nuitka/qorNuitkaLocate.h"

#include <cstdio>
#include <cstring>

#include "formats/executable/qorExecutableLayout.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

bool IsNuitkaHeader(const uint8_t* b, size_t size) {
  return size >= kNuitkaHeaderSize && b[0] == 'K' && b[1] == 'A' &&
         (b[2] == kNuitkaStored || b[2] == kNuitkaZstd);
}

namespace {

std::string Text(const char* format, unsigned long long a = 0, unsigned long long b = 0,
                 unsigned long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

class TReader {
 public:
  TReader(IInStream* stream, UInt64 length) : FStream(stream), FLength(length) {}
  UInt64 Length() const { return FLength; }
  // Reads size bytes at offset; false when they are not all in the file.
  bool Read(UInt64 offset, void* data, UInt32 size) {
    // Testing offset first keeps the subtraction from wrapping, as offset + size could. With 100
    // bytes in the file, offset 98 and size 3 fail, since 3 > 2.
    if (offset > FLength || size > FLength - offset) return false;
    CheckHResult(FStream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
    UInt32 got = 0;
    CheckHResult(ReadExact(FStream, data, size, &got));
    return got == size;
  }

 private:
  IInStream* FStream;
  UInt64 FLength;
};

struct TCollector {
  std::vector<TqorNuitkaRegion>& Regions;
  std::vector<std::string>& Reasons;
  TReader& Reader;

  // A region whose bytes start at start and end at end (the last 8 of them
  // the trailer when it confirms them).
  void AddEmbedded(UInt64 start, UInt64 size, const std::string& where) {
    const UInt64 length = Reader.Length();
    uint8_t head[kNuitkaHeaderSize];
    if (!Reader.Read(start, head, sizeof(head))) {
      Reasons.push_back(where + Text(" at %llu lies outside the file's %llu bytes", start, length));
      return;
    }
    if (!IsNuitkaHeader(head, sizeof(head))) {
      Reasons.push_back(where + Text(" begins %02llX %02llX %02llX, not \"KA\" and X or Y", head[0],
                                     head[1], head[2]));
      return;
    }
    TqorNuitkaRegion r;
    r.Start = start;
    r.Where = where;
    // Cut short by the file's end: its bytes as far as they go.
    const UInt64 end = size > length - start ? length : start + size;
    r.End = end;
    uint8_t trailer[kNuitkaTrailerSize];
    // The last 8 bytes count as a trailer when they hold the distance back to start. With start
    // 1000 and end 1508 they lie at 1500 and must hold 500; End then moves to 1500. Otherwise the
    // region is still added, with End unmoved and Trailer false.
    if (end - start >= kNuitkaHeaderSize + kNuitkaTrailerSize &&
        Reader.Read(end - kNuitkaTrailerSize, trailer, sizeof(trailer)) &&
        LoadLE64(trailer) == end - kNuitkaTrailerSize - start) {
      r.End = end - kNuitkaTrailerSize;
      r.Trailer = true;
    }
    Add(r);
  }

  void Add(const TqorNuitkaRegion& r) {
    // The same bytes may be reached twice, say as a resource and from a trailer. The first find
    // stays, with its Where and flags, and keeps its place in the order.
    for (const TqorNuitkaRegion& have : Regions)
      if (have.Start == r.Start && have.End == r.End) return;
    Regions.push_back(r);
  }

  // The trailer that ends the bytes before end: a length back to the
  // payload's start (0.7 on) or the start itself (before).
  void AddAppended(UInt64 end, const std::string& where) {
    uint8_t trailer[kNuitkaTrailerSize];
    if (end < kNuitkaHeaderSize + kNuitkaTrailerSize ||
        !Reader.Read(end - kNuitkaTrailerSize, trailer, sizeof(trailer))) {
      Reasons.push_back(Text("no room for a trailer before byte %llu", end) + " (" + where + ")");
      return;
    }
    const UInt64 t = LoadLE64(trailer);
    const UInt64 at = end - kNuitkaTrailerSize;
    bool found = false;
    uint8_t head[kNuitkaHeaderSize];
    // t read as a length: with end 2000, at is 1992, and a t of 992 gives a start of 1000. The
    // bound keeps at - t from wrapping.
    if (t <= at - kNuitkaHeaderSize && Reader.Read(at - t, head, sizeof(head)) &&
        IsNuitkaHeader(head, sizeof(head))) {
      TqorNuitkaRegion r;
      r.Start = at - t;
      r.End = at;
      r.Trailer = true;
      r.Where = "appended, before " + where;
      Add(r);
      found = true;
    }
    // t read as the start itself, tried even when the length fitted, so one trailer can give two
    // regions. When t is half of at, both readings name the same start and this one is skipped. If
    // a t near 2^64 wraps the sum, Read still turns it down as beyond the file.
    if (t + kNuitkaHeaderSize <= at && t != at - t && Reader.Read(t, head, sizeof(head)) &&
        IsNuitkaHeader(head, sizeof(head))) {
      TqorNuitkaRegion r;
      r.Start = t;
      r.End = at;
      r.Trailer = true;
      r.Absolute = true;
      r.Where = "appended, before " + where;
      Add(r);
      found = true;
    }
    if (!found)
      Reasons.push_back(Text("the trailer before byte %llu (%llu) points to no \"KA\" header", end,
                             t) + " (" + where + ")");
  }
};

// The sections that macOS builds carry the payload in, in every image of the
// file. True when the file is a Mach-O file with an image in it.
bool AddPayloadSections(TqorExecutableLayout& executable, TCollector& c) {
  static const std::vector<TqorSectionName> kNames = {{"payload", "payload"},
                                                      {"payload_bin", "payload_bin"}};
  std::vector<TqorMachOSection> sections;
  std::vector<std::string> notes;
  if (!executable.FindMachOSections(kNames, sections, notes)) return false;
  for (const TqorMachOSection& s : sections)
    c.AddEmbedded(s.Offset, s.Size,
                  (s.Slice < 0 ? std::string() : Text("slice %llu: ", s.Slice)) + "section " +
                      s.Segment + "," + s.Section);
  c.Reasons.insert(c.Reasons.end(), notes.begin(), notes.end());
  // True even when no section matched: the kind is settled, and the caller goes on to look for an
  // appended payload.
  return true;
}

}  // namespace

TqorNuitkaContainer FindNuitkaRegions(IInStream* stream, UInt64 length,
                                      std::vector<TqorNuitkaRegion>& regions,
                                      std::vector<std::string>& reasons,
                                      UInt64* certificateStartOut) {
  TReader reader(stream, length);
  TCollector c{regions, reasons, reader};
  TqorNuitkaContainer kind = TqorNuitkaContainer::Other;
  uint8_t head[4];
  const UInt32 headSize = length < sizeof(head) ? static_cast<UInt32>(length) : UInt32(sizeof(head));
  if (!reader.Read(0, head, headSize)) return kind;
  TqorExecutableLayout executable(stream, length);
  UInt64 certificateStart = 0;
  if (IsNuitkaHeader(head, headSize)) {
    kind = TqorNuitkaContainer::Bare;
    c.AddEmbedded(0, length, "the whole file");
  } else if (executable.IsPe()) {
    kind = TqorNuitkaContainer::PE;
    certificateStart = executable.PeCertificateStart();
    UInt64 offset = 0, size = 0;
    std::string reason;
    if (executable.FindPeResource(kNuitkaResourceType, kNuitkaResourceId, offset, size, reason))
      c.AddEmbedded(offset, size, "resource 27");
    else
      c.Reasons.push_back(reason);
  } else if (AddPayloadSections(executable, c)) {
    kind = TqorNuitkaContainer::MachO;
  } else if (headSize == 4 && std::memcmp(head, "\x7F" "ELF", 4) == 0) {
    // The literal above is split after \x7F because a hex escape takes in the hex digits that
    // follow it, and E is one.
    kind = TqorNuitkaContainer::ELF;
  }
  if (certificateStartOut) *certificateStartOut = certificateStart;
  if (certificateStart != 0) c.AddAppended(certificateStart, "the certificate table");
  // A bare file needs no such search: AddEmbedded has already tested its last 8 bytes for a
  // trailer.
  if (kind != TqorNuitkaContainer::Bare) c.AddAppended(length, "the file's end");
  return kind;
}
