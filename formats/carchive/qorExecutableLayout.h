// Where a CArchive package ends inside an executable that carries more data
// after it: a Windows PE signed with Authenticode (the certificate table
// follows the package), a Linux ELF file (the package is the section named
// "pydata", the section header table follows it) and a thin macOS Mach-O
// file signed after freezing (the code signature follows the package).
//
// Only headers are read, each read bounded by the stream length; every field
// taken from the file is checked against the stream length before it is used.
// A header that is inconsistent in any way gives "not found", never an error,
// with the reason naming the numbers that did not fit.
#pragma once

#include <string>

#include "plugin/qor7zInterfaces.h"

enum class TqorExecutableKind { None, PE, ELF, MachO };

// The end that the executable's structure gives for the package. The package
// ends at End or up to MaxPadding bytes before it, when every byte between
// its end and End is zero.
struct TqorPackageEndCandidate {
  TqorExecutableKind Kind = TqorExecutableKind::None;
  UInt64 End = 0;
  UInt32 MaxPadding = 0;
};

// The zero bytes that may stand between a package and the structure after it.
constexpr UInt32 kPeCertificatePadding = 7;    // signing pads the file to 8 bytes
constexpr UInt32 kMachOSignaturePadding = 15;  // the signature starts 16-aligned

// Looks at the start of a stream of length bytes for a PE, ELF or thin Mach-O
// header and follows it to where a package would end. True with the
// candidate filled in (and reason empty); false when the stream is none of
// these ("not an executable: ...") or its headers are inconsistent or hold
// no end ("ELF: ...", "PE: ...", "Mach-O: ..."), with reason saying why. A
// failing read of the stream is raised with its code.
bool FindExecutablePackageEnd(IInStream* stream, UInt64 length, TqorPackageEndCandidate& candidate,
                              std::string& reason);

// Why a candidate gave no package: no cookie ends where it says.
std::string MissedCandidateReason(const TqorPackageEndCandidate& candidate);
