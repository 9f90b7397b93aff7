// An ELF file's layout: the identification and the file header, read once
// into a record (class, byte order, the two header tables and their counts),
// and what they say: the section named "pydata" that holds a package, and
// where the image ends.
#pragma once

#include <string>
#include <vector>

#include "formats/executable/qorExecutableLayout.h"
#include "formats/executable/qorHeaderReader.h"

struct TqorElfClass;

class TqorElfLayout : public TqorContainerLayout {
 public:
  using TqorContainerLayout::TqorContainerLayout;

  // The furthest of the file header, the program header table, the
  // segments' bytes in the file, the section header table and the sections'
  // bytes in the file (SHT_NOBITS sections have none); the sections are
  // walked only when the tables end before the file does.
  bool ImageEnd(UInt64& end, std::string& reason) override;
  // The end of the first section named "pydata".
  bool PackageEnds(std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) override;

 private:
  // The counts as they stand after section 0 was asked for those that the
  // file header cannot hold.
  struct TCounts {
    UInt64 Sections;
    UInt64 NamesIndex;
    UInt64 Programs;
  };

  // The record: the headers read once; false with the reason when they do
  // not hold.
  bool ParseHeaders(std::string* reason);
  TCounts EscapedCounts(const uint8_t* sectionZero) const;
  // A section header's offset and size; whether its bytes lie in the file.
  bool SectionBytes(const uint8_t* section, UInt64& offset, UInt64& size) const;
  // Where in the name table "pydata" stands (sorted); false with the reason.
  bool PydataNames(UInt64 sectionCount, UInt64 namesIndex, std::vector<UInt64>& places,
                   std::string& reason);

  TqorParsedOnce FParsed{[this](std::string* reason) { return ParseHeaders(reason); }};
  const TqorElfClass* FClass = nullptr;
  TqorByteOrder FOrder{false};
  // The file header's fields, as it holds them.
  UInt64 FSectionTable = 0;
  UInt32 FSectionEntry = 0;
  TCounts FHeaderCounts = {0, 0, 0};
  UInt64 FProgramTable = 0;
  UInt32 FProgramEntry = 0;
};
