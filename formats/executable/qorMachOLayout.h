// A macOS Mach-O file's layout, thin or universal (fat): the fat header's
// slices and each thin image's load commands, walked once into records, and
// what they say: where a package ends (before a code signature, or at a
// slice's end), where the image ends, and where a named section lies.
#pragma once

#include <string>
#include <vector>

#include "formats/executable/qorExecutableLayout.h"
#include "formats/executable/qorHeaderReader.h"

// What the load commands of a thin image say.
struct TqorMachOImage {
  bool Walked = false;
  bool Header = false;  // the header was read and its magic holds
  UInt32 CommandCount = 0;
  bool Signed = false;         // LC_CODE_SIGNATURE before any fault
  UInt64 SignatureOffset = 0;  // from the image's start
  // Where the load commands and the segments other than __LINKEDIT end,
  // from the image's start.
  UInt64 ImageEnd = 0;
  // Why the commands do not hold: those up to the code signature (for the
  // package's end), all of them (for the image's end); empty when they do.
  std::string PackageFault;
  std::string ImageFault;
  // The sections, each (segment, section) named in a segment command
  // before any fault: offset from the image's start and size.
  std::vector<TqorMachOSection> Sections;
};

// The size of the header that a thin magic starts, with the byte order it
// tells; 0 when it is none.
UInt32 MachOHeaderSize(const uint8_t* magic, TqorByteOrder& order);
// Whether the four bytes are a fat header's magic.
bool IsFatMagic(const uint8_t* magic);

// A slice of a fat file, as its entry in the fat header gives it.
struct TqorFatSlice {
  UInt64 Offset = 0;
  UInt64 Size = 0;
  UInt32 Align = 0;
  bool InFile = false;  // its bytes lie inside the file
  std::string Fault;    // why the entry does not hold; empty when it does
  TqorMachOImage Image;
};

class TqorMachOLayout : public TqorContainerLayout {
 public:
  // fat: the file starts with a fat header, else with a thin image.
  TqorMachOLayout(TqorHeaderReader& reader, UInt64 length, bool fat)
      : TqorContainerLayout(reader, length), FFat(fat) {}

  // Thin: the code signature. Fat: a slice's code signature or its end,
  // one candidate per slice in the order of the fat header.
  bool PackageEnds(std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) override;
  // Thin: the furthest of the load commands and the segments other than
  // __LINKEDIT. Fat: the furthest of the fat header and its slices' ends.
  bool ImageEnd(UInt64& end, std::string& reason) override;
  // The sections of any of the names, of every image whose entry lies in the
  // file, in the order of their load commands, with file offsets; false when
  // no image has a Mach-O header. notes receives why an image holds none.
  bool Sections(const std::vector<TqorSectionName>& names, std::vector<TqorMachOSection>& found,
                std::vector<std::string>& notes);

 private:
  bool Parse();
  void Walk(UInt64 start, UInt64 size, const std::string& name, const char* whole,
            TqorMachOImage& image);
  void WalkSlice(UInt32 index, TqorFatSlice& slice);

  bool FFat;
  bool FParsed = false;
  std::string FFault;  // why the fat header does not hold
  UInt32 FHeadersEnd = 0;
  TqorMachOImage FThin;
  std::vector<TqorFatSlice> FSlices;
};
