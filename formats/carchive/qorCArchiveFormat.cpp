#include "formats/carchive/qorCArchiveFormat.h"

#include <algorithm>

#include <cstring>
#include <vector>

#include "archive/qor7zArchive.h"

#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

void ParseCArchiveCookie(const uint8_t* raw, UInt32 size, Tqor7zCArchiveCookie& cookie) {
  // Clearing first leaves PythonLibrary all zero for the short form, whose bytes end before that
  // field.
  std::memset(&cookie, 0, sizeof(cookie));
  std::memcpy(cookie.Magic, raw + kCookieMagicOffset, 8);
  cookie.PackageLength = LoadBE32(raw + kCookiePackageLengthOffset);
  cookie.TocOffset = LoadBE32(raw + kCookieTocOffsetOffset);
  cookie.TocLength = LoadBE32(raw + kCookieTocLengthOffset);
  cookie.PythonVersion = LoadBE32(raw + kCookiePythonVersionOffset);
  if (size == kCookieSize)
    std::memcpy(cookie.PythonLibrary, raw + kCookiePythonLibraryOffset, kPythonLibrarySize);
  cookie.Size = size;
}

bool HasCArchiveMagic(const Tqor7zCArchiveCookie& cookie) {
  return std::memcmp(cookie.Magic, kCArchiveMagic, 8) == 0;
}

void ReadCookiePlaces(IInStream* stream, UInt64 end, UInt32 maxPadding,
                      std::vector<TqorCookiePlace>& places, uint8_t* tail, UInt32* tailSize,
                      bool* sideLoadSignature) {
  RequireArgument(maxPadding <= kMaxCookiePadding);
  RequireArgument((tail == nullptr) == (tailSize == nullptr));
  places.clear();
  if (tailSize) *tailSize = 0;
  if (sideLoadSignature) *sideLoadSignature = false;
  // One read: the bytes that the cookie and the padding can occupy (on the
  // stack for the cookie at the very end, which every file is asked for).
  const UInt64 wanted = UInt64(kCookieSize) + maxPadding;
  const UInt32 size = static_cast<UInt32>(end < wanted ? end : wanted);
  if (size < kShortCookieSize) return;
  uint8_t small[kCookieSize];
  std::vector<uint8_t> large(size > sizeof(small) ? size : 0);
  uint8_t* const window = size > sizeof(small) ? large.data() : small;
  if (!ReadAt(stream, end - size, window, size)) return;
  if (tail) {
    *tailSize = size < kCookieSize ? size : kCookieSize;
    std::memcpy(tail, window + size - *tailSize, *tailSize);
  }
  places.reserve(2);

  // The nearest end first; each step back needs one more zero byte.
  for (UInt32 padding = 0; padding <= maxPadding && padding < size; ++padding) {
    if (padding > 0 && window[size - padding] != 0) break;
    const UInt32 cookieEnd = size - padding;
    // The side-load signature in the same place: the magic alone, or as a
    // cookie's (its places below carry it too).
    if (sideLoadSignature && cookieEnd >= kSideLoadMagicSize &&
        std::memcmp(window + cookieEnd - kSideLoadMagicSize, kSideLoadMagic, kSideLoadMagicSize) ==
            0)
      *sideLoadSignature = true;
    for (UInt32 cookieSize : {kCookieSize, kShortCookieSize}) {
      if (cookieEnd < cookieSize) continue;
      TqorCookiePlace place;
      ParseCArchiveCookie(window + cookieEnd - cookieSize, cookieSize, place.Cookie);
      place.PackageEnd = end - padding;
      if (sideLoadSignature &&
          std::memcmp(place.Cookie.Magic, kSideLoadMagic, kSideLoadMagicSize) == 0)
        *sideLoadSignature = true;
      places.push_back(place);
    }
  }
}

// The result points into places, so it holds only while that vector lives unchanged.
const TqorCookiePlace* FirstWithMagic(const std::vector<TqorCookiePlace>& places) {
  for (const TqorCookiePlace& place : places)
    if (HasCArchiveMagic(place.Cookie)) return &place;
  return nullptr;
}

bool ReadCArchiveCookie(IInStream* stream, UInt64 packageEnd, Tqor7zCArchiveCookie& cookie) {
  UInt64 end = 0;
  // The package ends at packageEnd: the search for it ends there too.
  // NOLINTNEXTLINE(readability-suspicious-call-argument)
  return ReadCArchiveCookieBefore(stream, packageEnd, 0, cookie, end);
}

bool ReadCArchiveCookieBefore(IInStream* stream, UInt64 end, UInt32 maxPadding,
                              Tqor7zCArchiveCookie& cookie, UInt64& packageEnd) {
  std::vector<TqorCookiePlace> places;
  ReadCookiePlaces(stream, end, maxPadding, places);
  // Set after the read, so a raised read error leaves both outputs as they were, while a plain
  // miss gives a zeroed cookie and the end passed in.
  std::memset(&cookie, 0, sizeof(cookie));
  packageEnd = end;
  const TqorCookiePlace* found = FirstWithMagic(places);
  if (!found) return false;
  cookie = found->Cookie;
  packageEnd = found->PackageEnd;
  return true;
}

std::string CArchivePythonLibrary(const Tqor7zCArchiveCookie& cookie) {
  const char* p = cookie.PythonLibrary;
  // The search is bounded because a name may fill all 64 bytes with no terminator; it is then
  // taken whole.
  const void* zero = std::memchr(p, 0, kPythonLibrarySize);
  size_t len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : kPythonLibrarySize;
  return std::string(p, len);
}

TqorCArchiveTypeInfo CArchiveTypeInfo(uint8_t typeCode) {
  const TqorPyiTypeCode* row = FindPyiTypeCode(typeCode);
  if (!row) return {false, false};
  return {row->Compiled, row->Script};
}

std::wstring CArchiveTypeText(uint8_t typeCode) {
  if (const TqorPyiTypeCode* row = FindPyiTypeCode(typeCode)) return row->Text;
  if (typeCode < 0x80) return std::wstring(1, static_cast<wchar_t>(typeCode));
  char narrow = static_cast<char>(typeCode);
  wchar_t ch = 0;
  if (MultiByteToWideChar(CP_ACP, 0, &narrow, 1, &ch, 1) != 1) ch = static_cast<wchar_t>(typeCode);
  return std::wstring(1, ch);
}

std::wstring CArchiveItemPath(const char* name, size_t length, uint8_t typeCode,
                              UInt32 nonameNumber, bool sourceText) {
  const void* zero = length ? std::memchr(name, 0, length) : nullptr;
  if (zero) length = static_cast<size_t>(static_cast<const char*>(zero) - name);
  std::wstring path = DecodeText(CP_UTF8, name, length);
  // Also reached when the name field starts with a zero byte, since the cut above leaves length 0.
  // The number keeps nameless entries apart, and the extension still follows: number 3 with type
  // "s" gives "*NoName3*.pyc".
  if (path.empty()) path = L"*NoName" + std::to_wstring(nonameNumber) + L"*";
  ToHostSeparators(path);
  if (CArchiveTypeInfo(typeCode).AddsPycExtension) path += sourceText ? L".py" : L".pyc";
  return path;
}

void TqorCArchiveTocReader::ReadAll(void* data, UInt32 size) {
  HRESULT hr = ReadExact(FStream, data, size);
  if (hr < 0) RaiseHResult(hr);
  // A success code other than S_OK means fewer bytes came than were asked for, which is refused as
  // a truncated TOC rather than raised as an I/O error.
  if (hr != S_OK) Refuse("TOC entry %u: the file ends inside the TOC", FIndex);
}

bool TqorCArchiveTocReader::Next(Tqor7zCArchiveTocEntry& entry, std::string& name, size_t maxName) {
  name.clear();
  if (FRemaining < kTocEntryFixedSize) return false;
  uint8_t fixed[kTocEntryFixedSize];
  ReadAll(fixed, kTocEntryFixedSize);
  entry.EntryLength = LoadBE32(fixed + kTocEntryLengthOffset);
  entry.Position = LoadBE32(fixed + kTocEntryPositionOffset);
  entry.PackSize = LoadBE32(fixed + kTocEntryPackSizeOffset);
  entry.Size = LoadBE32(fixed + kTocEntrySizeOffset);
  entry.CompressFlag = fixed[kTocEntryCompressFlagOffset];
  entry.TypeCode = fixed[kTocEntryTypeCodeOffset];
  if (entry.EntryLength < kTocEntryFixedSize)
    Refuse("TOC entry %u: EntryLength %u is below %u", FIndex, entry.EntryLength,
           kTocEntryFixedSize);
  if (entry.EntryLength > FRemaining)
    Refuse("TOC entry %u: EntryLength %u runs past the %u bytes left in the TOC", FIndex,
           entry.EntryLength, FRemaining);
  if (entry.CompressFlag > 1)
    Refuse("TOC entry %u: CompressFlag %u is neither 0 nor 1", FIndex, entry.CompressFlag);

  // The name field, read in pieces so that memory follows what the stream
  // really holds, not what the entry claims.
  UInt32 left = entry.EntryLength - kTocEntryFixedSize;
  char chunk[4096];
  while (left > 0) {
    UInt32 n = left < sizeof(chunk) ? left : static_cast<UInt32>(sizeof(chunk));
    ReadAll(chunk, n);
    if (name.size() < maxName) name.append(chunk, std::min<size_t>(n, maxName - name.size()));
    left -= n;
  }
  FRemaining -= entry.EntryLength;
  ++FIndex;
  return true;
}

void TqorCArchiveTocReader::Finish() const {
  if (FRemaining != 0)
    Refuse("TOC: %u bytes after entry %u are too few for an entry (%u)", FRemaining, FIndex,
           kTocEntryFixedSize);
}
