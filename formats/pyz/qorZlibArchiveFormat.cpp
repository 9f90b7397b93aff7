#include "formats/pyz/qorZlibArchiveFormat.h"

uint8_t TqorPyzByteSource::ReadByte() {
  if (FNext == FAvailable) {
    UInt32 got = 0;
    HRESULT hr = FStream->Read(FBuffer, FBufferSize, &got);
    if (hr != S_OK) RaiseHResult(hr);
    if (got == 0 || got > FBufferSize) RaiseHResult(S_FALSE);  // the TOC runs past the end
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

uint8_t TqorPyzTocReader::ReadType() { return FSource.ReadByte(); }

const TqorPyzTocReader::TRef& TqorPyzTocReader::Referenced(TRef::TKind kind) {
  UInt32 index = FSource.ReadUInt32LE();
  if (index >= FRefs.size() || FRefs[index].Kind != kind) RaiseHResult(S_FALSE);
  return FRefs[index];
}

Int32 TqorPyzTocReader::ReadListHeader() {
  uint8_t type = ReadType();
  if ((type & ~kMarshalFlagRef) != kMarshalList) RaiseHResult(S_FALSE);
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kContainer, 0, 0, 0});
  return static_cast<Int32>(FSource.ReadUInt32LE());
}

void TqorPyzTocReader::ReadTuple(uint8_t count) {
  uint8_t type = ReadType();
  if ((type & ~kMarshalFlagRef) != kMarshalSmallTuple) RaiseHResult(S_FALSE);
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kContainer, 0, 0, 0});
  if (FSource.ReadByte() != count) RaiseHResult(S_FALSE);
}

void TqorPyzTocReader::ReadName(std::string& name) {
  uint8_t type = ReadType();
  if (type == kMarshalRef) {
    const TRef& ref = Referenced(TRef::kString);
    name.assign(FRefText, ref.TextStart, ref.TextLength);
    return;
  }
  uint8_t base = type & ~kMarshalFlagRef;
  if (base != kMarshalShortAscii && base != kMarshalShortAsciiInterned) RaiseHResult(S_FALSE);
  // Registered before its contents, as marshal numbers it.
  size_t slot = FRefs.size();
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kString, 0, 0, 0});
  uint8_t length = FSource.ReadByte();
  name.resize(length);
  for (uint8_t i = 0; i < length; ++i) name[i] = static_cast<char>(FSource.ReadByte());
  if (type & kMarshalFlagRef) {
    FRefs[slot].TextStart = FRefText.size();
    FRefs[slot].TextLength = length;
    FRefText += name;
  }
}

Int32 TqorPyzTocReader::ReadInteger() {
  uint8_t type = ReadType();
  if (type == kMarshalRef) return Referenced(TRef::kInteger).Integer;
  if ((type & ~kMarshalFlagRef) != kMarshalInt) RaiseHResult(S_FALSE);
  Int32 value = static_cast<Int32>(FSource.ReadUInt32LE());
  if (type & kMarshalFlagRef) FRefs.push_back({TRef::kInteger, 0, value, 0});
  return value;
}

void TqorPyzTocReader::ReadEntry(TqorPyzTocEntry& entry) {
  ReadTuple(2);
  ReadName(entry.Name);
  ReadTuple(3);
  entry.TypeCode = ReadInteger();
  entry.Position = static_cast<UInt32>(ReadInteger());
  entry.PackSize = static_cast<UInt32>(ReadInteger());
}

std::wstring PyzModulePath(std::wstring name, Int32 typeCode, wchar_t separator) {
  for (size_t at = name.find(L".."); at != std::wstring::npos; at = name.find(L".."))
    name.replace(at, 2, L"_");
  for (auto& c : name)
    if (c == L'.') c = separator;
  // The path is kept for as long as the archive is open: made in a string
  // of exactly its length (appending to the name would double its room).
  const bool package = typeCode == 1 || typeCode == 2;
  std::wstring path;
  path.reserve(name.size() + (package ? 9 : 0) + 4);
  path += name;
  if (package) {
    path += separator;
    path += L"__init__";
  }
  path += L".pyc";
  return path;
}
