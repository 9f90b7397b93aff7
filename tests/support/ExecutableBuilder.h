// Builds small executables in memory for tests and the benchmark: a PE
// (optionally signed: a certificate table at the end), an ELF file (the
// package as section "pydata", the section header table at the end) and a
// thin Mach-O file (optionally signed: a code signature at the end), each
// with a package where PyInstaller puts it, or none; and universal (fat)
// Mach-O files laid out as lipo lays them out.
//
// Every field that a reader checks has an override, so that a test can make
// one of them wrong and keep the rest well formed. The builders know nothing
// of packages: the package is bytes handed in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testexe {

typedef std::vector<uint8_t> Bytes;

// Bytes that look like something (not zeros), the same for the same seed.
inline Bytes Filler(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Puts integers of one byte order at fixed offsets, growing the buffer.
struct TWriter {
  Bytes& B;
  bool Big;

  void Put(size_t at, uint64_t value, unsigned width) {
    if (B.size() < at + width) B.resize(at + width, 0);
    for (unsigned i = 0; i < width; ++i) {
      unsigned shift = 8 * (Big ? width - 1 - i : i);
      B[at + i] = static_cast<uint8_t>(value >> shift);
    }
  }
  void Text(size_t at, const std::string& text) {
    if (B.size() < at + text.size()) B.resize(at + text.size(), 0);
    std::copy(text.begin(), text.end(), B.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void Copy(size_t at, const Bytes& bytes) {
    if (B.size() < at + bytes.size()) B.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), B.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

inline void Append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

inline size_t AlignUp(size_t n, size_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// An executable, and where things lie in it.
struct TBuilt {
  Bytes File;
  uint64_t PackageStart = 0;
  uint64_t PackageEnd = 0;
  uint64_t StructureEnd = 0;  // where the structure says the package ends at the latest
  // ELF: the section header table and the section names.
  uint64_t SectionTableAt = 0;
  uint64_t NamesAt = 0;
  uint64_t NamesSize = 0;
};

// ---------------------------------------------------------------------------
// PE: DOS header (with its stub message), NT headers at 0x80, the section
// headers; the sections' data from SectionsAt, each padded to the file
// alignment (0x200); the package; zero padding to 8 bytes and the
// certificate table.

constexpr size_t kPeNtHeadersAt = 0x80;
constexpr size_t kPeFileAlignment = 0x200;

struct TPeSection {
  TPeSection(std::string name, Bytes data, std::optional<uint64_t> rawSize = std::nullopt,
             std::optional<uint64_t> rawPointer = std::nullopt)
      : Name(std::move(name)),
        Data(std::move(data)),
        RawSizeField(rawSize),
        RawPointerField(rawPointer) {}
  std::string Name;
  Bytes Data;
  // What the section header says (the data stay where they are laid out).
  std::optional<uint64_t> RawSizeField;
  std::optional<uint64_t> RawPointerField;
};

inline Bytes PeReturnOnly() {
  Bytes code(kPeFileAlignment, 0);
  code[0] = 0xC3;  // ret
  return code;
}

struct TPeLayout {
  bool Plus = true;
  std::vector<TPeSection> Sections = {{".text", PeReturnOnly()}};
  size_t SectionsAt = 0x200;            // SizeOfHeaders: where the first section's data starts
  Bytes Package;                        // after the sections
  std::optional<uint64_t> LfanewField;  // what e_lfanew says (the headers stay at 0x80)
  bool Signature = true;                // "PE\0\0"
  uint32_t OptionalMagic = 0;           // 0: 0x20B for PE32+, 0x10B for PE32
  uint32_t RvaCount = 16;
  std::optional<uint64_t> OptionalSize;  // SizeOfOptionalHeader; default: 16 directories
  bool CertificateTable = true;          // the table's bytes follow the package
  bool Signed = true;                    // the security directory points at them
  std::optional<uint64_t> Padding;       // zero bytes after the package; default: to 8
  std::optional<uint64_t> NonZeroPaddingAt;
  std::optional<uint64_t> TableOffset;  // what the security directory says
  std::optional<uint64_t> TableSize;
  size_t TableLength = 40;  // bytes of the certificate table
  Bytes After;              // bytes after the certificate table
  size_t TruncateTo = 0;    // cut the file to this length (0: no)
};

inline TBuilt BuildPe(const TPeLayout& s) {
  TBuilt out;
  Bytes& f = out.File;
  f.assign(s.SectionsAt, 0);
  TWriter w{f, false};
  w.Text(0, "MZ");
  w.Put(0x3C, s.LfanewField.value_or(kPeNtHeadersAt), 4);
  w.Text(0x40, "This program cannot be run in DOS mode.\r\r\n$");
  const size_t nt = kPeNtHeadersAt;
  if (s.Signature) w.Text(nt, std::string("PE\0\0", 4));
  w.Put(nt + 4, s.Plus ? 0x8664 : 0x14C, 2);  // machine
  w.Put(nt + 6, s.Sections.size(), 2);
  const uint32_t standardSize = (s.Plus ? 112 : 96) + 16 * 8;
  const size_t optionalSize = s.OptionalSize.value_or(standardSize);
  w.Put(nt + 20, optionalSize, 2);
  w.Put(nt + 22, s.Plus ? 0x22 : 0x102, 2);  // executable image
  const size_t opt = nt + 24;
  w.Put(opt, s.OptionalMagic ? s.OptionalMagic : (s.Plus ? 0x20B : 0x10B), 2);
  w.Put(opt + 16, 0x1000, 4);  // entry point
  if (s.Plus)
    w.Put(opt + 24, 0x140000000ull, 8);
  else
    w.Put(opt + 28, 0x400000, 4);
  w.Put(opt + 32, 0x1000, 4);  // section alignment
  w.Put(opt + 36, kPeFileAlignment, 4);
  w.Put(opt + 56, 0x1000 * (s.Sections.size() + 1), 4);  // size of image
  w.Put(opt + 60, s.SectionsAt, 4);                      // size of headers
  w.Put(opt + 68, 3, 2);                                 // console subsystem
  const size_t countAt = opt + (s.Plus ? 108 : 92);
  w.Put(countAt, s.RvaCount, 4);
  const size_t securityAt = countAt + 4 + 4 * 8;
  for (size_t i = 0; i < s.Sections.size(); ++i) {
    const TPeSection& section = s.Sections[i];
    const size_t header = opt + standardSize + 40 * i;
    const size_t raw = f.size();
    Append(f, section.Data);
    f.resize(AlignUp(f.size(), kPeFileAlignment), 0);
    w.Text(header, section.Name);
    w.Put(header + 8, section.Data.size(), 4);                             // VirtualSize
    w.Put(header + 12, 0x1000 * (i + 1), 4);                               // VirtualAddress
    w.Put(header + 16, section.RawSizeField.value_or(f.size() - raw), 4);  // SizeOfRawData
    w.Put(header + 20, section.RawPointerField.value_or(raw), 4);          // PointerToRawData
    w.Put(header + 36, i == 0 ? 0x60000020 : 0x40000040, 4);
  }

  out.PackageStart = f.size();
  Append(f, s.Package);
  out.PackageEnd = f.size();
  out.StructureEnd = f.size();
  if (s.CertificateTable) {
    const size_t padding = s.Padding.value_or((8 - f.size() % 8) % 8);
    f.resize(f.size() + padding, 0);
    if (s.NonZeroPaddingAt) f[out.PackageEnd + *s.NonZeroPaddingAt] = 0x01;
    const size_t tableAt = f.size();
    out.StructureEnd = tableAt;
    f.resize(tableAt + s.TableLength, 0);
    w.Put(tableAt, s.TableLength, 4);  // dwLength
    w.Put(tableAt + 4, 0x0200, 2);     // revision 2.0
    w.Put(tableAt + 6, 0x0002, 2);     // PKCS#7 signed data
    w.Copy(tableAt + 8, Filler(s.TableLength - 8, 77));
    Append(f, s.After);
    if (s.Signed) {
      w.Put(securityAt, s.TableOffset.value_or(tableAt), 4);
      w.Put(securityAt + 4, s.TableSize.value_or(s.TableLength), 4);
    }
  }
  if (s.TruncateTo) f.resize(s.TruncateTo);
  return out;
}

// ---------------------------------------------------------------------------
// ELF: the file header; the sections' data from ContentsAt (the program's
// sections, then the package as a section of its own); the section names;
// the section header table (8-aligned), as linkers lay it out at the end:
// the null section, the program's sections, the package's section, the
// empty sections, the names' section (".shstrtab"). Counts and indexes from
// 0xFF00 on go into section 0 (sh_size, sh_link), as the format escapes
// them.

constexpr uint32_t kShtProgBits = 1;
constexpr uint32_t kShtStrTab = 3;
constexpr uint32_t kShtNoBits = 8;

struct TElfSection {
  std::string Name;
  uint32_t Type = kShtProgBits;
  Bytes Data;               // in the file, unless the type is SHT_NOBITS
  uint64_t NoBitsSize = 0;  // the size of an SHT_NOBITS section
};

struct TElfLayout {
  bool Is64 = true;
  bool Big = false;
  std::vector<TElfSection> Sections = {{".text", kShtProgBits, Filler(0x40, 5), 0}};
  size_t ContentsAt = 0x100;   // where the first section's data starts
  bool PackageSection = true;  // a section for the package (named Name)
  Bytes Package;
  bool XIndex = false;     // e_shstrndx = SHN_XINDEX, the index in section 0's sh_link
  bool ZeroCount = false;  // e_shnum = 0, the count in section 0's sh_size
  std::string Name = "pydata";
  bool SharedName = false;  // the name is the tail of "xpydata"
  size_t NamesFill = 0;     // zero bytes in the names section before the names
  size_t DecoyNames = 0;    // "pydata" names that no section uses, before the others
  uint32_t PydataType = kShtProgBits;
  Bytes InSectionAfter;                  // bytes in the package's section after the package
  std::optional<uint64_t> PydataOffset;  // what the package section's header says
  std::optional<uint64_t> PydataSize;
  std::optional<uint64_t> PydataNameOffset;
  int Class = -1;  // e_ident class byte; -1: by Is64
  int Data = -1;   // e_ident data byte; -1: by Big
  std::optional<uint64_t> TableOffsetField;
  std::optional<uint64_t> EntrySizeField;
  std::optional<uint64_t> CountField;
  std::optional<uint64_t> NamesIndexField;
  std::optional<uint64_t> Section0Size;
  std::optional<uint64_t> Section0Link;
  std::optional<uint64_t> NamesOffset;  // what the names section's header says
  std::optional<uint64_t> NamesSize;
  size_t EmptySections = 0;  // sections without name, type or data before the names
  bool PydataLast = false;   // the package's section comes last, after the names
  // Program headers (PT_LOAD: file offset, size in the file), right after
  // the file header; they must end before ContentsAt.
  std::vector<std::pair<uint64_t, uint64_t>> Segments;
};

inline TBuilt BuildElf(const TElfLayout& s) {
  TBuilt out;
  Bytes& f = out.File;
  TWriter w{f, s.Big};
  const unsigned word = s.Is64 ? 8 : 4;
  const size_t entrySize = s.Is64 ? 64 : 40;
  f.assign(s.ContentsAt, 0);
  f[0] = 0x7F;
  w.Text(1, "ELF");
  f[4] = static_cast<uint8_t>(s.Class >= 0 ? s.Class : (s.Is64 ? 2 : 1));
  f[5] = static_cast<uint8_t>(s.Data >= 0 ? s.Data : (s.Big ? 2 : 1));
  f[6] = 1;                       // version
  w.Put(16, 2, 2);                // executable
  w.Put(18, s.Is64 ? 62 : 3, 2);  // machine
  w.Put(20, 1, 4);

  // The sections' data.
  std::vector<uint64_t> offsets;
  for (const TElfSection& section : s.Sections) {
    offsets.push_back(f.size());
    if (section.Type != kShtNoBits) Append(f, section.Data);
  }
  out.PackageStart = f.size();
  Append(f, s.Package);
  out.PackageEnd = f.size();
  Append(f, s.InSectionAfter);
  const size_t sectionEnd = f.size();
  out.StructureEnd = sectionEnd;

  // The section names.
  Bytes names(1 + s.NamesFill, 0);
  auto addName = [&](const std::string& n) {
    size_t at = names.size();
    names.insert(names.end(), n.begin(), n.end());
    names.push_back(0);
    return at;
  };
  for (size_t i = 0; i < s.DecoyNames; ++i) addName("pydata");
  std::vector<size_t> nameOffsets;
  for (const TElfSection& section : s.Sections)
    nameOffsets.push_back(section.Name.empty() ? 0 : addName(section.Name));
  size_t pydataName = 0;
  if (s.PackageSection) {
    pydataName = s.SharedName ? addName("x" + s.Name) + 1 : addName(s.Name);
    if (s.PydataNameOffset) pydataName = *s.PydataNameOffset;
  }
  const size_t namesName = addName(".shstrtab");
  const size_t namesAt = f.size();
  Append(f, names);
  out.NamesAt = namesAt;
  out.NamesSize = names.size();

  // The section header table.
  f.resize(AlignUp(f.size(), 8), 0);
  const size_t table = f.size();
  out.SectionTableAt = table;
  const size_t packageSections = s.PackageSection ? 1 : 0;
  const size_t count = 1 + s.Sections.size() + packageSections + s.EmptySections + 1;
  const size_t namesIndex = count - 1 - (s.PydataLast ? packageSections : 0);
  const size_t pydataIndex = s.PydataLast ? count - 1 : 1 + s.Sections.size();
  f.resize(table + count * entrySize, 0);
  const size_t nameOff = 0, typeOff = 4, offsetOff = s.Is64 ? 24 : 16;
  const size_t sizeOff = s.Is64 ? 32 : 20, linkOff = s.Is64 ? 40 : 24;
  auto section = [&](size_t i, size_t name, uint32_t type, uint64_t offset, uint64_t size) {
    const size_t at = table + i * entrySize;
    w.Put(at + nameOff, name, 4);
    w.Put(at + typeOff, type, 4);
    w.Put(at + offsetOff, offset, word);
    w.Put(at + sizeOff, size, word);
  };
  for (size_t i = 0; i < s.Sections.size(); ++i) {
    const TElfSection& program = s.Sections[i];
    section(1 + i, nameOffsets[i], program.Type, offsets[i],
            program.Type == kShtNoBits ? program.NoBitsSize : program.Data.size());
  }
  if (s.PackageSection)
    section(pydataIndex, pydataName, s.PydataType, s.PydataOffset.value_or(out.PackageStart),
            s.PydataSize.value_or(sectionEnd - out.PackageStart));
  section(namesIndex, namesName, kShtStrTab, s.NamesOffset.value_or(namesAt),
          s.NamesSize.value_or(names.size()));
  // Section 0 carries the escapes.
  const bool zeroCount = s.ZeroCount || count >= 0xFF00;
  const bool xIndex = s.XIndex || namesIndex >= 0xFF00;
  w.Put(table + sizeOff, s.Section0Size.value_or(zeroCount ? count : 0), word);
  w.Put(table + linkOff, s.Section0Link.value_or(xIndex ? namesIndex : 0), 4);

  if (!s.Segments.empty()) {
    const size_t headerSize = s.Is64 ? 64 : 52;
    const size_t programSize = s.Is64 ? 56 : 32;
    w.Put(s.Is64 ? 0x20 : 0x1C, headerSize, word);      // e_phoff
    w.Put(s.Is64 ? 0x36 : 0x2A, programSize, 2);        // e_phentsize
    w.Put(s.Is64 ? 0x38 : 0x2C, s.Segments.size(), 2);  // e_phnum
    for (size_t i = 0; i < s.Segments.size(); ++i) {
      const size_t at = headerSize + i * programSize;
      w.Put(at, 1, 4);                                             // PT_LOAD
      w.Put(at + (s.Is64 ? 8 : 4), s.Segments[i].first, word);     // p_offset
      w.Put(at + (s.Is64 ? 32 : 16), s.Segments[i].second, word);  // p_filesz
    }
  }
  const size_t shoffAt = s.Is64 ? 0x28 : 0x20;
  const size_t fieldsAt = s.Is64 ? 0x34 : 0x28;  // e_ehsize, then the entry sizes and counts
  w.Put(shoffAt, s.TableOffsetField.value_or(table), word);
  w.Put(fieldsAt, s.Is64 ? 64 : 52, 2);
  w.Put(fieldsAt + 6, s.EntrySizeField.value_or(entrySize), 2);
  w.Put(fieldsAt + 8, s.CountField.value_or(zeroCount ? 0 : count), 2);
  w.Put(fieldsAt + 10, s.NamesIndexField.value_or(xIndex ? 0xFFFF : namesIndex), 2);
  return out;
}

// ---------------------------------------------------------------------------
// Mach-O (thin): the header, the load commands (LC_CODE_SIGNATURE last),
// the code at CodeAt, the package, zero padding to 16 bytes and the code
// signature.

constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSymtab = 0x2;
constexpr uint32_t kLcDysymtab = 0xB;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kLcUuid = 0x1B;
constexpr uint32_t kLcCodeSignature = 0x1D;
constexpr uint32_t kLcFunctionStarts = 0x26;
constexpr uint32_t kLcMain = 0x80000028;
constexpr uint32_t kCpuTypeI386 = 7;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007;
constexpr uint32_t kCpuTypeArm64 = 0x0100000C;
constexpr size_t kMachOSignatureLength = 48;

struct TMachOCommand {
  TMachOCommand(uint32_t type, uint32_t size, std::string segment = std::string(),
                uint64_t fileOffset = 0, uint64_t fileSize = 0)
      : Type(type),
        Size(size),
        Segment(std::move(segment)),
        FileOffset(fileOffset),
        FileSize(fileSize) {}
  uint32_t Type;
  uint32_t Size;
  std::string Segment;  // a segment's name
  // A segment's place in the file (written when the command is a segment).
  uint64_t FileOffset = 0;
  uint64_t FileSize = 0;
};

struct TMachOLayout {
  bool Is64 = true;
  bool Big = false;
  uint32_t CpuType = 0;  // 0: arm64 for 64-bit, i386 for 32-bit
  uint32_t CpuSubtype = 0;
  std::vector<TMachOCommand> Commands = {{kLcSymtab, 24, ""}, {kLcFunctionStarts, 16, ""}};
  size_t CodeAt = 0x100;
  Bytes Code = Filler(0x80, 6);
  Bytes Package;
  bool SignatureBlob = true;        // the signature's bytes follow the package
  bool Signed = true;               // LC_CODE_SIGNATURE points at them
  std::optional<uint64_t> Padding;  // default: to a multiple of 16
  std::optional<uint64_t> NonZeroPaddingAt;
  std::optional<uint64_t> DataOffset;  // what LC_CODE_SIGNATURE says
  std::optional<uint64_t> DataSize;
  uint32_t SignatureCommandSize = 16;
  std::optional<uint32_t> FirstCommandSizeField;
  std::optional<uint64_t> CommandCountField;
  std::optional<uint64_t> CommandsSizeField;
};

inline TBuilt BuildMachO(const TMachOLayout& s) {
  TBuilt out;
  Bytes& f = out.File;
  TWriter w{f, s.Big};
  f.assign(s.CodeAt, 0);
  w.Put(0, s.Is64 ? 0xFEEDFACF : 0xFEEDFACE, 4);
  w.Put(4, s.CpuType ? s.CpuType : (s.Is64 ? kCpuTypeArm64 : kCpuTypeI386), 4);
  w.Put(8, s.CpuSubtype, 4);
  w.Put(12, 2, 4);  // executable
  size_t at = s.Is64 ? 32 : 28;
  const size_t first = at;
  uint32_t count = 0;
  for (const TMachOCommand& command : s.Commands) {
    w.Put(at, command.Type, 4);
    w.Put(at + 4, count == 0 && s.FirstCommandSizeField ? *s.FirstCommandSizeField : command.Size,
          4);
    if (!command.Segment.empty()) w.Text(at + 8, command.Segment);
    if (command.Type == kLcSegment64) {
      w.Put(at + 40, command.FileOffset, 8);
      w.Put(at + 48, command.FileSize, 8);
    } else if (command.Type == kLcSegment) {
      w.Put(at + 32, command.FileOffset, 4);
      w.Put(at + 36, command.FileSize, 4);
    }
    at += command.Size;
    ++count;
  }
  size_t signatureCommand = 0;
  if (s.Signed) {
    signatureCommand = at;
    w.Put(at, kLcCodeSignature, 4);
    w.Put(at + 4, s.SignatureCommandSize, 4);
    at += 16;
    ++count;
  }
  w.Put(16, s.CommandCountField.value_or(count), 4);
  w.Put(20, s.CommandsSizeField.value_or(at - first), 4);
  f.resize(std::max(f.size(), s.CodeAt), 0);
  w.Copy(s.CodeAt, s.Code);

  out.PackageStart = f.size();
  Append(f, s.Package);
  out.PackageEnd = f.size();
  out.StructureEnd = f.size();
  if (s.SignatureBlob) {
    const size_t padding = s.Padding.value_or((16 - f.size() % 16) % 16);
    f.resize(f.size() + padding, 0);
    if (s.NonZeroPaddingAt) f[out.PackageEnd + *s.NonZeroPaddingAt] = 0x01;
    const size_t signatureAt = f.size();
    out.StructureEnd = signatureAt;
    TWriter be{f, true};
    be.Put(signatureAt, 0xFADE0CC0, 4);  // an embedded signature blob
    be.Put(signatureAt + 4, kMachOSignatureLength, 4);
    Append(f, Filler(kMachOSignatureLength - 8, 8));
    if (s.Signed) {
      w.Put(signatureCommand + 8, s.DataOffset.value_or(signatureAt), 4);
      w.Put(signatureCommand + 12, s.DataSize.value_or(kMachOSignatureLength), 4);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Universal (fat) Mach-O, as lipo writes it: the fat header (big-endian:
// magic, nfat_arch), one entry per slice (cputype, cpusubtype, offset,
// size, align; 64-bit entries have 64-bit offset and size and a reserved
// word), each slice at the next multiple of 2^align, zero bytes between,
// the last slice ending the file.

constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatMagic64 = 0xCAFEBABF;

struct TFatSlice {
  uint32_t CpuType = kCpuTypeArm64;
  uint32_t CpuSubtype = 0;
  Bytes Image;
  uint32_t Align = 14;
  std::optional<uint64_t> OffsetField;  // what the entry says
  std::optional<uint64_t> SizeField;
  std::optional<uint32_t> AlignField;
};

struct TFatLayout {
  bool Is64 = false;  // 64-bit entries (magic 0xCAFEBABF)
  std::vector<TFatSlice> Slices;
  std::optional<uint32_t> ArchCountField;
  Bytes After;  // bytes after the last slice
};

struct TFatBuilt {
  Bytes File;
  std::vector<uint64_t> SliceOffsets;
};

inline TFatBuilt BuildFat(const TFatLayout& s) {
  TFatBuilt out;
  Bytes& f = out.File;
  TWriter w{f, true};
  const size_t entrySize = s.Is64 ? 32 : 20;
  w.Put(0, s.Is64 ? kFatMagic64 : kFatMagic, 4);
  w.Put(4, s.ArchCountField.value_or(s.Slices.size()), 4);
  f.resize(8 + entrySize * s.Slices.size(), 0);
  for (size_t i = 0; i < s.Slices.size(); ++i) {
    const TFatSlice& slice = s.Slices[i];
    const size_t offset = AlignUp(f.size(), size_t(1) << slice.Align);
    f.resize(offset, 0);
    Append(f, slice.Image);
    out.SliceOffsets.push_back(offset);
    const size_t entry = 8 + entrySize * i;
    const unsigned word = s.Is64 ? 8 : 4;
    w.Put(entry, slice.CpuType, 4);
    w.Put(entry + 4, slice.CpuSubtype, 4);
    w.Put(entry + 8, slice.OffsetField.value_or(offset), word);
    w.Put(entry + 8 + word, slice.SizeField.value_or(slice.Image.size()), word);
    w.Put(entry + 8 + 2 * word, slice.AlignField.value_or(slice.Align), 4);
  }
  Append(f, s.After);
  return out;
}

}  // namespace testexe
