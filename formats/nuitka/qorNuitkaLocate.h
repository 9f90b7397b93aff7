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

#include "plugin/qor7zInterfaces.h"

enum class TqorNuitkaContainer : uint8_t { Bare, PE, ELF, MachO, Other };

struct TqorNuitkaRegion {
  UInt64 Start = 0;  // the "K" of "KA"
  UInt64 End = 0;    // the end of the list's bytes and padding: the trailer's start
  bool Trailer = false;   // an 8-byte trailer at End confirms the region
  bool Absolute = false;  // the trailer holds Start itself (builds before 0.7)
  bool Scanned = false;   // a blob found by the scan: End is the file's, the trailer follows the list
  std::string Where;      // "resource 27", "the file's end", ...
};

// The header bytes "KA" and the mode byte 'X' (stored) or 'Y' (zstd).
constexpr UInt32 kNuitkaHeaderSize = 3;
constexpr uint8_t kNuitkaStored = 'X';
constexpr uint8_t kNuitkaZstd = 'Y';
// The trailer: a u64 at the payload's end.
constexpr UInt32 kNuitkaTrailerSize = 8;
// The resource that holds the payload in Windows builds from 1.5.6 on.
constexpr UInt32 kNuitkaResourceType = 10;  // RT_RCDATA
constexpr UInt32 kNuitkaResourceId = 27;

bool IsNuitkaHeader(const uint8_t* bytes, size_t size);

// The candidates in the order to try them, and what the file is. reasons
// receives why each place the file's structure names was not a candidate
// ("resource 27 begins 89 50 4E 47", ...).
TqorNuitkaContainer FindNuitkaRegions(IInStream* stream, UInt64 length,
                                      std::vector<TqorNuitkaRegion>& regions,
                                      std::vector<std::string>& reasons,
                                      UInt64* certificateStart = nullptr);
