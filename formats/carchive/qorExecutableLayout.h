// Where a CArchive package ends inside an executable that carries more data
// after it: a Windows PE signed with Authenticode (the certificate table
// follows the package), a Linux ELF file (the package is the section named
// "pydata", the section header table follows it), a thin macOS Mach-O file
// signed after freezing (the code signature follows the package) and a
// universal (fat) Mach-O file (the package ends a slice or stands before a
// slice's code signature).
//
// Only headers are read, each read bounded by the stream length; every field
// taken from the file is checked against the stream length before it is used.
// A header that is inconsistent in any way gives "not found", never an error,
// with the reason naming the numbers that did not fit.
#pragma once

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

// The zero bytes that may stand between a package and the structure after it.
constexpr UInt32 kPeCertificatePadding = 7;    // signing pads the file to 8 bytes
constexpr UInt32 kMachOSignaturePadding = 15;  // the signature starts 16-aligned

// Looks at the start of a stream of length bytes for a PE, ELF, thin or fat
// Mach-O header and follows it to where a package would end. True with the
// candidates, in the order to try them (one for PE, ELF and thin Mach-O; one
// per slice, in the order of the fat header, for a fat file), and reason
// empty. False when the stream is none of these ("not an executable: ...")
// or its headers are inconsistent or give no end ("PE: ...", "ELF: ...",
// "Mach-O: ...", "Mach-O fat: ..."), with reason saying why. The end of the
// stream itself is never a candidate of its own: it is where a package is
// looked for first, whatever the file. A failing read of the stream is
// raised with its code.
bool FindExecutablePackageEnds(IInStream* stream, UInt64 length,
                               std::vector<TqorPackageEndCandidate>& candidates,
                               std::string& reason);

// Why candidates gave no package: no cookie ends where they say.
std::string MissedCandidatesReason(const std::vector<TqorPackageEndCandidate>& candidates);
