#include "formats/carchive/qorPackageTrailer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/carchive/qorCArchiveProof.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

// A signature is searched for in blocks of kStreamBlockSize, back from the
// end.

unsigned long long Num(UInt64 value) { return value; }

// The zero bytes that end the tail, up to limit.
UInt32 TrailingZeros(const TqorStreamTail& tail, UInt32 limit) {
  UInt32 n = 0;
  while (n < tail.Size && n < limit && tail.Bytes[tail.Size - 1 - n] == 0) ++n;
  return n;
}

// Whether a cookie can end padding bytes before the tail's end, by the
// fields the tail holds: the short cookie's magic, or the full cookie's
// Python version (its magic lies before the tail).
bool TailMayCloseCookie(const TqorStreamTail& tail, UInt32 padding) {
  if (tail.Size < kShortCookieSize + padding) return false;
  const uint8_t* end = tail.Bytes + tail.Size - padding;
  if (std::memcmp(end - kShortCookieSize, kCArchiveMagic, 8) == 0) return true;
  if (tail.Size < kCookieSize) return false;
  const uint8_t* cookie = end - kCookieSize;  // before the tail by padding bytes
  return IsPyInstallerPythonVersion(LoadBE32(cookie + kCookiePythonVersionOffset));
}

// Whether the tail may end a code signature: zero bytes only (what the
// signing reserved and left), or the ad-hoc signature's empty CMS blob
// before zero bytes.
bool TailMayEndSignature(const TqorStreamTail& tail) {
  if (tail.Size < kCookieSize) return false;
  const UInt32 zeros = TrailingZeros(tail, tail.Size);
  if (zeros == tail.Size) return true;
  const UInt32 used = tail.Size - zeros;
  return used >= sizeof(kEmptyCmsBlob) && std::memcmp(tail.Bytes + used - sizeof(kEmptyCmsBlob),
                                                      kEmptyCmsBlob, sizeof(kEmptyCmsBlob)) == 0;
}

// Whether a sound superblob starts at start: its length inside the stream,
// its index inside it, and every blob the index names starting with "FA DE"
// and lying inside it. Its end when it is.
bool ReadSuperBlob(IInStream* stream, UInt64 length, UInt64 start, UInt64& end) {
  uint8_t header[kSuperBlobHeaderSize];
  if (kSuperBlobHeaderSize > length - start) return false;
  if (!ReadAt(stream, start, header, kSuperBlobHeaderSize)) return false;
  if (std::memcmp(header, kSuperBlobMagic, sizeof(kSuperBlobMagic)) != 0) return false;
  const UInt32 size = LoadBE32(header + kSuperBlobLengthOffset);
  const UInt32 count = LoadBE32(header + kSuperBlobCountOffset);
  if (count == 0 || count > kMaxSuperBlobCount) return false;
  const UInt32 indexEnd = kSuperBlobHeaderSize + count * kSuperBlobIndexEntrySize;
  if (size < indexEnd || size > length - start) return false;
  uint8_t index[kMaxSuperBlobCount * kSuperBlobIndexEntrySize];
  if (!ReadAt(stream, start + kSuperBlobHeaderSize, index, indexEnd - kSuperBlobHeaderSize))
    return false;
  for (UInt32 i = 0; i < count; ++i) {
    const UInt32 offset = LoadBE32(index + static_cast<size_t>(i) * kSuperBlobIndexEntrySize + 4);
    if (offset < indexEnd || offset > size || kBlobHeaderSize > size - offset) return false;
    uint8_t blob[kBlobHeaderSize];
    if (!ReadAt(stream, start + offset, blob, kBlobHeaderSize)) return false;
    const UInt32 blobLength = LoadBE32(blob + 4);
    if (blob[0] != 0xFA || blob[1] != 0xDE || blobLength < kBlobHeaderSize ||
        blobLength > size - offset)
      return false;
  }
  end = start + size;
  return true;
}

// The code signature nearest the end, searched back over the window; true
// with the package's cookie before it (up to 15 zero bytes between).
bool FindCookieBeforeSignature(IInStream* stream, UInt64 length, TqorCookiePlace& place,
                               std::string& reason) {
  UInt64 window = length / kSignatureSearchShare;
  if (window < kSignatureSearchWindow) window = kSignatureSearchWindow;
  if (window > length) window = length;
  const UInt64 from = length - window;
  std::vector<uint8_t> block;
  UInt32 signatures = 0;
  // Each block carries the 3 bytes after it that a magic starting at its
  // end needs.
  UInt64 blockEnd = length;
  while (blockEnd > from) {
    const UInt64 blockStart =
        blockEnd - from > kStreamBlockSize ? blockEnd - kStreamBlockSize : from;
    const UInt64 readEnd = length - blockEnd >= 3 ? blockEnd + 3 : length;
    block.resize(static_cast<size_t>(readEnd - blockStart));
    if (!ReadAt(stream, blockStart, block.data(), static_cast<UInt32>(block.size()))) break;
    for (size_t at = static_cast<size_t>(blockEnd - blockStart); at-- > 0;) {
      if (block[at] != kSuperBlobMagic[0] || block.size() - at < sizeof(kSuperBlobMagic) ||
          std::memcmp(&block[at], kSuperBlobMagic, sizeof(kSuperBlobMagic)) != 0)
        continue;
      const UInt64 start = blockStart + at;
      UInt64 end = 0;
      if (!ReadSuperBlob(stream, length, start, end)) continue;
      ++signatures;
      std::vector<TqorCookiePlace> places;
      ReadCookiePlaces(stream, start, kMachOSignaturePadding, places);
      if (const TqorCookiePlace* found = FirstWithMagic(places)) {
        place = *found;
        return true;
      }
      reason = FormatText("a code signature at %llu, no cookie before it", Num(start));
      return false;
    }
    blockEnd = blockStart;
  }
  if (signatures == 0)
    reason =
        FormatText("no code signature in the last %llu bytes (from %llu)", Num(window), Num(from));
  return false;
}

}  // namespace

bool FindPackageBeforeTrailer(IInStream* stream, UInt64 length, const TqorStreamTail& tail,
                              TqorCookiePlace& place, TqorTrailer& trailer, std::string& reason) {
  reason.clear();
  trailer = TqorTrailer::None;
  // Alignment padding: the cookie 1 to 7 zero bytes before the end.
  const UInt32 zeros = TrailingZeros(tail, kPeCertificatePadding);
  bool mayClose = false;
  for (UInt32 padding = 1; padding <= zeros && !mayClose; ++padding)
    mayClose = TailMayCloseCookie(tail, padding);
  if (mayClose) {
    std::vector<TqorCookiePlace> places;
    ReadCookiePlaces(stream, length, kPeCertificatePadding, places);
    for (const TqorCookiePlace& candidate : places) {
      if (candidate.PackageEnd == length || !HasCArchiveMagic(candidate.Cookie)) continue;
      place = candidate;
      trailer = TqorTrailer::Padding;
      return true;
    }
    reason = FormatText("no cookie ends 1 to %llu zero bytes before the end", Num(zeros));
  }
  // A code signature after the package.
  if (!TailMayEndSignature(tail)) return false;
  std::string why;
  if (FindCookieBeforeSignature(stream, length, place, why)) {
    trailer = TqorTrailer::CodeSignature;
    return true;
  }
  reason += reason.empty() ? why : "; " + why;
  return false;
}

bool SideLoadedPackageName(const std::wstring& executableName, bool windowsExecutable,
                           std::wstring& packageName) {
  packageName = executableName;
  if (!windowsExecutable) {
    packageName += L".pkg";
    return true;
  }
  // Three characters off the end: a pair of UTF-16 surrogates is one.
  size_t cut = packageName.size();
  for (int characters = 0; characters < 3; ++characters) {
    if (cut == 0) {
      packageName.clear();
      return false;
    }
    --cut;
    if (cut > 0 && packageName[cut] >= 0xDC00 && packageName[cut] <= 0xDFFF &&
        packageName[cut - 1] >= 0xD800 && packageName[cut - 1] <= 0xDBFF)
      --cut;
  }
  packageName.resize(cut);
  packageName += L"pkg";
  return true;
}
