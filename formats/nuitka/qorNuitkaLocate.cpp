#include "formats/nuitka/qorNuitkaLocate.h"

#include <cstdio>
#include <cstring>

#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

bool IsNuitkaHeader(const uint8_t* b, size_t size) {
  return size >= kNuitkaHeaderSize && b[0] == 'K' && b[1] == 'A' &&
         (b[2] == kNuitkaStored || b[2] == kNuitkaZstd);
}

namespace {

// PE: offsets in the DOS header, the NT headers and the optional header.
constexpr UInt32 kDosLfanewOffset = 0x3C;
constexpr UInt32 kCoffSectionCountOffset = 6;   // from the "PE\0\0" signature
constexpr UInt32 kCoffOptionalSizeOffset = 20;
constexpr UInt32 kOptionalHeaderOffset = 24;
constexpr UInt32 kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr UInt32 kPe32DirectoryCountOffset = 92, kPe32PlusDirectoryCountOffset = 108;
constexpr UInt32 kResourceDirectory = 2, kSecurityDirectory = 4;
constexpr UInt32 kSectionHeaderSize = 40;
constexpr UInt32 kSectionVirtualSizeOffset = 8, kSectionVirtualAddressOffset = 12;
constexpr UInt32 kSectionRawSizeOffset = 16, kSectionRawPointerOffset = 20;
constexpr UInt32 kMaxPeSections = 96;
// Resource tables: a directory's header, its entries, a data entry.
constexpr UInt32 kResDirHeaderSize = 16, kResDirNamedOffset = 12, kResDirIdOffset = 14;
constexpr UInt32 kResEntrySize = 8, kResDataEntrySize = 16;
constexpr UInt32 kResHighBit = 0x80000000u;

// Mach-O.
constexpr UInt32 kMachO32 = 0xFEEDFACE, kMachO64 = 0xFEEDFACF;
constexpr UInt32 kFatMagic = 0xCAFEBABE, kFat64Magic = 0xCAFEBABF;
constexpr UInt32 kMaxFatSlices = 32;
constexpr UInt32 kLcSegment = 0x1, kLcSegment64 = 0x19;
constexpr UInt32 kMaxLoadCommandBytes = 1u << 24;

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
    if (end - start >= kNuitkaHeaderSize + kNuitkaTrailerSize &&
        Reader.Read(end - kNuitkaTrailerSize, trailer, sizeof(trailer)) &&
        LoadLE64(trailer) == end - kNuitkaTrailerSize - start) {
      r.End = end - kNuitkaTrailerSize;
      r.Trailer = true;
    }
    Add(r);
  }

  void Add(const TqorNuitkaRegion& r) {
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

// A PE file's resource RT_RCDATA 27 and certificate table. True when the file is a PE file.
bool ReadPe(TReader& reader, TCollector& c, UInt64& certificateStart) {
  certificateStart = 0;
  uint8_t dos[0x40];
  if (!reader.Read(0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const UInt32 nt = LoadLE32(dos + kDosLfanewOffset);
  uint8_t coff[kOptionalHeaderOffset];
  if (!reader.Read(nt, coff, sizeof(coff)) || std::memcmp(coff, "PE\0\0", 4) != 0) return false;
  const UInt32 sections = coff[kCoffSectionCountOffset] | coff[kCoffSectionCountOffset + 1] << 8;
  const UInt32 optionalSize = coff[kCoffOptionalSizeOffset] | coff[kCoffOptionalSizeOffset + 1] << 8;
  std::vector<uint8_t> optional(optionalSize);
  if (optionalSize < 2 || !reader.Read(UInt64(nt) + kOptionalHeaderOffset, optional.data(), optionalSize)) {
    c.Reasons.push_back(Text("PE: an optional header of %llu bytes that the file does not hold", optionalSize));
    return true;
  }
  const UInt32 magic = optional[0] | optional[1] << 8;
  const UInt32 countAt = magic == kPe32PlusMagic ? kPe32PlusDirectoryCountOffset
                         : magic == kPe32Magic   ? kPe32DirectoryCountOffset
                                                 : 0;
  if (countAt == 0 || countAt + 4 > optionalSize) {
    c.Reasons.push_back(Text("PE: optional header magic 0x%llX in %llu bytes", magic, optionalSize));
    return true;
  }
  const UInt32 directories = LoadLE32(optional.data() + countAt);
  auto directory = [&](UInt32 index, UInt32& rva, UInt32& size) {
    const UInt64 at = UInt64(countAt) + 4 + UInt64(index) * 8;
    if (index >= directories || at + 8 > optionalSize) return false;
    rva = LoadLE32(optional.data() + at);
    size = LoadLE32(optional.data() + at + 4);
    return size != 0;
  };
  UInt32 certificate = 0, certificateSize = 0;
  if (directory(kSecurityDirectory, certificate, certificateSize) && certificate < reader.Length())
    certificateStart = certificate;  // a file offset for this directory

  if (sections > kMaxPeSections) {
    c.Reasons.push_back(Text("PE: %llu sections, more than %llu", sections, kMaxPeSections));
    return true;
  }
  std::vector<uint8_t> table(size_t(sections) * kSectionHeaderSize);
  const UInt64 tableAt = UInt64(nt) + kOptionalHeaderOffset + optionalSize;
  if (!table.empty() && !reader.Read(tableAt, table.data(), static_cast<UInt32>(table.size()))) {
    c.Reasons.push_back(Text("PE: the section table at %llu lies outside the file", tableAt));
    return true;
  }
  // An RVA as a file offset, and how many bytes from there the section holds.
  auto toOffset = [&](UInt32 rva, UInt64& offset, UInt64& room) {
    for (UInt32 i = 0; i < sections; ++i) {
      const uint8_t* s = table.data() + size_t(i) * kSectionHeaderSize;
      const UInt32 va = LoadLE32(s + kSectionVirtualAddressOffset);
      const UInt32 raw = LoadLE32(s + kSectionRawSizeOffset);
      const UInt32 pointer = LoadLE32(s + kSectionRawPointerOffset);
      (void)kSectionVirtualSizeOffset;
      if (rva >= va && rva - va < raw) {
        offset = UInt64(pointer) + (rva - va);
        room = raw - (rva - va);
        return true;
      }
    }
    return false;
  };
  UInt32 resourceRva = 0, resourceSize = 0;
  if (!directory(kResourceDirectory, resourceRva, resourceSize)) {
    c.Reasons.push_back("PE: no resources");
    return true;
  }
  UInt64 base = 0, room = 0;
  if (!toOffset(resourceRva, base, room)) {
    c.Reasons.push_back(Text("PE: the resources' RVA 0x%llX lies in no section's bytes", resourceRva));
    return true;
  }
  // One level of the resource tree: the entry with the id, as its offset
  // from the tree's start (high bit: a directory).
  auto find = [&](UInt32 dirOffset, bool anyId, UInt32 id, UInt32& target) {
    uint8_t head[kResDirHeaderSize];
    if (dirOffset > room || kResDirHeaderSize > room - dirOffset ||
        !reader.Read(base + dirOffset, head, sizeof(head)))
      return false;
    const UInt32 named = head[kResDirNamedOffset] | head[kResDirNamedOffset + 1] << 8;
    const UInt32 ids = head[kResDirIdOffset] | head[kResDirIdOffset + 1] << 8;
    for (UInt32 i = named; i < named + ids; ++i) {
      const UInt64 at = UInt64(dirOffset) + kResDirHeaderSize + UInt64(i) * kResEntrySize;
      uint8_t entry[kResEntrySize];
      if (at + kResEntrySize > room || !reader.Read(base + at, entry, sizeof(entry))) return false;
      const UInt32 name = LoadLE32(entry);
      if (anyId || name == id) {
        target = LoadLE32(entry + 4);
        return true;
      }
    }
    return false;
  };
  UInt32 types = 0, names = 0, data = 0;
  if (!find(0, false, kNuitkaResourceType, types) || !(types & kResHighBit) ||
      !find(types & ~kResHighBit, false, kNuitkaResourceId, names) || !(names & kResHighBit) ||
      !find(names & ~kResHighBit, true, 0, data) || (data & kResHighBit)) {
    c.Reasons.push_back("PE: no resource RT_RCDATA 27");
    return true;
  }
  uint8_t dataEntry[kResDataEntrySize];
  if (data > room || kResDataEntrySize > room - data ||
      !reader.Read(base + data, dataEntry, sizeof(dataEntry))) {
    c.Reasons.push_back("PE: resource 27's data entry lies outside the resources");
    return true;
  }
  const UInt32 dataRva = LoadLE32(dataEntry), dataSize = LoadLE32(dataEntry + 4);
  UInt64 dataOffset = 0, dataRoom = 0;
  if (!toOffset(dataRva, dataOffset, dataRoom)) {
    c.Reasons.push_back(Text("PE: resource 27's RVA 0x%llX lies in no section's bytes", dataRva));
    return true;
  }
  c.AddEmbedded(dataOffset, dataSize, "resource 27");
  return true;
}

// A thin Mach-O image at offset: its sections (payload, payload) and
// (payload_bin, payload_bin).
bool ReadMachO(TReader& reader, TCollector& c, UInt64 offset, UInt64 size, const std::string& slice) {
  uint8_t header[32];
  if (!reader.Read(offset, header, sizeof(header))) return false;
  const UInt32 magic = LoadLE32(header);
  if (magic != kMachO32 && magic != kMachO64) return false;
  const bool is64 = magic == kMachO64;
  const UInt32 commands = LoadLE32(header + 16), commandBytes = LoadLE32(header + 20);
  const UInt32 headerSize = is64 ? 32 : 28;
  if (commandBytes > kMaxLoadCommandBytes || headerSize + UInt64(commandBytes) > size) {
    c.Reasons.push_back(slice + Text("Mach-O: %llu bytes of load commands", commandBytes));
    return true;
  }
  std::vector<uint8_t> cmds(commandBytes);
  if (commandBytes && !reader.Read(offset + headerSize, cmds.data(), commandBytes)) return true;
  UInt32 at = 0;
  bool any = false;
  for (UInt32 i = 0; i < commands && at + 8 <= commandBytes; ++i) {
    const UInt32 cmd = LoadLE32(cmds.data() + at), cmdSize = LoadLE32(cmds.data() + at + 4);
    if (cmdSize < 8 || cmdSize > commandBytes - at) break;
    const uint8_t* p = cmds.data() + at;
    if (cmd == kLcSegment64 || cmd == kLcSegment) {
      const UInt32 nsectsAt = cmd == kLcSegment64 ? 64 : 48;
      const UInt32 first = cmd == kLcSegment64 ? 72 : 56;
      const UInt32 sectSize = cmd == kLcSegment64 ? 80 : 68;
      if (nsectsAt + 4 <= cmdSize) {
        const UInt32 nsects = LoadLE32(p + nsectsAt);
        for (UInt32 s = 0; s < nsects && first + UInt64(s + 1) * sectSize <= cmdSize; ++s) {
          const uint8_t* sect = p + first + s * sectSize;
          char sectName[17] = {}, segName[17] = {};
          std::memcpy(sectName, sect, 16);
          std::memcpy(segName, sect + 16, 16);
          const bool payload = (std::strcmp(sectName, "payload") == 0 && std::strcmp(segName, "payload") == 0) ||
                               (std::strcmp(sectName, "payload_bin") == 0 && std::strcmp(segName, "payload_bin") == 0);
          if (!payload) continue;
          const UInt64 sectBytes = cmd == kLcSegment64 ? LoadLE64(sect + 40) : LoadLE32(sect + 36);
          const UInt32 sectOffset = LoadLE32(sect + (cmd == kLcSegment64 ? 48 : 40));
          c.AddEmbedded(offset + sectOffset, sectBytes, slice + "section " + segName + "," + sectName);
          any = true;
        }
      }
    }
    at += cmdSize;
  }
  if (!any) c.Reasons.push_back(slice + "Mach-O: no section payload,payload");
  return true;
}

bool ReadFat(TReader& reader, TCollector& c) {
  uint8_t header[8];
  if (!reader.Read(0, header, sizeof(header))) return false;
  const UInt32 magic = LoadBE32(header);
  if (magic != kFatMagic && magic != kFat64Magic) return false;
  const UInt32 count = LoadBE32(header + 4);
  if (count == 0 || count > kMaxFatSlices) return false;  // a Java class file, say
  const UInt32 entrySize = magic == kFat64Magic ? 32 : 20;
  bool any = false;
  for (UInt32 i = 0; i < count; ++i) {
    uint8_t e[32];
    if (!reader.Read(8 + UInt64(i) * entrySize, e, entrySize)) break;
    const UInt64 offset = magic == kFat64Magic ? LoadBE64(e + 8) : LoadBE32(e + 8);
    const UInt64 size = magic == kFat64Magic ? LoadBE64(e + 16) : LoadBE32(e + 12);
    if (offset > reader.Length() || size > reader.Length() - offset) continue;
    any |= ReadMachO(reader, c, offset, size, Text("slice %llu: ", i));
  }
  return any;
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
  UInt64 certificateStart = 0;
  if (IsNuitkaHeader(head, headSize)) {
    kind = TqorNuitkaContainer::Bare;
    c.AddEmbedded(0, length, "the whole file");
  } else if (ReadPe(reader, c, certificateStart)) {
    kind = TqorNuitkaContainer::PE;
  } else if (ReadMachO(reader, c, 0, length, "") || ReadFat(reader, c)) {
    kind = TqorNuitkaContainer::MachO;
  } else if (headSize == 4 && std::memcmp(head, "\x7F" "ELF", 4) == 0) {
    kind = TqorNuitkaContainer::ELF;
  }
  if (certificateStartOut) *certificateStartOut = certificateStart;
  if (certificateStart != 0) c.AddAppended(certificateStart, "the certificate table");
  if (kind != TqorNuitkaContainer::Bare) c.AddAppended(length, "the file's end");
  return kind;
}
