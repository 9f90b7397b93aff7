#include "formats/nuitka/qorNuitkaScan.h"

#include <cstring>

#include "formats/nuitka/qorNuitkaLocate.h"
#include "formats/nuitka/qorNuitkaToc.h"
#include "inflate/qorZstd.h"
#include "plugin/qor7zUtils.h"
#include "streams/qor7zStreamUtils.h"

namespace {

// The bytes the scan holds at a time, and how far before a missed offset a
// new window starts (the name checks look back to the hit).
constexpr UInt32 kWindowSize = kNuitkaScanBlock;
constexpr UInt32 kWindowBack = 1u << 14;

}  // namespace

TqorNuitkaBlobScanner::TqorNuitkaBlobScanner(IInStream* stream, UInt64 length)
    : FStream(stream), FLength(length) {}

int TqorNuitkaBlobScanner::Byte(UInt64 offset) {
  if (offset >= FLength) return -1;
  if (offset < FWindowStart || offset - FWindowStart >= FWindow.size()) {
    const UInt64 start = offset >= kWindowBack ? offset - kWindowBack : 0;
    if (FProgress) FProgress(start);
    // Going on forward: the bytes the old window shares with the new one
    // are kept, so that a pass over the file reads each byte once.
    size_t kept = 0;
    const UInt64 oldEnd = FWindowStart + FWindow.size();
    if (!FWindow.empty() && start >= FWindowStart && start < oldEnd) {
      kept = size_t(oldEnd - start);
      FWindow.erase(0, size_t(start - FWindowStart));
    }
    FWindowStart = start;
    const UInt64 left = FLength - FWindowStart;
    const UInt32 n = left < kWindowSize ? static_cast<UInt32>(left) : kWindowSize;
    FWindow.resize(n);
    UInt32 got = 0;
    if (n > kept) {
      CheckHResult(
          FStream->Seek(static_cast<Int64>(FWindowStart + kept), STREAM_SEEK_SET_, nullptr));
      CheckHResult(ReadExact(FStream, &FWindow[kept], static_cast<UInt32>(n - kept), &got));
    }
    FWindow.resize(kept + got);
    if (offset - FWindowStart >= FWindow.size()) return -1;
  }
  return static_cast<uint8_t>(FWindow[size_t(offset - FWindowStart)]);
}

bool TqorNuitkaBlobScanner::NameAt(UInt64 from, bool wide) {
  const UInt32 unit = wide ? 2 : 1;
  TControl& c = FControl[wide ? 1 + (from & 1) : 0];
  // The terminator may stand after 1 to kNuitkaScanNameUnits characters.
  const UInt64 until = from + UInt64(kNuitkaScanNameUnits + 1) * unit;
  // What an earlier search found still holds for a later start inside
  // the range it covered: each byte is looked at once per unit kind.
  if (!(c.From != UINT64_MAX && c.From <= from && from <= c.Found)) {
    c.From = from;
    c.Found = from;
    c.Hit = false;
  }
  while (!c.Hit && c.Found < until) {
    const int lo = Byte(c.Found);
    const int hi = wide ? Byte(c.Found + 1) : 0;
    if (lo < 0 || hi < 0) break;  // the file ends: no terminator
    if (lo < 0x20 && hi == 0) {
      c.Hit = true;
      break;
    }
    c.Found += unit;
  }
  if (!c.Hit || c.Found >= until || c.Found == from) return false;
  // A control character other than NUL ends no name.
  return Byte(c.Found) == 0;
}

bool TqorNuitkaBlobScanner::Plausible(UInt64 hit, bool& toc) {
  // The debug builds' table of contents starts "KAYKAY!": not a "KA" list.
  uint8_t head[kNuitkaTocMagicSize] = {};
  for (size_t i = 0; i < sizeof(head); ++i) {
    const int b = Byte(hit + i);
    head[i] = b < 0 ? 0 : static_cast<uint8_t>(b);
  }
  toc = std::memcmp(head, kNuitkaTocMagic, kNuitkaTocMagicSize) == 0;
  if (toc) return true;
  // A stream: the frame follows the header.
  if (head[2] == kNuitkaZstd && StartsZstdFrame(head + kNuitkaHeaderSize, 4)) return true;
  // Stored or a frame per file: the list's first name follows.
  return NameAt(hit + kNuitkaHeaderSize, false) || NameAt(hit + kNuitkaHeaderSize, true);
}

bool TqorNuitkaBlobScanner::Next(UInt64& hit, bool& toc) {
  while (FNext + kNuitkaHeaderSize <= FLength) {
    // The next 'K' in the window.
    if (Byte(FNext) < 0) return false;
    const size_t at = size_t(FNext - FWindowStart);
    // A search of bytes, not of a string: no terminator is wanted.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    const void* k = std::memchr(FWindow.data() + at, 'K', FWindow.size() - at);
    if (k == nullptr) {
      FNext = FWindowStart + FWindow.size();
      continue;
    }
    const UInt64 p = FWindowStart + UInt64(static_cast<const char*>(k) - FWindow.data());
    FNext = p + 1;
    const int a = Byte(p + 1), mode = Byte(p + 2);
    if (a != 'A' || (mode != kNuitkaStored && mode != kNuitkaZstd)) continue;
    ++FHits;
    if (Plausible(p, toc)) {
      hit = p;
      return true;
    }
    ++FRejected;
  }
  return false;
}
