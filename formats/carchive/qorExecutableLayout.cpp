#include "formats/carchive/qorExecutableLayout.h"

#include <cstring>
#include <vector>

#include "streams/qor7zStreamUtils.h"

namespace {

// ---------------------------------------------------------------------------
// Reading headers

// How much the first read at a header takes: the whole header of any of the
// three kinds and, for most PE files, the NT headers too.
constexpr UInt32 kHeaderWindow = 4096;
// A section-name table up to this size is read whole; a larger one is read
// name by name.
constexpr UInt32 kSectionNamesWindow = 65536;

// A window over the stream: a range is read only when the window does not
// already hold it, and never past the end of the stream.
class THeaderReader {
 public:
  THeaderReader(IInStream* stream, UInt64 length, UInt32 window)
      : FStream(stream), FLength(length), FWindow(window) {}

  // The size bytes at offset; null when they do not lie inside the stream or
  // the stream delivers fewer. A failing read is raised with its code.
  const uint8_t* Get(UInt64 offset, UInt32 size);

 private:
  IInStream* FStream;
  UInt64 FLength;
  UInt32 FWindow;
  std::vector<uint8_t> FBuffer;
  UInt64 FStart = 0;
  UInt32 FFilled = 0;
};

const uint8_t* THeaderReader::Get(UInt64 offset, UInt32 size) {
  if (size > FLength || offset > FLength - size) return nullptr;
  if (offset >= FStart && offset - FStart <= FFilled && size <= FFilled - (offset - FStart))
    return FBuffer.data() + (offset - FStart);
  UInt64 left = FLength - offset;
  UInt32 n = left < FWindow ? static_cast<UInt32>(left) : FWindow;
  if (n < size) n = size;  // size <= left, checked above
  FFilled = 0;
  FBuffer.resize(n);
  CheckHResult(FStream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  if (CheckHResult(ReadExact(FStream, FBuffer.data(), n)) != S_OK) return nullptr;
  FStart = offset;
  FFilled = n;
  return FBuffer.data();
}

// Integers in either byte order.
struct TByteOrder {
  bool Big;

  UInt64 Read(const uint8_t* p, unsigned width) const {
    UInt64 v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[Big ? i : width - 1 - i];
    return v;
  }
  UInt32 U16(const uint8_t* p) const { return static_cast<UInt32>(Read(p, 2)); }
  UInt32 U32(const uint8_t* p) const { return static_cast<UInt32>(Read(p, 4)); }
  UInt64 U64(const uint8_t* p) const { return Read(p, 8); }
};

constexpr TByteOrder kLittleEndian{false};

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

bool FindPe(THeaderReader& reader, UInt64 length, TqorPackageEndCandidate& candidate) {
  const uint8_t* dos = reader.Get(0, kDosHeaderSize);
  if (!dos || dos[0] != 'M' || dos[1] != 'Z') return false;
  const UInt64 ntStart = kLittleEndian.U32(dos + kDosLfanewOffset);

  const uint8_t* nt = reader.Get(ntStart, kPeSignatureSize + kCoffHeaderSize + kOptionalMagicSize);
  if (!nt || std::memcmp(nt, kPeSignature, kPeSignatureSize) != 0) return false;
  const UInt32 optionalSize =
      kLittleEndian.U16(nt + kPeSignatureSize + kCoffSizeOfOptionalHeaderOffset);
  const UInt32 magic = kLittleEndian.U16(nt + kPeSignatureSize + kCoffHeaderSize);
  UInt32 countOffset;
  if (magic == kPe32Magic)
    countOffset = kPe32RvaCountOffset;
  else if (magic == kPe32PlusMagic)
    countOffset = kPe32PlusRvaCountOffset;
  else
    return false;
  const UInt32 directoriesOffset = countOffset + kRvaCountSize;
  const UInt32 securityOffset = directoriesOffset + kSecurityDirectoryIndex * kDataDirectorySize;
  const UInt32 needed = securityOffset + kDataDirectorySize;
  // The security entry must lie inside the optional header as declared.
  if (optionalSize < needed) return false;

  const UInt64 optionalStart = ntStart + kPeSignatureSize + kCoffHeaderSize;
  const uint8_t* optional = reader.Get(optionalStart, needed);
  if (!optional) return false;
  if (kLittleEndian.U32(optional + countOffset) <= kSecurityDirectoryIndex) return false;
  const UInt64 tableOffset = kLittleEndian.U32(optional + securityOffset);
  const UInt64 tableSize = kLittleEndian.U32(optional + securityOffset + 4);
  // Present, after the headers, and reaching exactly to the end of the file.
  if (tableSize == 0 || tableOffset > length || tableSize != length - tableOffset) return false;
  if (tableOffset < optionalStart + optionalSize) return false;
  candidate.Kind = TqorExecutableKind::PE;
  candidate.End = tableOffset;
  candidate.MaxPadding = kPeCertificatePadding;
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

bool FindElf(IInStream* stream, THeaderReader& reader, UInt64 length,
             TqorPackageEndCandidate& candidate) {
  const uint8_t* ident = reader.Get(0, kElfIdentSize);
  if (!ident || std::memcmp(ident, kElfMagic, sizeof(kElfMagic)) != 0) return false;
  const TElfClass* elf;
  if (ident[kElfClassOffset] == kElfClass32)
    elf = &kElf32;
  else if (ident[kElfClassOffset] == kElfClass64)
    elf = &kElf64;
  else
    return false;
  TByteOrder order{false};
  if (ident[kElfDataOffset] == kElfDataBig)
    order.Big = true;
  else if (ident[kElfDataOffset] != kElfDataLittle)
    return false;

  const uint8_t* header = reader.Get(0, elf->HeaderSize);
  if (!header) return false;
  const UInt64 tableOffset = order.Read(header + elf->ShOffOffset, elf->WordSize);
  const UInt32 entrySize = order.U16(header + elf->ShEntSizeOffset);
  UInt64 count = order.U16(header + elf->ShNumOffset);
  UInt64 namesIndex = order.U16(header + elf->ShStrNdxOffset);
  if (tableOffset == 0 || entrySize < elf->SectionSize) return false;

  const uint8_t* first = reader.Get(tableOffset, elf->SectionSize);
  if (!first) return false;
  if (count == 0) count = order.Read(first + elf->SectionSizeOffset, elf->WordSize);
  if (namesIndex == kShnXIndex)
    namesIndex = order.U32(first + elf->SectionLinkOffset);
  else if (namesIndex >= kShnLoReserve)
    return false;
  // The whole table inside the file; a names section other than section 0.
  if (count == 0 || count > (length - tableOffset) / entrySize) return false;
  if (namesIndex == 0 || namesIndex >= count) return false;

  const uint8_t* names = reader.Get(tableOffset + namesIndex * entrySize, elf->SectionSize);
  if (!names) return false;
  const UInt64 namesOffset = order.Read(names + elf->SectionOffsetOffset, elf->WordSize);
  const UInt64 namesSize = order.Read(names + elf->SectionSizeOffset, elf->WordSize);
  if (namesSize > length || namesOffset > length - namesSize) return false;
  if (namesSize < kPydataNameSize) return false;
  THeaderReader nameReader(stream, length, kPydataNameSize);
  if (namesSize <= kSectionNamesWindow &&
      !nameReader.Get(namesOffset, static_cast<UInt32>(namesSize)))
    return false;

  for (UInt64 i = 1; i < count; ++i) {
    const uint8_t* section = reader.Get(tableOffset + i * entrySize, elf->SectionSize);
    if (!section) return false;
    const UInt64 nameOffset = order.U32(section + elf->SectionNameOffset);
    if (nameOffset > namesSize - kPydataNameSize) continue;
    const uint8_t* name = nameReader.Get(namesOffset + nameOffset, kPydataNameSize);
    if (!name) return false;
    if (std::memcmp(name, kPydataName, kPydataNameSize) != 0) continue;
    // The first section of that name is the package.
    if (order.U32(section + elf->SectionTypeOffset) == kShtNoBits) return false;
    const UInt64 offset = order.Read(section + elf->SectionOffsetOffset, elf->WordSize);
    const UInt64 size = order.Read(section + elf->SectionSizeOffset, elf->WordSize);
    if (size > length || offset > length - size) return false;
    candidate.Kind = TqorExecutableKind::ELF;
    candidate.End = offset + size;
    candidate.MaxPadding = 0;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Mach-O (thin): the header, then sizeofcmds bytes of ncmds load commands,
// each starting with its type and its size. LC_CODE_SIGNATURE gives the file
// offset and size of the code signature.

constexpr UInt32 kMachOMagic32 = 0xFEEDFACE;
constexpr UInt32 kMachOMagic64 = 0xFEEDFACF;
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

bool FindMachO(THeaderReader& reader, UInt64 length, TqorPackageEndCandidate& candidate) {
  const uint8_t* magic = reader.Get(0, 4);
  if (!magic) return false;
  UInt32 headerSize = 0;
  TByteOrder order{false};
  for (bool big : {false, true}) {
    order.Big = big;
    const UInt32 value = order.U32(magic);
    if (value == kMachOMagic32) headerSize = kMachOHeaderSize32;
    if (value == kMachOMagic64) headerSize = kMachOHeaderSize64;
    if (headerSize != 0) break;
  }
  if (headerSize == 0) return false;  // fat files too: several images, no single end

  const uint8_t* header = reader.Get(0, headerSize);
  if (!header) return false;
  const UInt32 commandCount = order.U32(header + kMachONCmdsOffset);
  UInt32 left = order.U32(header + kMachOSizeOfCmdsOffset);
  if (left > length - headerSize) return false;
  if (commandCount > left / kLoadCommandHeaderSize) return false;

  UInt64 at = headerSize;
  for (UInt32 i = 0; i < commandCount; ++i) {
    if (left < kLoadCommandHeaderSize) return false;
    const uint8_t* command = reader.Get(at, kLoadCommandHeaderSize);
    if (!command) return false;
    const UInt32 type = order.U32(command);
    const UInt32 size = order.U32(command + kLoadCommandSizeOffset);
    if (size < kLoadCommandHeaderSize || size > left) return false;
    if (type == kLcCodeSignature) {
      if (size < kLinkEditCommandSize) return false;
      command = reader.Get(at, kLinkEditCommandSize);
      if (!command) return false;
      const UInt64 dataOffset = order.U32(command + kLinkEditDataOffOffset);
      const UInt64 dataSize = order.U32(command + kLinkEditDataSizeOffset);
      if (dataSize > length || dataOffset > length - dataSize) return false;
      candidate.Kind = TqorExecutableKind::MachO;
      candidate.End = dataOffset;
      candidate.MaxPadding = kMachOSignaturePadding;
      return true;
    }
    at += size;
    left -= size;
  }
  return false;
}

}  // namespace

bool FindExecutablePackageEnd(IInStream* stream, UInt64 length,
                              TqorPackageEndCandidate& candidate) {
  candidate = TqorPackageEndCandidate{};
  THeaderReader reader(stream, length, kHeaderWindow);
  const uint8_t* start = reader.Get(0, 4);
  if (!start) return false;
  bool found = false;
  if (start[0] == 'M' && start[1] == 'Z')
    found = FindPe(reader, length, candidate);
  else if (std::memcmp(start, kElfMagic, sizeof(kElfMagic)) == 0)
    found = FindElf(stream, reader, length, candidate);
  else
    found = FindMachO(reader, length, candidate);
  if (!found) candidate = TqorPackageEndCandidate{};
  return found;
}
