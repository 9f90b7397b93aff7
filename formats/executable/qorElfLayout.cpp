/*
 * Works out two places in an ELF file: where a package kept in a section named "pydata" ends, and
 * where the bytes that the ELF structures account for end. ParseHeaders picks the field table for
 * the file's class and its byte order, then stores the header's offsets, sizes and counts
 * unchecked; the other methods depend on both choices. PackageEnds and ImageEnd stop with
 * FParsed's reason if it does not hold, and check the stored values before using them. PackageEnds
 * searches the name table first and walks the section headers only if the name occurs there.
 * ImageEnd raises one running maximum over tables, segments and sections.
 */
#include "formats/executable/qorElfLayout.h"

#include <algorithm>
#include <cstring>

#include "plugin/qor7zUtils.h"

// Where the fields lie in the two classes: the file header's, a section
// header's and a program header's.
struct TqorElfClass {
  unsigned WordSize;  // of addresses, offsets and sizes
  UInt32 HeaderSize;
  // Fields named after a header field hold the place of that field within its header. A doubled
  // "Offset" marks the place of a field that itself holds a file offset.
  UInt32 ShOffOffset;
  UInt32 ShEntSizeOffset;
  UInt32 ShNumOffset;
  UInt32 ShStrNdxOffset;
  UInt32 PhOffOffset;
  UInt32 PhEntSizeOffset;
  UInt32 PhNumOffset;
  UInt32 SectionSize;  // of a section header
  UInt32 SectionNameOffset;
  UInt32 SectionTypeOffset;
  UInt32 SectionOffsetOffset;
  UInt32 SectionSizeOffset;
  UInt32 SectionLinkOffset;
  UInt32 SectionInfoOffset;
  UInt32 SegmentSize;  // of a program header
  UInt32 SegmentOffsetOffset;
  UInt32 SegmentFileSizeOffset;
};

namespace {

// The values are positional, in the order of the fields of TqorElfClass. All of them are plain
// integers, so a field moved or added there without the same change in both tables could still
// compile and read the wrong bytes.
constexpr TqorElfClass kElf32 = {4, 52, 0x20, 0x2E, 0x30, 0x32, 0x1C, 0x2A, 0x2C, 40,
                                 0, 4,  16,   20,   24,   28,   32,   4,    16};
// Not simply the 32-bit places doubled: a 64-bit program header has its flags at 4, before the
// file offset at 8, where the 32-bit one has the file offset at 4.
constexpr TqorElfClass kElf64 = {8, 64, 0x28, 0x3A, 0x3C, 0x3E, 0x20, 0x36, 0x38, 64,
                                 0, 4,  24,   32,   40,   44,   56,   8,    32};

// The file header points at the section header table; e_shstrndx names the
// section that holds the section names. Counts and the index that do not
// fit the file header escape into section 0 (sh_size, sh_link, sh_info).
constexpr UInt32 kElfIdentSize = 16;
constexpr UInt32 kElfClassOffset = 4;
constexpr uint8_t kElfClass32 = 1, kElfClass64 = 2;
constexpr UInt32 kElfDataOffset = 5;
constexpr uint8_t kElfDataLittle = 1, kElfDataBig = 2;
// Section indexes from here up are reserved. kShnXIndex lies in this range too, so it has to be
// told apart before an index is refused as reserved.
constexpr UInt32 kShnLoReserve = 0xFF00;
constexpr UInt32 kShnXIndex = 0xFFFF;
// The same number as kShnXIndex, but a count of program headers; the real count is then in section
// 0's sh_info.
constexpr UInt32 kPnXNum = 0xFFFF;
constexpr UInt32 kShtNoBits = 8;  // a section that takes no room in the file
constexpr char kPydataName[] = "pydata";
// Comparing the zero byte as well keeps "pydata2" from matching, while the end of ".pydata" still
// matches.
constexpr UInt32 kPydataNameSize = sizeof(kPydataName);  // with its zero byte
// A name table holds each name once, or a few times; more places that read
// "pydata" than this is no linker's work.
constexpr size_t kMaxPydataNames = 4096;

}  // namespace

// The identification is read first because the class in it decides how long the file header is (52
// or 64 bytes); the header is then read again from offset 0 as a whole.
bool TqorElfLayout::ParseHeaders(std::string* reason) {
  const uint8_t* ident = FReader.GetOr(
      reason, 0, kElfIdentSize, "ELF: the file (%llu bytes) ends inside the %u-byte identification",
      Num(FLength), kElfIdentSize);
  if (!ident) return false;
  if (ident[kElfClassOffset] == kElfClass32)
    FClass = &kElf32;
  else if (ident[kElfClassOffset] == kElfClass64)
    FClass = &kElf64;
  else
    return Unproven(reason, "ELF: class %u is neither 32-bit (1) nor 64-bit (2)",
                    ident[kElfClassOffset]);
  // Only the big-endian case sets anything; for little endian FOrder.Big keeps the value it had
  // before the call.
  if (ident[kElfDataOffset] == kElfDataBig)
    FOrder.Big = true;
  else if (ident[kElfDataOffset] != kElfDataLittle)
    return Unproven(reason, "ELF: byte order %u is neither little (1) nor big endian (2)",
                    ident[kElfDataOffset]);
  const TqorElfClass& elf = *FClass;
  const uint8_t* header = FReader.GetOr(
      reason, 0, elf.HeaderSize, "ELF: the file (%llu bytes) ends inside the %u-byte file header",
      Num(FLength), elf.HeaderSize);
  if (!header) return false;
  // Needs FClass and FOrder set above. Only the two table offsets change width with the class; the
  // entry sizes and counts are 16 bits in both.
  FSectionTable = FOrder.Word(header + elf.ShOffOffset, elf.WordSize);
  FSectionEntry = FOrder.U16(header + elf.ShEntSizeOffset);
  FHeaderCounts.Sections = FOrder.U16(header + elf.ShNumOffset);
  FHeaderCounts.NamesIndex = FOrder.U16(header + elf.ShStrNdxOffset);
  FHeaderCounts.Programs = FOrder.U16(header + elf.PhNumOffset);
  FProgramTable = FOrder.Word(header + elf.PhOffOffset, elf.WordSize);
  FProgramEntry = FOrder.U16(header + elf.PhEntSizeOffset);
  return true;
}

// Works on a copy, so FHeaderCounts keeps the raw values, which PackageEnds still tests. With
// 70000 sections the file header says 0 and section 0's sh_size says 70000. Sections can still be
// 0 afterwards, when section 0 says 0 too. sectionZero must point at a whole section header.
TqorElfLayout::TCounts TqorElfLayout::EscapedCounts(const uint8_t* sectionZero) const {
  const TqorElfClass& elf = *FClass;
  TCounts counts = FHeaderCounts;
  if (counts.Sections == 0)
    counts.Sections = FOrder.Word(sectionZero + elf.SectionSizeOffset, elf.WordSize);
  if (counts.NamesIndex == kShnXIndex)
    counts.NamesIndex = FOrder.U32(sectionZero + elf.SectionLinkOffset);
  if (counts.Programs == kPnXNum) counts.Programs = FOrder.U32(sectionZero + elf.SectionInfoOffset);
  return counts;
}

// Fills offset and size even when it returns false; the messages and ImageEnd use them then.
// Testing size first keeps the subtraction from wrapping: in a file of 1000 bytes a section of 200
// may start at 800 at most. After true, offset + size cannot overflow.
bool TqorElfLayout::SectionBytes(const uint8_t* section, UInt64& offset, UInt64& size) const {
  offset = FOrder.Word(section + FClass->SectionOffsetOffset, FClass->WordSize);
  size = FOrder.Word(section + FClass->SectionSizeOffset, FClass->WordSize);
  return size <= FLength && offset <= FLength - size;
}

// Fills places with offsets from the start of the name table, the form in which a section header
// gives its name, in ascending order. The caller must have checked that namesIndex is below count
// and that the whole section table lies in the file; count itself only serves the message.
bool TqorElfLayout::PydataNames(UInt64 count, UInt64 namesIndex, std::vector<UInt64>& places,
                                std::string& reason) {
  const TqorElfClass& elf = *FClass;
  const UInt64 length = FLength;
  const UInt64 namesHeader = FSectionTable + namesIndex * FSectionEntry;
  const uint8_t* names = FReader.GetOr(&reason, namesHeader, elf.SectionSize,
                                       "ELF: section %llu's header at %llu could not be read",
                                       Num(namesIndex), Num(namesHeader));
  if (!names) return false;
  UInt64 namesOffset = 0, namesSize = 0;
  if (!SectionBytes(names, namesOffset, namesSize))
    return Unproven(&reason,
                    "ELF: the name table (section %llu, %llu bytes at %llu) runs past the end "
                    "of the file (%llu bytes)",
                    Num(namesIndex), Num(namesSize), Num(namesOffset), Num(length));
  if (namesSize < kPydataNameSize)
    return Unproven(&reason, "ELF: the name table (%llu bytes) is too short for \"%s\"",
                    Num(namesSize), kPydataName);

  // Where the name table reads "pydata" (a name may be the tail of a longer
  // one), read in growing blocks that overlap by a name's length.
  std::vector<uint8_t> block;
  UInt64 at = 0;
  UInt32 blockSize = kStreamBlockSize;
  for (;;) {
    const UInt32 n = static_cast<UInt32>(std::min<UInt64>(namesSize - at, blockSize));
    const uint8_t* data = FReader.Held(namesOffset + at, n);
    // Where the reader gives no pointer to these bytes, they are read into block, which is reused
    // from round to round.
    if (!data) {
      if (!ReadRange(FReader.Stream(), namesOffset + at, n, block))
        return Unproven(&reason, "ELF: the name table (%llu bytes at %llu) could not be read",
                        Num(namesSize), Num(namesOffset));
      data = block.data();
    }
    // The sum on the left avoids n - kPydataNameSize, which would wrap for a short n. A name cut
    // off by the block's end is left to the next block.
    for (UInt32 k = 0; k + kPydataNameSize <= n; ++k) {
      if (data[k] != kPydataName[0] || std::memcmp(data + k, kPydataName, kPydataNameSize) != 0)
        continue;
      // Tested before adding, so 4096 places are accepted and the next one refuses the file.
      if (places.size() == kMaxPydataNames)
        return Unproven(&reason,
                        "ELF: the name table (%llu bytes) reads \"%s\" in more than %u places",
                        Num(namesSize), kPydataName, static_cast<unsigned>(kMaxPydataNames));
      places.push_back(at + k);
    }
    if (n == namesSize - at) break;
    // The next block repeats the last bytes that could start a name.
    at += n - (kPydataNameSize - 1);
    // Doubling the block up to a ceiling keeps the number of reads low for a large name table
    // without a large first read.
    blockSize = std::min(kLargestTableBlock, blockSize * 2);
  }
  if (places.empty())
    return Unproven(&reason,
                    "ELF: none of the %llu sections is named \"%s\" (the name table of %llu "
                    "bytes does not hold it)",
                    Num(count), kPydataName, Num(namesSize));
  return true;
}

// Adds at most one candidate, from the first section with the name. candidates should arrive
// empty, since the result after a match is whether it holds anything.
bool TqorElfLayout::PackageEnds(std::vector<TqorPackageEndCandidate>& candidates,
                                std::string& reason) {
  if (!FParsed.Holds()) return Unproven(&reason, "%s", FParsed.Reason().c_str());
  const TqorElfClass& elf = *FClass;
  const UInt64 length = FLength;
  const UInt64 tableOffset = FSectionTable;
  const UInt32 entrySize = FSectionEntry;
  if (tableOffset == 0) return Unproven(&reason, "ELF: no section header table (e_shoff 0)");
  // Larger entries are accepted and used as the stride. The check also rules out a zero divisor
  // below.
  if (entrySize < elf.SectionSize)
    return Unproven(&reason, "ELF: section header size %u (e_shentsize) is below %u", entrySize,
                    elf.SectionSize);
  const uint8_t* first = FReader.GetOr(
      &reason, tableOffset, elf.SectionSize,
      "ELF: the section header table at %llu runs past the end of the file (%llu bytes)",
      Num(tableOffset), Num(length));
  if (!first) return false;
  const TCounts counts = EscapedCounts(first);
  const UInt64 count = counts.Sections;
  const UInt64 namesIndex = counts.NamesIndex;
  // Tests the raw header value, because an index taken from section 0's sh_link may rightly be
  // 0xFF00 or more.
  if (FHeaderCounts.NamesIndex != kShnXIndex && FHeaderCounts.NamesIndex >= kShnLoReserve)
    return Unproven(&reason, "ELF: the name table's index 0x%llX (e_shstrndx) is reserved",
                    Num(namesIndex));
  // The whole table inside the file; a names section other than section 0.
  if (count == 0) return Unproven(&reason, "ELF: no sections (e_shnum 0, section 0 says 0)");
  // Dividing avoids an overflow of count * entrySize: with 1000 bytes left and entries of 64, 15
  // sections fit.
  if (count > (length - tableOffset) / entrySize)
    return Unproven(&reason,
                    "ELF: %llu sections of %u bytes at %llu run past the end of the file "
                    "(%llu bytes)",
                    Num(count), entrySize, Num(tableOffset), Num(length));
  if (namesIndex == 0 || namesIndex >= count)
    return Unproven(&reason, "ELF: the name table's index %llu is not a section (1 to %llu)",
                    Num(namesIndex), Num(count - 1));

  // A name table that never reads "pydata" names no section so, whatever
  // the count of sections; the walk of the section headers is for a table
  // that does.
  std::vector<UInt64> pydataNames;
  if (!PydataNames(count, namesIndex, pydataNames, reason)) return false;

  // The first section of that name is the package.
  bool named = false;
  UInt64 unreadable = 0;
  const TqorRecordTable sections = {tableOffset, count, entrySize, elf.SectionSize};
  // Starts at 1, as section 0 describes no real section. Returning true goes on to the next
  // header; returning false ends the walk without counting as a failed read.
  if (!WalkRecords(FReader, sections, 1, unreadable, [&](UInt64 i, const uint8_t* section) {
        const UInt64 nameOffset = FOrder.U32(section + elf.SectionNameOffset);
        // The name must start exactly at a found place. In a table with a zero byte and then
        // ".pydata", the place is 2: a section whose name offset is 2 matches, one with 1 does
        // not. The search relies on the ascending order from PydataNames.
        if (!std::binary_search(pydataNames.begin(), pydataNames.end(), nameOffset)) return true;
        // Set before the checks, so a match that is then refused keeps its own reason instead of
        // the one for a missing name.
        named = true;
        if (FOrder.U32(section + elf.SectionTypeOffset) == kShtNoBits)
          return Unproven(&reason, "ELF: section %llu \"%s\" has no bytes in the file (SHT_NOBITS)",
                          Num(i), kPydataName);
        UInt64 offset = 0, size = 0;
        if (!SectionBytes(section, offset, size))
          return Unproven(&reason,
                          "ELF: section %llu \"%s\" (%llu bytes at %llu) runs past the end of "
                          "the file (%llu bytes)",
                          Num(i), kPydataName, Num(size), Num(offset), Num(length));
        candidates.push_back(
            {TqorExecutableKind::ELF, offset + size, 0, "the end of section \"pydata\""});
        return false;
      }))
    return Unproven(&reason, "ELF: section %llu's header could not be read", Num(unreadable));
  if (named) return !candidates.empty();
  return Unproven(&reason, "ELF: none of the %llu sections is named \"%s\"", Num(count),
                  kPydataName);
}

// Once end reaches the file's length the walks stop, so a value at or above the length means only
// that nothing follows the image, not where its furthest part ends. On false, end is not a result.
bool TqorElfLayout::ImageEnd(UInt64& end, std::string& reason) {
  if (!FParsed.Holds()) return Unproven(&reason, "%s", FParsed.Reason().c_str());
  const TqorElfClass& elf = *FClass;
  const UInt64 length = FLength;
  const UInt64 sectionTable = FSectionTable;
  const UInt32 sectionEntry = FSectionEntry;
  TCounts counts = FHeaderCounts;
  end = elf.HeaderSize;

  // The section header table (section 0 is read only for the counts that
  // do not fit the file header).
  if (sectionTable != 0) {
    if (sectionEntry < elf.SectionSize)
      return Unproven(&reason, "ELF: section header size %u (e_shentsize) is below %u",
                      sectionEntry, elf.SectionSize);
    if (sectionTable > length || length - sectionTable < elf.SectionSize)
      return Unproven(&reason,
                      "ELF: the section header table at %llu runs past the end of the file "
                      "(%llu bytes)",
                      Num(sectionTable), Num(length));
    // An escaped name index alone does not cause this read, since no names are looked up here.
    if (counts.Sections == 0 || counts.Programs == kPnXNum) {
      const uint8_t* first =
          FReader.GetOr(&reason, sectionTable, elf.SectionSize,
                        "ELF: section 0's header at %llu could not be read", Num(sectionTable));
      if (!first) return false;
      counts = EscapedCounts(first);
    }
    if (counts.Sections > (length - sectionTable) / sectionEntry)
      return Unproven(&reason,
                      "ELF: %llu sections of %u bytes at %llu run past the end of the file "
                      "(%llu bytes)",
                      Num(counts.Sections), sectionEntry, Num(sectionTable), Num(length));
    end = std::max(end, sectionTable + counts.Sections * sectionEntry);
  } else {
    // Without a table the header's count describes nothing; zero keeps the section walk below from
    // reading headers at offset 0.
    counts.Sections = 0;
  }

  // The program header table and the segments.
  const UInt64 programTable = FProgramTable;
  const UInt32 programEntry = FProgramEntry;
  const UInt64 programCount = counts.Programs;
  if (programTable != 0 && programCount != 0) {
    if (programEntry < elf.SegmentSize)
      return Unproven(&reason, "ELF: program header size %u (e_phentsize) is below %u",
                      programEntry, elf.SegmentSize);
    if (programTable > length || programCount > (length - programTable) / programEntry)
      return Unproven(&reason,
                      "ELF: %llu program headers of %u bytes at %llu run past the end of the "
                      "file (%llu bytes)",
                      Num(programCount), programEntry, Num(programTable), Num(length));
    end = std::max(end, programTable + programCount * programEntry);
    UInt64 unreadable = 0;
    const TqorRecordTable segments = {programTable, programCount, programEntry, elf.SegmentSize};
    // Starts at record 0, since program headers have no reserved first entry, and reads nothing
    // when the tables already reach the file's end.
    if (end < length &&
        !WalkRecords(FReader, segments, 0, unreadable, [&](UInt64, const uint8_t* segment) {
          const UInt64 offset = FOrder.Word(segment + elf.SegmentOffsetOffset, elf.WordSize);
          const UInt64 size = FOrder.Word(segment + elf.SegmentFileSizeOffset, elf.WordSize);
          // A segment without file bytes must not raise end by its offset alone. One that claims
          // bytes past the file's end is not refused; it ends the walk.
          if (size != 0) end = std::max(end, EndOf(offset, size));
          return end < length;
        }))
      return Unproven(&reason, "ELF: program header %llu could not be read", Num(unreadable));
  }

  // The sections, when the tables leave bytes after them.
  if (end < length && counts.Sections > 1) {
    UInt64 unreadable = 0;
    const TqorRecordTable sections = {sectionTable, counts.Sections, sectionEntry, elf.SectionSize};
    if (!WalkRecords(FReader, sections, 1, unreadable, [&](UInt64, const uint8_t* section) {
          // The size of such a section (".bss", say) is room in memory; counting it would put end
          // too far.
          if (FOrder.U32(section + elf.SectionTypeOffset) == kShtNoBits) return true;
          UInt64 offset = 0, size = 0;
          // The result is not needed: offset and size are set either way, and a section running
          // past the file's end ends the walk as a segment does.
          SectionBytes(section, offset, size);
          if (size != 0) end = std::max(end, EndOf(offset, size));
          return end < length;
        }))
      return Unproven(&reason, "ELF: section %llu's header could not be read", Num(unreadable));
  }
  return true;
}
