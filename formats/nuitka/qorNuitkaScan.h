// Finding a Nuitka payload that the image carries as a constant blob (the
// builds whose bootstrap links __payload.bin into its own .rdata, .rodata
// or data section): nothing in the file points to it, so the file is
// scanned for "KA" and a mode byte. Every hit is only a candidate; the
// handler accepts one only when its list reads cleanly to its end and is
// followed by 0 to 7 zero bytes and a trailer that holds its own distance
// from the hit.
//
// The scan follows the file's bytes: it reads the file once, in blocks,
// and rejects most hits with cheap checks in time linear in the file (the
// first name must end within kNuitkaScanNameUnits characters without a
// control character; a zstd stream must begin with a frame header), so
// that a file full of "KAX" costs no more than one pass. Hits that pass
// are handed out one at a time; the handler parses at most
// kNuitkaMaxScanCandidates of them.
#pragma once

#include <functional>
#include <string>

#include "plugin/qor7zInterfaces.h"

// The first name of a blob's list (the program that runs) is shorter than
// this, in characters: the bootstrap keeps names in 4096-unit buffers.
constexpr UInt32 kNuitkaScanNameUnits = 4096;
// The scan reads the file in blocks of this size.
constexpr UInt32 kNuitkaScanBlock = 1u << 20;
// The candidates parsed in full before the scan gives up.
constexpr UInt32 kNuitkaMaxScanCandidates = 16;

class TqorNuitkaBlobScanner {
 public:
  TqorNuitkaBlobScanner(IInStream* stream, UInt64 length);
  // The next hit at or after the previous one's next byte whose cheap
  // checks pass; false at the file's end. toc: the hit is "KAYKAY!", the
  // debug builds' table of contents, not a "KA" list.
  bool Next(UInt64& hit, bool& toc);
  // Hits seen, and hits the cheap checks rejected.
  UInt64 Hits() const { return FHits; }
  UInt64 Rejected() const { return FRejected; }
  // Called with the offset of every block read (the open's progress; it
  // raises to cancel).
  void SetProgress(std::function<void(UInt64)> progress) { FProgress = std::move(progress); }

 private:
  int Byte(UInt64 offset);  // -1 past the file's end
  bool Plausible(UInt64 hit, bool& toc);
  // Whether a name of 1 to kNuitkaScanNameUnits characters without control
  // characters, ended by a NUL unit, starts at from.
  bool NameAt(UInt64 from, bool wide);

  // The search for the first unit below 0x20 at or after From: Hit with
  // Found where it lies, or no Hit and Found as far as the search has come
  // without one; one per unit kind.
  struct TControl {
    UInt64 From = UINT64_MAX;
    UInt64 Found = 0;
    bool Hit = false;
  };
  TControl FControl[3];  // UTF-8; UTF-16LE at even and at odd offsets

  IInStream* FStream;
  UInt64 FLength;
  UInt64 FNext = 0;
  UInt64 FHits = 0;
  UInt64 FRejected = 0;
  std::function<void(UInt64)> FProgress;
  std::string FWindow;
  UInt64 FWindowStart = 0;
};
