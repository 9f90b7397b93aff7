// A Windows PE file's layout: the DOS header, the NT signature, the COFF
// header and the optional header with its data directories, read once into
// a record, and what they say: where the image ends, the certificate table
// that Authenticode signing appends, a resource's bytes.
#pragma once

#include <string>
#include <vector>

#include "formats/executable/qorExecutableLayout.h"
#include "formats/executable/qorHeaderReader.h"

class TqorPeLayout : public TqorContainerLayout {
 public:
  using TqorContainerLayout::TqorContainerLayout;

  // Where a package would end: the certificate table that reaches exactly
  // to the file's end.
  bool PackageEnds(std::vector<TqorPackageEndCandidate>& candidates, std::string& reason) override;
  // The furthest of the headers (SizeOfHeaders, the section table) and the
  // sections' raw data.
  bool ImageEnd(UInt64& end, std::string& reason) override;
  // The bytes of the first resource of the type and id, as a file offset
  // and the size its data entry gives; false with the reason when there is
  // none or the tree does not hold.
  bool Resource(UInt32 type, UInt32 id, UInt64& offset, UInt64& size, std::string& reason);
  // The file offset of the certificate table that the security directory
  // names, when it is present and starts inside the file; else 0.
  UInt64 CertificateStart();
  // Whether the file carries the "PE\0\0" signature where e_lfanew points.
  bool HasNtSignature() {
    FParsed.Holds();
    return FSignature;
  }

 private:
  // The record: the headers up to the optional header's magic, read once;
  // false with the reason when they do not hold.
  bool ParseHeaders(std::string* reason);
  bool Directory(UInt32 index, UInt32& address, UInt32& size) const;
  bool RvaToOffset(UInt32 rva, UInt64& offset, UInt64& room);

  TqorParsedOnce FParsed{[this](std::string* reason) { return ParseHeaders(reason); }};
  bool FSignature = false;
  UInt64 FOptionalStart = 0;  // the optional header's offset in the file
  UInt32 FOptionalSize = 0;   // as the COFF header declares it
  UInt32 FMagic = 0;          // PE32 or PE32+
  UInt32 FSectionCount = 0;
  UInt32 FDirectoryCountOffset = 0;  // in the optional header, by the magic
  // The optional header's first bytes, as far as the file holds them (up to
  // the end of the data directories).
  std::vector<uint8_t> FOptional;
  // The section headers, read the first time an RVA is mapped.
  bool FSectionsRead = false;
  std::vector<uint8_t> FSections;
};
