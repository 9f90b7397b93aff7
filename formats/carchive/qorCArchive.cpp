#include "formats/carchive/qorCArchive.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/carchive/qorCArchiveProof.h"
#include "formats/carchive/qorPackageTrailer.h"
#include "formats/executable/qorExecutableLayout.h"
#include "formats/qorMarshal.h"
#include "formats/qorPycHeader.h"
#include "formats/qorPyiCryptoKey.h"
#include "formats/qorPythonTable.h"
#include "inflate/qor7zZlib.h"
#include "streams/qor7zBufferedStream.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zMemoryStreams.h"
#include "streams/qor7zPropValue.h"
#include "streams/qor7zStreamUtils.h"

namespace {

bool IsMetadataType(uint8_t typeCode) {
  const TqorPyiTypeCode* row = FindPyiTypeCode(typeCode);
  return row && row->Metadata;
}

// The stream of a PYZ entry of an encrypted build: the entry's bytes, and
// the package's keys for whoever opens them as a PYZ archive (the file
// manager opens the entry by this stream, and the PYZ handler finds them).
class TKeyCarryingStream : public Tqor7zLimitInStream, public IqorPyiKeyCarrier {
 public:
  explicit TKeyCarryingStream(const std::vector<std::string>& keys) : FKeys(keys) {}
  // The parent forwards to the same base: nothing is bypassed.
  QOR_IUNKNOWN_FORWARD  // NOLINT(bugprone-parent-virtual-call)

      UInt32 STDMETHODCALLTYPE
      GetKeyCount() override {
    return static_cast<UInt32>(FKeys.size());
  }
  HRESULT STDMETHODCALLTYPE GetKeyText(UInt32 index, const char** text, UInt32* length) override {
    if (!text || !length) return E_POINTER;
    *text = nullptr;
    *length = 0;
    if (index >= FKeys.size()) return E_INVALIDARG;
    *text = FKeys[index].data();
    *length = static_cast<UInt32>(FKeys[index].size());
    return S_OK;
  }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IqorPyiKeyCarrier)) return static_cast<IqorPyiKeyCarrier*>(this);
    return Tqor7zLimitInStream::FindInterface(iid);
  }

 private:
  const std::vector<std::string> FKeys;
};

}  // namespace

GUID Tqor7zCArchiveArchive::GetFormatClassID() {
  // {85EA5C9F-ED3A-4812-BA2A-CB4E6D6D34C7}
  return MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);
}

void Tqor7zCArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  std::vector<UInt32> keyModules;
  try {
    FindPackage();
    keyModules = ReadToc();
  } catch (const EOwnDataRefusal&) {
    throw;
  } catch (const ERefusal& refusal) {
    // PyInstaller's cookie where a package ends, whose package fails its
    // checks: the file is a package beyond doubt, and no other format opens
    // it (an executable's own format has opened it before, or left it for
    // the bytes after its image): its error is shown. A magic that was
    // altered is no such mark.
    if (FCookieTaken && FFound != TqorPackageFound::AlteredMagic)
      RefuseOwnData("%s", refusal.Reason.c_str());
    throw;
  }
  DecideForms();
  WarnOfNewerPython();
  MarkDamagedEntries();
  ReadKeys(keyModules);
  if (FListModules) OpenNestedArchives();
  TriageOpenedPackage();
  FHeadDecoder.Reset();
}

void Tqor7zCArchiveArchive::FindPackage() {
  FSideLoaded.clear();
  UInt64 length = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &length));
  FFileLength = length;
  FHostLength = length;
  FCookieTaken = false;
  FWholeTested = false;
  FHasCryptoKey = false;
  FKeyText.clear();
  FKeyTexts.clear();
  FPackageStart = length;
  FPackageEnd = length;
  LocatePackage(length);
  FContainerKnown = false;
  if (FCookie.PackageLength > FPackageEnd)
    Refuse("cookie: PackageLength %u is larger than the %llu bytes before the package end",
           FCookie.PackageLength, static_cast<unsigned long long>(FPackageEnd));
  FPackageStart = FPackageEnd - FCookie.PackageLength;
  FCodePage = CP_UTF8;
  // The entries' data lie before the TOC.
  FDataEnd = FCookie.TocOffset < FCookie.PackageLength ? FCookie.TocOffset : FCookie.PackageLength;
}

std::vector<UInt32> Tqor7zCArchiveArchive::ReadToc() {
  FNames.clear();
  FHasLinks = false;
  FTocLength = FCookie.TocLength;
  size_t nonameCounter = 0;
  std::vector<UInt32> keyModules;
  CheckHResult(FStream->Seek(static_cast<Int64>(FPackageStart + FCookie.TocOffset),
                             STREAM_SEEK_SET_, nullptr));
  TqorComPtr<Tqor7zBufferedSequentialInStream> buffered(
      new Tqor7zBufferedSequentialInStream(FStream.Get(), kStreamBlockSize));
  TqorCArchiveTocReader toc(buffered.Get(), FCookie.TocLength);
  Tqor7zCArchiveTocEntry entry;
  std::string name;
  // Of a name, no more is read into memory than is kept: a name longer
  // than that keeps its first bytes, whatever follows them.
  while (toc.Next(entry, name, kMaxKeptName)) {
    Tqor7zCArchiveFile& file = FFiles.Add();
    file.Position = entry.Position;
    file.PackSize = entry.PackSize;
    file.DataSize = entry.Size;
    file.CompressFlag = entry.CompressFlag;
    file.TypeCode = entry.TypeCode;
    if (entry.TypeCode == 'n') FHasLinks = true;
    file.Form = CArchiveTypeInfo(entry.TypeCode).IsScript ? kFormHeaderAdded : kFormAsStored;
    // Nothing after the first zero byte is ever shown: only the bytes
    // before it are kept, and of a long name only as many as its shortened
    // path is made from.
    const size_t zero = name.find('\0');
    const size_t length = zero == std::string::npos ? name.size() : zero;
    if (length == 0) {
      file.NameStart = static_cast<UInt32>(nonameCounter++);
    } else {
      file.NameStart = static_cast<UInt32>(FNames.size());
      file.NameLength = static_cast<UInt32>(length < kMaxKeptName ? length : kMaxKeptName);
      FNames.append(name, 0, file.NameLength);
    }
    if (IsKeyModule(entry.TypeCode, name, length)) {
      FHasCryptoKey = true;
      if (keyModules.size() < kMaxKeyModules) keyModules.push_back(FFiles.Count() - 1);
    }
  }
  // The cookie keeps what the walk left of the TOC: nothing, once it passes.
  FCookie.TocLength = toc.Remaining();
  toc.Finish();
  return keyModules;
}

bool Tqor7zCArchiveArchive::IsKeyModule(uint8_t typeCode, const std::string& name, size_t length) {
  return typeCode == 'm' && name.compare(0, length, kPyiCryptoKeyModule) == 0 &&
         length == sizeof(kPyiCryptoKeyModule) - 1;
}

void Tqor7zCArchiveArchive::WarnOfNewerPython() {
  if (!IsNewerThanKnownPython(FCookie.PythonVersion)) return;
  if (FPycMagicFromPackage)
    AddWarning("Python %u.%u is newer than Tarn knows (3.%u is the newest): compiled-module "
               "headers carry the magic of the package's own modules",
               FCookie.PythonVersion / 100, FCookie.PythonVersion % 100, kNewestKnownPython % 100);
  else
    AddWarning("Python %u.%u is newer than Tarn knows (3.%u is the newest): compiled-module "
               "headers carry magic %u, Python 3.%u's, as the package gives none",
               FCookie.PythonVersion / 100, FCookie.PythonVersion % 100, kNewestKnownPython % 100,
               PycMagicForVersion(FCookie.PythonVersion), kNewestKnownPython % 100);
}

void Tqor7zCArchiveArchive::MarkDamagedEntries() {
  // Entries that share packed bytes are damaged but the first.
  if (const UInt32 overlapping = MarkOverlaps())
    AddWarning("%u entries overlap the bytes of another entry: they are damaged", overlapping);
  FNames.shrink_to_fit();
}

void Tqor7zCArchiveArchive::ReadKeys(const std::vector<UInt32>& keyModules) {
  // The key of an encrypted build, read out of the key module's code. One
  // that cannot be read (or whose bytes overlap another entry's) is passed
  // over; none read leaves the package without a key.
  for (UInt32 keyModule : keyModules) {
    if (FFiles[keyModule].Damage & kDamageOverlap) continue;
    const std::string code = ReadEntryHead(FFiles[keyModule], kMaxKeyModule);
    try {
      std::string text = ReadPyiKeyString(reinterpret_cast<const uint8_t*>(code.data()),
                                          code.size(), FCookie.PythonVersion);
      bool known = false;
      for (const std::string& k : FKeyTexts) known = known || k == text;
      if (!known) FKeyTexts.push_back(std::move(text));
    } catch (const ERefusal&) {
    }
  }
  if (!FKeyTexts.empty()) FKeyText = FKeyTexts.front();
}

void Tqor7zCArchiveArchive::TakeCookie(const TqorCookiePlace& place, TqorPackageFound how) {
  FCookieTaken = true;
  FCookie = place.Cookie;
  FPackageEnd = place.PackageEnd;
  FFound = how;
}

void Tqor7zCArchiveArchive::LocatePackage(UInt64 length) {
  IInStream* stream = FStream.Get();
  // The proofs of every cookie looked at share their walks and one budget.
  TqorProofWork work(length);
  // At the end of the file, as PyInstaller leaves it.
  std::vector<TqorCookiePlace> places;
  TqorStreamTail tail;
  bool sideLoaded = false;
  ReadCookiePlaces(stream, length, 0, places, tail.Bytes, &tail.Size, &sideLoaded);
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
    bool signature = false;
    ReadCookiePlaces(stream, candidate.End, candidate.MaxPadding, before, nullptr, nullptr,
                     &signature);
    sideLoaded = sideLoaded || signature;
    if (const TqorCookiePlace* place = FirstWithMagic(before))
      return TakeCookie(*place, TqorPackageFound::AtStructureEnd);
    places.insert(places.end(), before.begin(), before.end());
  }
  if (structured) layout = MissedCandidatesReason(candidates);

  // A cookie whose magic was altered, at the same places: taken when its
  // package proves it, with a warning that shows the magic.
  for (const TqorCookiePlace& place : places) {
    if (!ProveCArchivePackage(stream, place.PackageEnd, place.Cookie, 0, nullptr, &work)) continue;
    TakeCookie(place, TqorPackageFound::AlteredMagic);
    std::wstring text = L"the cookie's magic is altered:";
    for (uint8_t b : place.Cookie.Magic) {
      text += L' ';
      text += L"0123456789ABCDEF"[b >> 4];
      text += L"0123456789ABCDEF"[b & 0x0F];
    }
    AddWarning(text);
    return;
  }

  // Bytes after the package (appended to an executable): its cookie is
  // searched for back from the end of the file, after the executable's own
  // image. Other files are refused as they are, unless what ends them is
  // what follows a package in the item of an executable.
  if (executable.Kind() == TqorExecutableKind::None)
    return LocatePackageBeforeTrailer(length, tail, layout);
  // A package that is a file of its own: the side-load signature where a
  // cookie would have been taken (the file's end, an end that the headers
  // give).
  if (sideLoaded) return OpenSideLoadedPackage(executable.Kind() == TqorExecutableKind::PE);
  UInt64 imageEnd = 0;
  std::string image;
  if (!executable.FindImageEnd(imageEnd, image)) {
    // Headers that give no image end mostly gave no package end either,
    // for the same reason.
    if (image == layout) Refuse("no cookie at the end of the file; %s", layout.c_str());
    Refuse("no cookie at the end of the file; %s; not searched: %s", layout.c_str(), image.c_str());
  }
  TqorCookieSearch search;
  TqorCookiePlace found;
  if (SearchCArchiveCookie(stream, length, imageEnd, found.Cookie, found.PackageEnd, search, &work))
    return TakeCookie(found, TqorPackageFound::BySearch);
  // A PE whose last section was stretched over its package: the image
  // covers the end of the file, or nearly, and its last MiB is searched as
  // well, the image included (the proof keeps the bootloader's magic out).
  if (executable.Kind() == TqorExecutableKind::PE && search.From > 0 &&
      length - search.From < kCookieSearchWindow) {
    TqorCookieSearch inside;
    if (SearchCArchiveCookie(stream, length, 0, found.Cookie, found.PackageEnd, inside, &work))
      return TakeCookie(found, TqorPackageFound::BySearch);
    if (inside.MagicFound > search.MagicFound) search = inside;
  }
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

void Tqor7zCArchiveArchive::LocatePackageBeforeTrailer(UInt64 length, const TqorStreamTail& tail,
                                                       const std::string& layout) {
  TqorCookiePlace place;
  TqorTrailer trailer = TqorTrailer::None;
  std::string reason;
  if (FindPackageBeforeTrailer(FStream.Get(), length, tail, place, trailer, reason))
    return TakeCookie(place, trailer == TqorTrailer::Padding ? TqorPackageFound::BeforePadding
                                                             : TqorPackageFound::BeforeSignature);
  if (reason.empty()) Refuse("no cookie at the end of the file; %s", layout.c_str());
  Refuse("no cookie at the end of the file; %s; %s", layout.c_str(), reason.c_str());
}

void Tqor7zCArchiveArchive::OpenSideLoadedPackage(bool windowsExecutable) {
  // The package is the file PyInstaller's bootloader opens next to the
  // executable, reached the way the host reaches an archive's other volumes.
  // The signature is PyInstaller's alone and the executable's own format
  // leaves it to others (bytes after its image): a package that is missing
  // or no package is said as the archive's error.
  TqorComPtr<IArchiveOpenVolumeCallback> volumes;
  if (FOpenCallback)
    FOpenCallback->QueryInterface(kIID_IArchiveOpenVolumeCallback,
                                  reinterpret_cast<void**>(volumes.Receive()));
  if (!volumes)
    RefuseOwnData(
        "the executable carries the side-load signature; its package is a file next to it, "
        "which the host offers no way to open");
  PROPVARIANT prop;
  prop.vt = VT_EMPTY;
  CheckHResult(volumes->GetProperty(kpidName, &prop));
  std::wstring executable;
  if (prop.vt == VT_BSTR && prop.bstrVal)
    executable.assign(prop.bstrVal, SysStringLen(prop.bstrVal));
  ClearPropValue(&prop);
  if (executable.empty())
    RefuseOwnData("the executable carries the side-load signature; the host gives no name of it to "
                  "find its package by");
  std::wstring name;
  if (!SideLoadedPackageName(executable, windowsExecutable, name)) {
    const std::string shown = WideToUtf8(executable);
    RefuseOwnData("the executable carries the side-load signature; its name \"%s\" is shorter than "
                  "the three characters that its package's name replaces",
                  shown.c_str());
  }
  const std::string shown = WideToUtf8(name);
  TqorComPtr<IInStream> sibling;
  const HRESULT hr = CheckHResult(volumes->GetStream(name.c_str(), sibling.Receive()));
  if (hr != S_OK || !sibling)
    RefuseOwnData("the executable carries the side-load signature; no file \"%s\" next to it",
                  shown.c_str());
  UInt64 length = 0;
  CheckHResult(sibling->Seek(0, STREAM_SEEK_END_, &length));
  std::vector<TqorCookiePlace> places;
  ReadCookiePlaces(sibling.Get(), length, 0, places);
  const TqorCookiePlace* place = FirstWithMagic(places);
  if (!place)
    RefuseOwnData("the executable carries the side-load signature; \"%s\" next to it (%llu bytes) "
                  "has no cookie at its end",
                  shown.c_str(), static_cast<unsigned long long>(length));
  FStream = sibling;
  FFileLength = length;
  FSideLoaded = name;
  // Refuse does not return:
  // cppcheck-suppress nullPointerRedundantCheck
  TakeCookie(*place, TqorPackageFound::SideLoaded);
}

namespace {

// The first byte of a marshalled code object: "c", with marshal's reference
// flag from Python 3.4 on.
bool StartsCode(const std::string& head) {
  return StartsMarshalCode(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

// Bytes 2 and 3 of every .pyc magic.
bool StartsPycHeader(const std::string& head) {
  return StartsWithPycMagic(reinterpret_cast<const uint8_t*>(head.data()), head.size());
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

  // The header for the package's Python: the magic of the package's own PYZ
  // archive (the first one that reads as one) or of a module that carries a
  // header, where it is of the package's Python (the interpreter that built
  // the package wrote it); else the table's final magic of that Python, and
  // for a Python newer than the table the newest magic Tarn knows (the
  // warning says so). Never the magic of an older Python.
  const UInt32 version = NormalizePythonVersion(FCookie.PythonVersion);
  auto ofThePackagesPython = [version](const uint8_t magic[4]) {
    if (version > kNewestKnownPython) return IsNewerThanKnownPythonMagic(magic);
    return PythonVersionOfMagic(magic) == version;
  };
  FPycMagicFromPackage = false;
  for (UInt32 i = 0; i < FFiles.Count(); ++i) {
    const Tqor7zCArchiveFile& file = FFiles[i];
    if (!IsPyzTypeCode(file.TypeCode)) continue;
    const std::string head = ReadEntryHead(file, 8);
    if (head.size() != 8 || std::memcmp(head.data(), kPyzMagic, kPyzMagicSize) != 0) continue;
    const uint8_t* magic = reinterpret_cast<const uint8_t*>(head.data()) + kPyzMagicSize;
    FPycMagicFromPackage = ofThePackagesPython(magic);
    if (FPycMagicFromPackage) FPycHeader = PycHeaderForMagic(magic);
    break;
  }
  if (!FPycMagicFromPackage && fromModule && ofThePackagesPython(moduleMagic)) {
    FPycMagicFromPackage = true;
    FPycHeader = PycHeaderForMagic(moduleMagic);
  }
  if (!FPycMagicFromPackage) FPycHeader = PycHeaderForVersion(version);
}

std::string Tqor7zCArchiveArchive::ReadEntryHead(const Tqor7zCArchiveFile& file, size_t maxBytes) {
  const UInt64 available = AvailableBytes(file);
  if (available == 0 || maxBytes == 0) return std::string();
  CheckHResult(
      FStream->Seek(static_cast<Int64>(FPackageStart + file.Position), STREAM_SEEK_SET_, nullptr));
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
    CheckHResult(ReadExact(FStream.Get(), data.data(), static_cast<UInt32>(data.size()), &got));
    data.resize(got);
    return data;
  }
  return out->Data();
}

UInt32 Tqor7zCArchiveArchive::MarkOverlaps() {
  // The entries with packed bytes where entries' data lie (bytes beyond
  // are no entry's: their entries are damaged as they stand), by where
  // those start (then by TOC order): one that starts before the end of the
  // last sound one overlaps it. The sound ones never overlap each other, so
  // the last of them ends after every other.
  std::vector<UInt32> order;
  for (UInt32 i = 0; i < FFiles.Count(); ++i)
    if (FFiles[i].PackSize != 0 && FFiles[i].Position < FDataEnd) order.push_back(i);
  std::sort(order.begin(), order.end(), [this](UInt32 a, UInt32 b) {
    const UInt32 pa = FFiles[a].Position, pb = FFiles[b].Position;
    return pa != pb ? pa < pb : a < b;
  });
  UInt32 overlapping = 0;
  UInt64 soundEnd = 0;
  for (UInt32 i : order) {
    Tqor7zCArchiveFile& file = FFiles[i];
    if (file.Position < soundEnd) {
      file.Damage |= kDamageOverlap;
      ++overlapping;
    } else {
      soundEnd = std::min<UInt64>(UInt64(file.Position) + file.PackSize, FDataEnd);
    }
  }
  return overlapping;
}

std::string Tqor7zCArchiveArchive::LinkTarget(const Tqor7zCArchiveFile& file) {
  // A damaged link has no target to show: its bytes are another entry's.
  if (file.Damage & kDamageOverlap) return std::string();
  std::string target = ReadEntryHead(file, kMaxLinkTarget);
  const size_t zero = target.find('\0');
  if (zero != std::string::npos) target.resize(zero);
  return target;
}

bool Tqor7zCArchiveArchive::IsBareMetadata(const Tqor7zCArchiveFile& file) {
  return IsMetadataType(file.TypeCode) && file.PackSize == 0 && file.DataSize == 0;
}

UInt64 Tqor7zCArchiveArchive::ItemSize(const Tqor7zCArchiveFile& file) const {
  return UInt64(file.DataSize) + (file.Form == kFormHeaderAdded ? FPycHeader.Length : 0);
}

std::wstring Tqor7zCArchiveArchive::ItemPath(UInt32 index) const {
  const Tqor7zCArchiveFile& file = FFiles[index];
  std::wstring path = file.NameLength == 0
                          ? CArchiveItemPath(nullptr, 0, file.TypeCode, file.NameStart,
                                             file.Form == kFormSourceText)
                          : CArchiveItemPath(FNames.data() + file.NameStart, file.NameLength,
                                             file.TypeCode, 0, file.Form == kFormSourceText);
  // Options and dependencies that carry bytes are written like files, in a
  // folder of their own.
  if (IsMetadataType(file.TypeCode) && !IsBareMetadata(file))
    path = std::wstring(kMetadataFolder) + kItemPathSeparator + path;
  ShortenItemPath(path, index);
  return path;
}

TqorExecutableKind Tqor7zCArchiveArchive::ContainerKind() {
  if (!FContainerKnown && FStream) {
    FContainerKind = FSideLoaded.empty() ? ExecutableKindOf(FStream.Get(), FFileLength)
                                         : TqorExecutableKind::None;
    FContainerKnown = true;
  }
  return FContainerKind;
}

void Tqor7zCArchiveArchive::DoClose() {
  FModules.Close();
  FFiles.Clear();
  FNames.clear();
  FHeadDecoder.Reset();
  FKeyText.clear();
  FKeyTexts.clear();
  FSideLoaded.clear();
  FHasLinks = false;
  FWholeTested = false;
  FContainerKnown = false;
  FTriage = TqorTriage();
  Tqor7zArchive::DoClose();
}

void Tqor7zCArchiveArchive::DoGetNumberOfItems(UInt32* count) {
  *count = FFiles.Count() + FModules.ItemCount();
}

void Tqor7zCArchiveArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  switch (propID) {
    case kpidPythonVersionText: {
      SetPropText(value, PythonVersionText(NormalizePythonVersion(FCookie.PythonVersion)));
      break;
    }
    case kpidPhySize:
      // Unknown after the open, so that listings show only the package's
      // own size; 7-Zip's parser (Open Inside #) then tests every item to
      // learn it. A package inside a file (an executable's, or one with bytes
      // after it) tells it the whole file, which the package was found in:
      // the parser then lists no item of the file's start cut off at the PYZ
      // archive it finds inside the package (an item that would not open).
      // A package that is the whole file stays one item of the parser's.
      if (FWholeTested && (FPackageStart != 0 || FPackageEnd != FFileLength || SideLoaded()))
        SetPropUInt64(value, FHostLength);
      break;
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
    case kpidSideLoadedPackage:
      if (!FSideLoaded.empty()) SetPropText(value, FSideLoaded);
      break;
    case kpidCharacts: SetPropText(value, TriageFlagsText(FTriage, !FSideLoaded.empty())); break;
    case kpidPyiReleases: {
      const std::wstring range = PyiReleaseRangeText(FTriage);
      if (!range.empty()) SetPropText(value, range);
      break;
    }
    case kpidPyArmorSerial:
      if (!FTriage.PyArmorSerial.empty())
        SetPropText(value, ::DecodeText(CP_UTF8, FTriage.PyArmorSerial.data(),
                                        FTriage.PyArmorSerial.size()));
      break;
    default: break;
  }
}

void Tqor7zCArchiveArchive::DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) {
  const Tqor7zCArchiveFile* file = FFiles.At(index);
  if (!file) {
    // A module of a PYZ entry: what the PYZ handler says of it, under the
    // entry's folder.
    FModules.GetProperty(index, propID, value);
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
      if (file->TypeCode == 'n') {
        const std::string target = LinkTarget(*file);
        SetPropText(value, ::DecodeText(CP_UTF8, target.data(), target.size()));
      }
      break;
    case kpidPosixAttrib:
      if (file->TypeCode == 'n') SetPropUInt32(value, kSymLinkMode);
      break;
    case kpidCharacts: {
      const std::wstring role = ScriptRoleText(CArchiveScriptRole(
          file->TypeCode, FNames.data() + file->NameStart, file->NameLength, FTriage));
      if (!role.empty()) SetPropText(value, role);
      break;
    }
    case kpidOffset:
      if (file->Position <= FDataEnd) SetPropUInt64(value, FPackageStart + file->Position);
      break;
    case kpidEncrypted:
      // Announced when modules of an encrypted PYZ are listed: the
      // package's own entries are not encrypted.
      if (FModules.AnyEncrypted()) SetPropBool(value, false);
      break;
    default: break;
  }
}

void Tqor7zCArchiveArchive::DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                                      IArchiveExtractCallback* callback) {
  Tqor7zArchive::DoExtract(indices, count, testMode, callback);
  if (count == 0xFFFFFFFF && testMode) FWholeTested = true;
}

bool Tqor7zCArchiveArchive::DoIsMetadataItem(UInt32 index) {
  return index < FFiles.Count() && IsBareMetadata(FFiles[index]);
}

void Tqor7zCArchiveArchive::DoGetStream(UInt32 index, ISequentialInStream** stream) {
  const Tqor7zCArchiveFile* file = FFiles.At(index);
  // Compressed entries have no stream of their own; nor have stored code
  // entries whose listed size counts a header that the package does not
  // hold; nor stored entries whose bytes are not whole where the TOC puts
  // them, or are another entry's (their extraction reports what is wrong).
  if (!file || file->CompressFlag == 1 || file->Form == kFormHeaderAdded ||
      (file->Damage & kDamageOverlap))
    return;
  if (file->PackSize != file->DataSize || RunsOutside(*file)) return;
  // A PYZ entry of a build with keys carries them to the PYZ handler.
  const bool pyz = IsPyzTypeCode(file->TypeCode);
  TqorComPtr<Tqor7zLimitInStream> limited(
      pyz && !FKeyTexts.empty() ? new TKeyCarryingStream(FKeyTexts) : new Tqor7zLimitInStream());
  limited->AddSegment(FStream.Get(), FPackageStart + file->Position, file->DataSize);
  CheckHResult(limited->QueryInterface(kIID_ISequentialInStream, reinterpret_cast<void**>(stream)));
}
