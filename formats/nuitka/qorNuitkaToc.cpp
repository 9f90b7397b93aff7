/*
 * Parses a payload that opens with a table of contents: an optional magic, two u64 sizes, the
 * table, the body, up to 7 zero bytes and a trailer. ReadNuitkaToc first checks that these parts
 * fit the file and that the trailer agrees, and only then loads the table. ReadTable then tries
 * one combination of name encoding and CRC field at a time over the same bytes, with ReadName
 * taking each name and link target. The first layout that uses up the table exactly and fits the
 * body's size wins, and its entries end up in the caller's toc.
 */
#include "formats/nuitka/qorNuitkaToc.h"

#include <cstring>

#include "inflate/qorZstd.h"
#include "plugin/qor7zUtils.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

// An entry's fields before its name.
constexpr UInt32 kFlagsSize = 4, kCrcSize = 4, kSizeSize = 8;
constexpr uint32_t kKnownFlags = kNuitkaFlagExecutable | kNuitkaFlagSymLink | kNuitkaTocFlagLast;

unsigned long long N(UInt64 n) { return static_cast<unsigned long long>(n); }

// Comparing size with length - offset, after offset is known to be within length, keeps a huge
// offset from wrapping. A range outside the file or a short read gives false, while a stream error
// is raised by CheckHResult.
bool ReadAt(IInStream* stream, UInt64 length, UInt64 offset, void* data, UInt32 size) {
  if (offset > length || size > length - offset) return false;
  CheckHResult(stream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  UInt32 got = 0;
  CheckHResult(ReadExact(stream, data, size, &got));
  return got == size;
}

// A name (or target) at table[at]: units up to a NUL; its bytes without
// the NUL in length. False with the reason.
bool ReadName(const std::string& table, size_t& at, bool wide, size_t& length, const char* what,
              size_t index, std::string& reason) {
  const size_t unit = wide ? 2 : 1;
  const size_t start = at;
  for (UInt32 units = 0;; ++units) {
    if (table.size() - at < unit) {
      reason = FormatText("entry %llu: its ", N(index)) + what + " runs past the table's end";
      return false;
    }
    const unsigned u =
        wide ? uint8_t(table[at]) | unsigned(uint8_t(table[at + 1])) << 8 : uint8_t(table[at]);
    at += unit;
    if (u == 0) break;
    if (u < 0x20) {
      reason = FormatText("entry %llu: control character 0x%02llX in its ", N(index), N(u)) + what;
      return false;
    }
    // The limit counts the NUL, so the longest name accepted has kNuitkaTocMaxNameUnits - 1
    // characters.
    if (units + 1 >= kNuitkaTocMaxNameUnits) {
      reason = FormatText("entry %llu: a ", N(index)) + what +
               FormatText(" of %llu characters or more", N(kNuitkaTocMaxNameUnits));
      return false;
    }
  }
  // at already stands past the NUL, so one unit is taken off: "ab" in UTF-16 moves at by 6 bytes
  // and gives a length of 4.
  length = at - start - unit;
  if (length == 0) {
    reason = FormatText("entry %llu: an empty ", N(index)) + what;
    return false;
  }
  return true;
}

// The table read with one encoding and entry layout.
bool ReadTable(const std::string& table, bool wide, bool crc, TqorNuitkaToc& toc,
               std::string& reason) {
  // An earlier attempt with another layout may have stopped halfway and left its entries, names
  // and total here.
  toc.Entries.Clear();
  toc.Names.clear();
  toc.Total = 0;
  // 12 bytes without a CRC, 16 with one.
  const size_t head = kFlagsSize + (crc ? kCrcSize : 0) + kSizeSize;
  size_t at = 0;
  bool last = false;
  while (!last) {
    const size_t index = toc.Entries.Count();
    if (at == table.size()) {
      reason = FormatText(
          "the table's %llu bytes end after %llu entries without one flagged as the last",
          N(table.size()), N(index));
      return false;
    }
    if (table.size() - at < head) {
      reason = FormatText("entry %llu: its %llu-byte header runs past the table's end", N(index),
                          N(head));
      return false;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(table.data() + at);
    TqorNuitkaEntry e;
    const uint32_t flags = LoadLE32(p);
    // A wrong guess about the CRC field shifts every later field, so a stray bit here is one of
    // the signs that the layout does not fit.
    if (flags & ~kKnownFlags) {
      reason = FormatText("entry %llu: unknown flags 0x%llX", N(index), N(flags));
      return false;
    }
    last = flags & kNuitkaTocFlagLast;
    // The last-entry bit only ends the loop; the entry's Flags field is two bits wide and has no
    // room for it.
    e.Flags = static_cast<uint8_t>(flags & (kNuitkaFlagExecutable | kNuitkaFlagSymLink));
    e.HasFlags = true;
    if (crc) {
      e.Crc = LoadLE32(p + kFlagsSize);
      e.HasCrc = e.Crc != 0;  // 0: none (links); a CRC of 0 is stored as 1
    }
    e.Size = LoadLE64(p + kFlagsSize + (crc ? kCrcSize : 0));
    at += head;
    size_t nameStart = at, nameBytes = 0;
    if (!ReadName(table, at, wide, nameBytes, "name", index, reason)) return false;
    e.NameStart = toc.Names.size();
    e.NameBytes = static_cast<UInt32>(nameBytes);
    toc.Names.append(table, nameStart, nameBytes);
    if (e.Flags & kNuitkaFlagSymLink) {
      if (e.Size != 0) {
        reason = FormatText("entry %llu: a symbolic link of %llu bytes", N(index), N(e.Size));
        return false;
      }
      size_t targetStart = at, targetBytes = 0;
      if (!ReadName(table, at, wide, targetBytes, "link target", index, reason)) return false;
      e.TargetBytes = static_cast<UInt32>(targetBytes);
      // The target goes directly behind the name, so NameStart + NameBytes finds it without an
      // offset of its own.
      toc.Names.append(table, targetStart, targetBytes);
    }
    if (e.Size > UINT64_MAX - toc.Total) {
      reason = FormatText("entry %llu: %llu bytes after %llu pass 2^64", N(index), N(e.Size),
                          N(toc.Total));
      return false;
    }
    // Offsets are running sums for now, relative to the first file's data: sizes 10, 0 and 5 give
    // offsets 0, 10 and 10 and a total of 15.
    e.DataOffset = toc.Total;
    e.Whole = true;
    toc.Total += e.Size;
    toc.Entries.Add() = e;
  }
  if (at != table.size()) {
    reason = FormatText("entry %llu is flagged as the last with %llu of the table's bytes after it",
                        N(toc.Entries.Count() - 1), N(table.size() - at));
    return false;
  }
  return true;
}

}  // namespace

// trailerAt is UINT64_MAX when the trailer's place is not known; otherwise the trailer must stand
// exactly there. readBudget is lowered by each table loaded, so a caller can bound the work over
// several candidates. On false, reason says why and toc may be partly filled.
bool ReadNuitkaToc(IInStream* stream, UInt64 length, UInt64 start, UInt64 trailerAt, bool wideFirst,
                   bool onlyFirst, UInt64& readBudget, TqorNuitkaToc& toc, std::string& reason) {
  toc = TqorNuitkaToc();
  toc.Start = start;
  // The end of the bytes the payload may use: its trailer's start, or the
  // file's end less a trailer.
  const UInt64 limit = trailerAt != UINT64_MAX ? trailerAt : length >= 8 ? length - 8 : 0;
  // From here on at never passes limit, which the unsigned subtractions limit - at below depend
  // on.
  if (limit > length || start > limit) {
    reason = FormatText("a payload at %llu before byte %llu", N(start), N(limit));
    return false;
  }
  uint8_t head[kNuitkaTocMagicSize + kNuitkaTocHeaderSize];
  UInt64 at = start;
  if (limit - at >= kNuitkaTocMagicSize && ReadAt(stream, length, at, head, kNuitkaTocMagicSize) &&
      std::memcmp(head, kNuitkaTocMagic, kNuitkaTocMagicSize) == 0) {
    toc.Magic = true;
    at += kNuitkaTocMagicSize;
  }
  if (limit - at < kNuitkaTocHeaderSize ||
      !ReadAt(stream, length, at, head, kNuitkaTocHeaderSize)) {
    reason = FormatText("%llu bytes from %llu hold no table header", N(limit - at), N(at));
    return false;
  }
  const UInt64 tocSize = LoadLE64(head), bodySize = LoadLE64(head + 8);
  at += kNuitkaTocHeaderSize;
  if (tocSize == 0 || tocSize > kNuitkaTocMaxSize || tocSize > limit - at) {
    reason = FormatText("a table of %llu bytes where %llu remain (at most %llu)", N(tocSize),
                        N(limit - at), N(kNuitkaTocMaxSize));
    return false;
  }
  const UInt64 tocAt = at;
  at += tocSize;
  if (bodySize > limit - at) {
    reason = FormatText("a body of %llu bytes where %llu remain after the table", N(bodySize),
                        N(limit - at));
    return false;
  }
  toc.BodyStart = at;
  toc.BodySize = bodySize;
  const UInt64 bodyEnd = at + bodySize;
  // The padding and the trailer.
  uint8_t tail[15] = {};
  const UInt64 room = length - bodyEnd;
  const UInt32 want = room < sizeof(tail) ? static_cast<UInt32>(room) : UInt32(sizeof(tail));
  if (want) ReadAt(stream, length, bodyEnd, tail, want);
  bool trailer = false;
  // The trailer holds its own distance from start. With start 1000, a body ending at 1500 and 3
  // zero bytes, it stands at 1503 and must hold 503. Each further step needs the byte it skips to
  // be zero, and 15 bytes cover the longest case, 7 of padding and 8 of trailer.
  for (UInt32 pad = 0; pad < 8 && pad + 8 <= want; ++pad) {
    if (pad > 0 && tail[pad - 1] != 0) break;
    if (trailerAt != UINT64_MAX && bodyEnd + pad != trailerAt) continue;
    if (LoadLE64(tail + pad) == bodyEnd + pad - start) {
      toc.TrailerAt = bodyEnd + pad;
      trailer = true;
      break;
    }
  }
  if (!trailer) {
    reason = FormatText(
        "the body ends at %llu without padding and a trailer of its length after it", N(bodyEnd));
    return false;
  }
  if (tocSize > readBudget) {
    reason = FormatText("a table of %llu bytes, more than the %llu the open may still read",
                        N(tocSize), N(readBudget));
    // An empty table was refused above, so a budget of zero turns down every later table too.
    readBudget = 0;
    return false;
  }
  readBudget -= tocSize;
  std::string table(static_cast<size_t>(tocSize), '\0');
  if (!ReadAt(stream, length, tocAt, table.data(), static_cast<UInt32>(tocSize))) {
    reason = "the table cannot be read";
    return false;
  }
  // Builds in temporary mode write no CRC (the default), cached ones do.
  std::string first;
  for (int e = 0; e < (onlyFirst ? 1 : 2); ++e) {
    for (int c = 0; c < 2; ++c) {
      // The preferred encoding is tried without and then with CRCs before the other one: with
      // wideFirst the order is UTF-16, UTF-16 with CRCs, UTF-8, UTF-8 with CRCs.
      const bool wide = (e == 0) == wideFirst, crc = c == 1;
      std::string why;
      if (!ReadTable(table, wide, crc, toc, why)) {
        first += std::string(first.empty() ? "" : "; ") + (wide ? "UTF-16" : "UTF-8") +
                 (crc ? " with CRCs" : "") + ": " + why;
        continue;
      }
      toc.Wide = wide;
      toc.Crc = crc;
      // The body: the files' bytes raw, or one zstd frame (the writer says
      // which only by its bytes).
      uint8_t magic[4] = {};
      const bool frame = bodySize >= sizeof(magic) &&
                         ReadAt(stream, length, toc.BodyStart, magic, sizeof(magic)) &&
                         StartsZstdFrame(magic, sizeof(magic));
      // The size is compared before the frame magic counts, so a raw body whose first file is
      // itself a zstd file is still taken as raw.
      if (bodySize == toc.Total) {
        toc.Zstd = false;
      } else if (frame) {
        toc.Zstd = true;
      } else {
        first += std::string(first.empty() ? "" : "; ") +
                 FormatText("a raw body of %llu bytes for files of %llu bytes", N(bodySize),
                            N(toc.Total));
        continue;
      }
      // Raw files get offsets in the file itself; for a zstd body they stay offsets into the
      // decoded output.
      if (!toc.Zstd)
        for (UInt32 i = 0; i < toc.Entries.Count(); ++i) toc.Entries[i].DataOffset += toc.BodyStart;
      return true;
    }
  }
  // Drops what the last failed layout left behind, while reason keeps the complaint of each layout
  // tried.
  toc.Entries.Clear();
  toc.Names.clear();
  reason = "the table reads with no layout (" + first + ")";
  return false;
}
