// The table-of-contents layout of Nuitka's newest onefile writer: no "KA"
// header (debug builds begin with "KAYKAY!"), then u64 toc_size and u64
// body_size, the table (toc_size bytes of entries: u32 flags, in builds
// that extract into a cache a u32 CRC-32, u64 size, the name and, for a
// symbolic link, its target, each ended by a NUL), the body (the files'
// data in table order, raw or one zstd frame over all of them), 0 to 7 zero
// bytes and a u64 trailer holding the distance from the payload's start.
//
// Nothing names the encoding of the names or whether CRCs are stored: the
// table is read both ways and must be used up exactly, its last entry (and
// only that) flagged as the last. Every size is checked against the bytes
// there are before anything is read or allocated.
#pragma once

#include <string>
#include <vector>

#include "formats/nuitka/qorNuitkaList.h"
#include "plugin/qor7zInterfaces.h"

constexpr char kNuitkaTocMagic[] = "KAYKAY!";
constexpr UInt32 kNuitkaTocMagicSize = sizeof(kNuitkaTocMagic) - 1;
constexpr UInt32 kNuitkaTocHeaderSize = 16;  // toc_size, body_size
// The bootstrap takes no table larger than this, nor names this long.
constexpr UInt64 kNuitkaTocMaxSize = UInt64(256) << 20;
constexpr UInt32 kNuitkaTocMaxNameUnits = 4096;
constexpr uint32_t kNuitkaTocFlagLast = 4;

struct TqorNuitkaToc {
  UInt64 Start = 0;    // the payload's first byte (the magic's, if any)
  bool Magic = false;  // "KAYKAY!" (debug builds)
  bool Wide = false;   // UTF-16LE names (Windows builds)
  bool Crc = false;    // entries carry a CRC (builds that extract into a cache)
  bool Zstd = false;   // the body is one zstd frame
  UInt64 BodyStart = 0;
  UInt64 BodySize = 0;
  UInt64 Total = 0;           // the files' bytes
  UInt64 TrailerAt = 0;       // where the trailer starts
  TqorNuitkaEntries Entries;  // DataOffset: in the file (raw) or the frame's output
  std::string Names;
};

// Reads the payload that starts at start. trailerAt: where its trailer
// must stand (the file's end or the certificate table's start, less 8),
// or UINT64_MAX when it is to be found after the body (0 to 7 zero bytes
// and a u64 of its own distance from start). wideFirst: the names'
// encoding tried first (the other is tried too unless onlyFirst).
// False with the reason when the bytes there are no such payload.
// readBudget: the bytes the table may take of what the open may still
// read; the table's bytes are taken off it.
bool ReadNuitkaToc(IInStream* stream, UInt64 length, UInt64 start, UInt64 trailerAt, bool wideFirst,
                   bool onlyFirst, UInt64& readBudget, TqorNuitkaToc& toc, std::string& reason);
