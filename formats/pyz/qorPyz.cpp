#include "formats/pyz/qorPyz.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/qorPyInstallerTable.h"
#include "inflate/qor7zZlib.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"

UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size) {
  if (size < 4) return k_IsArc_Res_NEED_MORE;
  return std::memcmp(data, kPyzMagic, kPyzMagicSize) == 0 ? k_IsArc_Res_YES : k_IsArc_Res_NO;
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
  FCipherMode = TqorPyzCipherMode::Unknown;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_SET_, nullptr));
  uint8_t raw[kPyzHeaderSize];
  HRESULT hr = ReadExact(FStream.Get(), raw, kPyzHeaderSize);
  if (hr < 0) RaiseHResult(hr);
  if (hr != S_OK) Refuse("the file is shorter than the %u-byte header", kPyzHeaderSize);
  if (std::memcmp(raw + kPyzMagicOffset, kPyzMagic, kPyzMagicSize) != 0)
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
  UInt32 nonameCounter = 0;
  FNames.clear();
  for (TPathSlot& slot : FPathSlots) slot = TPathSlot();

  UInt32 firstPosition = 0xFFFFFFFFu;
  {
    // The reader, its buffer and its table of flagged objects live for the
    // walk only (a package may hold many PYZ archives open at once).
    CheckHResult(FStream->Seek(FHeader.TocOffset, STREAM_SEEK_SET_, nullptr));
    std::vector<uint8_t> buffer(kBufferSize);
    TqorPyzByteSource source(FStream.Get(), buffer.data(), kBufferSize);
    TqorPyzTocReader toc(source, FNames);
    toc.ReadHeader();
    FTocIsDict = toc.IsDict();
    FTocFlagged = toc.IsFlagged();
    TqorPyzTocEntry entry;
    while (toc.Next(entry)) {
      Tqor7zZlibArchiveFile& file = FFiles.Add();
      file.Position = entry.Position;
      file.PackSize = entry.PackSize;
      file.TypeCode = entry.TypeCode;
      if (file.PackSize != 0 && file.Position < firstPosition) firstPosition = file.Position;
      // Nameless: no byte before the first zero byte.
      const char* name = FNames.data() + entry.NameStart;
      if (entry.NameLength == 0 || name[0] == 0) {
        file.NameStart = nonameCounter++;
      } else {
        file.NameStart = entry.NameStart;
        file.NameLength = entry.NameLength;
      }
    }
  }
  FNames.shrink_to_fit();
  FFirstModule = firstPosition < FHeader.TocOffset ? firstPosition : FHeader.TocOffset;
  FNameless = nonameCounter;
  MarkOverlaps();
  // PyInstaller's flag decides where there is one; the "encrypted" switch
  // (a package with a key) overrides a flag that says plain.
  const TPyzFlag flag = ReadEncryptionFlag(firstPosition);
  FMarkedEncrypted = flag == TPyzFlag::Encrypted;
  // Keys that the input stream carries: the package's, whose key module
  // says that its PYZ entries are encrypted (as the switch does).
  FCarriedKeys.clear();
  for (const std::string& text : CarriedPyiKeys(FStream.Get())) {
    try {
      FCarriedKeys.push_back(PyiCipherKey(text, PycMagicIsPython2(FHeader.BytecodeMagic)));
    } catch (const ERefusal&) {
      // No AES-128 key: the host's password is asked for instead.
    }
  }
  FEncrypted = FSaidEncrypted || !FCarriedKeys.empty() ||
               (flag == TPyzFlag::None ? DetectEncryption() : flag == TPyzFlag::Encrypted);
}

Tqor7zZlibArchiveArchive::TPyzFlag Tqor7zZlibArchiveArchive::ReadEncryptionFlag(
    UInt32 firstPosition) {
  // Only a header that is 17 bytes long has a flag: the TOC and every
  // module lie after it.
  if (FHeader.TocOffset < kPyzLongHeaderSize || firstPosition < kPyzLongHeaderSize)
    return TPyzFlag::None;
  uint8_t extra[kPyzLongHeaderSize - kPyzHeaderSize];
  CheckHResult(FStream->Seek(kPyzHeaderSize, STREAM_SEEK_SET_, nullptr));
  UInt32 got = 0;
  CheckHResult(ReadExact(FStream.Get(), extra, sizeof(extra), &got));
  if (got != sizeof(extra)) return TPyzFlag::None;
  // By header offset: the flag of PyInstaller 3 to 5 at 12, then zeros.
  auto at = [&](UInt32 offset) { return extra[offset - kPyzHeaderSize]; };
  if (at(13) == 0 && at(14) == 0 && at(15) == 0 && at(16) == 0 && at(kPyzFlagOffset) <= 1)
    return at(kPyzFlagOffset) ? TPyzFlag::Encrypted : TPyzFlag::Plain;
  // PyInstaller 1 and 2: a compression level of 0 to 9, then the flag.
  if (at(12) == 0 && at(13) == 0 && at(14) == 0 && at(15) <= 9 && at(kPyzOldFlagOffset) <= 1)
    return at(kPyzOldFlagOffset) ? TPyzFlag::Encrypted : TPyzFlag::Plain;
  return TPyzFlag::None;
}

void Tqor7zZlibArchiveArchive::MarkOverlaps() {
  // Modules in the order of their places (PyInstaller writes them so, and
  // then nothing is sorted); one whose bytes begin before the end of a
  // module before it overlaps. Empty modules take no bytes.
  FOverlapping = 0;
  const UInt32 count = FFiles.Count();
  bool ordered = true;
  for (UInt32 i = 1; i < count && ordered; ++i)
    if (FFiles[i].Position < FFiles[i - 1].Position) ordered = false;
  std::vector<UInt32> order;
  if (!ordered) {
    order.resize(count);
    for (UInt32 i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](UInt32 a, UInt32 b) {
      return FFiles[a].Position < FFiles[b].Position;
    });
  }
  UInt64 end = 0;
  for (UInt32 k = 0; k < count; ++k) {
    Tqor7zZlibArchiveFile& file = FFiles[ordered ? k : order[k]];
    if (file.PackSize == 0) continue;
    const UInt64 fileEnd = UInt64(file.Position) + file.PackSize;
    if (file.Position < end) {
      file.Overlaps = true;
      ++FOverlapping;
    }
    if (fileEnd > end) end = fileEnd;
  }
  if (FOverlapping)
    AddWarning("%u %s the packed bytes of another: damaged, not extracted", FOverlapping,
               FOverlapping == 1 ? "module overlaps" : "modules overlap");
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
    if (file.PackSize == 0 || file.Overlaps) continue;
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

void* Tqor7zZlibArchiveArchive::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IqorModuleNames)) return static_cast<IqorModuleNames*>(this);
  if (SameGuid(iid, kIID_IqorModuleArchiveWriter))
    return static_cast<IqorModuleArchiveWriter*>(this);
  return Tqor7zArchive::FindInterface(iid);
}

void Tqor7zZlibArchiveArchive::VisitModuleNames(TqorModuleNameVisitor& visitor) const {
  // The name buffer grows as the TOC is read: a name of its own lies past
  // every name before it, one that refers back lies inside them.
  UInt64 seen = 0;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zZlibArchiveFile& file = FFiles[i];
    if (file.NameLength == 0 || file.NameStart < seen) continue;
    seen = UInt64(file.NameStart) + file.NameLength;
    visitor.Visit(FNames.data() + file.NameStart, file.NameLength);
  }
}

std::wstring Tqor7zZlibArchiveArchive::ItemPath(UInt32 index) const {
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  if (file.NameLength < kPathCachedFrom) {
    std::wstring path =
        file.NameLength == 0
            ? PyzItemPath(nullptr, 0, PathTypeCode(file), static_cast<UInt32>(file.NameStart))
            : PyzItemPath(FNames.data() + file.NameStart, file.NameLength, PathTypeCode(file), 0);
    ShortenItemPath(path, index);
    return path;
  }
  // A long name: its path from the slot of its place, made there once.
  struct TLock {
    std::atomic_flag& Flag;
    explicit TLock(std::atomic_flag& flag) : Flag(flag) {
      while (Flag.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~TLock() { Flag.clear(std::memory_order_release); }
  };
  std::wstring path;
  {
    TLock lock(FPathLock);
    // The hash is the product wrapped at 32 bits.
    TPathSlot& slot = FPathSlots[static_cast<UInt32>(file.NameStart * 2654435761u) % kPathSlots];
    if (slot.NameLength != file.NameLength || slot.NameStart != file.NameStart ||
        slot.TypeCode != PathTypeCode(file)) {
      slot.Path =
          PyzItemPath(FNames.data() + file.NameStart, file.NameLength, PathTypeCode(file), 0);
      slot.NameStart = file.NameStart;
      slot.NameLength = file.NameLength;
      slot.TypeCode = PathTypeCode(file);
    }
    path.assign(slot.Path, 0,
                slot.Path.size() < kMaxItemPath + 1 ? slot.Path.size() : kMaxItemPath + 1);
  }
  ShortenItemPath(path, index);
  return path;
}

void Tqor7zZlibArchiveArchive::DoClose() {
  FFiles.Clear();
  FNames.clear();
  FEncrypted = false;
  FMarkedEncrypted = false;
  FOverlapping = 0;
  FCipherMode = TqorPyzCipherMode::Unknown;
  while (FKeyLock.test_and_set(std::memory_order_acquire)) {
  }
  FKeyVerdicts.clear();
  FHasRememberedKey = false;
  FRememberedKey = TqorPyiCipherKey{};
  FKeyLock.clear(std::memory_order_release);
  FCarriedKeys.clear();
  for (TPathSlot& slot : FPathSlots) slot = TPathSlot();
  Tqor7zArchive::DoClose();
}

void Tqor7zZlibArchiveArchive::DoSetProperties(const wchar_t* const* names,
                                               const PROPVARIANT* values, UInt32 count) {
  // Each call says everything: what it does not name is off.
  FSaidEncrypted = false;
  Tqor7zArchive::DoSetProperties(names, values, count);
}

void Tqor7zZlibArchiveArchive::DoSetSwitch(const std::wstring& name, bool on) {
  // "encrypted": modules that do not inflate as they stand are decrypted
  // with the host's password, whatever the archive's header and first
  // modules say (a package whose key module holds a key says so of its PYZ
  // entries).
  if (name == kEncryptedSwitch) FSaidEncrypted = on;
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
    case kpidEncrypted:
      if (FEncrypted) SetPropBool(value, true);
      break;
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
    case kpidIsDir: SetPropBool(value, IsFolder(*file)); break;
    case kpidType: SetPropText(value, PyzTypeText(file->TypeCode)); break;
    case kpidPackSize: SetPropUInt64(value, file->PackSize); break;
    // Not announced (the archive's own listing does not show it): a
    // package that lists the modules shows where they lie in it.
    case kpidOffset: SetPropUInt64(value, file->Position); break;
    case kpidMethod:
      SetPropText(value, IsItemEncrypted(*file) ? PyzEncryptedMethod(FCipherMode.load()) : L"ZLib");
      break;
    case kpidEncrypted:
      if (FEncrypted) SetPropBool(value, IsItemEncrypted(*file));
      break;
    default: break;
  }
}
