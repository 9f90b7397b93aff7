#include "formats/executable/qorMachOLayout.h"

#include <algorithm>
#include <cstring>

#include "plugin/qor7zUtils.h"

namespace {

// Mach-O (thin): the header, then sizeofcmds bytes of ncmds load commands,
// each starting with its type and its size. LC_CODE_SIGNATURE gives the
// offset (from the image's start) and size of the code signature; segment
// commands name the segment, its bytes in the file and its sections.
constexpr UInt32 kMachOMagic32 = 0xFEEDFACE, kMachOMagic64 = 0xFEEDFACF;
constexpr UInt32 kMachOMagicSize = 4;
constexpr UInt32 kMachOHeaderSize32 = 28, kMachOHeaderSize64 = 32;
constexpr UInt32 kMachONCmdsOffset = 16;
constexpr UInt32 kMachOSizeOfCmdsOffset = 20;
constexpr UInt32 kLoadCommandHeaderSize = 8;  // cmd, cmdsize
constexpr UInt32 kLoadCommandSizeOffset = 4;
constexpr UInt32 kLcCodeSignature = 0x1D;
constexpr UInt32 kLinkEditCommandSize = 16;  // cmd, cmdsize, dataoff, datasize
constexpr UInt32 kLinkEditDataOffOffset = 8, kLinkEditDataSizeOffset = 12;
constexpr UInt32 kLcSegment = 0x1, kLcSegment64 = 0x19;
constexpr UInt32 kNameSize = 16;  // of segment and section names
constexpr UInt32 kSegmentNameOffset = 8;

// Where the fields of a segment command and its sections lie in the two
// forms.
struct TSegmentForm {
  UInt32 CommandSize;  // the smallest segment command: up to its sections
  UInt32 FileOffOffset;
  UInt32 SectionCountOffset;
  UInt32 SectionSize;
  UInt32 SectionSegmentNameOffset;
  UInt32 SectionSizeOffset;
  UInt32 SectionOffsetOffset;
  bool Wide;  // 64-bit addresses and sizes
};
constexpr TSegmentForm kSegment32 = {56, 32, 48, 68, 16, 36, 40, false};
constexpr TSegmentForm kSegment64 = {72, 40, 64, 80, 16, 40, 48, true};

// The segment that PyInstaller grows over the package it appends.
constexpr char kLinkEditSegment[kNameSize] = "__LINKEDIT";
// The sections kept of an image for lookups by name; more is no linker's work.
constexpr size_t kMaxSections = 1024;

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
constexpr UInt32 kFatMagic32 = 0xCAFEBABE, kFatMagic64 = 0xCAFEBABF;
constexpr UInt32 kFatHeaderSize = 8, kFatArchCountOffset = 4;
constexpr UInt32 kFatArchSize32 = 20, kFatArchSize64 = 32;
constexpr UInt32 kFatArchOffsetOffset = 8;
constexpr UInt32 kMaxFatArchs = 32;  // more architectures than any toolchain builds
constexpr UInt32 kMaxFatAlign = 20;  // 2^20: well above the page sizes lipo aligns to

// A 16-byte name field as the text it holds.
std::string NameField(const uint8_t* field) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, std::find(text, text + kNameSize, '\0'));
}

}  // namespace

UInt32 MachOHeaderSize(const uint8_t* magic, TqorByteOrder& order) {
  for (bool big : {false, true}) {
    order.Big = big;
    const UInt32 value = order.U32(magic);
    if (value == kMachOMagic32) return kMachOHeaderSize32;
    if (value == kMachOMagic64) return kMachOHeaderSize64;
  }
  return 0;
}

bool IsFatMagic(const uint8_t* magic) {
  const UInt32 value = LoadBE32(magic);
  return value == kFatMagic32 || value == kFatMagic64;
}

// Walks the load commands of the thin image of size bytes at start (its
// magic checked): every command, noting the first fault. A fault in the
// commands' structure ends the walk; a segment command too short for its
// fields is a fault of the image's end only. name starts the reasons
// ("Mach-O", "Mach-O fat: slice 1") and whole names what the image is
// ("file", "slice").
void TqorMachOLayout::Walk(UInt64 start, UInt64 size, const std::string& name, const char* whole,
                           TqorMachOImage& image) {
  image = TqorMachOImage{};
  image.Walked = true;
  const char* n = name.c_str();
  std::string fault;
  // A fault of the structure: of both questions (of the package's end only
  // when no code signature came before it).
  auto stop = [&] {
    if (!image.Signed) image.PackageFault = fault;
    if (image.ImageFault.empty()) image.ImageFault = fault;
  };
  TqorByteOrder order{false};
  const uint8_t* magic = FReader.Get(start, kMachOMagicSize);
  const UInt32 headerSize = magic ? MachOHeaderSize(magic, order) : 0;
  const uint8_t* header =
      headerSize != 0 && headerSize <= size ? FReader.Get(start, headerSize) : nullptr;
  if (!header) {
    Unproven(&fault, "%s: the %s (%llu bytes) ends inside the %u-byte header", n, whole, Num(size),
             headerSize);
    return stop();
  }
  image.Header = true;
  const UInt32 commandCount = order.U32(header + kMachONCmdsOffset);
  UInt32 left = order.U32(header + kMachOSizeOfCmdsOffset);
  if (left > size - headerSize) {
    Unproven(&fault,
             "%s: the load commands (%u bytes, sizeofcmds) run past the end of the %s (%llu "
             "bytes)",
             n, left, whole, Num(size));
    return stop();
  }
  if (commandCount > left / kLoadCommandHeaderSize) {
    Unproven(&fault, "%s: %u load commands cannot fit in their %u bytes", n, commandCount, left);
    return stop();
  }

  image.CommandCount = commandCount;
  image.ImageEnd = UInt64(headerSize) + left;
  UInt64 at = headerSize;
  for (UInt32 i = 0; i < commandCount; ++i) {
    if (left < kLoadCommandHeaderSize) {
      Unproven(&fault, "%s: load command %u starts with %u of the commands' bytes left", n, i,
               left);
      return stop();
    }
    const uint8_t* command = FReader.Get(start + at, kLoadCommandHeaderSize);
    if (!command) {
      Unproven(&fault, "%s: load command %u at %llu could not be read", n, i, Num(at));
      return stop();
    }
    const UInt32 type = order.U32(command);
    const UInt32 commandSize = order.U32(command + kLoadCommandSizeOffset);
    if (commandSize < kLoadCommandHeaderSize) {
      Unproven(&fault, "%s: load command %u's size %u is below %u", n, i, commandSize,
               kLoadCommandHeaderSize);
      return stop();
    }
    if (commandSize > left) {
      Unproven(&fault, "%s: load command %u (%u bytes) runs past the commands' end (%u bytes left)",
               n, i, commandSize, left);
      return stop();
    }
    if (type == kLcCodeSignature) {
      if (commandSize < kLinkEditCommandSize) {
        Unproven(&fault, "%s: LC_CODE_SIGNATURE (load command %u) of %u bytes, below %u", n, i,
                 commandSize, kLinkEditCommandSize);
        return stop();
      }
      command = FReader.Get(start + at, kLinkEditCommandSize);
      if (!command) {
        Unproven(&fault, "%s: load command %u at %llu could not be read", n, i, Num(at));
        return stop();
      }
      const UInt64 dataOffset = order.U32(command + kLinkEditDataOffOffset);
      const UInt64 dataSize = order.U32(command + kLinkEditDataSizeOffset);
      if (dataSize > size || dataOffset > size - dataSize) {
        Unproven(&fault,
                 "%s: the code signature (%llu bytes at %llu) runs past the end of the %s "
                 "(%llu bytes)",
                 n, Num(dataSize), Num(dataOffset), whole, Num(size));
        return stop();
      }
      if (!image.Signed) image.SignatureOffset = dataOffset;
      image.Signed = true;
    }
    if (type == kLcSegment || type == kLcSegment64) {
      const TSegmentForm& form = type == kLcSegment64 ? kSegment64 : kSegment32;
      command =
          commandSize < form.CommandSize ? nullptr : FReader.Get(start + at, form.CommandSize);
      if (commandSize < form.CommandSize) {
        if (image.ImageFault.empty())
          Unproven(&image.ImageFault, "%s: segment command %u of %u bytes, below %u", n, i,
                   commandSize, form.CommandSize);
      } else if (!command) {
        if (image.ImageFault.empty())
          Unproven(&image.ImageFault, "%s: load command %u at %llu could not be read", n, i,
                   Num(at));
      } else {
        const uint8_t* field = command + form.FileOffOffset;
        const UInt64 fileOffset = form.Wide ? order.U64(field) : order.U32(field);
        const UInt64 fileSize = form.Wide ? order.U64(field + 8) : order.U32(field + 4);
        const bool linkEdit =
            std::memcmp(command + kSegmentNameOffset, kLinkEditSegment, kNameSize) == 0;
        if (!linkEdit && fileSize != 0)
          image.ImageEnd = std::max(image.ImageEnd, EndOf(fileOffset, fileSize));
        // The sections that the command's bytes hold.
        const UInt32 count = order.U32(command + form.SectionCountOffset);
        const UInt64 fit = (commandSize - form.CommandSize) / form.SectionSize;
        const TqorRecordTable sections = {start + at + form.CommandSize,
                                          std::min<UInt64>(count, fit), form.SectionSize,
                                          form.SectionSize};
        UInt64 unreadable = 0;
        WalkRecords(FReader, sections, 0, unreadable, [&](UInt64, const uint8_t* s) {
          if (image.Sections.size() == kMaxSections) return false;
          TqorMachOSection found;
          found.Section = NameField(s);
          found.Segment = NameField(s + form.SectionSegmentNameOffset);
          found.Size = form.Wide ? order.U64(s + form.SectionSizeOffset)
                                 : order.U32(s + form.SectionSizeOffset);
          found.Offset = order.U32(s + form.SectionOffsetOffset);
          image.Sections.push_back(found);
          return true;
        });
      }
    }
    at += commandSize;
    left -= commandSize;
  }
}

bool TqorMachOLayout::Parse() {
  if (FParsed) return FFault.empty();
  FParsed = true;
  if (!FFat) {
    Walk(0, FLength, "Mach-O", "file", FThin);
    return true;
  }
  const uint8_t* header = FReader.Get(0, kFatHeaderSize);
  if (!header)
    return Unproven(&FFault, "Mach-O fat: the file (%llu bytes) ends inside the %u-byte header",
                    Num(FLength), kFatHeaderSize);
  const bool wide = LoadBE32(header) == kFatMagic64;
  const UInt32 count = LoadBE32(header + kFatArchCountOffset);
  if (count == 0 || count > kMaxFatArchs)
    return Unproven(&FFault, "Mach-O fat: %u architectures (nfat_arch), not 1 to %u", count,
                    kMaxFatArchs);
  const UInt32 entrySize = wide ? kFatArchSize64 : kFatArchSize32;
  FHeadersEnd = kFatHeaderSize + count * entrySize;  // at most 1032
  const uint8_t* entries = FReader.Get(0, FHeadersEnd);
  if (!entries)
    return Unproven(&FFault,
                    "Mach-O fat: the header and its %u entries (%u bytes) run past the end of "
                    "the file (%llu bytes)",
                    count, FHeadersEnd, Num(FLength));
  // Taken out before the slices are read: reading them moves the window.
  FSlices.assign(count, TqorFatSlice());
  for (UInt32 i = 0; i < count; ++i) {
    const uint8_t* entry =
        entries + kFatHeaderSize + static_cast<size_t>(i) * entrySize + kFatArchOffsetOffset;
    TqorFatSlice& slice = FSlices[i];
    if (wide) {
      slice.Offset = LoadBE64(entry);
      slice.Size = LoadBE64(entry + 8);
      slice.Align = LoadBE32(entry + 16);
    } else {
      slice.Offset = LoadBE32(entry);
      slice.Size = LoadBE32(entry + 4);
      slice.Align = LoadBE32(entry + 8);
    }
    slice.InFile = slice.Size <= FLength && slice.Offset <= FLength - slice.Size;
    if (!slice.InFile)
      Unproven(&slice.Fault,
               "Mach-O fat: slice %u (%llu bytes at %llu) runs past the end of the file (%llu "
               "bytes)",
               i, Num(slice.Size), Num(slice.Offset), Num(FLength));
    else if (slice.Offset < FHeadersEnd)
      Unproven(&slice.Fault, "Mach-O fat: slice %u at %llu starts inside the fat header (%u bytes)",
               i, Num(slice.Offset), FHeadersEnd);
    else if (slice.Align > kMaxFatAlign)
      Unproven(&slice.Fault, "Mach-O fat: slice %u's alignment 2^%u is above 2^%u", i, slice.Align,
               kMaxFatAlign);
    else if (slice.Offset % (UInt64(1) << slice.Align) != 0)
      Unproven(&slice.Fault, "Mach-O fat: slice %u at %llu is not aligned to 2^%u", i,
               Num(slice.Offset), slice.Align);
  }
  // Each image once: slices that name the same bytes (offset and size)
  // share the walk of the first of them.
  for (UInt32 i = 0; i < count; ++i) {
    TqorFatSlice& slice = FSlices[i];
    if (!slice.InFile) continue;
    UInt32 same = 0;
    while (same < i && (!FSlices[same].InFile || FSlices[same].Offset != slice.Offset ||
                        FSlices[same].Size != slice.Size))
      ++same;
    if (same < i)
      slice.Image = FSlices[same].Image;
    else
      WalkSlice(i, slice);
  }
  return true;
}

// Walks the thin image of a slice, its magic checked first.
void TqorMachOLayout::WalkSlice(UInt32 index, TqorFatSlice& slice) {
  const std::string name = FormatText("Mach-O fat: slice %u", index);
  TqorMachOImage& image = slice.Image;
  std::string fault;
  TqorByteOrder order{false};
  const uint8_t* magic =
      slice.Size < kMachOMagicSize ? nullptr : FReader.Get(slice.Offset, kMachOMagicSize);
  if (slice.Size < kMachOMagicSize)
    Unproven(&fault, "%s (%llu bytes at %llu) is too short for a Mach-O header", name.c_str(),
             Num(slice.Size), Num(slice.Offset));
  else if (!magic)
    Unproven(&fault, "%s (%llu bytes at %llu) could not be read", name.c_str(), Num(slice.Size),
             Num(slice.Offset));
  else if (MachOHeaderSize(magic, order) == 0)
    Unproven(
        &fault, "%s (%llu bytes at %llu) does not start with a Mach-O header (%02X %02X %02X %02X)",
        name.c_str(), Num(slice.Size), Num(slice.Offset), magic[0], magic[1], magic[2], magic[3]);
  else
    return Walk(slice.Offset, slice.Size, name, "slice", image);
  image = TqorMachOImage{};
  image.Walked = true;
  image.PackageFault = image.ImageFault = fault;
}

bool TqorMachOLayout::PackageEnds(std::vector<TqorPackageEndCandidate>& candidates,
                                  std::string& reason) {
  if (!Parse()) return Unproven(&reason, "%s", FFault.c_str());
  if (!FFat) {
    if (!FThin.PackageFault.empty()) return Unproven(&reason, "%s", FThin.PackageFault.c_str());
    // Not signed: a package would end the file, where the caller looks first.
    if (!FThin.Signed)
      return Unproven(&reason,
                      "Mach-O: not signed: no LC_CODE_SIGNATURE among its %u load commands",
                      FThin.CommandCount);
    candidates.push_back({TqorExecutableKind::MachO, FThin.SignatureOffset, kMachOSignaturePadding,
                          "the code signature"});
    return true;
  }
  for (const TqorFatSlice& slice : FSlices)
    if (!slice.Fault.empty()) return Unproven(&reason, "%s", slice.Fault.c_str());
  for (const TqorFatSlice& slice : FSlices)
    if (!slice.Image.PackageFault.empty())
      return Unproven(&reason, "%s", slice.Image.PackageFault.c_str());
  for (UInt32 i = 0; i < FSlices.size(); ++i) {
    const TqorFatSlice& slice = FSlices[i];
    if (slice.Image.Signed)
      candidates.push_back({TqorExecutableKind::FatMachO,
                            slice.Offset + slice.Image.SignatureOffset, kMachOSignaturePadding,
                            FormatText("slice %u's code signature", i)});
    else
      candidates.push_back({TqorExecutableKind::FatMachO, slice.Offset + slice.Size, 0,
                            FormatText("the end of slice %u", i)});
  }
  return true;
}

bool TqorMachOLayout::ImageEnd(UInt64& end, std::string& reason) {
  if (!Parse()) return Unproven(&reason, "%s", FFault.c_str());
  if (!FFat) {
    if (!FThin.ImageFault.empty()) return Unproven(&reason, "%s", FThin.ImageFault.c_str());
    end = FThin.ImageEnd;
    return true;
  }
  for (const TqorFatSlice& slice : FSlices)
    if (!slice.Fault.empty()) return Unproven(&reason, "%s", slice.Fault.c_str());
  end = FHeadersEnd;
  for (const TqorFatSlice& slice : FSlices) {
    if (!slice.Image.ImageFault.empty())
      return Unproven(&reason, "%s", slice.Image.ImageFault.c_str());
    end = std::max(end, EndOf(slice.Offset, slice.Image.ImageEnd));
  }
  return true;
}

bool TqorMachOLayout::Sections(const std::vector<TqorSectionName>& names,
                               std::vector<TqorMachOSection>& found,
                               std::vector<std::string>& notes) {
  if (!Parse()) {
    notes.push_back(FFault);
    return false;
  }
  bool any = false;
  auto take = [&](const TqorMachOImage& image, UInt64 start, int slice) {
    if (!image.Header) return;
    any = true;
    const std::string prefix = slice < 0 ? std::string() : FormatText("slice %d: ", slice);
    bool named = false;
    for (const TqorMachOSection& s : image.Sections) {
      for (const TqorSectionName& name : names) {
        if (s.Segment != name.Segment || s.Section != name.Section) continue;
        TqorMachOSection at = s;
        at.Offset = start + s.Offset;
        at.Slice = slice;
        found.push_back(at);
        named = true;
        break;
      }
    }
    if (!image.ImageFault.empty()) notes.push_back(image.ImageFault);
    if (!named && !names.empty())
      notes.push_back(prefix + "Mach-O: no section " + names[0].Segment + "," + names[0].Section);
  };
  if (!FFat) {
    take(FThin, 0, -1);
  } else {
    for (UInt32 i = 0; i < FSlices.size(); ++i)
      if (FSlices[i].InFile) take(FSlices[i].Image, FSlices[i].Offset, static_cast<int>(i));
  }
  return any;
}
