#include "formats/carchive/qorCArchive.h"

#include <string>
#include <utility>
#include <vector>

#include "formats/carchive/qorExecutableLayout.h"
#include "formats/qorPycHeader.h"
#include "streams/qor7zBufferedStream.h"
#include "streams/qor7zLimitStreams.h"

namespace {

// Archive properties first, then the item columns.
const Tqor7zPropInfo kArchiveProps[] = {
    {kpidUnpackVer, VT_UI4, L""},
    {kpidComment, VT_BSTR, L""},
};
// The path comes first: the host's technical listing shows only the
// properties a format announces.
const Tqor7zPropInfo kItemProps[] = {
    {kpidPath, VT_BSTR, L""},
    {kpidType, VT_BSTR, L""},
    {kpidSize, VT_UI8, L""},
    {kpidPackSize, VT_UI8, L""},
    {kpidMethod, VT_BSTR, L""},
};
constexpr UInt32 kArchivePropCount = sizeof(kArchiveProps) / sizeof(kArchiveProps[0]);
constexpr UInt32 kItemPropCount = sizeof(kItemProps) / sizeof(kItemProps[0]);

constexpr UInt32 kTocBufferSize = 65536;

}  // namespace

GUID Tqor7zCArchiveArchive::GetFormatClassID() {
  // {85EA5C9F-ED3A-4812-BA2A-CB4E6D6D34C7}
  return MakeGuid(0x85EA5C9F, 0xED3A, 0x4812, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34, 0xC7);
}

Tqor7zCArchiveFile& Tqor7zCArchiveArchive::AddFile() {
  if (static_cast<size_t>(FFileCount) == FFiles.size()) FFiles.resize(FFiles.size() + 64);
  Tqor7zCArchiveFile& file = FFiles[static_cast<size_t>(FFileCount)];
  file = Tqor7zCArchiveFile{};
  ++FFileCount;
  return file;
}

const Tqor7zCArchiveFile* Tqor7zCArchiveArchive::FileAt(UInt32 index) const {
  if (index >= static_cast<UInt32>(FFileCount)) return nullptr;
  return &FFiles[index];
}

void Tqor7zCArchiveArchive::DoOpen(const UInt64*, IArchiveOpenCallback*) {
  UInt64 length = 0;
  CheckHResult(FStream->Seek(0, STREAM_SEEK_END_, &length));
  FPackageStart = length;
  FPackageEnd = length;
  if (!ReadCArchiveCookie(FStream.Get(), length, FCookie)) {
    // Not at the end of the stream: an executable whose own structure says
    // where the package ends (signed PE, ELF section, signed Mach-O, a
    // slice of a fat Mach-O). The first of those ends where a cookie
    // stands holds the package.
    std::vector<TqorPackageEndCandidate> candidates;
    std::string reason;
    if (!FindExecutablePackageEnds(FStream.Get(), length, candidates, reason))
      Refuse("no cookie at the end of the file; %s", reason.c_str());
    bool found = false;
    for (const TqorPackageEndCandidate& candidate : candidates) {
      found = ReadCArchiveCookieBefore(FStream.Get(), candidate.End, candidate.MaxPadding,
                                       FCookie, FPackageEnd);
      if (found) break;
    }
    if (!found)
      Refuse("no cookie at the end of the file; %s", MissedCandidatesReason(candidates).c_str());
  }
  // A package longer than what lies before its end cannot be this format.
  if (FCookie.PackageLength > FPackageEnd) RaiseHResult(S_FALSE);
  FPackageStart = FPackageEnd - FCookie.PackageLength;

  FCodePage = CP_UTF8;
  UInt32 nonameCounter = 0;
  const UInt32 headerSize = PycHeaderSize(FCookie.PythonVersion);

  CheckHResult(FStream->Seek(static_cast<Int64>(FPackageStart + FCookie.TocOffset),
                             STREAM_SEEK_SET_, nullptr));
  {
    TqorComPtr<Tqor7zBufferedSequentialInStream> buffered(
        new Tqor7zBufferedSequentialInStream(FStream.Get(), kTocBufferSize));
    TqorCArchiveTocReader toc(buffered.Get(), FCookie.TocLength);
    Tqor7zCArchiveTocEntry entry;
    std::string name;
    while (toc.Next(entry, name)) {
      Tqor7zCArchiveFile& file = AddFile();
      file.Position = entry.Position;
      file.PackSize = entry.PackSize;
      file.Size = entry.Size;
      file.CompressFlag = entry.CompressFlag;
      file.Path = ToHostItemPath(DecodeText(name));
      if (file.Path.empty())
        file.Path = L"*NoName" + std::to_wstring(nonameCounter++) + L"*";
      file.TypeCode = entry.TypeCode;
      TqorCArchiveTypeInfo info = CArchiveTypeInfo(entry.TypeCode);
      if (info.AddsPycExtension) {
        // Made in a string of exactly its length: appending would double
        // the room of a path that is kept while the archive is open.
        std::wstring path;
        path.reserve(file.Path.size() + 4);
        path += file.Path;
        path += L".pyc";
        file.Path = std::move(path);
      }
      file.IsScript = info.IsScript;
      if (file.IsScript) file.Size += headerSize;  // 32-bit, as the record holds it
    }
    FCookie.TocLength = toc.Remaining();
  }
  if (FCookie.TocLength != 0) RaiseHResult(S_FALSE);
}

void Tqor7zCArchiveArchive::DoClose() {
  FFileCount = 0;
  Tqor7zArchive::DoClose();
}

void Tqor7zCArchiveArchive::DoGetNumberOfItems(UInt32* count) {
  *count = static_cast<UInt32>(FFileCount);
}

void Tqor7zCArchiveArchive::DoGetNumberOfProperties(UInt32* count) { *count = kItemPropCount; }

void Tqor7zCArchiveArchive::DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                              VARTYPE* varType) {
  AnswerPropInfo(kItemProps, kItemPropCount, index, name, propID, varType);
}

void Tqor7zCArchiveArchive::DoGetNumberOfArchiveProperties(UInt32* count) {
  *count = kArchivePropCount;
}

void Tqor7zCArchiveArchive::DoGetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                                     VARTYPE* varType) {
  AnswerPropInfo(kArchiveProps, kArchivePropCount, index, name, propID, varType);
}

void Tqor7zCArchiveArchive::DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) {
  switch (propID) {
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
  const Tqor7zCArchiveFile* file = FileAt(index);
  if (!file) return;
  switch (propID) {
    case kpidPath:
      if (!file->Path.empty()) SetPropText(value, file->Path);
      break;
    case kpidIsDir: SetPropBool(value, false); break;
    case kpidSize: SetPropUInt64(value, file->Size); break;
    case kpidPackSize: SetPropUInt64(value, file->PackSize); break;
    case kpidType: {
      const std::wstring text = CArchiveTypeText(file->TypeCode);
      if (!text.empty()) SetPropText(value, text);
      break;
    }
    case kpidMethod: SetPropText(value, file->CompressFlag == 1 ? L"ZLib" : L"Store"); break;
    default: break;
  }
}

void Tqor7zCArchiveArchive::DoGetStream(UInt32 index, ISequentialInStream** stream) {
  const Tqor7zCArchiveFile* file = FileAt(index);
  // Compressed entries have no stream of their own; nor have stored scripts,
  // whose listed size counts a header that the package does not hold.
  if (!file || file->CompressFlag == 1 || file->IsScript) return;
  TqorComPtr<Tqor7zLimitInStream> limited(new Tqor7zLimitInStream());
  limited->AddSegment(FStream.Get(), FPackageStart + file->Position, file->Size);
  CheckHResult(limited->QueryInterface(kIID_ISequentialInStream, reinterpret_cast<void**>(stream)));
}
