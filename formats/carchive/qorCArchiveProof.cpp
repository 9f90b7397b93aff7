#include "formats/carchive/qorCArchiveProof.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "streams/qor7zBufferedStream.h"
#include "streams/qor7zStreamUtils.h"

namespace {

// A TOC is read through a buffer of this size: a walk that fails early
// costs little.
constexpr UInt32 kProofTocBuffer = 16384;
// The first two bytes of compressed entries are read together, as long as
// one read of at most kStreamBlockSize bytes holds them.

unsigned long long Num(UInt64 value) { return value; }

}  // namespace

bool IsPyInstallerTypeCode(uint8_t typeCode) { return FindPyiTypeCode(typeCode) != nullptr; }

bool IsZlibHeader(uint8_t cmf, uint8_t flg) {
  const bool deflate = (cmf & 0x0F) == 8 && (cmf >> 4) <= 7;
  const bool noDictionary = (flg & 0x20) == 0;
  return deflate && noDictionary && (UInt32(cmf) * 256 + flg) % 31 == 0;
}

bool IsUtf8(const char* bytes, size_t length) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  size_t i = 0;
  while (i < length) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    UInt32 lowest, code;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, lowest = 0x80, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, lowest = 0x800, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, lowest = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (length - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

namespace {

// The part of a proof that reads: the TOC walk and the entries' heads of
// the package at packageStart. The cookie's numbers were checked.
bool ProveToc(IInStream* stream, UInt64 packageStart, const Tqor7zCArchiveCookie& cookie,
              std::string* reason, UInt64* budget);

}  // namespace

bool ProveCArchivePackage(IInStream* stream, UInt64 packageEnd, const Tqor7zCArchiveCookie& cookie,
                          UInt64 lowestStart, std::string* reason, TqorProofWork* work) {
  if (reason) reason->clear();
  // What the cookie says, against itself and the stream.
  if (!IsPyInstallerPythonVersion(cookie.PythonVersion))
    return Unproven(reason, "Python version %u is none that PyInstaller writes",
                    cookie.PythonVersion);
  if (cookie.PackageLength > packageEnd || packageEnd - cookie.PackageLength < lowestStart)
    return Unproven(reason, "the package (%u bytes before %llu) would start before %llu",
                    cookie.PackageLength, Num(packageEnd), Num(lowestStart));
  const UInt64 tocEnd = UInt64(cookie.TocOffset) + cookie.TocLength;
  if (cookie.PackageLength < cookie.Size || tocEnd > cookie.PackageLength - cookie.Size)
    return Unproven(
        reason, "the TOC (%u bytes at %u) does not lie before the cookie in the %u-byte package",
        cookie.TocLength, cookie.TocOffset, cookie.PackageLength);
  if (cookie.TocLength < kTocEntryFixedSize)
    return Unproven(reason, "the TOC (%u bytes) holds no entry", cookie.TocLength);

  const UInt64 packageStart = packageEnd - cookie.PackageLength;
  if (!work) return ProveToc(stream, packageStart, cookie, reason, nullptr);
  // A TOC of the same package that an earlier cookie named: its walk's
  // answer.
  for (const TqorProofWork::TWalk& walk : work->Walks)
    if (walk.PackageStart == packageStart && walk.TocOffset == cookie.TocOffset &&
        walk.TocLength == cookie.TocLength) {
      if (reason) *reason = walk.Reason;
      return walk.Proven;
    }
  std::string why;
  const bool proven = ProveToc(stream, packageStart, cookie, &why, &work->Budget);
  work->Walks.push_back({packageStart, cookie.TocOffset, cookie.TocLength, proven, why});
  if (reason) *reason = why;
  return proven;
}

namespace {

bool ProveToc(IInStream* stream, UInt64 packageStart, const Tqor7zCArchiveCookie& cookie,
              std::string* reason, UInt64* budget) {
  // What the proofs of one stream may read; past it, none is proven.
  auto spend = [budget](UInt64 bytes) {
    if (!budget) return true;
    if (bytes > *budget) {
      *budget = 0;
      return false;
    }
    *budget -= bytes;
    return true;
  };
  auto spent = [reason]() {
    return Unproven(reason, "the proofs of this file read as many bytes as they may (twice "
                            "the file's length and 1 MiB)");
  };

  // The TOC, entry by entry: its first buffer, then what the walk takes
  // beyond it.
  const UInt32 firstRead = std::min<UInt32>(cookie.TocLength, kProofTocBuffer);
  if (!spend(firstRead)) return spent();
  CheckHResult(
      stream->Seek(static_cast<Int64>(packageStart + cookie.TocOffset), STREAM_SEEK_SET_, nullptr));
  TqorComPtr<Tqor7zBufferedSequentialInStream> buffered(
      new Tqor7zBufferedSequentialInStream(stream, firstRead));
  std::vector<UInt32> compressed;  // where compressed entries start
  UInt32 count = 0;
  try {
    TqorCArchiveTocReader toc(buffered.Get(), cookie.TocLength);
    Tqor7zCArchiveTocEntry entry;
    std::string name;
    UInt32 charged = firstRead;
    while (toc.Next(entry, name)) {
      const UInt32 walked = cookie.TocLength - toc.Remaining();
      if (walked > charged) {
        if (!spend(walked - charged)) return spent();
        charged = walked;
      }
      if (!IsPyInstallerTypeCode(entry.TypeCode))
        return Unproven(reason, "TOC entry %u: type code 0x%02X is none that PyInstaller writes",
                        count, entry.TypeCode);
      if (UInt64(entry.Position) + entry.PackSize > cookie.TocOffset)
        return Unproven(reason, "TOC entry %u: its data (%u bytes at %u) run past the TOC at %u",
                        count, entry.PackSize, entry.Position, cookie.TocOffset);
      const size_t zero = name.find('\0');
      if (!IsUtf8(name.data(), zero == std::string::npos ? name.size() : zero))
        return Unproven(reason, "TOC entry %u: its name is not UTF-8", count);
      if (entry.CompressFlag == 1) {
        if (entry.PackSize < 2)
          return Unproven(reason, "TOC entry %u: compressed into %u bytes", count, entry.PackSize);
        compressed.push_back(entry.Position);
      }
      ++count;
    }
    toc.Finish();
  } catch (const ERefusal& refusal) {
    if (reason) *reason = refusal.Reason;
    return false;
  }
  if (count == 0) return Unproven(reason, "the TOC holds no entry");

  // Compressed entries start as zlib streams do: their first two bytes, in
  // reads that each take the entries starting close together.
  std::sort(compressed.begin(), compressed.end());
  compressed.erase(std::unique(compressed.begin(), compressed.end()), compressed.end());
  std::vector<uint8_t> block;
  for (size_t first = 0; first < compressed.size();) {
    const UInt32 from = compressed[first];
    size_t last = first;
    while (last + 1 < compressed.size() &&
           UInt64(compressed[last + 1]) + 2 - from <= kStreamBlockSize)
      ++last;
    const UInt32 n = compressed[last] + 2 - from;
    if (!spend(n)) return spent();
    block.resize(n);
    if (!ReadAt(stream, packageStart + from, block.data(), n))
      return Unproven(reason, "the entry data at %u could not be read", from);
    for (; first <= last; ++first) {
      const uint8_t* head = block.data() + (compressed[first] - from);
      if (!IsZlibHeader(head[0], head[1]))
        return Unproven(reason, "the compressed entry at %u starts with %02X %02X, no zlib header",
                        compressed[first], head[0], head[1]);
    }
  }
  return true;
}

}  // namespace

bool SearchCArchiveCookie(IInStream* stream, UInt64 length, UInt64 imageEnd,
                          Tqor7zCArchiveCookie& cookie, UInt64& packageEnd,
                          TqorCookieSearch& search, TqorProofWork* work) {
  TqorProofWork own(length);
  if (!work) work = &own;
  search = TqorCookieSearch();
  std::memset(&cookie, 0, sizeof(cookie));
  packageEnd = length;
  const UInt64 windowStart = length > kCookieSearchWindow ? length - kCookieSearchWindow : 0;
  const UInt64 from = std::max(windowStart, imageEnd);
  if (from >= length) {
    search.From = length;
    return false;
  }
  search.From = from;
  search.Searched = length - from;
  const UInt32 magicSize = sizeof(kCArchiveMagic);

  // Blocks back from the end; each holds the magic's places from its start
  // to its end, and the bytes that a cookie starting at the last of them
  // needs after it.
  std::vector<uint8_t> block;
  UInt64 blockEnd = length;  // of the places
  UInt32 blockSize = kStreamBlockSize;
  while (blockEnd > from) {
    const UInt64 blockStart = blockEnd - from > blockSize ? blockEnd - blockSize : from;
    const UInt64 readEnd = std::min<UInt64>(length, blockEnd + kCookieSize - 1);
    const UInt32 n = static_cast<UInt32>(readEnd - blockStart);
    block.resize(n);
    if (!ReadAt(stream, blockStart, block.data(), n)) return false;
    for (UInt64 at = blockEnd; at-- > blockStart;) {
      const UInt32 k = static_cast<UInt32>(at - blockStart);
      if (block[k] != kCArchiveMagic[0] || n - k < magicSize ||
          std::memcmp(block.data() + k, kCArchiveMagic, magicSize) != 0)
        continue;
      if (search.MagicFound == kMaxSearchedCookies) {
        search.LastReason = "more places than are looked at";
        return false;
      }
      ++search.MagicFound;
      // The magic at `at`: a full cookie, else a short one, from there.
      for (UInt32 size : {kCookieSize, kShortCookieSize}) {
        if (n - k < size) continue;
        Tqor7zCArchiveCookie candidate;
        ParseCArchiveCookie(block.data() + k, size, candidate);
        if (ProveCArchivePackage(stream, at + size, candidate, imageEnd, &search.LastReason,
                                 work)) {
          cookie = candidate;
          packageEnd = at + size;
          return true;
        }
      }
    }
    blockEnd = blockStart;
    if (blockSize < kCookieSearchWindow / 2) blockSize *= 2;
  }
  return false;
}
