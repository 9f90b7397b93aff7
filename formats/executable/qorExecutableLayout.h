// The executable reader: what the headers of a Windows PE, Linux ELF, thin
// or universal (fat) macOS Mach-O file say about the data a frozen program
// carries. One file per container reads its headers once into a record
// (qorPeLayout, qorElfLayout, qorMachOLayout) and answers from it; this
// object recognises the kind and asks the right one.
//
// Where a CArchive package ends inside an executable that carries more data
// after it: a Windows PE signed with Authenticode (the certificate table
// follows the package), a Linux ELF file (the package is the section named
// "pydata", the section header table follows it), a thin macOS Mach-O file
// signed after freezing (the code signature follows the package) and a
// universal (fat) Mach-O file (the package ends a slice or stands before a
// slice's code signature). And where the executable's own image ends, after
// which a package with bytes after it is searched for.
//
// Only headers are read, each read bounded by the stream length; every field
// taken from the file is checked against the stream length before it is used.
// A header that is inconsistent in any way gives "not found", never an error,
// with the reason naming the numbers that did not fit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin/qor7zInterfaces.h"

enum class TqorExecutableKind { None, PE, ELF, MachO, FatMachO };

// An end that the executable's structure gives for the package. The package
// ends at End or up to MaxPadding bytes before it, when every byte between
// its end and End is zero. Where names what stands at End ("the certificate
// table", "slice 1's code signature", ...).
struct TqorPackageEndCandidate {
  TqorExecutableKind Kind = TqorExecutableKind::None;
  UInt64 End = 0;
  UInt32 MaxPadding = 0;
  std::string Where;
};

// A section of a Mach-O image, as a load command names it: its bytes'
// offset in the file and size, and the slice of a fat file (-1 for a thin
// file).
struct TqorMachOSection {
  UInt64 Offset = 0;
  UInt64 Size = 0;
  std::string Segment;
  std::string Section;
  int Slice = -1;
};

struct TqorSectionName {
  std::string Segment;
  std::string Section;
};

// The PE resource type of raw data (RT_RCDATA).
constexpr UInt32 kPeRtRcData = 10;

// The zero bytes that may stand between a package and the structure after it.
constexpr UInt32 kPeCertificatePadding = 7;    // signing pads the file to 8 bytes
constexpr UInt32 kMachOSignaturePadding = 15;  // the signature starts 16-aligned

// Reads what an executable's headers say about where a package lies. One
// object per stream: the headers at the file's start are read once for
// both questions. Only headers are read, each read bounded by the stream
// length; a failing read of the stream is raised with its code.
class TqorExecutableLayout {
 public:
  TqorExecutableLayout(IInStream* stream, UInt64 length);
  ~TqorExecutableLayout();
  TqorExecutableLayout(const TqorExecutableLayout&) = delete;
  TqorExecutableLayout& operator=(const TqorExecutableLayout&) = delete;

  // Looks at the start of the stream for a PE, ELF, thin or fat Mach-O
  // header and follows it to where a package would end. True with the
  // candidates, in the order to try them (one for PE, ELF and thin Mach-O;
  // one per slice, in the order of the fat header, for a fat file), and
  // reason empty. False when the stream is none of these ("not an
  // executable: ...") or its headers are inconsistent or give no end ("PE:
  // ...", "ELF: ...", "Mach-O: ...", "Mach-O fat: ..."), with reason saying
  // why. The end of the stream itself is never a candidate of its own: it is
  // where a package is looked for first, whatever the file.
  bool FindPackageEnds(std::vector<TqorPackageEndCandidate>& candidates, std::string& reason);

  // The kind that the file's first bytes name, once either question was
  // asked; None for other files, whatever their headers hold after them.
  TqorExecutableKind Kind() const;

  // Where the executable's own image ends: no package of the file starts
  // before it, and the bootloader, which holds the cookie's magic as data,
  // lies before it. True with the end (at or past the end of the stream
  // when nothing follows the image); false with the reason when the stream
  // is none of the kinds or its headers are inconsistent. The end is:
  //   PE: the furthest of the headers (SizeOfHeaders, the section table)
  //     and the sections' raw data (PointerToRawData + SizeOfRawData);
  //   ELF: the furthest of the file header, the program header table, the
  //     segments' bytes in the file, the section header table and the
  //     sections' bytes in the file (SHT_NOBITS sections have none); the
  //     sections are walked (in blocks) only when the tables end before the
  //     file does;
  //   Mach-O: the furthest of the load commands and the segments other than
  //     __LINKEDIT (PyInstaller grows __LINKEDIT over the package it
  //     appends, for code signing; the program's code and data lie in the
  //     others);
  //   fat Mach-O: the furthest of the fat header and its slices' image ends.
  bool FindImageEnd(UInt64& end, std::string& reason);

  // Lookups of data that a program carries in its own structure.
  //
  // PE: whether the file carries the "PE\0\0" signature where its DOS
  // header points.
  bool IsPe();
  // PE: the first resource of the type and id (RT_RCDATA is 10) as a file
  // offset and the size its data entry gives (the bytes may run past the
  // file's end: the caller cuts them). False with the reason when the file
  // is no PE file, has none or its resource tree does not hold.
  bool FindPeResource(UInt32 type, UInt32 id, UInt64& offset, UInt64& size, std::string& reason);
  // PE: the file offset of the certificate table that the security
  // directory names, when it is present and starts inside the file; else 0.
  UInt64 PeCertificateStart();
  // Mach-O, thin or fat: the sections of any of the names (in the order of
  // their load commands, slice by slice). False when the file is no Mach-O
  // file or no image in it has a Mach-O header; notes receives why an image
  // holds none.
  bool FindMachOSections(const std::vector<TqorSectionName>& names,
                         std::vector<TqorMachOSection>& found, std::vector<std::string>& notes);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// The kind that a stream's first four bytes name (one read).
TqorExecutableKind ExecutableKindOf(IInStream* stream, UInt64 length);

// The same questions, each on a layout of its own.
bool FindExecutablePackageEnds(IInStream* stream, UInt64 length,
                               std::vector<TqorPackageEndCandidate>& candidates,
                               std::string& reason);
bool FindExecutableImageEnd(IInStream* stream, UInt64 length, UInt64& end, std::string& reason);

// Why candidates gave no package: no cookie ends where they say.
std::string MissedCandidatesReason(const std::vector<TqorPackageEndCandidate>& candidates);
