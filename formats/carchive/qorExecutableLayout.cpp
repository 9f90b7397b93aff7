#include "formats/carchive/qorExecutableLayout.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

// ---------------------------------------------------------------------------
// Reading headers

// How much the first read at a header takes: the whole header of any of the
// three kinds and, for most PE files, the NT headers too.
constexpr UInt32 kHeaderWindow = 4096;
// Tables walked from start to end (ELF section headers and section names)
// are read in blocks: the first of this size, each next one twice the size
// of the one before, up to the largest.
constexpr UInt32 kTableBlock = 65536;
constexpr UInt32 kLargestTableBlock = 1 << 20;

// Reads size bytes at offset into buffer. False when the stream delivers
// fewer; a failing seek or read is raised with its code.
bool ReadRange(IInStream* stream, UInt64 offset, UInt32 size, std::vector<uint8_t>& buffer) {
  buffer.resize(size);
  CheckHResult(stream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  return CheckHResult(ReadExact(stream, buffer.data(), size)) == S_OK;
}

// A window over the first limit bytes of the stream: a range is read only
// when the window does not already hold it, and never past the limit. Each
// read after the first takes twice the bytes of the one before, up to
// largestWindow (a walk from start to end reads in growing blocks). The
// window read at the stream's start is kept besides: the headers there are
// asked for again after reads elsewhere.
class THeaderReader {
 public:
  THeaderReader(IInStream* stream, UInt64 limit, UInt32 window, UInt32 largestWindow = 0)
      : FStream(stream),
        FLimit(limit),
        FWindow(window),
        FLargestWindow(largestWindow > window ? largestWindow : window) {}

  // The size bytes at offset; null when they do not lie before the limit or
  // the stream delivers fewer. A failing read is raised with its code.
  const uint8_t* Get(UInt64 offset, UInt32 size);
  // The same when the window already holds them, without reading; else null.
  const uint8_t* Held(UInt64 offset, UInt32 size) const;
  IInStream* Stream() const { return FStream; }

 private:
  IInStream* FStream;
  UInt64 FLimit;
  UInt32 FWindow;
  UInt32 FLargestWindow;
  std::vector<uint8_t> FBuffer;
  UInt64 FStart = 0;
  UInt32 FFilled = 0;
  std::vector<uint8_t> FHead;  // the bytes read at offset 0
};

const uint8_t* THeaderReader::Held(UInt64 offset, UInt32 size) const {
  if (size > FLimit || offset > FLimit - size) return nullptr;
  if (offset >= FStart && offset - FStart <= FFilled && size <= FFilled - (offset - FStart))
    return FBuffer.data() + (offset - FStart);
  if (offset <= FHead.size() && size <= FHead.size() - offset) return FHead.data() + offset;
  return nullptr;
}

const uint8_t* THeaderReader::Get(UInt64 offset, UInt32 size) {
  if (const uint8_t* held = Held(offset, size)) return held;
  if (size > FLimit || offset > FLimit - size) return nullptr;
  UInt64 left = FLimit - offset;
  UInt32 n = left < FWindow ? static_cast<UInt32>(left) : FWindow;
  if (n < size) n = size;  // size <= left, checked above
  FFilled = 0;
  if (FWindow < FLargestWindow) FWindow = std::min(FLargestWindow, FWindow * 2);
  if (offset == 0 && FHead.empty()) {
    // The file's start: kept apart from the window that moves.
    if (!ReadRange(FStream, 0, n, FHead)) {
      FHead.clear();
      return nullptr;
    }
    return FHead.data();
  }
  if (!ReadRange(FStream, offset, n, FBuffer)) return nullptr;
  FStart = offset;
  FFilled = n;
  return FBuffer.data();
}

// The integers of an ELF or Mach-O file, in the byte order the file
// declares. (PE files are always little-endian, fat headers big-endian.)
struct TByteOrder {
  bool Big;

  UInt32 U16(const uint8_t* p) const { return Big ? LoadBE16(p) : LoadLE16(p); }
  UInt32 U32(const uint8_t* p) const { return Big ? LoadBE32(p) : LoadLE32(p); }
  UInt64 U64(const uint8_t* p) const { return Big ? LoadBE64(p) : LoadLE64(p); }
  // An address, offset or size: 4 or 8 bytes by the file's class.
  UInt64 Word(const uint8_t* p, unsigned width) const { return width == 8 ? U64(p) : U32(p); }
};

// ---------------------------------------------------------------------------
// Reasons

// For printing 64-bit numbers with %llu.
unsigned long long Num(UInt64 value) { return value; }

// ---------------------------------------------------------------------------
// PE: MZ header, "PE\0\0", COFF header, optional header with its data
// directories. Directory 4 (security) holds the file offset and size of the
// Authenticode certificate table, which signing appends at the file's end.

constexpr UInt32 kDosHeaderSize = 64;
constexpr UInt32 kDosLfanewOffset = 0x3C;
constexpr uint8_t kPeSignature[4] = {'P', 'E', 0, 0};
constexpr UInt32 kPeSignatureSize = 4;
constexpr UInt32 kCoffHeaderSize = 20;
constexpr UInt32 kCoffSizeOfOptionalHeaderOffset = 16;  // in the COFF header
constexpr UInt32 kOptionalMagicSize = 2;
constexpr UInt32 kPe32Magic = 0x10B;
constexpr UInt32 kPe32PlusMagic = 0x20B;
// In the optional header: NumberOfRvaAndSizes, then the data directories.
constexpr UInt32 kPe32RvaCountOffset = 92;
constexpr UInt32 kPe32PlusRvaCountOffset = 108;
constexpr UInt32 kRvaCountSize = 4;
constexpr UInt32 kDataDirectorySize = 8;  // address (here a file offset), size
constexpr UInt32 kSecurityDirectoryIndex = 4;

constexpr UInt32 kCoffSectionCountOffset = 2;  // in the COFF header

// What the DOS header, the NT signature and the COFF header say, read once for
// both walks of a PE file.
struct TPeHeaders {
  UInt64 OptionalStart;  // the optional header's offset in the file
  UInt32 OptionalSize;   // as the COFF header declares it
  UInt32 Magic;          // PE32 or PE32+
  UInt32 SectionCount;
};

// The headers up to the optional header's magic; false with the reason when
// they do not hold or the magic is neither PE32 nor PE32+.
bool ReadPeHeaders(THeaderReader& reader, UInt64 length, TPeHeaders& pe, std::string& reason) {
  const uint8_t* dos = reader.Get(0, kDosHeaderSize);
  if (!dos)
    return Unproven(&reason, "PE: the file (%llu bytes) ends inside the %u-byte DOS header",
                    Num(length), kDosHeaderSize);
  const UInt64 ntStart = LoadLE32(dos + kDosLfanewOffset);
  const uint8_t* nt = reader.Get(ntStart, kPeSignatureSize + kCoffHeaderSize + kOptionalMagicSize);
  if (!nt)
    return Unproven(&reason,
                    "PE: the NT headers at %llu (e_lfanew) run past the end of the file "
                    "(%llu bytes)",
                    Num(ntStart), Num(length));
  if (std::memcmp(nt, kPeSignature, kPeSignatureSize) != 0)
    return Unproven(&reason, "PE: no \"PE\\0\\0\" signature at %llu (e_lfanew)", Num(ntStart));
  pe.OptionalStart = ntStart + kPeSignatureSize + kCoffHeaderSize;
  pe.OptionalSize = LoadLE16(nt + kPeSignatureSize + kCoffSizeOfOptionalHeaderOffset);
  pe.SectionCount = LoadLE16(nt + kPeSignatureSize + kCoffSectionCountOffset);
  pe.Magic = LoadLE16(nt + kPeSignatureSize + kCoffHeaderSize);
  if (pe.Magic != kPe32Magic && pe.Magic != kPe32PlusMagic)
    return Unproven(&reason,
                    "PE: optional header magic 0x%X is neither PE32 (0x10B) nor PE32+ (0x20B)",
                    pe.Magic);
  return true;
}

// The first `needed` bytes of the optional header, or null with the reason.
const uint8_t* ReadPeOptionalHeader(THeaderReader& reader, UInt64 length, const TPeHeaders& pe,
                                    UInt32 needed, std::string& reason) {
  const uint8_t* optional = reader.Get(pe.OptionalStart, needed);
  if (!optional)
    Unproven(&reason,
             "PE: the optional header (%u bytes at %llu) runs past the end of the file "
             "(%llu bytes)",
             needed, Num(pe.OptionalStart), Num(length));
  return optional;
}

bool FindPe(THeaderReader& reader, UInt64 length,
            std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) {
  TPeHeaders pe;
  if (!ReadPeHeaders(reader, length, pe, reason)) return false;
  const UInt32 optionalSize = pe.OptionalSize;
  const UInt32 countOffset =
      pe.Magic == kPe32Magic ? kPe32RvaCountOffset : kPe32PlusRvaCountOffset;
  const UInt32 directoriesOffset = countOffset + kRvaCountSize;
  const UInt32 securityOffset = directoriesOffset + kSecurityDirectoryIndex * kDataDirectorySize;
  const UInt32 needed = securityOffset + kDataDirectorySize;
  // The security entry must lie inside the optional header as declared.
  if (optionalSize < needed)
    return Unproven(&reason,
                    "PE: the optional header (%u bytes) is too small for the security "
                    "directory (%u bytes)",
                    optionalSize, needed);

  const UInt64 optionalStart = pe.OptionalStart;
  const uint8_t* optional = ReadPeOptionalHeader(reader, length, pe, needed, reason);
  if (!optional) return false;
  const UInt32 directoryCount = LoadLE32(optional + countOffset);
  if (directoryCount <= kSecurityDirectoryIndex)
    return Unproven(&reason,
                    "PE: %u data directories, none for the security directory (index %u)",
                    directoryCount, kSecurityDirectoryIndex);
  const UInt64 tableOffset = LoadLE32(optional + securityOffset);
  const UInt64 tableSize = LoadLE32(optional + securityOffset + 4);
  // Present, after the headers, and reaching exactly to the end of the file.
  if (tableSize == 0)
    return Unproven(&reason, "PE: not signed: the security directory's size is 0");
  if (tableOffset > length)
    return Unproven(&reason,
                    "PE: the certificate table at %llu starts past the end of the file "
                    "(%llu bytes)",
                    Num(tableOffset), Num(length));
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
  if (tableOffset < optionalStart + optionalSize)
    return Unproven(&reason,
                    "PE: the certificate table at %llu lies inside the headers (they end at "
                    "%llu)",
                    Num(tableOffset), Num(optionalStart + optionalSize));
  candidates.push_back(
      {TqorExecutableKind::PE, tableOffset, kPeCertificatePadding, "the certificate table"});
  return true;
}

// ---------------------------------------------------------------------------
// ELF: the file header points at the section header table; e_shstrndx names
// the section that holds the section names. When the count of sections or
// that index does not fit the header, section 0 holds them (sh_size and
// sh_link).

constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr UInt32 kElfIdentSize = 16;
constexpr UInt32 kElfClassOffset = 4;
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr UInt32 kElfDataOffset = 5;
constexpr uint8_t kElfDataLittle = 1;
constexpr uint8_t kElfDataBig = 2;
constexpr UInt32 kShnLoReserve = 0xFF00;
constexpr UInt32 kShnXIndex = 0xFFFF;
constexpr UInt32 kShtNoBits = 8;  // a section that takes no room in the file
constexpr char kPydataName[] = "pydata";
constexpr UInt32 kPydataNameSize = sizeof(kPydataName);  // with its zero byte
// A name table holds each name once, or a few times; more places that read
// "pydata" than this is no linker's work.
constexpr size_t kMaxPydataNames = 4096;

// Where the fields lie in the two classes.
struct TElfClass {
  unsigned WordSize;  // of addresses, offsets and sizes
  UInt32 HeaderSize;
  UInt32 ShOffOffset;
  UInt32 ShEntSizeOffset;
  UInt32 ShNumOffset;
  UInt32 ShStrNdxOffset;
  UInt32 SectionSize;  // of a section header
  UInt32 SectionNameOffset;
  UInt32 SectionTypeOffset;
  UInt32 SectionOffsetOffset;
  UInt32 SectionSizeOffset;
  UInt32 SectionLinkOffset;
};

constexpr TElfClass kElf32 = {4, 52, 0x20, 0x2E, 0x30, 0x32, 40, 0, 4, 16, 20, 24};
constexpr TElfClass kElf64 = {8, 64, 0x28, 0x3A, 0x3C, 0x3E, 64, 0, 4, 24, 32, 40};

// The identification and file header of an ELF file: its class, its byte
// order and the header's bytes; false with the reason when they do not hold.
bool ReadElfHeader(THeaderReader& reader, UInt64 length, const TElfClass*& elf,
                   TByteOrder& order, const uint8_t*& header, std::string& reason) {
  const uint8_t* ident = reader.Get(0, kElfIdentSize);
  if (!ident)
    return Unproven(&reason, "ELF: the file (%llu bytes) ends inside the %u-byte identification",
                    Num(length), kElfIdentSize);
  if (ident[kElfClassOffset] == kElfClass32)
    elf = &kElf32;
  else if (ident[kElfClassOffset] == kElfClass64)
    elf = &kElf64;
  else
    return Unproven(&reason, "ELF: class %u is neither 32-bit (1) nor 64-bit (2)",
                    ident[kElfClassOffset]);
  if (ident[kElfDataOffset] == kElfDataBig)
    order.Big = true;
  else if (ident[kElfDataOffset] != kElfDataLittle)
    return Unproven(&reason, "ELF: byte order %u is neither little (1) nor big endian (2)",
                    ident[kElfDataOffset]);
  header = reader.Get(0, elf->HeaderSize);
  if (!header)
    return Unproven(&reason, "ELF: the file (%llu bytes) ends inside the %u-byte file header",
                    Num(length), elf->HeaderSize);
  return true;
}

bool FindElf(IInStream* stream, THeaderReader& reader, UInt64 length,
             std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) {
  const TElfClass* elf = nullptr;
  TByteOrder order{false};
  const uint8_t* header = nullptr;
  if (!ReadElfHeader(reader, length, elf, order, header, reason)) return false;
  const UInt64 tableOffset = order.Word(header + elf->ShOffOffset, elf->WordSize);
  const UInt32 entrySize = order.U16(header + elf->ShEntSizeOffset);
  UInt64 count = order.U16(header + elf->ShNumOffset);
  UInt64 namesIndex = order.U16(header + elf->ShStrNdxOffset);
  if (tableOffset == 0) return Unproven(&reason, "ELF: no section header table (e_shoff 0)");
  if (entrySize < elf->SectionSize)
    return Unproven(&reason, "ELF: section header size %u (e_shentsize) is below %u", entrySize,
                    elf->SectionSize);

  const uint8_t* first = reader.Get(tableOffset, elf->SectionSize);
  if (!first)
    return Unproven(&reason,
                    "ELF: the section header table at %llu runs past the end of the file "
                    "(%llu bytes)",
                    Num(tableOffset), Num(length));
  if (count == 0) count = order.Word(first + elf->SectionSizeOffset, elf->WordSize);
  if (namesIndex == kShnXIndex)
    namesIndex = order.U32(first + elf->SectionLinkOffset);
  else if (namesIndex >= kShnLoReserve)
    return Unproven(&reason, "ELF: the name table's index 0x%llX (e_shstrndx) is reserved",
                    Num(namesIndex));
  // The whole table inside the file; a names section other than section 0.
  if (count == 0) return Unproven(&reason, "ELF: no sections (e_shnum 0, section 0 says 0)");
  if (count > (length - tableOffset) / entrySize)
    return Unproven(&reason,
                    "ELF: %llu sections of %u bytes at %llu run past the end of the file "
                    "(%llu bytes)",
                    Num(count), entrySize, Num(tableOffset), Num(length));
  if (namesIndex == 0 || namesIndex >= count)
    return Unproven(&reason, "ELF: the name table's index %llu is not a section (1 to %llu)",
                    Num(namesIndex), Num(count - 1));

  const UInt64 namesHeader = tableOffset + namesIndex * entrySize;
  const uint8_t* names = reader.Get(namesHeader, elf->SectionSize);
  if (!names)
    return Unproven(&reason, "ELF: section %llu's header at %llu could not be read",
                    Num(namesIndex), Num(namesHeader));
  const UInt64 namesOffset = order.Word(names + elf->SectionOffsetOffset, elf->WordSize);
  const UInt64 namesSize = order.Word(names + elf->SectionSizeOffset, elf->WordSize);
  if (namesSize > length || namesOffset > length - namesSize)
    return Unproven(&reason,
                    "ELF: the name table (section %llu, %llu bytes at %llu) runs past the end "
                    "of the file (%llu bytes)",
                    Num(namesIndex), Num(namesSize), Num(namesOffset), Num(length));
  if (namesSize < kPydataNameSize)
    return Unproven(&reason, "ELF: the name table (%llu bytes) is too short for \"%s\"",
                    Num(namesSize), kPydataName);

  // Where the name table reads "pydata" (a name may be the tail of a longer
  // one). A table that never does names no section so, whatever the count of
  // sections; the walk of the section headers is for a table that does.
  std::vector<UInt64> pydataNames;
  {
    std::vector<uint8_t> block;
    UInt64 at = 0;
    UInt32 blockSize = kTableBlock;
    for (;;) {
      const UInt32 n = static_cast<UInt32>(std::min<UInt64>(namesSize - at, blockSize));
      const uint8_t* data = reader.Held(namesOffset + at, n);
      if (!data) {
        if (!ReadRange(stream, namesOffset + at, n, block))
          return Unproven(&reason, "ELF: the name table (%llu bytes at %llu) could not be read",
                          Num(namesSize), Num(namesOffset));
        data = block.data();
      }
      for (UInt32 k = 0; k + kPydataNameSize <= n; ++k) {
        if (data[k] != kPydataName[0] || std::memcmp(data + k, kPydataName, kPydataNameSize) != 0)
          continue;
        if (pydataNames.size() == kMaxPydataNames)
          return Unproven(&reason,
                          "ELF: the name table (%llu bytes) reads \"%s\" in more than %u places",
                          Num(namesSize), kPydataName, static_cast<unsigned>(kMaxPydataNames));
        pydataNames.push_back(at + k);
      }
      if (n == namesSize - at) break;
      // The next block repeats the last bytes that could start a name.
      at += n - (kPydataNameSize - 1);
      blockSize = std::min(kLargestTableBlock, blockSize * 2);
    }
  }
  if (pydataNames.empty())
    return Unproven(&reason,
                    "ELF: none of the %llu sections is named \"%s\" (the name table of %llu "
                    "bytes does not hold it)",
                    Num(count), kPydataName, Num(namesSize));

  // The section headers from section 1 to the end of the table: those that
  // the first window holds from there, the others in blocks.
  THeaderReader table(stream, tableOffset + count * entrySize, kTableBlock, kLargestTableBlock);
  for (UInt64 i = 1; i < count; ++i) {
    const UInt64 at = tableOffset + i * entrySize;
    const uint8_t* section = reader.Held(at, elf->SectionSize);
    if (!section) section = table.Get(at, elf->SectionSize);
    if (!section)
      return Unproven(&reason, "ELF: section %llu's header could not be read", Num(i));
    const UInt64 nameOffset = order.U32(section + elf->SectionNameOffset);
    if (!std::binary_search(pydataNames.begin(), pydataNames.end(), nameOffset)) continue;
    // The first section of that name is the package.
    if (order.U32(section + elf->SectionTypeOffset) == kShtNoBits)
      return Unproven(&reason, "ELF: section %llu \"%s\" has no bytes in the file (SHT_NOBITS)",
                      Num(i), kPydataName);
    const UInt64 offset = order.Word(section + elf->SectionOffsetOffset, elf->WordSize);
    const UInt64 size = order.Word(section + elf->SectionSizeOffset, elf->WordSize);
    if (size > length || offset > length - size)
      return Unproven(&reason,
                      "ELF: section %llu \"%s\" (%llu bytes at %llu) runs past the end of the "
                      "file (%llu bytes)",
                      Num(i), kPydataName, Num(size), Num(offset), Num(length));
    candidates.push_back(
        {TqorExecutableKind::ELF, offset + size, 0, "the end of section \"pydata\""});
    return true;
  }
  return Unproven(&reason, "ELF: none of the %llu sections is named \"%s\"", Num(count),
                  kPydataName);
}

// ---------------------------------------------------------------------------
// Mach-O (thin): the header, then sizeofcmds bytes of ncmds load commands,
// each starting with its type and its size. LC_CODE_SIGNATURE gives the
// offset (from the image's start) and size of the code signature.

constexpr UInt32 kMachOMagic32 = 0xFEEDFACE;
constexpr UInt32 kMachOMagic64 = 0xFEEDFACF;
constexpr UInt32 kMachOMagicSize = 4;
constexpr UInt32 kMachOHeaderSize32 = 28;
constexpr UInt32 kMachOHeaderSize64 = 32;
constexpr UInt32 kMachONCmdsOffset = 16;
constexpr UInt32 kMachOSizeOfCmdsOffset = 20;
constexpr UInt32 kLoadCommandHeaderSize = 8;  // cmd, cmdsize
constexpr UInt32 kLoadCommandSizeOffset = 4;
constexpr UInt32 kLcCodeSignature = 0x1D;
constexpr UInt32 kLinkEditCommandSize = 16;  // cmd, cmdsize, dataoff, datasize
constexpr UInt32 kLinkEditDataOffOffset = 8;
constexpr UInt32 kLinkEditDataSizeOffset = 12;
constexpr UInt32 kLcSegment = 0x1;
constexpr UInt32 kLcSegment64 = 0x19;
constexpr UInt32 kSegmentNameOffset = 8;
constexpr UInt32 kSegmentNameSize = 16;
// The smallest segment commands, and where their file offset and size lie.
constexpr UInt32 kSegmentCommandSize32 = 56;
constexpr UInt32 kSegmentFileOffOffset32 = 32;
constexpr UInt32 kSegmentCommandSize64 = 72;
constexpr UInt32 kSegmentFileOffOffset64 = 40;
// The segment that PyInstaller grows over the package it appends.
constexpr char kLinkEditSegment[kSegmentNameSize] = "__LINKEDIT";

// The size of the header that the magic starts, with the byte order it
// tells; 0 when it is no thin Mach-O magic.
UInt32 MachOHeaderSize(const uint8_t* magic, TByteOrder& order) {
  for (bool big : {false, true}) {
    order.Big = big;
    const UInt32 value = order.U32(magic);
    if (value == kMachOMagic32) return kMachOHeaderSize32;
    if (value == kMachOMagic64) return kMachOHeaderSize64;
  }
  return 0;
}

// What the load commands of a thin image say.
struct TMachOImage {
  UInt32 CommandCount = 0;
  bool Signed = false;
  UInt64 SignatureOffset = 0;  // from the image's start
  // Of a whole walk: where the load commands and the segments other than
  // __LINKEDIT end, from the image's start.
  UInt64 ImageEnd = 0;
};

// offset + size, or the largest number where that does not fit.
UInt64 EndOf(UInt64 offset, UInt64 size) {
  return size > ~UInt64(0) - offset ? ~UInt64(0) : offset + size;
}

// Walks the load commands of the thin image of size bytes at start (its
// magic checked). False with the reason when they are inconsistent; name
// starts the reason ("Mach-O", "Mach-O fat: slice 1") and whole names what
// the image is ("file", "slice"). The walk ends at LC_CODE_SIGNATURE unless
// it is to find the image's end (allCommands), which takes every command.
bool WalkMachO(THeaderReader& reader, UInt64 start, UInt64 size, const std::string& name,
               const char* whole, TMachOImage& image, std::string& reason,
               bool allCommands = false) {
  const char* n = name.c_str();
  TByteOrder order{false};
  const uint8_t* magic = reader.Get(start, kMachOMagicSize);
  const UInt32 headerSize = magic ? MachOHeaderSize(magic, order) : 0;
  const uint8_t* header = headerSize != 0 && headerSize <= size ? reader.Get(start, headerSize)
                                                                : nullptr;
  if (!header)
    return Unproven(&reason, "%s: the %s (%llu bytes) ends inside the %u-byte header", n, whole,
                    Num(size), headerSize);
  const UInt32 commandCount = order.U32(header + kMachONCmdsOffset);
  UInt32 left = order.U32(header + kMachOSizeOfCmdsOffset);
  if (left > size - headerSize)
    return Unproven(&reason,
                    "%s: the load commands (%u bytes, sizeofcmds) run past the end of the %s "
                    "(%llu bytes)",
                    n, left, whole, Num(size));
  if (commandCount > left / kLoadCommandHeaderSize)
    return Unproven(&reason, "%s: %u load commands cannot fit in their %u bytes", n, commandCount,
                    left);

  image = TMachOImage{};
  image.CommandCount = commandCount;
  image.ImageEnd = UInt64(headerSize) + left;
  UInt64 at = headerSize;
  for (UInt32 i = 0; i < commandCount; ++i) {
    if (left < kLoadCommandHeaderSize)
      return Unproven(&reason, "%s: load command %u starts with %u of the commands' bytes left", n,
                      i, left);
    const uint8_t* command = reader.Get(start + at, kLoadCommandHeaderSize);
    if (!command)
      return Unproven(&reason, "%s: load command %u at %llu could not be read", n, i, Num(at));
    const UInt32 type = order.U32(command);
    const UInt32 commandSize = order.U32(command + kLoadCommandSizeOffset);
    if (commandSize < kLoadCommandHeaderSize)
      return Unproven(&reason, "%s: load command %u's size %u is below %u", n, i, commandSize,
                      kLoadCommandHeaderSize);
    if (commandSize > left)
      return Unproven(&reason,
                      "%s: load command %u (%u bytes) runs past the commands' end (%u bytes "
                      "left)",
                      n, i, commandSize, left);
    if (type == kLcCodeSignature) {
      if (commandSize < kLinkEditCommandSize)
        return Unproven(&reason, "%s: LC_CODE_SIGNATURE (load command %u) of %u bytes, below %u",
                        n, i, commandSize, kLinkEditCommandSize);
      command = reader.Get(start + at, kLinkEditCommandSize);
      if (!command)
        return Unproven(&reason, "%s: load command %u at %llu could not be read", n, i, Num(at));
      const UInt64 dataOffset = order.U32(command + kLinkEditDataOffOffset);
      const UInt64 dataSize = order.U32(command + kLinkEditDataSizeOffset);
      if (dataSize > size || dataOffset > size - dataSize)
        return Unproven(&reason,
                        "%s: the code signature (%llu bytes at %llu) runs past the end of the %s "
                        "(%llu bytes)",
                        n, Num(dataSize), Num(dataOffset), whole, Num(size));
      image.Signed = true;
      image.SignatureOffset = dataOffset;
      if (!allCommands) return true;
    }
    if (allCommands && (type == kLcSegment || type == kLcSegment64)) {
      const bool wide = type == kLcSegment64;
      const UInt32 least = wide ? kSegmentCommandSize64 : kSegmentCommandSize32;
      if (commandSize < least)
        return Unproven(&reason, "%s: segment command %u of %u bytes, below %u", n, i,
                        commandSize, least);
      command = reader.Get(start + at, least);
      if (!command)
        return Unproven(&reason, "%s: load command %u at %llu could not be read", n, i, Num(at));
      const uint8_t* field = command + (wide ? kSegmentFileOffOffset64 : kSegmentFileOffOffset32);
      const UInt64 fileOffset = wide ? order.U64(field) : order.U32(field);
      const UInt64 fileSize = wide ? order.U64(field + 8) : order.U32(field + 4);
      const bool linkEdit = std::memcmp(command + kSegmentNameOffset, kLinkEditSegment,
                                        kSegmentNameSize) == 0;
      if (!linkEdit && fileSize != 0)
        image.ImageEnd = std::max(image.ImageEnd, EndOf(fileOffset, fileSize));
    }
    at += commandSize;
    left -= commandSize;
  }
  return true;
}

bool FindMachO(THeaderReader& reader, UInt64 length,
               std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) {
  TMachOImage image;
  if (!WalkMachO(reader, 0, length, "Mach-O", "file", image, reason)) return false;
  // Not signed: a package would end the file, where the caller looks first.
  if (!image.Signed)
    return Unproven(&reason, "Mach-O: not signed: no LC_CODE_SIGNATURE among its %u load commands",
                    image.CommandCount);
  candidates.push_back({TqorExecutableKind::MachO, image.SignatureOffset,
                        kMachOSignaturePadding, "the code signature"});
  return true;
}

// ---------------------------------------------------------------------------
// Universal (fat) Mach-O: a big-endian header (magic, nfat_arch) and
// nfat_arch entries (cputype, cpusubtype, offset, size, align; the 64-bit
// form has 64-bit offset and size and a reserved word), each naming a thin
// image (a slice) at an offset aligned to 2^align. A package may end a
// slice, or stand before a slice's code signature.
//
// The magic 0xCAFEBABE also starts Java class files, whose next four bytes
// (the class file version) read as 45 or more architectures: the count, the
// slices' places and alignment and a thin magic at each slice's start are
// all checked before a slice is taken.

constexpr UInt32 kFatMagic32 = 0xCAFEBABE;
constexpr UInt32 kFatMagic64 = 0xCAFEBABF;
constexpr UInt32 kFatHeaderSize = 8;
constexpr UInt32 kFatArchCountOffset = 4;
constexpr UInt32 kFatArchSize32 = 20;
constexpr UInt32 kFatArchSize64 = 32;
constexpr UInt32 kFatArchOffsetOffset = 8;
constexpr UInt32 kMaxFatArchs = 32;   // more architectures than any toolchain builds
constexpr UInt32 kMaxFatAlign = 20;   // 2^20: well above the page sizes lipo aligns to

struct TFatSlice {
  UInt64 Offset;
  UInt64 Size;
  UInt32 Align;
};

// The slices of the fat header, each checked against the file and the
// header; false with the reason when one does not fit.
bool ReadFatSlices(THeaderReader& reader, UInt64 length, std::vector<TFatSlice>& slices,
                   UInt32& headersEnd, std::string& reason) {
  const uint8_t* header = reader.Get(0, kFatHeaderSize);
  if (!header)
    return Unproven(&reason, "Mach-O fat: the file (%llu bytes) ends inside the %u-byte header",
                    Num(length), kFatHeaderSize);
  const bool wide = LoadBE32(header) == kFatMagic64;
  const UInt32 count = LoadBE32(header + kFatArchCountOffset);
  if (count == 0 || count > kMaxFatArchs)
    return Unproven(&reason, "Mach-O fat: %u architectures (nfat_arch), not 1 to %u", count,
                    kMaxFatArchs);
  const UInt32 entrySize = wide ? kFatArchSize64 : kFatArchSize32;
  headersEnd = kFatHeaderSize + count * entrySize;  // at most 1032
  const uint8_t* entries = reader.Get(0, headersEnd);
  if (!entries)
    return Unproven(&reason,
                    "Mach-O fat: the header and its %u entries (%u bytes) run past the end of "
                    "the file (%llu bytes)",
                    count, headersEnd, Num(length));
  // Taken out before the slices are read: reading them moves the window.
  slices.clear();
  for (UInt32 i = 0; i < count; ++i) {
    const uint8_t* entry = entries + kFatHeaderSize + i * entrySize + kFatArchOffsetOffset;
    TFatSlice slice;
    if (wide) {
      slice.Offset = LoadBE64(entry);
      slice.Size = LoadBE64(entry + 8);
      slice.Align = LoadBE32(entry + 16);
    } else {
      slice.Offset = LoadBE32(entry);
      slice.Size = LoadBE32(entry + 4);
      slice.Align = LoadBE32(entry + 8);
    }
    if (slice.Size > length || slice.Offset > length - slice.Size)
      return Unproven(&reason,
                      "Mach-O fat: slice %u (%llu bytes at %llu) runs past the end of the file "
                      "(%llu bytes)",
                      i, Num(slice.Size), Num(slice.Offset), Num(length));
    if (slice.Offset < headersEnd)
      return Unproven(&reason, "Mach-O fat: slice %u at %llu starts inside the fat header (%u bytes)",
                      i, Num(slice.Offset), headersEnd);
    if (slice.Align > kMaxFatAlign)
      return Unproven(&reason, "Mach-O fat: slice %u's alignment 2^%u is above 2^%u", i,
                      slice.Align, kMaxFatAlign);
    if (slice.Offset % (UInt64(1) << slice.Align) != 0)
      return Unproven(&reason, "Mach-O fat: slice %u at %llu is not aligned to 2^%u", i,
                      Num(slice.Offset), slice.Align);
    slices.push_back(slice);
  }
  return true;
}

// Walks the thin image of a slice (its magic checked first).
bool WalkFatSlice(THeaderReader& reader, const TFatSlice& slice, UInt32 index,
                  TMachOImage& image, std::string& reason, bool allCommands) {
  char name[48];
  std::snprintf(name, sizeof(name), "Mach-O fat: slice %u", index);
  if (slice.Size < kMachOMagicSize)
    return Unproven(&reason, "%s (%llu bytes at %llu) is too short for a Mach-O header", name,
                    Num(slice.Size), Num(slice.Offset));
  TByteOrder order{false};
  const uint8_t* magic = reader.Get(slice.Offset, kMachOMagicSize);
  if (!magic)
    return Unproven(&reason, "%s (%llu bytes at %llu) could not be read", name, Num(slice.Size),
                    Num(slice.Offset));
  if (MachOHeaderSize(magic, order) == 0)
    return Unproven(&reason,
                    "%s (%llu bytes at %llu) does not start with a Mach-O header "
                    "(%02X %02X %02X %02X)",
                    name, Num(slice.Size), Num(slice.Offset), magic[0], magic[1], magic[2],
                    magic[3]);
  return WalkMachO(reader, slice.Offset, slice.Size, name, "slice", image, reason, allCommands);
}

// Walks the slices' images, each image once: slices that name the same
// bytes (offset and size) share the walk of the first of them.
bool WalkFatSlices(THeaderReader& reader, const std::vector<TFatSlice>& slices,
                   std::vector<TMachOImage>& images, std::string& reason, bool allCommands) {
  images.assign(slices.size(), TMachOImage());
  for (UInt32 i = 0; i < slices.size(); ++i) {
    UInt32 same = 0;
    while (same < i &&
           (slices[same].Offset != slices[i].Offset || slices[same].Size != slices[i].Size))
      ++same;
    if (same < i) {
      images[i] = images[same];
      continue;
    }
    if (!WalkFatSlice(reader, slices[i], i, images[i], reason, allCommands)) return false;
  }
  return true;
}

bool FindFatMachO(THeaderReader& reader, UInt64 length,
                  std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) {
  std::vector<TFatSlice> slices;
  UInt32 headersEnd = 0;
  if (!ReadFatSlices(reader, length, slices, headersEnd, reason)) return false;
  std::vector<TMachOImage> images;
  if (!WalkFatSlices(reader, slices, images, reason, false)) return false;
  const UInt32 count = static_cast<UInt32>(slices.size());
  for (UInt32 i = 0; i < count; ++i) {
    const TFatSlice& slice = slices[i];
    const TMachOImage& image = images[i];
    char where[64];
    if (image.Signed) {
      std::snprintf(where, sizeof(where), "slice %u's code signature", i);
      candidates.push_back({TqorExecutableKind::FatMachO, slice.Offset + image.SignatureOffset,
                            kMachOSignaturePadding, where});
    } else {
      std::snprintf(where, sizeof(where), "the end of slice %u", i);
      candidates.push_back(
          {TqorExecutableKind::FatMachO, slice.Offset + slice.Size, 0, where});
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Where the executable's own image ends. The bootloader holds the cookie's
// magic as data, so a search for a package never looks before this end.

// PE: the headers (SizeOfHeaders, the section table) and the sections' raw
// data; a package is appended after the last section.
constexpr UInt32 kOptionalSizeOfHeadersOffset = 60;  // the same in PE32 and PE32+
constexpr UInt32 kPeSectionHeaderSize = 40;
constexpr UInt32 kSectionRawSizeOffset = 16;
constexpr UInt32 kSectionRawPointerOffset = 20;

bool PeImageEnd(THeaderReader& reader, UInt64 length, UInt64& end, std::string& reason) {
  TPeHeaders pe;
  if (!ReadPeHeaders(reader, length, pe, reason)) return false;
  const UInt32 sectionCount = pe.SectionCount;
  const UInt32 optionalSize = pe.OptionalSize;
  const UInt32 needed = kOptionalSizeOfHeadersOffset + 4;
  if (optionalSize < needed)
    return Unproven(&reason, "PE: the optional header (%u bytes) is too small for SizeOfHeaders",
                    optionalSize);
  const UInt64 optionalStart = pe.OptionalStart;
  const uint8_t* optional = ReadPeOptionalHeader(reader, length, pe, needed, reason);
  if (!optional) return false;
  const UInt64 headersSize = LoadLE32(optional + kOptionalSizeOfHeadersOffset);
  const UInt64 table = optionalStart + optionalSize;
  const UInt64 tableEnd = table + UInt64(sectionCount) * kPeSectionHeaderSize;
  if (tableEnd > length)
    return Unproven(&reason,
                    "PE: the %u section headers at %llu run past the end of the file (%llu "
                    "bytes)",
                    sectionCount, Num(table), Num(length));
  end = std::max(headersSize, tableEnd);
  // The section headers: those that the first window holds, the others in
  // growing blocks.
  THeaderReader headers(reader.Stream(), tableEnd, kTableBlock, kLargestTableBlock);
  for (UInt32 i = 0; i < sectionCount; ++i) {
    const UInt64 at = table + UInt64(i) * kPeSectionHeaderSize;
    const uint8_t* section = reader.Held(at, kPeSectionHeaderSize);
    if (!section) section = headers.Get(at, kPeSectionHeaderSize);
    if (!section)
      return Unproven(&reason, "PE: section header %u could not be read", i);
    const UInt64 rawSize = LoadLE32(section + kSectionRawSizeOffset);
    const UInt64 rawPointer = LoadLE32(section + kSectionRawPointerOffset);
    if (rawSize != 0) end = std::max(end, rawPointer + rawSize);
  }
  return true;
}

// ELF: the file header, the program header table and the segments' bytes in
// the file, the section header table and the sections' bytes in the file.
// Linkers put the section header table last, which most often ends the
// file already; the sections are walked only when it does not.
struct TElfProgramClass {
  UInt32 PhOffOffset;
  UInt32 PhEntSizeOffset;
  UInt32 PhNumOffset;
  UInt32 SegmentSize;  // of a program header
  UInt32 SegmentOffsetOffset;
  UInt32 SegmentFileSizeOffset;
  UInt32 SectionInfoOffset;  // sh_info: a count of program headers escaped into section 0
};
constexpr TElfProgramClass kElfProgram32 = {0x1C, 0x2A, 0x2C, 32, 4, 16, 28};
constexpr TElfProgramClass kElfProgram64 = {0x20, 0x36, 0x38, 56, 8, 32, 44};
constexpr UInt32 kPnXNum = 0xFFFF;

bool ElfImageEnd(IInStream* stream, THeaderReader& reader, UInt64 length, UInt64& end,
                 std::string& reason) {
  const TElfClass* elf = nullptr;
  TByteOrder order{false};
  const uint8_t* header = nullptr;
  if (!ReadElfHeader(reader, length, elf, order, header, reason)) return false;
  const TElfProgramClass* program = elf == &kElf64 ? &kElfProgram64 : &kElfProgram32;
  const UInt64 sectionTable = order.Word(header + elf->ShOffOffset, elf->WordSize);
  const UInt32 sectionEntry = order.U16(header + elf->ShEntSizeOffset);
  UInt64 sectionCount = order.U16(header + elf->ShNumOffset);
  const UInt64 programTable = order.Word(header + program->PhOffOffset, elf->WordSize);
  const UInt32 programEntry = order.U16(header + program->PhEntSizeOffset);
  UInt64 programCount = order.U16(header + program->PhNumOffset);
  end = elf->HeaderSize;

  // The section header table (section 0 holds the counts that do not fit
  // the file header; it is read only for them).
  if (sectionTable != 0) {
    if (sectionEntry < elf->SectionSize)
      return Unproven(&reason, "ELF: section header size %u (e_shentsize) is below %u",
                      sectionEntry, elf->SectionSize);
    if (sectionTable > length || length - sectionTable < elf->SectionSize)
      return Unproven(&reason,
                      "ELF: the section header table at %llu runs past the end of the file "
                      "(%llu bytes)",
                      Num(sectionTable), Num(length));
    if (sectionCount == 0 || programCount == kPnXNum) {
      const uint8_t* first = reader.Get(sectionTable, elf->SectionSize);
      if (!first)
        return Unproven(&reason, "ELF: section 0's header at %llu could not be read",
                        Num(sectionTable));
      if (sectionCount == 0)
        sectionCount = order.Word(first + elf->SectionSizeOffset, elf->WordSize);
      if (programCount == kPnXNum) programCount = order.U32(first + program->SectionInfoOffset);
    }
    if (sectionCount > (length - sectionTable) / sectionEntry)
      return Unproven(&reason,
                      "ELF: %llu sections of %u bytes at %llu run past the end of the file "
                      "(%llu bytes)",
                      Num(sectionCount), sectionEntry, Num(sectionTable), Num(length));
    end = std::max(end, sectionTable + sectionCount * sectionEntry);
  } else {
    sectionCount = 0;
  }

  // The program header table and the segments.
  if (programTable != 0 && programCount != 0) {
    if (programEntry < program->SegmentSize)
      return Unproven(&reason, "ELF: program header size %u (e_phentsize) is below %u",
                      programEntry, program->SegmentSize);
    if (programTable > length || programCount > (length - programTable) / programEntry)
      return Unproven(&reason,
                      "ELF: %llu program headers of %u bytes at %llu run past the end of the "
                      "file (%llu bytes)",
                      Num(programCount), programEntry, Num(programTable), Num(length));
    end = std::max(end, programTable + programCount * programEntry);
    THeaderReader table(stream, programTable + programCount * programEntry, kTableBlock,
                        kLargestTableBlock);
    for (UInt64 i = 0; i < programCount && end < length; ++i) {
      const UInt64 at = programTable + i * programEntry;
      const uint8_t* segment = reader.Held(at, program->SegmentSize);
      if (!segment) segment = table.Get(at, program->SegmentSize);
      if (!segment) return Unproven(&reason, "ELF: program header %llu could not be read", Num(i));
      const UInt64 offset = order.Word(segment + program->SegmentOffsetOffset, elf->WordSize);
      const UInt64 size = order.Word(segment + program->SegmentFileSizeOffset, elf->WordSize);
      if (size != 0) end = std::max(end, EndOf(offset, size));
    }
  }

  // The sections, when the tables leave bytes after them.
  if (end < length && sectionCount > 1) {
    THeaderReader table(stream, sectionTable + sectionCount * sectionEntry, kTableBlock,
                        kLargestTableBlock);
    for (UInt64 i = 1; i < sectionCount && end < length; ++i) {
      const UInt64 at = sectionTable + i * sectionEntry;
      const uint8_t* section = reader.Held(at, elf->SectionSize);
      if (!section) section = table.Get(at, elf->SectionSize);
      if (!section) return Unproven(&reason, "ELF: section %llu's header could not be read", Num(i));
      if (order.U32(section + elf->SectionTypeOffset) == kShtNoBits) continue;
      const UInt64 offset = order.Word(section + elf->SectionOffsetOffset, elf->WordSize);
      const UInt64 size = order.Word(section + elf->SectionSizeOffset, elf->WordSize);
      if (size != 0) end = std::max(end, EndOf(offset, size));
    }
  }
  return true;
}

// Mach-O: the load commands and the segments other than __LINKEDIT. The
// package that PyInstaller appends to a macOS program lies inside
// __LINKEDIT, which it grows over the package for code signing; the
// program's own bytes (its code and data) lie in the other segments.
bool MachOImageEnd(THeaderReader& reader, UInt64 length, UInt64& end, std::string& reason) {
  TMachOImage image;
  if (!WalkMachO(reader, 0, length, "Mach-O", "file", image, reason, true)) return false;
  end = image.ImageEnd;
  return true;
}

// Fat Mach-O: the furthest image end of its slices.
bool FatImageEnd(THeaderReader& reader, UInt64 length, UInt64& end, std::string& reason) {
  std::vector<TFatSlice> slices;
  UInt32 headersEnd = 0;
  if (!ReadFatSlices(reader, length, slices, headersEnd, reason)) return false;
  std::vector<TMachOImage> images;
  if (!WalkFatSlices(reader, slices, images, reason, true)) return false;
  end = headersEnd;
  for (UInt32 i = 0; i < slices.size(); ++i)
    end = std::max(end, EndOf(slices[i].Offset, images[i].ImageEnd));
  return true;
}

// The kind that the first four bytes name.
TqorExecutableKind KindOf(const uint8_t* start) {
  TByteOrder order{false};
  const UInt32 magic = LoadBE32(start);
  if (start[0] == 'M' && start[1] == 'Z') return TqorExecutableKind::PE;
  if (std::memcmp(start, kElfMagic, sizeof(kElfMagic)) == 0) return TqorExecutableKind::ELF;
  if (MachOHeaderSize(start, order) != 0) return TqorExecutableKind::MachO;
  if (magic == kFatMagic32 || magic == kFatMagic64) return TqorExecutableKind::FatMachO;
  return TqorExecutableKind::None;
}

}  // namespace

struct TqorExecutableLayout::TState {
  TState(IInStream* stream, UInt64 length)
      : Stream(stream), Length(length), Reader(stream, length, kHeaderWindow) {}
  IInStream* Stream;
  UInt64 Length;
  THeaderReader Reader;
  bool Started = false;
  const uint8_t* Start = nullptr;  // the first 4 bytes; null when the file is shorter
  TqorExecutableKind Kind = TqorExecutableKind::None;

  // Reads the first bytes once; false with the reason for a file that is
  // none of the kinds.
  bool Recognize(std::string& reason) {
    if (!Started) {
      Started = true;
      Start = Reader.Get(0, 4);
      if (Start) Kind = KindOf(Start);
    }
    if (!Start)
      return Unproven(&reason, "not an executable: the file is %llu bytes long", Num(Length));
    if (Kind == TqorExecutableKind::None)
      return Unproven(&reason, "not an executable: the file starts with %02X %02X %02X %02X",
                      Start[0], Start[1], Start[2], Start[3]);
    return true;
  }
};

TqorExecutableLayout::TqorExecutableLayout(IInStream* stream, UInt64 length)
    : FState(new TState(stream, length)) {}

TqorExecutableLayout::~TqorExecutableLayout() = default;

TqorExecutableKind TqorExecutableLayout::Kind() const { return FState->Kind; }

bool TqorExecutableLayout::FindPackageEnds(std::vector<TqorPackageEndCandidate>& candidates,
                                           std::string& reason) {
  candidates.clear();
  reason.clear();
  TState& s = *FState;
  if (!s.Recognize(reason)) return false;
  bool found = false;
  switch (s.Kind) {
    case TqorExecutableKind::PE: found = FindPe(s.Reader, s.Length, candidates, reason); break;
    case TqorExecutableKind::ELF:
      found = FindElf(s.Stream, s.Reader, s.Length, candidates, reason);
      break;
    case TqorExecutableKind::MachO:
      found = FindMachO(s.Reader, s.Length, candidates, reason);
      break;
    default: found = FindFatMachO(s.Reader, s.Length, candidates, reason); break;
  }
  if (found)
    reason.clear();
  else
    candidates.clear();
  return found;
}

bool TqorExecutableLayout::FindImageEnd(UInt64& end, std::string& reason) {
  end = 0;
  reason.clear();
  TState& s = *FState;
  if (!s.Recognize(reason)) return false;
  switch (s.Kind) {
    case TqorExecutableKind::PE: return PeImageEnd(s.Reader, s.Length, end, reason);
    case TqorExecutableKind::ELF: return ElfImageEnd(s.Stream, s.Reader, s.Length, end, reason);
    case TqorExecutableKind::MachO: return MachOImageEnd(s.Reader, s.Length, end, reason);
    default: return FatImageEnd(s.Reader, s.Length, end, reason);
  }
}

bool FindExecutablePackageEnds(IInStream* stream, UInt64 length,
                               std::vector<TqorPackageEndCandidate>& candidates,
                               std::string& reason) {
  TqorExecutableLayout layout(stream, length);
  return layout.FindPackageEnds(candidates, reason);
}

bool FindExecutableImageEnd(IInStream* stream, UInt64 length, UInt64& end, std::string& reason) {
  TqorExecutableLayout layout(stream, length);
  return layout.FindImageEnd(end, reason);
}

std::string MissedCandidatesReason(const std::vector<TqorPackageEndCandidate>& candidates) {
  if (candidates.empty()) return "no end to look before";
  const TqorExecutableKind kind = candidates.front().Kind;
  std::string reason = kind == TqorExecutableKind::PE         ? "PE"
                       : kind == TqorExecutableKind::ELF      ? "ELF"
                       : kind == TqorExecutableKind::MachO    ? "Mach-O"
                       : kind == TqorExecutableKind::FatMachO ? "Mach-O fat"
                                                              : "none";
  reason += ": no cookie ends at ";
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TqorPackageEndCandidate& c = candidates[i];
    if (c.MaxPadding == 0)
      reason += FormatText("%s%s (%llu)", i == 0 ? "" : ", nor at ", c.Where.c_str(), Num(c.End));
    else
      reason += FormatText("%s%s (%llu) or up to %u zero bytes before it",
                           i == 0 ? "" : ", nor at ", c.Where.c_str(), Num(c.End), c.MaxPadding);
  }
  return reason;
}
