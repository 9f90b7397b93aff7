#include "formats/executable/qorExecutableRewrite.h"

#include <cstring>

#include "formats/executable/qorHeaderReader.h"
#include "streams/qorSwap.h"

namespace {

// PE: the DOS header's pointer to the NT headers, the signature and the
// COFF header before the optional header; the data directories' place by
// the optional header's magic; the security directory is the fifth.
constexpr UInt32 kDosLfanewOffset = 0x3C;
constexpr UInt32 kNtHeadersBeforeOptional = 4 + 20;
constexpr UInt32 kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr UInt32 kPe32RvaCountOffset = 92, kPe32PlusRvaCountOffset = 108;
constexpr UInt32 kDataDirectorySize = 8;
constexpr UInt32 kSecurityDirectoryIndex = 4;
// A signed file's certificate table starts 8-aligned: fewer zero bytes than
// that between the data and the table are the signing's.
constexpr UInt32 kCertificateAlign = 8;

// ELF: the identification, then the file header's fields by class.
constexpr UInt32 kElfIdentSize = 16;
constexpr UInt32 kElfClassOffset = 4, kElfDataOffset = 5;
constexpr UInt32 kSectionNoBits = 8;  // SHT_NOBITS
constexpr UInt32 kEscapedIndex = 0xFFFF;  // SHN_XINDEX
// The largest alignment that the bytes after the data keep; a section that
// asks for more is refused.
constexpr UInt64 kMaxMovedAlign = 4096;
// Every move keeps what follows 16-aligned at least.
constexpr UInt64 kMinMovedAlign = 16;

struct TElfHeaderFields {
  UInt32 HeaderSize;
  UInt32 PhOff, PhEntSize, PhNum;
  UInt32 ShOff, ShEntSize, ShNum, ShStrNdx;
  UInt32 Width;  // of addresses, offsets and sizes
  // In a section header.
  UInt32 ShName, ShType, ShOffset, ShSize, ShLink, ShAlign, ShRecord;
  // In a program header.
  UInt32 POffset, PFileSz, PRecord;
};

constexpr TElfHeaderFields kElf32 = {52, 0x1C, 0x2A, 0x2C, 0x20, 0x2E, 0x30, 0x32, 4,
                                     0,  4,    16,   20,   24,   32,   40,   4,    16, 32};
constexpr TElfHeaderFields kElf64 = {64, 0x20, 0x36, 0x38, 0x28, 0x3A, 0x3C, 0x3E, 8,
                                     0,  4,    24,   32,   40,   48,   64,   8,    32, 56};

bool ReadBytes(IInStream* stream, UInt64 length, UInt64 offset, UInt64 size,
               std::vector<uint8_t>& out) {
  if (offset > length || size > length - offset || size > 0x7FFFFFFF) return false;
  return ReadRange(stream, offset, static_cast<UInt32>(size), out);
}

void PutWord(std::vector<uint8_t>& bytes, UInt64 value, UInt32 width, bool big) {
  bytes.resize(width);
  for (UInt32 i = 0; i < width; ++i) {
    const UInt32 shift = 8 * (big ? width - 1 - i : i);
    bytes[i] = static_cast<uint8_t>(value >> shift);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// PE checksum

void TqorPeChecksum::Add(const void* data, size_t size) {
  AddAt(FLength, data, size);
  FLength += size;
}

void TqorPeChecksum::AddAt(UInt64 offset, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    const UInt64 at = offset + i;
    const uint8_t b = at >= FField && at - FField < kPeChecksumSize ? 0 : p[i];
    FSum += (at & 1) ? UInt64(b) << 8 : UInt64(b);
  }
}

UInt32 TqorPeChecksum::Value() const {
  UInt64 sum = FSum;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UInt32>(sum + FLength);
}

// ---------------------------------------------------------------------------
// The plan

TqorExecutableRewrite::TqorExecutableRewrite(IInStream* stream, UInt64 length, UInt64 dataStart,
                                             UInt64 dataEnd, const TqorRewriteOptions& options)
    : FLength(length),
      FDataStart(dataStart),
      FDataEnd(dataEnd),
      FTailStart(dataEnd),
      FTailEnd(length) {
  if (dataStart > dataEnd || dataEnd > length)
    Refuse("the package (%llu to %llu) does not lie in the file of %llu bytes", Num(dataStart),
           Num(dataEnd), Num(length));
  TqorExecutableLayout layout(stream, length);
  std::vector<TqorPackageEndCandidate> ends;
  std::string reason;
  layout.FindPackageEnds(ends, reason);
  FKind = layout.Kind();
  switch (FKind) {
    case TqorExecutableKind::MachO:
    case TqorExecutableKind::FatMachO:
      Refuse("a macOS program's code signature covers its package, and a plug-in cannot sign it "
             "again: it stays read-only");
    case TqorExecutableKind::PE: PlanPe(stream, options); break;
    case TqorExecutableKind::ELF: PlanElf(stream); break;
    case TqorExecutableKind::None: break;
  }
  // The package lies after the program's image (an ELF section's bytes are
  // checked against the segments instead).
  if (FKind != TqorExecutableKind::None && dataStart > 0 && !FElfSection) {
    UInt64 imageEnd = 0;
    if (!layout.FindImageEnd(imageEnd, reason))
      Refuse("the program's headers do not hold: %s", reason.c_str());
    if (dataStart < imageEnd)
      Refuse("the package (from %llu) lies inside the program's image (it ends at %llu): its "
             "headers would have to grow with it",
             Num(dataStart), Num(imageEnd));
  }
}

void TqorExecutableRewrite::PlanPe(IInStream* stream, const TqorRewriteOptions& options) {
  std::vector<uint8_t> head;
  if (!ReadBytes(stream, FLength, kDosLfanewOffset, 4, head)) Refuse("PE: no DOS header");
  const UInt64 optional = UInt64(LoadLE32(head.data())) + kNtHeadersBeforeOptional;
  std::vector<uint8_t> opt;
  if (!ReadBytes(stream, FLength, optional, kPe32PlusRvaCountOffset + 4 + 16 * kDataDirectorySize,
                 opt) &&
      !ReadBytes(stream, FLength, optional, kPe32RvaCountOffset + 4, opt))
    Refuse("PE: the optional header at %llu is cut short", Num(optional));
  const UInt32 magic = LoadLE16(opt.data());
  if (magic != kPe32Magic && magic != kPe32PlusMagic)
    Refuse("PE: optional header magic 0x%X is neither PE32 nor PE32+", magic);
  FPeChecksum = true;
  FChecksumOffset = optional + kPeChecksumOffset;
  if (FChecksumOffset + kPeChecksumSize > FDataStart)
    Refuse("PE: the checksum field at %llu is not in the program before the package (from %llu)",
           Num(FChecksumOffset), Num(FDataStart));
  const UInt32 countOffset = magic == kPe32Magic ? kPe32RvaCountOffset : kPe32PlusRvaCountOffset;
  const UInt32 directories = LoadLE32(opt.data() + countOffset);
  const UInt64 security =
      UInt64(countOffset) + 4 + UInt64(kSecurityDirectoryIndex) * kDataDirectorySize;
  if (directories <= kSecurityDirectoryIndex || security + kDataDirectorySize > opt.size()) return;
  const UInt32 tableStart = LoadLE32(opt.data() + security);
  const UInt32 tableSize = LoadLE32(opt.data() + security + 4);
  if (tableStart == 0 || tableSize == 0) return;
  const UInt64 tableEnd = UInt64(tableStart) + tableSize;
  if (tableStart < FDataEnd)
    Refuse("PE: the certificate table (%u bytes at %u) does not follow the package (it ends at "
           "%llu)",
           tableSize, tableStart, Num(FDataEnd));
  if (!options.DropCertificate)
    Refuse("the program is signed (a certificate table of %u bytes at %u): the signature covers "
           "the package and cannot survive a rewrite; the switch -mcert=drop drops it",
           tableSize, tableStart);
  if (tableEnd != FLength)
    Refuse("PE: %llu bytes follow the certificate table (%u bytes at %u)",
           Num(FLength > tableEnd ? FLength - tableEnd : 0), tableSize, tableStart);
  // The table goes, and the zero bytes that aligned it after the package.
  FTailEnd = tableStart;
  std::vector<uint8_t> gap;
  if (tableStart - FDataEnd < kCertificateAlign &&
      ReadBytes(stream, FLength, FDataEnd, tableStart - FDataEnd, gap)) {
    bool zero = true;
    for (uint8_t b : gap) zero = zero && b == 0;
    if (zero) FTailEnd = FDataEnd;
  }
  FStubPatches.push_back({optional + security, std::vector<uint8_t>(kDataDirectorySize, 0)});
  FWarnings.push_back(FormatText("the certificate table (%u bytes) is dropped: the program is no "
                                 "longer signed",
                                 tableSize));
}

void TqorExecutableRewrite::PlanElf(IInStream* stream) {
  std::vector<uint8_t> ident;
  if (!ReadBytes(stream, FLength, 0, kElfIdentSize, ident)) Refuse("ELF: no identification");
  const uint8_t elfClass = ident[kElfClassOffset];
  if (elfClass != 1 && elfClass != 2) Refuse("ELF: class %u is neither 32- nor 64-bit", elfClass);
  const TElfHeaderFields& f = elfClass == 2 ? kElf64 : kElf32;
  FElfBig = ident[kElfDataOffset] == 2;
  const TByteOrder order{FElfBig};
  std::vector<uint8_t> header;
  if (!ReadBytes(stream, FLength, 0, f.HeaderSize, header)) Refuse("ELF: the file header is cut");
  const uint8_t* h = header.data();
  const UInt64 shoff = order.Word(h + f.ShOff, f.Width);
  const UInt32 shentsize = order.U16(h + f.ShEntSize);
  UInt64 shnum = order.U16(h + f.ShNum);
  UInt64 shstrndx = order.U16(h + f.ShStrNdx);
  const UInt64 phoff = order.Word(h + f.PhOff, f.Width);
  const UInt32 phentsize = order.U16(h + f.PhEntSize);
  const UInt32 phnum = order.U16(h + f.PhNum);

  // The segments the loader maps lie before the package.
  if (phnum > 0) {
    if (phentsize < f.PRecord) Refuse("ELF: e_phentsize %u is below %u", phentsize, f.PRecord);
    std::vector<uint8_t> table;
    if (!ReadBytes(stream, FLength, phoff, UInt64(phnum) * phentsize, table))
      Refuse("ELF: the program header table (%u entries at %llu) is not in the file", phnum,
             Num(phoff));
    for (UInt32 i = 0; i < phnum; ++i) {
      const uint8_t* p = table.data() + UInt64(i) * phentsize;
      const UInt64 offset = order.Word(p + f.POffset, f.Width);
      const UInt64 size = order.Word(p + f.PFileSz, f.Width);
      if (size > 0 && EndOf(offset, size) > FDataStart)
        Refuse("ELF: segment %u (%llu bytes at %llu) reaches into the package (from %llu) or "
               "past it",
               i, Num(size), Num(offset), Num(FDataStart));
    }
  }

  if (shoff == 0) return;
  if (shentsize < f.ShRecord) Refuse("ELF: e_shentsize %u is below %u", shentsize, f.ShRecord);
  std::vector<uint8_t> first;
  if (!ReadBytes(stream, FLength, shoff, f.ShRecord, first))
    Refuse("ELF: the section header table at %llu is not in the file", Num(shoff));
  if (shnum == 0) shnum = order.Word(first.data() + f.ShSize, f.Width);
  if (shstrndx == kEscapedIndex) shstrndx = order.U32(first.data() + f.ShLink);
  std::vector<uint8_t> table;
  if (shnum > FLength / shentsize ||
      !ReadBytes(stream, FLength, shoff, shnum * shentsize, table))
    Refuse("ELF: the section header table (%llu entries at %llu) is not in the file", Num(shnum),
           Num(shoff));
  const UInt64 tableEnd = shoff + table.size();
  if (shoff < FDataEnd && tableEnd > FDataStart)
    Refuse("ELF: the section header table (%llu to %llu) overlaps the package (%llu to %llu)",
           Num(shoff), Num(tableEnd), Num(FDataStart), Num(FDataEnd));

  // The section that holds the package: its bytes are exactly the package's,
  // and it is named "pydata".
  UInt64 names = 0, namesSize = 0;
  if (shstrndx < shnum) {
    const uint8_t* s = table.data() + shstrndx * shentsize;
    names = order.Word(s + f.ShOffset, f.Width);
    namesSize = order.Word(s + f.ShSize, f.Width);
  }
  UInt64 dataSection = shnum;
  for (UInt64 i = 0; i < shnum && dataSection == shnum; ++i) {
    const uint8_t* s = table.data() + i * shentsize;
    if (order.Word(s + f.ShOffset, f.Width) != FDataStart ||
        order.Word(s + f.ShSize, f.Width) != FDataEnd - FDataStart)
      continue;
    const UInt64 name = order.U32(s + f.ShName);
    std::vector<uint8_t> text;
    static const char kName[] = "pydata";
    if (name < namesSize && sizeof(kName) <= namesSize - name &&
        ReadBytes(stream, FLength, names + name, sizeof(kName), text) &&
        std::memcmp(text.data(), kName, sizeof(kName)) == 0)
      dataSection = i;
  }
  FElfSection = dataSection < shnum;
  FElfAlign = kMinMovedAlign;
  for (UInt64 i = 0; i < shnum; ++i) {
    const uint8_t* s = table.data() + i * shentsize;
    const UInt64 field = shoff + i * shentsize;
    const UInt64 offset = order.Word(s + f.ShOffset, f.Width);
    const UInt64 size = order.Word(s + f.ShSize, f.Width);
    if (i == dataSection) {
      FElfFields.push_back({field + f.ShSize, f.Width, size, true});
      continue;
    }
    const bool bytes = order.U32(s + f.ShType) != kSectionNoBits && size > 0;
    if (offset >= FDataEnd && (offset > FDataStart || FDataEnd > FDataStart)) {
      if (!FElfSection && bytes)
        Refuse("ELF: section %llu (at %llu) follows the package, which is in no section",
               Num(i), Num(offset));
      const UInt64 align = order.Word(s + f.ShAlign, f.Width);
      if (align > kMaxMovedAlign)
        Refuse("ELF: section %llu after the package asks for an alignment of %llu", Num(i),
               Num(align));
      if (align > FElfAlign && (align & (align - 1)) == 0) FElfAlign = align;
      FElfFields.push_back({field + f.ShOffset, f.Width, offset, false});
    } else if (bytes && EndOf(offset, size) > FDataStart) {
      Refuse("ELF: section %llu (%llu bytes at %llu) overlaps the package (%llu to %llu)", Num(i),
             Num(size), Num(offset), Num(FDataStart), Num(FDataEnd));
    }
  }
  UInt64 tail = ~UInt64(0);  // where the first bytes after the package lie
  if (shoff >= FDataEnd) {
    if (!FElfSection)
      Refuse("ELF: the section header table (at %llu) follows the package, which is in no "
             "section",
             Num(shoff));
    FElfFields.push_back({f.ShOff, f.Width, shoff, false});
    if (table.size() > 0) tail = shoff;
  }
  for (UInt64 i = 0; i < shnum; ++i) {
    const uint8_t* s = table.data() + i * shentsize;
    const UInt64 offset = order.Word(s + f.ShOffset, f.Width);
    if (i != dataSection && offset >= FDataEnd && order.U32(s + f.ShType) != kSectionNoBits &&
        order.Word(s + f.ShSize, f.Width) > 0 && offset < tail)
      tail = offset;
  }
  // Zero bytes between the package and them are alignment, made anew.
  std::vector<uint8_t> gap;
  if (tail != ~UInt64(0) && tail > FDataEnd && tail - FDataEnd <= kMaxMovedAlign &&
      ReadBytes(stream, FLength, FDataEnd, tail - FDataEnd, gap)) {
    bool zero = true;
    for (uint8_t b : gap) zero = zero && b == 0;
    if (zero) FTailStart = tail;
  }
}

void TqorExecutableRewrite::Finish(UInt64 newLength, UInt64& padding,
                                   std::vector<TqorBytePatch>& patches) {
  padding = 0;
  patches.clear();
  if (FKind != TqorExecutableKind::ELF || FElfFields.empty()) return;
  // The bytes after the package go to the first place after the new one
  // that keeps their alignment: they move by a multiple of it.
  bool moves = false;
  for (const TElfField& field : FElfFields) moves = moves || !field.IsSize;
  Int64 shift = 0;
  if (moves) {
    const UInt64 end = FDataStart + newLength;
    const UInt64 place = end + (FTailStart % FElfAlign + FElfAlign - end % FElfAlign) % FElfAlign;
    shift = static_cast<Int64>(place) - static_cast<Int64>(FTailStart);
    padding = place - end;
  }
  const UInt64 limit = FElfFields.front().Width == 4 ? 0xFFFFFFFFull : ~0ull;
  for (const TElfField& field : FElfFields) {
    const UInt64 value = field.IsSize ? newLength : field.Value + static_cast<UInt64>(shift);
    if (value > limit)
      Refuse("ELF: %llu does not fit the 32-bit field at %llu", Num(value), Num(field.Offset));
    TqorBytePatch patch{field.Offset, {}};
    PutWord(patch.Bytes, value, field.Width, FElfBig);
    patches.push_back(std::move(patch));
  }
}
