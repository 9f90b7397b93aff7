#include "formats/pyz/qorZlibArchive.h"

#include <cstring>

#include "formats/qorPyInstallerTable.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size) {
  if (size < 4) return k_IsArc_Res_NEED_MORE;
  return std::memcmp(data, kPyzMagic, 4) == 0 ? k_IsArc_Res_YES : k_IsArc_Res_NO;
}

GUID Tqor7zZlibArchiveArchive::GetFormatClassID() {
  // {2DDE0C27-F4E5-471A-AAFF-16AB6ED8ECFE}
  return MakeGuid(0x2DDE0C27, 0xF4E5, 0x471A, 0xAA, 0xFF, 0x16, 0xAB, 0x6E, 0xD8, 0xEC, 0xFE);
}

namespace {

// The cookie that ends a PyInstaller package: its magic, and where it
// stands before the end in its two forms.
constexpr UInt32 kPackageCookieSizes[2] = {kCookieSize, kShortCookieSize};

}  // namespace

void Tqor7zZlibArchiveArchive::RefusePackageThatBeginsWithItsPyz() {
  // Old builds wrote packages whose first entry is the PYZ archive: the
  // file then begins as a PYZ archive, but it is the package, and the
  // package's format reads all of it.
  UInt64 length = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &length));
  uint8_t tail[88];
  const UInt32 n = length < sizeof(tail) ? static_cast<UInt32>(length) : UInt32(sizeof(tail));
  CheckHResult(FStream->Seek(static_cast<Int64>(length - n), STREAM_SEEK_SET_, nullptr));
  if (CheckHResult(ReadExact(FStream.Get(), tail, n)) != S_OK) return;
  for (UInt32 size : kPackageCookieSizes)
    if (size <= n && std::memcmp(tail + n - size, kCArchiveMagic, 8) == 0)
      Refuse("the file is a package that begins with its PYZ entry: its cookie ends it");
}

void Tqor7zZlibArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  FEncrypted = false;
  FCipherMode = TqorPyzCipherMode::kUnknown;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
  uint8_t raw[kPyzHeaderSize];
  HRESULT hr = ReadExact(FStream.Get(), raw, kPyzHeaderSize);
  if (hr < 0) RaiseHResult(hr);
  if (hr != S_OK) Refuse("the file is shorter than the %u-byte header", kPyzHeaderSize);
  if (std::memcmp(raw + kPyzMagicOffset, kPyzMagic, 4) != 0)
    Refuse("no PYZ magic: the file begins %02X %02X %02X %02X", raw[0], raw[1], raw[2], raw[3]);
  RefusePackageThatBeginsWithItsPyz();
  std::memcpy(FHeader.Magic, raw + kPyzMagicOffset, 4);
  std::memcpy(FHeader.BytecodeMagic, raw + kPyzBytecodeMagicOffset, 4);
  FHeader.TocOffset = LoadBE32(raw + kPyzTocOffsetOffset);
  FPycHeader = PycHeaderForMagic(FHeader.BytecodeMagic);
  if (IsNewerThanKnownPythonMagic(FHeader.BytecodeMagic))
    AddWarning("the modules' magic %u is of a Python newer than Tarn knows (3.%u is the newest)",
               FHeader.BytecodeMagic[0] | (FHeader.BytecodeMagic[1] << 8),
               kNewestKnownPython % 100);

  FCodePage = CP_UTF8;
  size_t nonameCounter = 0;
  EnsureBuffer();
  FNames.clear();

  CheckHResult(FStream->Seek(FHeader.TocOffset, STREAM_SEEK_SET_, nullptr));
  TqorPyzByteSource source(FStream.Get(), FBuffer, kBufferSize);
  TqorPyzTocReader toc(source, FNames);
  toc.ReadHeader();
  TqorPyzTocEntry entry;
  while (toc.Next(entry)) {
    Tqor7zZlibArchiveFile& file = FFiles.Add();
    file.Position = entry.Position;
    file.PackSize = entry.PackSize;
    file.TypeCode = entry.TypeCode;
    // Nameless: no byte before the first zero byte.
    const char* name = FNames.data() + entry.NameStart;
    if (entry.NameLength == 0 || name[0] == 0) {
      file.NameStart = nonameCounter++;
    } else {
      file.NameStart = entry.NameStart;
      file.NameLength = entry.NameLength;
    }
  }
  FNames.shrink_to_fit();
  FEncrypted = DetectEncryption();
}

bool Tqor7zZlibArchiveArchive::DetectEncryption() {
  // A module that PyInstaller compressed begins with a zlib header and
  // inflates. An encrypted one begins with its random IV, longer than the
  // IV: that passes the header check about once in 2000 modules, and then
  // inflates 64 bytes about once in 10000. So one module that begins as a
  // zlib stream makes the archive plain (its other modules may be damaged),
  // and so does one too short to be encrypted; the archive is encrypted when
  // the modules looked at are long enough and none begins so. Bytes that the
  // file does not hold (a cut file) tell nothing.
  UInt32 examined = 0, judged = 0;
  uint8_t head[kPyzDetectBytes];
  for (UInt32 i = 0; i < FFiles.Count() && examined < kPyzDetectModules; ++i) {
    const Tqor7zZlibArchiveFile& file = FFiles[i];
    if (file.PackSize == 0) continue;
    ++examined;
    if (file.PackSize <= kPyzIvSize) return false;
    const UInt32 want = file.PackSize < kPyzDetectBytes ? file.PackSize : kPyzDetectBytes;
    CheckHResult(FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr));
    UInt32 got = 0;
    CheckHResult(ReadExact(FStream.Get(), head, want, &got));
    if (got < kZlibHeaderSize) continue;
    if (ZlibStreamBegins(head, got)) return false;
    ++judged;
  }
  return judged != 0;
}

std::wstring Tqor7zZlibArchiveArchive::ItemPath(UInt32 index) const {
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  std::wstring path =
      file.NameLength == 0
          ? PyzItemPath(nullptr, 0, file.TypeCode, static_cast<UInt32>(file.NameStart))
          : PyzItemPath(FNames.data() + file.NameStart, file.NameLength, file.TypeCode, 0);
  ShortenItemPath(path, index);
  return path;
}

void Tqor7zZlibArchiveArchive::DoClose() {
  FFiles.Clear();
  FNames.clear();
  FEncrypted = false;
  FCipherMode = TqorPyzCipherMode::kUnknown;
  Tqor7zArchive::DoClose();
}

void Tqor7zZlibArchiveArchive::DoGetNumberOfItems(UInt32* count) { *count = FFiles.Count(); }

void Tqor7zZlibArchiveArchive::DoGetNumberOfProperties(UInt32* count) {
  *count = GetClass().ItemProps.Count - (FEncrypted ? 0 : 1);
}

void Tqor7zZlibArchiveArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                 VARTYPE* varType) {
  UInt32 count = 0;
  DoGetNumberOfProperties(&count);
  AnswerPropInfo(GetClass().ItemProps.Rows, count, index, name, propID, varType);
}

void Tqor7zZlibArchiveArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  switch (propID) {
    case kpidUnpackVer: SetPropUInt32(value, LoadLE32(FHeader.BytecodeMagic)); break;
    case kpidPythonVersionText: {
      const UInt32 v = PythonVersionOfMagic(FHeader.BytecodeMagic);
      if (v != 0) SetPropText(value, PythonVersionText(v));
      break;
    }
    default: break;
  }
}

void Tqor7zZlibArchiveArchive::DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) {
  const Tqor7zZlibArchiveFile* file = FFiles.At(index);
  if (!file) return;
  switch (propID) {
    case kpidPath: SetPropText(value, ItemPath(index)); break;
    case kpidIsDir: SetPropBool(value, file->TypeCode == kPyzNamespacePackage); break;
    case kpidPackSize: SetPropUInt64(value, file->PackSize); break;
    case kpidMethod:
      SetPropText(value,
                  IsItemEncrypted(*file) ? PyzEncryptedMethod(FCipherMode.load()) : L"ZLib");
      break;
    case kpidEncrypted:
      if (FEncrypted) SetPropBool(value, IsItemEncrypted(*file));
      break;
    default: break;
  }
}
