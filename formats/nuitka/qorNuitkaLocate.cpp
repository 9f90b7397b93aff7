#include "formats/nuitka/qorNuitkaLocate.h"

#include <cstring>

#include "formats/executable/qorExecutableLayout.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

bool IsNuitkaHeader(const uint8_t* b, size_t size) {
  return size >= kNuitkaHeaderSize && b[0] == 'K' && b[1] == 'A' &&
         (b[2] == kNuitkaStored || b[2] == kNuitkaZstd);
}

namespace {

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
  void AddEmbedded(UInt64 start, UInt64 size, TqorNuitkaPlace place, const std::string& where) {
    const UInt64 length = Reader.Length();
    uint8_t head[kNuitkaHeaderSize];
    if (!Reader.Read(start, head, sizeof(head))) {
      Reasons.push_back(where + FormatText(" at %llu lies outside the file's %llu bytes",
                                           static_cast<unsigned long long>(start),
                                           static_cast<unsigned long long>(length)));
      return;
    }
    if (!IsNuitkaHeader(head, sizeof(head))) {
      Reasons.push_back(where + FormatText(" begins %02X %02X %02X, not \"KA\" and X or Y", head[0],
                                           head[1], head[2]));
      return;
    }
    TqorNuitkaRegion r;
    r.Start = start;
    r.Place = place;
    r.Where = where;
    // Cut short by the file's end: its bytes as far as they go.
    const UInt64 end = size > length - start ? length : start + size;
    r.End = end;
    uint8_t trailer[kNuitkaTrailerSize];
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
      Reasons.push_back(FormatText("no room for a trailer before byte %llu (%s)",
                                   static_cast<unsigned long long>(end), where.c_str()));
      return;
    }
    const UInt64 t = LoadLE64(trailer);
    const UInt64 at = end - kNuitkaTrailerSize;
    bool found = false;
    // A region from start to the trailer, when "KA" and a mode byte are there.
    auto take = [&](UInt64 start, bool absolute) {
      uint8_t head[kNuitkaHeaderSize];
      if (!Reader.Read(start, head, sizeof(head)) || !IsNuitkaHeader(head, sizeof(head))) return;
      TqorNuitkaRegion r;
      r.Start = start;
      r.End = at;
      r.Trailer = true;
      r.Absolute = absolute;
      r.Place = TqorNuitkaPlace::Appended;
      r.Where = "appended, before " + where;
      Add(r);
      found = true;
    };
    if (t <= at - kNuitkaHeaderSize) take(at - t, false);
    if (t + kNuitkaHeaderSize <= at && t != at - t) take(t, true);
    if (!found)
      Reasons.push_back(FormatText(
          "the trailer before byte %llu (%llu) points to no \"KA\" header (%s)",
          static_cast<unsigned long long>(end), static_cast<unsigned long long>(t), where.c_str()));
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
                  s.Segment == "payload_bin" ? TqorNuitkaPlace::SectionPayloadBin
                                             : TqorNuitkaPlace::SectionPayload,
                  (s.Slice < 0 ? std::string() : FormatText("slice %d: ", int(s.Slice))) +
                      "section " + s.Segment + "," + s.Section);
  c.Reasons.insert(c.Reasons.end(), notes.begin(), notes.end());
  return true;
}

}  // namespace

TqorNuitkaPlaces FindNuitkaPlaces(IInStream* stream, UInt64 length) {
  TqorNuitkaPlaces places;
  TReader reader(stream, length);
  TCollector c{places.Regions, places.Reasons, reader};
  uint8_t head[kNuitkaHeaderSize];
  if (!reader.Read(0, head,
                   length < sizeof(head) ? static_cast<UInt32>(length) : UInt32(sizeof(head))))
    return places;
  TqorExecutableLayout executable(stream, length);
  if (IsNuitkaHeader(head, length < sizeof(head) ? size_t(length) : sizeof(head))) {
    places.Bare = true;
    c.AddEmbedded(0, length, TqorNuitkaPlace::WholeFile, "the whole file");
    return places;
  }
  // Of the executable kinds, those whose structure holds: a PE file with its
  // signature, a Mach-O file with an image; an ELF file by its magic.
  const bool pe = executable.IsPe();
  const TqorExecutableKind kind = executable.Kind();
  if (pe) {
    places.Kind = TqorExecutableKind::PE;
    places.CertificateStart = executable.PeCertificateStart();
    UInt64 offset = 0, size = 0;
    std::string reason;
    if (executable.FindPeResource(kNuitkaResourceType, kNuitkaResourceId, offset, size, reason))
      c.AddEmbedded(offset, size, TqorNuitkaPlace::Resource27, "resource 27");
    else
      c.Reasons.push_back(reason);
  } else if (kind == TqorExecutableKind::ELF ||
             ((kind == TqorExecutableKind::MachO || kind == TqorExecutableKind::FatMachO) &&
              AddPayloadSections(executable, c))) {
    places.Kind = kind;
  }
  if (places.CertificateStart != 0) c.AddAppended(places.CertificateStart, "the certificate table");
  c.AddAppended(length, "the file's end");
  return places;
}
