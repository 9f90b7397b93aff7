// What the readers of executable headers share: a window over the stream
// that reads only the ranges asked for, the integers in the byte order a
// file declares, and the walk of a table of fixed-size records in blocks.
//
// Every read is bounded by a limit (the stream's length or a table's end);
// a range that does not lie before it is "not there", never an error. A
// failing seek or read of the stream is raised with its code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin/qor7zInterfaces.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

// How much the first read at a header takes: the whole header of any of the
// three kinds and, for most PE files, the NT headers too.
constexpr UInt32 kHeaderWindow = 4096;
// Tables walked from start to end (section and program headers, section
// names) are read in blocks: the first of kStreamBlockSize, each next one
// twice the size of the one before, up to the largest.
constexpr UInt32 kLargestTableBlock = 1 << 20;

// Reads size bytes at offset into buffer. False when the stream delivers
// fewer; a failing seek or read is raised with its code.
bool ReadRange(IInStream* stream, UInt64 offset, UInt32 size, std::vector<uint8_t>& buffer);

// A window over the first limit bytes of the stream: a range is read only
// when the window does not already hold it, and never past the limit. Each
// read after the first takes twice the bytes of the one before, up to
// largestWindow (a walk from start to end reads in growing blocks). The
// window read at the stream's start is kept besides: the headers there are
// asked for again after reads elsewhere.
class TqorHeaderReader {
 public:
  TqorHeaderReader(IInStream* stream, UInt64 limit, UInt32 window, UInt32 largestWindow = 0)
      : FStream(stream),
        FLimit(limit),
        FWindow(window),
        FLargestWindow(largestWindow > window ? largestWindow : window) {}

  // The size bytes at offset; null when they do not lie before the limit or
  // the stream delivers fewer. A failing read is raised with its code.
  const uint8_t* Get(UInt64 offset, UInt32 size);
  // The same, or null with *reason set, printf-style, when they are not
  // there.
  const uint8_t* GetOr(std::string* reason, UInt64 offset, UInt32 size, const char* format, ...)
#if defined(_WIN32)
      __attribute__((format(gnu_printf, 5, 6)))
#else
      __attribute__((format(printf, 5, 6)))
#endif
      ;
  // The same when the window already holds them, without reading; else null.
  const uint8_t* Held(UInt64 offset, UInt32 size) const;
  IInStream* Stream() const { return FStream; }
  UInt64 Limit() const { return FLimit; }

 private:
  IInStream* FStream;
  UInt64 FLimit;
  UInt32 FWindow;
  UInt32 FLargestWindow;
  std::vector<uint8_t> FBuffer;
  UInt64 FStart = 0;
  UInt32 FFilled = 0;
  std::vector<uint8_t> FHead;  // the bytes read at offset 0
};

// The integers of an ELF or Mach-O file, in the byte order the file
// declares. (PE files are always little-endian, fat headers big-endian.)
struct TqorByteOrder {
  bool Big;

  UInt32 U16(const uint8_t* p) const { return Big ? LoadBE16(p) : LoadLE16(p); }
  UInt32 U32(const uint8_t* p) const { return Big ? LoadBE32(p) : LoadLE32(p); }
  UInt64 U64(const uint8_t* p) const { return Big ? LoadBE64(p) : LoadLE64(p); }
  // An address, offset or size: 4 or 8 bytes by the file's class.
  UInt64 Word(const uint8_t* p, unsigned width) const { return width == 8 ? U64(p) : U32(p); }
};

// For printing 64-bit numbers with %llu.
inline unsigned long long Num(UInt64 value) { return value; }

// offset + size, or the largest number where that does not fit.
inline UInt64 EndOf(UInt64 offset, UInt64 size) {
  return size > ~UInt64(0) - offset ? ~UInt64(0) : offset + size;
}

// The outcome of parsing a record's headers, which the first question
// does and the others reuse: whether they hold, and why not.
class TqorParsedOnce {
 public:
  // parse(reason) runs the first time Holds is asked.
  explicit TqorParsedOnce(std::function<bool(std::string*)> parse) : FParse(std::move(parse)) {}
  bool Holds() {
    if (FParse) {
      FValid = FParse(&FReason);
      FParse = nullptr;
    }
    return FValid;
  }
  const std::string& Reason() const { return FReason; }

 private:
  std::function<bool(std::string*)> FParse;
  bool FValid = false;
  std::string FReason;
};

struct TqorPackageEndCandidate;

// What the layout of each kind of executable answers, from the record of
// its headers that it reads once (the first question reads it).
class TqorContainerLayout {
 public:
  TqorContainerLayout(TqorHeaderReader& reader, UInt64 length) : FReader(reader), FLength(length) {}
  virtual ~TqorContainerLayout() = default;
  TqorContainerLayout(const TqorContainerLayout&) = delete;
  TqorContainerLayout& operator=(const TqorContainerLayout&) = delete;

  // Where a package would end, in the order to try; false with the reason.
  virtual bool PackageEnds(std::vector<TqorPackageEndCandidate>& candidates,
                           std::string& reason) = 0;
  // Where the executable's own image ends; false with the reason.
  virtual bool ImageEnd(UInt64& end, std::string& reason) = 0;

 protected:
  TqorHeaderReader& FReader;
  UInt64 FLength;
};

// A table of count records, stride bytes apart from offset, of which the
// first size bytes of each are read (size <= stride).
struct TqorRecordTable {
  UInt64 Offset;
  UInt64 Count;
  UInt32 Stride;
  UInt32 Size;
};

// Visits the records of the table from first on, in order: those that the
// file's header window already holds from there, the others read in growing
// blocks, never past the table's end. visit(index, bytes) returns whether to
// go on. True when the walk reached the end or visit stopped it; false with
// unreadable set to the record that could not be read.
template <typename Visit>
bool WalkRecords(const TqorHeaderReader& headers, const TqorRecordTable& table, UInt64 first,
                 UInt64& unreadable, Visit visit) {
  TqorHeaderReader blocks(headers.Stream(), table.Offset + table.Count * table.Stride,
                          kStreamBlockSize, kLargestTableBlock);
  for (UInt64 i = first; i < table.Count; ++i) {
    const UInt64 at = table.Offset + i * table.Stride;
    const uint8_t* record = headers.Held(at, table.Size);
    if (!record) record = blocks.Get(at, table.Size);
    if (!record) {
      unreadable = i;
      return false;
    }
    if (!visit(i, record)) break;
  }
  return true;
}
