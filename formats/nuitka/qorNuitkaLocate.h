// Where a Nuitka onefile payload can lie in a file: the whole file (the
// bare __payload.bin); a Windows executable's resource RT_RCDATA 27; the
// section "payload" (or "payload_bin") of a macOS executable, in every slice
// of a universal one; appended to any executable, found from the 8-byte
// trailer that ends the file or, in a signed Windows executable, stands
// before the certificate table. Each place is only a candidate: it must
// start with "KA" and a mode byte, and the list must read there.
//
// Only headers are read, every field checked against the file's length
// before use; a header that does not hold gives no candidate, never an
// error. A failing read of the stream is raised with its code.
#pragma once

#include <string>
#include <vector>

#include "formats/executable/qorExecutableLayout.h"
#include "plugin/qor7zInterfaces.h"

// The kinds of place a payload lies in; each has the releases that put it
// there (qorNuitka.cpp).
enum class TqorNuitkaPlace : uint8_t {
  WholeFile,          // __payload.bin itself
  Resource27,         // RT_RCDATA 27 of a Windows build
  SectionPayload,     // section payload,payload of a macOS build
  SectionPayloadBin,  // section payload_bin,payload_bin (the blob builds)
  Appended,           // after the image, found from the trailer
  Blob,               // linked into the image, found by the scan
};

struct TqorNuitkaRegion {
  UInt64 Start = 0;       // the "K" of "KA"
  UInt64 End = 0;         // the end of the list's bytes and padding: the trailer's start
  bool Trailer = false;   // an 8-byte trailer at End confirms the region
  bool Absolute = false;  // the trailer holds Start itself (builds before 0.7)
  bool Scanned =
      false;  // a blob found by the scan: End is the file's, the trailer follows the list
  TqorNuitkaPlace Place = TqorNuitkaPlace::WholeFile;
  std::string Where;  // "resource 27", "the file's end", ...
};

// What the file is and where its structure names a payload.
struct TqorNuitkaPlaces {
  bool Bare = false;  // the file begins with "KA" and a mode byte
  TqorExecutableKind Kind = TqorExecutableKind::None;
  UInt64 CertificateStart = 0;  // a signed PE's certificate table, or 0
  std::vector<TqorNuitkaRegion> Regions;
  std::vector<std::string> Reasons;
  // Whether names may be UTF-16LE (bare payloads, Windows builds) and are
  // so first.
  bool WideFirst() const { return Bare || Kind == TqorExecutableKind::PE; }
  bool WideToo() const {
    return Bare || Kind == TqorExecutableKind::PE || Kind == TqorExecutableKind::None;
  }
  bool Executable() const { return Kind != TqorExecutableKind::None; }
};

// The header bytes "KA" and the mode byte 'X' (stored) or 'Y' (zstd).
constexpr UInt32 kNuitkaHeaderSize = 3;
constexpr uint8_t kNuitkaStored = 'X';
constexpr uint8_t kNuitkaZstd = 'Y';
// The trailer: a u64 at the payload's end.
constexpr UInt32 kNuitkaTrailerSize = 8;
// The resource that holds the payload in Windows builds from 1.5.6 on.
constexpr UInt32 kNuitkaResourceType = kPeRtRcData;
constexpr UInt32 kNuitkaResourceId = 27;

bool IsNuitkaHeader(const uint8_t* bytes, size_t size);

// The candidates in the order to try them, and what the file is. Reasons
// receives why each place the file's structure names was not a candidate
// ("resource 27 begins 89 50 4E 47", ...).
TqorNuitkaPlaces FindNuitkaPlaces(IInStream* stream, UInt64 length);
