#include "formats/carchive/qorCArchive.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/carchive/qorCArchiveProof.h"
#include "formats/carchive/qorExecutableLayout.h"
#include "formats/qorPycHeader.h"
#include "formats/qorPyiCryptoKey.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zBufferedStream.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zMemoryStreams.h"
#include "streams/qor7zPropValue.h"
#include "streams/qor7zStreamUtils.h"

namespace {

constexpr UInt32 kTocBufferSize = 65536;

bool IsMetadataType(uint8_t typeCode) {
  const TqorPyiTypeCode* row = FindPyiTypeCode(typeCode);
  return row && row->Metadata;
}

}  // namespace

GUID Tqor7zCArchiveArchive::GetFormatClassID() {
  // {85EA5C9F-ED3A-4812-BA2A-CB4E6D6D34C7}
  return MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);
}

void Tqor7zCArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  UInt64 length = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &length));
  FFileLength = length;
  FHasCryptoKey = false;
  FKeyText.clear();
  FPackageStart = length;
  FPackageEnd = length;
  LocatePackage(length);
  if (FCookie.PackageLength > FPackageEnd)
    Refuse("cookie: PackageLength %u is larger than the %llu bytes before the package end",
           FCookie.PackageLength, static_cast<unsigned long long>(FPackageEnd));
  FPackageStart = FPackageEnd - FCookie.PackageLength;

  FCodePage = CP_UTF8;
  // The entries' data lie before the TOC.
  FDataEnd = FCookie.TocOffset < FCookie.PackageLength ? FCookie.TocOffset
                                                       : FCookie.PackageLength;
  FNames.clear();
  size_t nonameCounter = 0;
  UInt32 keyModule = 0;

  CheckHResult(FStream->Seek(static_cast<Int64>(FPackageStart + FCookie.TocOffset),
                             STREAM_SEEK_SET_, nullptr));
  TqorComPtr<Tqor7zBufferedSequentialInStream> buffered(
      new Tqor7zBufferedSequentialInStream(FStream.Get(), kTocBufferSize));
  TqorCArchiveTocReader toc(buffered.Get(), FCookie.TocLength);
  Tqor7zCArchiveTocEntry entry;
  std::string name;
  while (toc.Next(entry, name)) {
    Tqor7zCArchiveFile& file = FFiles.Add();
    file.Position = entry.Position;
    file.PackSize = entry.PackSize;
    file.DataSize = entry.Size;
    file.CompressFlag = entry.CompressFlag;
    file.TypeCode = entry.TypeCode;
    file.Form = CArchiveTypeInfo(entry.TypeCode).IsScript ? kFormHeaderAdded : kFormAsStored;
    // Nothing after the first zero byte is ever shown: only the bytes
    // before it are kept.
    const size_t zero = name.find('\0');
    const size_t length = zero == std::string::npos ? name.size() : zero;
    if (length == 0) {
      file.NameStart = nonameCounter++;
    } else {
      file.NameStart = FNames.size();
      file.NameLength = static_cast<UInt32>(length);
      FNames.append(name, 0, length);
    }
    if (entry.TypeCode == 'm' && name.compare(0, length, kPyiCryptoKeyModule) == 0 &&
        length == sizeof(kPyiCryptoKeyModule) - 1 && !FHasCryptoKey) {
      FHasCryptoKey = true;
      keyModule = FFiles.Count() - 1;
    }
  }
  // The cookie keeps what the walk left of the TOC: nothing, once it passes.
  FCookie.TocLength = toc.Remaining();
  toc.Finish();

  DecideForms();
  if (IsNewerThanKnownPython(FCookie.PythonVersion))
    AddWarning("Python %u.%u is newer than Tarn knows (3.%u is the newest): compiled-module "
               "headers carry the magic of the package's own modules",
               FCookie.PythonVersion / 100, FCookie.PythonVersion % 100, kNewestKnownPython % 100);

  // Symbolic links: their data are the target, kept after the name (few
  // entries, short targets).
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    Tqor7zCArchiveFile& file = FFiles[i];
    if (file.TypeCode != 'n') continue;
    std::string target = ReadEntryHead(file, kMaxLinkTarget);
    const size_t zero = target.find('\0');
    if (zero != std::string::npos) target.resize(zero);
    if (file.NameLength == 0) {
      // The target needs a place of its own in the buffer.
      file.NameStart = FNames.size();
    } else if (file.NameStart + file.NameLength != FNames.size()) {
      FNames.append(FNames, file.NameStart, file.NameLength);
      file.NameStart = FNames.size() - file.NameLength;
    }
    file.TargetLength = static_cast<uint16_t>(target.size());
    FNames += target;
  }
  FNames.shrink_to_fit();

  // The key of an encrypted build, read out of the key module's code. One
  // that cannot be read leaves the package as it is, without a key.
  if (FHasCryptoKey) {
    const std::string code = ReadEntryHead(FFiles[keyModule], kMaxKeyModule);
    try {
      FKeyText = ReadPyiKeyString(reinterpret_cast<const uint8_t*>(code.data()), code.size(),
                                  FCookie.PythonVersion);
    } catch (const ERefusal&) {
      FKeyText.clear();
    }
  }
  FHeadDecoder.Reset();
  if (FListModules) OpenNestedArchives();
}

void Tqor7zCArchiveArchive::TakeCookie(const TqorCookiePlace& place, TqorPackageFound how) {
  FCookie = place.Cookie;
  FPackageEnd = place.PackageEnd;
  FFound = how;
}

void Tqor7zCArchiveArchive::LocatePackage(UInt64 length) {
  IInStream* stream = FStream.Get();
  // At the end of the file, as PyInstaller leaves it.
  std::vector<TqorCookiePlace> places;
  ReadCookiePlaces(stream, length, 0, places);
  if (const TqorCookiePlace* place = FirstWithMagic(places))
    return TakeCookie(*place, TqorPackageFound::AtEnd);

  // Where an executable's own structure ends the package (signed PE, ELF
  // section, signed Mach-O, a slice of a fat Mach-O): the first of those
  // ends where a cookie stands holds the package.
  TqorExecutableLayout executable(stream, length);
  std::vector<TqorPackageEndCandidate> candidates;
  std::string layout;
  const bool structured = executable.FindPackageEnds(candidates, layout);
  for (const TqorPackageEndCandidate& candidate : candidates) {
    std::vector<TqorCookiePlace> before;
    ReadCookiePlaces(stream, candidate.End, candidate.MaxPadding, before);
    if (const TqorCookiePlace* place = FirstWithMagic(before))
      return TakeCookie(*place, TqorPackageFound::AtStructureEnd);
    places.insert(places.end(), before.begin(), before.end());
  }
  if (structured) layout = MissedCandidatesReason(candidates);

  // A cookie whose magic was altered, at the same places: taken when its
  // package proves it, with a warning that shows the magic.
  for (const TqorCookiePlace& place : places) {
    if (!ProveCArchivePackage(stream, place.PackageEnd, place.Cookie, 0)) continue;
    TakeCookie(place, TqorPackageFound::AlteredMagic);
    std::wstring text = L"the cookie's magic is altered:";
    for (uint8_t byte : place.Cookie.Magic) {
      text += L' ';
      text += L"0123456789ABCDEF"[byte >> 4];
      text += L"0123456789ABCDEF"[byte & 0x0F];
    }
    AddWarning(text);
    return;
  }

  // Bytes after the package (appended to an executable): its cookie is
  // searched for back from the end of the file, after the executable's own
  // image. Other files are refused as they are.
  if (executable.Kind() == TqorExecutableKind::None)
    Refuse("no cookie at the end of the file; %s", layout.c_str());
  UInt64 imageEnd = 0;
  std::string image;
  if (!executable.FindImageEnd(imageEnd, image)) {
    // Headers that give no image end mostly gave no package end either,
    // for the same reason.
    if (image == layout) Refuse("no cookie at the end of the file; %s", layout.c_str());
    Refuse("no cookie at the end of the file; %s; not searched: %s", layout.c_str(),
           image.c_str());
  }
  TqorCookieSearch search;
  TqorCookiePlace found;
  if (SearchCArchiveCookie(stream, length, imageEnd, found.Cookie, found.PackageEnd, search))
    return TakeCookie(found, TqorPackageFound::BySearch);
  if (search.Searched == 0)
    Refuse("no cookie at the end of the file; %s; nothing follows the executable's image "
           "(it ends at %llu)",
           layout.c_str(), static_cast<unsigned long long>(imageEnd));
  if (search.MagicFound == 0)
    Refuse("no cookie at the end of the file; %s; no magic in the last %llu bytes (from %llu)",
           layout.c_str(), static_cast<unsigned long long>(search.Searched),
           static_cast<unsigned long long>(search.From));
  Refuse("no cookie at the end of the file; %s; the magic at %u places in the last %llu bytes "
         "(from %llu), none proven by its package: %s",
         layout.c_str(), search.MagicFound, static_cast<unsigned long long>(search.Searched),
         static_cast<unsigned long long>(search.From), search.LastReason.c_str());
}

namespace {

// The first byte of a marshalled code object: "c", with marshal's reference
// flag from Python 3.4 on.
bool StartsCode(const std::string& head) {
  return !head.empty() && (head[0] == 'c' || static_cast<uint8_t>(head[0]) == 0xE3);
}

// Bytes 2 and 3 of every .pyc magic.
bool StartsPycHeader(const std::string& head) {
  return head.size() >= 4 && head[2] == 0x0D && head[3] == 0x0A;
}

}  // namespace

void Tqor7zCArchiveArchive::DecideForms() {
  bool fromModule = false;
  uint8_t moduleMagic[4] = {0, 0, 0, 0};
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    Tqor7zCArchiveFile& file = FFiles[i];
    const uint8_t type = file.TypeCode;
    if (type != 's' && type != 'm' && type != 'M') continue;
    const std::string head = ReadEntryHead(file, 4);
    if (type == 's') {
      // Scripts of old builds hold their source text.
      if (!head.empty() && !StartsCode(head)) file.Form = kFormSourceText;
    } else if (StartsPycHeader(head)) {
      if (!fromModule) std::memcpy(moduleMagic, head.data(), 4);
      fromModule = true;
    } else if (StartsCode(head)) {
      file.Form = kFormHeaderAdded;
    }
  }

  // The header for the package's Python; for a version the table does not
  // know, the magic of the package's own PYZ archive or of a module that
  // carries a header.
  const UInt32 version = NormalizePythonVersion(FCookie.PythonVersion);
  if (PycMagicKnown(version)) {
    FPycHeader = PycHeaderForVersion(version);
    return;
  }
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    if (file.TypeCode != 'z' && file.TypeCode != 'Z') continue;
    const std::string head = ReadEntryHead(file, 8);
    if (head.size() == 8 && head.compare(0, 4, std::string("PYZ\0", 4)) == 0 &&
        StartsPycHeader(head.substr(4))) {
      FPycHeader = PycHeaderForMagic(reinterpret_cast<const uint8_t*>(head.data()) + 4);
      return;
    }
  }
  FPycHeader = fromModule ? PycHeaderForMagic(moduleMagic) : PycHeaderForVersion(version);
}

std::string Tqor7zCArchiveArchive::ReadEntryHead(const Tqor7zCArchiveFile& file,
                                                 size_t maxBytes) {
  const UInt64 end = UInt64(file.Position) + file.PackSize;
  const UInt64 available =
      file.Position < FDataEnd ? (end < FDataEnd ? end : FDataEnd) - file.Position : 0;
  if (available == 0 || maxBytes == 0) return std::string();
  CheckHResult(FStream->Seek(static_cast<Int64>(FPackageStart + file.Position),
                             STREAM_SEEK_SET_, nullptr));
  TqorComPtr<Tqor7zMemoryOutStream> out(new Tqor7zMemoryOutStream(maxBytes));
  if (file.CompressFlag == 1) {
    // A few bytes of output need only the start of the stream.
    const UInt64 input = maxBytes <= 64 && available > 4096 ? 4096 : available;
    TqorComPtr<Tqor7zLimitSequentialInStream> in(
        new Tqor7zLimitSequentialInStream(FStream.Get(), input));
    if (!FHeadDecoder) FHeadDecoder = new TqorFlateDecodeDecoder();
    const UInt64 outSize = maxBytes;
    HRESULT hr = FHeadDecoder->Code(in.Get(), out.Get(), &input, &outSize, nullptr);
    if (hr < 0) RaiseHResult(hr);
  } else {
    std::string data(static_cast<size_t>(available < maxBytes ? available : maxBytes), '\0');
    UInt32 got = 0;
    CheckHResult(ReadExact(FStream.Get(), &data[0], static_cast<UInt32>(data.size()), &got));
    data.resize(got);
    return data;
  }
  return out->Data();
}

UInt64 Tqor7zCArchiveArchive::ItemSize(const Tqor7zCArchiveFile& file) const {
  return UInt64(file.DataSize) + (file.Form == kFormHeaderAdded ? FPycHeader.Length : 0);
}

std::wstring Tqor7zCArchiveArchive::ItemPath(UInt32 index) const {
  const Tqor7zCArchiveFile& file = FFiles[index];
  std::wstring path =
      file.NameLength == 0
          ? CArchiveItemPath(nullptr, 0, file.TypeCode, static_cast<UInt32>(file.NameStart),
                             file.Form == kFormSourceText)
          : CArchiveItemPath(FNames.data() + file.NameStart, file.NameLength, file.TypeCode, 0,
                             file.Form == kFormSourceText);
  ShortenItemPath(path, index);
  return path;
}

void Tqor7zCArchiveArchive::DoClose() {
  for (TNestedPyz& nested : FNested)
    if (nested.Archive) nested.Archive->Close();
  FNested.clear();
  FModuleItems = 0;
  FNestedEncrypted = false;
  FFiles.Clear();
  FNames.clear();
  FKeyText.clear();
  Tqor7zArchive::DoClose();
}

void Tqor7zCArchiveArchive::DoGetNumberOfItems(UInt32* count) {
  *count = FFiles.Count() + FModuleItems;
}

void Tqor7zCArchiveArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  switch (propID) {
    case kpidPythonVersionText: {
      SetPropText(value, PythonVersionText(NormalizePythonVersion(FCookie.PythonVersion)));
      break;
    }
    case kpidPackageOffset: SetPropUInt64(value, FPackageStart); break;
    case kpidPackageSize: SetPropUInt64(value, FCookie.PackageLength); break;
    case kpidBytesAfterPackage: SetPropUInt64(value, FFileLength - FPackageEnd); break;
    case kpidCookieForm:
      SetPropText(value, FCookie.Size == kCookieSize ? L"88 bytes" : L"24 bytes");
      break;
    case kpidEncrypted: SetPropBool(value, FHasCryptoKey); break;
    case kpidPyiKey:
      if (!FKeyText.empty())
        SetPropText(value, ::DecodeText(CP_UTF8, FKeyText.data(), FKeyText.size()));
      break;
    case kpidComment: {
      std::wstring library = DecodeText(CArchivePythonLibrary(FCookie));
      if (!library.empty()) SetPropText(value, library);
      break;
    }
    case kpidUnpackVer: SetPropUInt32(value, FCookie.PythonVersion); break;
    default: break;
  }
}

void Tqor7zCArchiveArchive::DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) {
  const Tqor7zCArchiveFile* file = FFiles.At(index);
  if (!file) {
    // A module of a PYZ entry: what the PYZ handler says of it, under the
    // entry's folder.
    UInt32 inner = 0;
    const TNestedPyz* nested = NestedOf(index, &inner);
    if (!nested) return;
    CheckHResult(nested->Archive->GetProperty(inner, propID, value));
    if (propID == kpidPath && value->vt == VT_BSTR) {
      std::wstring path = nested->Prefix + std::wstring(value->bstrVal, SysStringLen(value->bstrVal));
      ShortenItemPath(path, index);
      ClearPropValue(value);
      SetPropText(value, path);
    }
    return;
  }
  switch (propID) {
    case kpidPath: SetPropText(value, ItemPath(index)); break;
    case kpidIsDir: SetPropBool(value, false); break;
    case kpidSize: SetPropUInt64(value, ItemSize(*file)); break;
    case kpidPackSize: SetPropUInt64(value, file->PackSize); break;
    case kpidType: {
      const std::wstring text = CArchiveTypeText(file->TypeCode);
      if (!text.empty()) SetPropText(value, text);
      break;
    }
    case kpidMethod: SetPropText(value, file->CompressFlag == 1 ? L"ZLib" : L"Store"); break;
    case kpidSymLink:
      if (file->TypeCode == 'n')
        SetPropText(value, ::DecodeText(CP_UTF8, FNames.data() + file->NameStart + file->NameLength,
                                      file->TargetLength));
      break;
    case kpidPosixAttrib:
      if (file->TypeCode == 'n') SetPropUInt32(value, kSymLinkMode);
      break;
    default: break;
  }
}

bool Tqor7zCArchiveArchive::DoIsMetadataItem(UInt32 index) {
  return index < FFiles.Count() && IsMetadataType(FFiles[index].TypeCode);
}

void Tqor7zCArchiveArchive::DoGetStream(UInt32 index, ISequentialInStream** stream) {
  const Tqor7zCArchiveFile* file = FFiles.At(index);
  // Compressed entries have no stream of their own; nor have stored code
  // entries whose listed size counts a header that the package does not
  // hold; nor
  // stored entries whose bytes are not whole where the TOC puts them (their
  // extraction reports what is wrong).
  if (!file || file->CompressFlag == 1 || file->Form == kFormHeaderAdded) return;
  if (file->PackSize != file->DataSize || file->Position > FDataEnd ||
      file->PackSize > FDataEnd - file->Position)
    return;
  TqorComPtr<Tqor7zLimitInStream> limited(new Tqor7zLimitInStream());
  limited->AddSegment(FStream.Get(), FPackageStart + file->Position, file->DataSize);
  CheckHResult(limited->QueryInterface(kIID_ISequentialInStream, reinterpret_cast<void**>(stream)));
}
