/*
 * Reads the headers of a Windows executable and answers from them where the image ends, where a
 * signature's certificate table starts, and where a resource's bytes lie. The public queries first
 * ask FParsed, which runs ParseHeaders and holds its outcome; that fills the record of offsets,
 * sizes and the optional header's first bytes that they share. Directory looks up one data
 * directory in that record, and RvaToOffset turns an image address into a file offset through the
 * section headers. Those headers are loaded by Resource, so RvaToOffset finds nothing before
 * Resource has run. Failures come back as false with a reason, or as 0 from CertificateStart.
 */
#include "formats/executable/qorPeLayout.h"

#include <algorithm>
#include <cstring>

#include "plugin/qor7zUtils.h"

namespace {

// MZ header, "PE\0\0", COFF header, optional header with its data
// directories. Directory 4 (security) holds the file offset and size of the
// Authenticode certificate table, which signing appends at the file's end;
// directory 2 the RVA of the resource tree.
constexpr UInt32 kDosHeaderSize = 64;
// The DOS header's last four bytes, 60 to 63, hold the file offset of the PE signature, so all 64
// bytes must be present before that offset can be read.
constexpr UInt32 kDosLfanewOffset = 0x3C;
constexpr uint8_t kPeSignature[4] = {'P', 'E', 0, 0};
constexpr UInt32 kPeSignatureSize = 4;
constexpr UInt32 kCoffHeaderSize = 20;
constexpr UInt32 kCoffSectionCountOffset = 2;           // in the COFF header
constexpr UInt32 kCoffSizeOfOptionalHeaderOffset = 16;  // in the COFF header
constexpr UInt32 kOptionalMagicSize = 2;
constexpr UInt32 kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
// In the optional header: NumberOfRvaAndSizes, then the data directories.
constexpr UInt32 kPe32RvaCountOffset = 92, kPe32PlusRvaCountOffset = 108;
constexpr UInt32 kRvaCountSize = 4;
constexpr UInt32 kDataDirectorySize = 8;  // address, size
constexpr UInt32 kDataDirectoryCount = 16;
// The resource tree's directory and the security directory (whose address
// is a file offset).
constexpr UInt32 kResourceDirectoryIndex = 2, kSecurityDirectoryIndex = 4;
constexpr UInt32 kOptionalSizeOfHeadersOffset = 60;  // the same in PE32 and PE32+

// The section headers.
constexpr UInt32 kSectionHeaderSize = 40;
// VirtualAddress, SizeOfRawData and PointerToRawData in a section header.
constexpr UInt32 kSectionVirtualAddressOffset = 12, kSectionRawSizeOffset = 16,
                 kSectionRawPointerOffset = 20;
// More sections than a resource lookup maps RVAs through.
constexpr UInt32 kMaxResourceSections = 96;

// The resource tree: a directory's header, its entries (named ones first),
// a data entry (RVA, size). An entry's high bit marks a directory below.
constexpr UInt32 kResDirHeaderSize = 16;
constexpr UInt32 kResDirNamedOffset = 12, kResDirIdOffset = 14;
constexpr UInt32 kResEntrySize = 8, kResDataEntrySize = 16;
// The other 31 bits are an offset from the start of the tree, not an RVA: 0x80000018 is a
// directory at tree offset 0x18, 0x00000018 a data entry there.
constexpr UInt32 kResHighBit = 0x80000000u;

// Serves only the message for a resource that is not found; the lookup itself goes by number.
std::string ResourceTypeName(UInt32 type) {
  return type == kPeRtRcData ? std::string("RT_RCDATA") : FormatText("type %u", type);
}

}  // namespace

// Fills the record in file order, each step resting on the one before. A false return can leave
// part of it set, such as FSignature, which HasNtSignature reports whatever the outcome here.
bool TqorPeLayout::ParseHeaders(std::string* reason) {
  const uint8_t* dos = FReader.GetOr(reason, 0, kDosHeaderSize,
                                     "PE: the file (%llu bytes) ends inside the %u-byte DOS header",
                                     Num(FLength), kDosHeaderSize);
  if (!dos) return false;
  // The file gives 32 bits; held in 64, the header sizes added to it below cannot wrap, even for
  // an offset near 4 GiB.
  const UInt64 ntStart = LoadLE32(dos + kDosLfanewOffset);
  const uint8_t* nt = FReader.Get(ntStart, kPeSignatureSize + kCoffHeaderSize + kOptionalMagicSize);
  if (!nt) {
    // A file cut off inside the optional header's magic still has a full signature and COFF
    // header. Asking again for two bytes less lets FSignature be true for it, though parsing fails
    // either way.
    const uint8_t* coff = FReader.Get(ntStart, kPeSignatureSize + kCoffHeaderSize);
    FSignature = coff && std::memcmp(coff, kPeSignature, kPeSignatureSize) == 0;
    return Unproven(reason,
                    "PE: the NT headers at %llu (e_lfanew) run past the end of the file "
                    "(%llu bytes)",
                    Num(ntStart), Num(FLength));
  }
  if (std::memcmp(nt, kPeSignature, kPeSignatureSize) != 0)
    return Unproven(reason, "PE: no \"PE\\0\\0\" signature at %llu (e_lfanew)", Num(ntStart));
  // Set before the magic is judged, so a file with an unknown optional header still counts as
  // carrying the signature.
  FSignature = true;
  FOptionalStart = ntStart + kPeSignatureSize + kCoffHeaderSize;
  // The declared size, not the magic, decides where the section table starts. With the signature
  // at 0x80 the optional header starts at 0x98, and a size of 0xE0 puts the section table at
  // 0x178.
  FOptionalSize = LoadLE16(nt + kPeSignatureSize + kCoffSizeOfOptionalHeaderOffset);
  FSectionCount = LoadLE16(nt + kPeSignatureSize + kCoffSectionCountOffset);
  FMagic = LoadLE16(nt + kPeSignatureSize + kCoffHeaderSize);
  if (FMagic != kPe32Magic && FMagic != kPe32PlusMagic)
    return Unproven(
        reason, "PE: optional header magic 0x%X is neither PE32 (0x10B) nor PE32+ (0x20B)", FMagic);
  // PE32+ has wider address fields before the count, which moves it and the directories after it
  // 16 bytes on.
  FDirectoryCountOffset = FMagic == kPe32Magic ? kPe32RvaCountOffset : kPe32PlusRvaCountOffset;
  // The optional header up to the end of its data directories, as far as the
  // file and its declared size hold it.
  const UInt32 kept = std::min(FOptionalSize, FDirectoryCountOffset + kRvaCountSize +
                                                  kDataDirectoryCount * kDataDirectorySize);
  // At most 224 bytes are kept for PE32 (92 + 4 + 16 * 8) and 240 for PE32+. A short file leaves
  // FOptional smaller than FOptionalSize or empty, and parsing still succeeds, so whoever reads
  // FOptional must check its size first.
  const UInt32 held = FOptionalStart >= FLength
                          ? 0
                          : static_cast<UInt32>(std::min<UInt64>(kept, FLength - FOptionalStart));
  if (const uint8_t* optional = held != 0 ? FReader.Get(FOptionalStart, held) : nullptr)
    FOptional.assign(optional, optional + held);
  return true;
}

bool TqorPeLayout::PackageEnds(std::vector<TqorPackageEndCandidate>& candidates,
                               std::string& reason) {
  // The stored reason goes in as an argument rather than as the format, so a percent sign in it
  // stays text.
  if (!FParsed.Holds()) return Unproven(&reason, "%s", FParsed.Reason().c_str());
  const UInt32 directoriesOffset = FDirectoryCountOffset + kRvaCountSize;
  const UInt32 securityOffset = directoriesOffset + kSecurityDirectoryIndex * kDataDirectorySize;
  const UInt32 needed = securityOffset + kDataDirectorySize;
  // The security entry must lie inside the optional header as declared.
  if (FOptionalSize < needed)
    return Unproven(&reason,
                    "PE: the optional header (%u bytes) is too small for the security "
                    "directory (%u bytes)",
                    FOptionalSize, needed);
  // The declared size was enough, so here it is the file that stops short; the two cases get
  // separate reasons.
  if (FOptional.size() < needed)
    return Unproven(&reason,
                    "PE: the optional header (%u bytes at %llu) runs past the end of the file "
                    "(%llu bytes)",
                    needed, Num(FOptionalStart), Num(FLength));
  const uint8_t* optional = FOptional.data();
  const UInt32 directoryCount = LoadLE32(optional + FDirectoryCountOffset);
  // The count must be at least 5 to include index 4. Bytes at the entry's place are not a
  // directory when the count leaves them out.
  if (directoryCount <= kSecurityDirectoryIndex)
    return Unproven(&reason, "PE: %u data directories, none for the security directory (index %u)",
                    directoryCount, kSecurityDirectoryIndex);
  const UInt64 tableOffset = LoadLE32(optional + securityOffset);
  const UInt64 tableSize = LoadLE32(optional + securityOffset + 4);
  const UInt64 length = FLength;
  // Present, after the headers, and reaching exactly to the end of the file.
  if (tableSize == 0)
    return Unproven(&reason, "PE: not signed: the security directory's size is 0");
  // Must come before the comparisons below, since length - tableOffset would wrap for a table that
  // starts past the end.
  if (tableOffset > length)
    return Unproven(&reason,
                    "PE: the certificate table at %llu starts past the end of the file "
                    "(%llu bytes)",
                    Num(tableOffset), Num(length));
  // In a file of 1000 bytes, a table of 60 bytes at 900 ends 40 bytes early and is refused here;
  // one of 120 bytes runs 20 past the end and is refused by the next check. Only a size of 100
  // passes both.
  if (tableSize < length - tableOffset)
    return Unproven(&reason,
                    "PE: the certificate table (%llu bytes at %llu) ends %llu bytes before the "
                    "end of the file",
                    Num(tableSize), Num(tableOffset), Num(length - tableOffset - tableSize));
  if (tableSize > length - tableOffset)
    return Unproven(&reason,
                    "PE: the certificate table (%llu bytes at %llu) runs %llu bytes past the "
                    "end of the file",
                    Num(tableSize), Num(tableOffset), Num(tableSize - (length - tableOffset)));
  if (tableOffset < FOptionalStart + FOptionalSize)
    return Unproven(&reason,
                    "PE: the certificate table at %llu lies inside the headers (they end at "
                    "%llu)",
                    Num(tableOffset), Num(FOptionalStart + FOptionalSize));
  // The candidate's offset is the table's start, since the package's own bytes come before what
  // signing added.
  candidates.push_back(
      {TqorExecutableKind::PE, tableOffset, kPeCertificatePadding, "the certificate table"});
  return true;
}

// The result may lie past the end of a truncated file, as section extents are taken as declared.
// Use end only when this returns true: it is already written before the sections are walked.
bool TqorPeLayout::ImageEnd(UInt64& end, std::string& reason) {
  if (!FParsed.Holds()) return Unproven(&reason, "%s", FParsed.Reason().c_str());
  const UInt32 needed = kOptionalSizeOfHeadersOffset + 4;
  if (FOptionalSize < needed)
    return Unproven(&reason, "PE: the optional header (%u bytes) is too small for SizeOfHeaders",
                    FOptionalSize);
  if (FOptional.size() < needed)
    return Unproven(&reason,
                    "PE: the optional header (%u bytes at %llu) runs past the end of the file "
                    "(%llu bytes)",
                    needed, Num(FOptionalStart), Num(FLength));
  const UInt64 headersSize = LoadLE32(FOptional.data() + kOptionalSizeOfHeadersOffset);
  const UInt64 table = FOptionalStart + FOptionalSize;
  // Widened before multiplying; a count of 65535 gives a table of 2,621,400 bytes.
  const UInt64 tableEnd = table + UInt64(FSectionCount) * kSectionHeaderSize;
  if (tableEnd > FLength)
    return Unproven(&reason,
                    "PE: the %u section headers at %llu run past the end of the file (%llu "
                    "bytes)",
                    FSectionCount, Num(table), Num(FLength));
  end = std::max(headersSize, tableEnd);
  UInt64 unreadable = 0;
  const TqorRecordTable sections = {table, FSectionCount, kSectionHeaderSize, kSectionHeaderSize};
  if (!WalkRecords(FReader, sections, 0, unreadable, [&](UInt64, const uint8_t* section) {
        const UInt64 rawSize = LoadLE32(section + kSectionRawSizeOffset);
        const UInt64 rawPointer = LoadLE32(section + kSectionRawPointerOffset);
        // A section without raw data occupies nothing in the file, so its pointer must not move
        // the end. With headers of 0x400 bytes and sections of 0x600 at 0x400 and 0x200 at 0xA00,
        // the end is 0xC00.
        if (rawSize != 0) end = std::max(end, rawPointer + rawSize);
        return true;
      }))
    return Unproven(&reason, "PE: section header %u could not be read",
                    static_cast<UInt32>(unreadable));
  return true;
}

// Works only on the kept bytes and reads nothing from the file. An entry counts when its index is
// below the declared count, it lies within FOptional and its size is not 0. Index 2 in PE32 is at
// 92 + 4 + 2 * 8 = 112.
bool TqorPeLayout::Directory(UInt32 index, UInt32& address, UInt32& size) const {
  if (FDirectoryCountOffset + kRvaCountSize > FOptional.size()) return false;
  const UInt32 count = LoadLE32(FOptional.data() + FDirectoryCountOffset);
  const UInt64 at =
      UInt64(FDirectoryCountOffset) + kRvaCountSize + UInt64(index) * kDataDirectorySize;
  if (index >= count || at + kDataDirectorySize > FOptional.size()) return false;
  address = LoadLE32(FOptional.data() + at);
  size = LoadLE32(FOptional.data() + at + 4);
  return size != 0;
}

// Looser than PackageEnds: the table need not reach the end of the file. 0 can stand for "none"
// because the DOS header occupies that offset.
UInt64 TqorPeLayout::CertificateStart() {
  if (!FParsed.Holds() || FOptionalStart + FOptionalSize > FLength) return 0;
  UInt32 offset = 0, size = 0;
  if (!Directory(kSecurityDirectoryIndex, offset, size) || offset >= FLength) return 0;
  return offset;
}

// An RVA as a file offset, and how many bytes from there its section holds.
bool TqorPeLayout::RvaToOffset(UInt32 rva, UInt64& offset, UInt64& room) {
  for (size_t at = 0; at + kSectionHeaderSize <= FSections.size(); at += kSectionHeaderSize) {
    const uint8_t* s = FSections.data() + at;
    const UInt32 va = LoadLE32(s + kSectionVirtualAddressOffset);
    const UInt32 raw = LoadLE32(s + kSectionRawSizeOffset);
    const UInt32 pointer = LoadLE32(s + kSectionRawPointerOffset);
    // The first comparison keeps the subtraction from wrapping. The raw size is the limit, because
    // addresses beyond it have no bytes in the file. For a section at 0x1000 with 0x600 raw bytes
    // at 0x400, RVA 0x1234 gives offset 0x634 and room 0x3CC.
    if (rva >= va && rva - va < raw) {
      offset = UInt64(pointer) + (rva - va);
      room = raw - (rva - va);
      return true;
    }
  }
  return false;
}

bool TqorPeLayout::Resource(UInt32 type, UInt32 id, UInt64& offset, UInt64& size,
                            std::string& reason) {
  if (!FParsed.Holds()) return Unproven(&reason, "%s", FParsed.Reason().c_str());
  if (FOptionalStart + FOptionalSize > FLength)
    return Unproven(&reason, "PE: an optional header of %u bytes that the file does not hold",
                    FOptionalSize);
  if (FDirectoryCountOffset + kRvaCountSize > FOptionalSize)
    return Unproven(&reason, "PE: optional header magic 0x%X in %u bytes", FMagic, FOptionalSize);
  // Checked before the table is read, which keeps the read to 96 * 40 = 3840 bytes.
  if (FSectionCount > kMaxResourceSections)
    return Unproven(&reason, "PE: %u sections, more than %u", FSectionCount, kMaxResourceSections);
  const UInt64 tableAt = FOptionalStart + FOptionalSize;
  if (!FSectionsRead && FSectionCount != 0) {
    const uint8_t* table = FReader.Get(tableAt, FSectionCount * kSectionHeaderSize);
    if (!table)
      return Unproven(&reason, "PE: the section table at %llu lies outside the file", Num(tableAt));
    FSections.assign(table, table + static_cast<size_t>(FSectionCount) * kSectionHeaderSize);
  }
  // Reached only when the table was copied or there are no sections; a failed read returns
  // earlier, so the next call tries again.
  FSectionsRead = true;
  UInt32 treeRva = 0, treeSize = 0;
  if (!Directory(kResourceDirectoryIndex, treeRva, treeSize))
    return Unproven(&reason, "PE: no resources");
  UInt64 base = 0, room = 0;
  if (!RvaToOffset(treeRva, base, room))
    return Unproven(&reason, "PE: the resources' RVA 0x%X lies in no section's bytes", treeRva);

  // One level of the tree: the first id entry (of any id, or of the one
  // given), as its offset from the tree's start.
  auto find = [&](UInt32 directory, bool anyId, UInt32 wanted, UInt32& target) {
    // Written as a subtraction so that a large offset from the file cannot wrap past the limit.
    if (directory > room || kResDirHeaderSize > room - directory) return false;
    const uint8_t* head = FReader.Get(base + directory, kResDirHeaderSize);
    if (!head) return false;
    const UInt32 named = LoadLE16(head + kResDirNamedOffset);
    const UInt32 ids = LoadLE16(head + kResDirIdOffset);
    // The id entries that the tree's section holds; one past them ends the lookup.
    const UInt64 first = UInt64(directory) + kResDirHeaderSize + UInt64(named) * kResEntrySize;
    // With room for 64 bytes, a root directory with one named entry has its id entries from 24 on,
    // and (64 - 24) / 8 = 5 of them fit, even if the header declares 9.
    const UInt64 fit = first > room ? 0 : (room - first) / kResEntrySize;
    const TqorRecordTable entries = {base + first, std::min<UInt64>(ids, fit), kResEntrySize,
                                     kResEntrySize};
    bool found = false;
    UInt64 unreadable = 0;
    WalkRecords(FReader, entries, 0, unreadable, [&](UInt64, const uint8_t* entry) {
      // Returning true moves on to the next entry, false ends the walk; found records whether a
      // match caused that.
      if (!anyId && LoadLE32(entry) != wanted) return true;
      target = LoadLE32(entry + 4);
      found = true;
      return false;
    });
    return found;
  };
  UInt32 names = 0, languages = 0, data = 0;
  // The three levels are type, id and language. The first two must lead to directories and the
  // third to a data entry, and the first language listed is taken. The order matters, as each
  // lookup starts from the offset the previous one found.
  if (!find(0, false, type, names) || !(names & kResHighBit) ||
      !find(names & ~kResHighBit, false, id, languages) || !(languages & kResHighBit) ||
      !find(languages & ~kResHighBit, true, 0, data) || (data & kResHighBit))
    return Unproven(&reason, "PE: no resource %s %u", ResourceTypeName(type).c_str(), id);
  const uint8_t* entry = data <= room && kResDataEntrySize <= room - data
                             ? FReader.Get(base + data, kResDataEntrySize)
                             : nullptr;
  if (!entry)
    return Unproven(&reason, "PE: resource %u's data entry lies outside the resources", id);
  // Unlike the offsets within the tree, this is an address in the image, so it goes through the
  // section headers again and may fall in a different section from the tree.
  const UInt32 dataRva = LoadLE32(entry);
  UInt64 dataRoom = 0;
  if (!RvaToOffset(dataRva, offset, dataRoom))
    return Unproven(&reason, "PE: resource %u's RVA 0x%X lies in no section's bytes", id, dataRva);
  size = LoadLE32(entry + 4);
  return true;
}
