#include "formats/pyz/qorZlibArchiveFormat.h"

#include <cstring>

#include "archive/qor7zArchive.h"

uint8_t TqorPyzByteSource::ReadByte() {
  if (FNext == FAvailable) {
    UInt32 got = 0;
    HRESULT hr = FStream->Read(FBuffer, FBufferSize, &got);
    if (hr != S_OK) RaiseHResult(hr);
    if (got == 0 || got > FBufferSize)
      Refuse("TOC: the file ends %llu bytes into the TOC",
             static_cast<unsigned long long>(FConsumed));
    FAvailable = got;
    FNext = 0;
  }
  ++FConsumed;
  return FBuffer[FNext++];
}

UInt32 TqorPyzByteSource::ReadUInt32LE() {
  UInt32 v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<UInt32>(ReadByte()) << (8 * i);
  return v;
}

uint8_t TqorPyzTocReader::ReadType(const char*) {
  FTypeAt = FSource.BytesRead();
  return FSource.ReadByte();
}

void TqorPyzTocReader::RefuseType(uint8_t type, const char* expected) const {
  Refuse("TOC entry %u: type 0x%02X at TOC offset %llu where %s belongs", FEntry, type,
         static_cast<unsigned long long>(FTypeAt), expected);
}

const TqorPyzTocReader::TRef& TqorPyzTocReader::Referenced(TRef::TKind kind) {
  UInt32 index = FSource.ReadUInt32LE();
  if (index >= FRefs.size())
    Refuse("TOC entry %u: back-reference %u, but only %zu objects are flagged", FEntry, index,
           FRefs.size());
  if (FRefs[index].Kind != kind)
    Refuse("TOC entry %u: back-reference %u is to an object of another kind", FEntry, index);
  return FRefs[index];
}

Int32 TqorPyzTocReader::ReadListHeader() {
  uint8_t type = ReadType("the list of entries");
  if ((type & ~kMarshalFlagRef) != kMarshalList) RefuseType(type, "the list of entries");
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kContainer, 0, 0, 0});
  const Int32 count = static_cast<Int32>(FSource.ReadUInt32LE());
  if (count < 0) Refuse("TOC: the list claims %d entries", count);
  return count;
}

void TqorPyzTocReader::ReadTuple(uint8_t count) {
  const char* expected = count == 2 ? "a (name, entry) pair" : "an entry tuple";
  uint8_t type = ReadType(expected);
  if ((type & ~kMarshalFlagRef) != kMarshalSmallTuple) RefuseType(type, expected);
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kContainer, 0, 0, 0});
  uint8_t found = FSource.ReadByte();
  if (found != count)
    Refuse("TOC entry %u: a tuple of %u items where %u belong", FEntry, found, count);
}

void TqorPyzTocReader::ReadName(TqorPyzTocEntry& entry) {
  uint8_t type = ReadType("a name");
  if (type == kMarshalRef) {
    const TRef& ref = Referenced(TRef::kString);
    entry.NameStart = ref.TextStart;
    entry.NameLength = ref.TextLength;
    return;
  }
  uint8_t base = type & ~kMarshalFlagRef;
  if (base != kMarshalShortAscii && base != kMarshalShortAsciiInterned)
    RefuseType(type, "a name");
  // Registered before its contents, as marshal numbers it.
  size_t slot = FRefs.size();
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kString, 0, 0, 0});
  uint8_t length = FSource.ReadByte();
  entry.NameStart = FNames.size();
  entry.NameLength = length;
  for (uint8_t i = 0; i < length; ++i) FNames += static_cast<char>(FSource.ReadByte());
  if (type & kMarshalFlagRef) {
    FRefs[slot].TextStart = entry.NameStart;
    FRefs[slot].TextLength = length;
  }
}

Int32 TqorPyzTocReader::ReadInteger() {
  uint8_t type = ReadType("an integer");
  if (type == kMarshalRef) return Referenced(TRef::kInteger).Integer;
  if ((type & ~kMarshalFlagRef) != kMarshalInt) RefuseType(type, "an integer");
  Int32 value = static_cast<Int32>(FSource.ReadUInt32LE());
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kInteger, 0, value, 0});
  return value;
}

void TqorPyzTocReader::ReadEntry(TqorPyzTocEntry& entry) {
  ReadTuple(2);
  ReadName(entry);
  ReadTuple(3);
  entry.TypeCode = ReadInteger();
  entry.Position = static_cast<UInt32>(ReadInteger());
  entry.PackSize = static_cast<UInt32>(ReadInteger());
  ++FEntry;
}

std::wstring PyzItemPath(const char* name, size_t length, Int32 typeCode, UInt32 nonameNumber) {
  // A name ends at its first zero byte, as in a package: the host's file
  // system would cut the path there and write somewhere else than listed.
  const void* zero = length ? std::memchr(name, 0, length) : nullptr;
  if (zero) length = static_cast<size_t>(static_cast<const char*>(zero) - name);
  std::wstring text = DecodeText(CP_UTF8, name, length);
  if (text.empty()) text = L"*NoName" + std::to_wstring(nonameNumber) + L"*";
  for (size_t at = text.find(L".."); at != std::wstring::npos; at = text.find(L".."))
    text.replace(at, 2, L"_");
  for (auto& c : text)
    if (c == L'.') c = kItemPathSeparator;
  ToHostSeparators(text);
  // The path is kept for as long as the archive is open: made in a string
  // of exactly its length (appending to the name would double its room).
  const bool package = typeCode == 1 || typeCode == 2;
  std::wstring path;
  path.reserve(text.size() + (package ? 9 : 0) + 4);
  path += text;
  if (package) {
    path += kItemPathSeparator;
    path += L"__init__";
  }
  path += L".pyc";
  return path;
}
