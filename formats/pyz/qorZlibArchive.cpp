#include "formats/pyz/qorZlibArchive.h"

#include <cstring>
#include <utility>

#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

namespace {

const Tqor7zPropInfo kArchiveProps[] = {
    {kpidUnpackVer, VT_UI4, L""},
};
// The path comes first: the host's technical listing shows only the
// properties a format announces.
const Tqor7zPropInfo kItemProps[] = {
    {kpidPath, VT_BSTR, L""},
    {kpidPackSize, VT_UI8, L""},
    {kpidMethod, VT_BSTR, L""},
};
constexpr UInt32 kArchivePropCount = sizeof(kArchiveProps) / sizeof(kArchiveProps[0]);
constexpr UInt32 kItemPropCount = sizeof(kItemProps) / sizeof(kItemProps[0]);

// The version that selected the header before the archive's own magic did;
// kept in the header record.
constexpr UInt32 kDefaultPythonVersion = 309;

}  // namespace

UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size) {
  if (size < 4) return k_IsArc_Res_NEED_MORE;
  return std::memcmp(data, kPyzMagic, 4) == 0 ? k_IsArc_Res_YES : k_IsArc_Res_NO;
}

GUID Tqor7zZlibArchiveArchive::GetFormatClassID() {
  // {2DDE0C27-F4E5-471A-AAFF-16AB6ED8ECFE}
  return MakeGuid(0x2DDE0C27, 0xF4E5, 0x471A, 0xAA, 0xFF, 0x16, 0xAB, 0x6E, 0xD8, 0xEC, 0xFE);
}

Tqor7zZlibArchiveFile& Tqor7zZlibArchiveArchive::AddFile() {
  if (static_cast<size_t>(FFileCount) == FFiles.size()) FFiles.resize(FFiles.size() + 64);
  Tqor7zZlibArchiveFile& file = FFiles[static_cast<size_t>(FFileCount)];
  file = Tqor7zZlibArchiveFile{};
  ++FFileCount;
  return file;
}

void Tqor7zZlibArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
  uint8_t raw[kPyzHeaderSize];
  HRESULT hr = ReadExact(FStream.Get(), raw, kPyzHeaderSize);
  if (hr != S_OK) RaiseHResult(hr < 0 ? hr : S_FALSE);
  if (std::memcmp(raw + kPyzMagicOffset, kPyzMagic, 4) != 0) RaiseHResult(S_FALSE);
  std::memcpy(&FHeader.Magic, raw + kPyzMagicOffset, 4);
  FHeader.BytecodeMagic = raw[4] | (UInt32(raw[5]) << 8) | (UInt32(raw[6]) << 16) |
                          (UInt32(raw[7]) << 24);
  UInt32 stored;
  std::memcpy(&stored, raw + kPyzTocOffsetOffset, 4);
  FHeader.TocOffset = SwapBytes32(stored);
  FHeader.PythonVersion = kDefaultPythonVersion;

  FCodePage = CP_UTF8;
  UInt32 nonameCounter = 0;
  EnsureBuffer();

  CheckHResult(FStream->Seek(FHeader.TocOffset, STREAM_SEEK_SET_, nullptr));
  TqorPyzByteSource source(FStream.Get(), FBuffer, kBufferSize);
  TqorPyzTocReader toc(source);
  Int32 count = toc.ReadListHeader();
  TqorPyzTocEntry entry;
  for (Int32 i = 0; i < count; ++i) {
    toc.ReadEntry(entry);
    Tqor7zZlibArchiveFile& file = AddFile();
    file.Position = entry.Position;
    file.PackSize = entry.PackSize;
    // A name ends at its first zero byte, as in a package: the host's file
    // system would cut the path there and write somewhere else than listed.
    size_t zero = entry.Name.find('\0');
    if (zero != std::string::npos) entry.Name.resize(zero);
    std::wstring name = DecodeText(entry.Name);
    if (name.empty()) name = L"*NoName" + std::to_wstring(nonameCounter++) + L"*";
    file.Path =
        ToHostItemPath(PyzModulePath(std::move(name), entry.TypeCode, kItemPathSeparator));
  }
}

void Tqor7zZlibArchiveArchive::DoClose() {
  FFileCount = 0;
  Tqor7zArchive::DoClose();
}

void Tqor7zZlibArchiveArchive::DoGetNumberOfItems(UInt32* count) {
  *count = static_cast<UInt32>(FFileCount);
}

void Tqor7zZlibArchiveArchive::DoGetNumberOfProperties(UInt32* count) { *count = kItemPropCount; }

void Tqor7zZlibArchiveArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                 VARTYPE* varType) {
  AnswerPropInfo(kItemProps, kItemPropCount, index, name, propID, varType);
}

void Tqor7zZlibArchiveArchive::DoGetNumberOfArchiveProperties(UInt32* count) {
  *count = kArchivePropCount;
}

void Tqor7zZlibArchiveArchive::DoGetArchivePropertyInfo(UInt32 index, BSTR* name,
                                                        PROPID* propID, VARTYPE* varType) {
  AnswerPropInfo(kArchiveProps, kArchivePropCount, index, name, propID, varType);
}

void Tqor7zZlibArchiveArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  if (propID == kpidUnpackVer) SetPropUInt32(value, FHeader.BytecodeMagic);
}

void Tqor7zZlibArchiveArchive::DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) {
  if (index >= static_cast<UInt32>(FFileCount)) return;
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  switch (propID) {
    case kpidPath:
      if (!file.Path.empty()) SetPropText(value, file.Path);
      break;
    case kpidIsDir: SetPropBool(value, false); break;
    case kpidPackSize: SetPropUInt64(value, file.PackSize); break;
    case kpidMethod: SetPropText(value, L"ZLib"); break;
    default: break;
  }
}
