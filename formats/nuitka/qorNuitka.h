// Tqor7zNuitkaArchive: the handler of Nuitka's onefile payloads. It finds
// the payload (qorNuitkaLocate.h), reads its file list with the record
// layout that fits (qorNuitkaList.h), lists the files and extracts them:
// stored data copied, archive-mode files decoded frame by frame, and the
// one zstd frame of a stream-mode payload decoded in order, as a solid
// archive.
#pragma once

#include <string>
#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/nuitka/qorNuitkaList.h"
#include "formats/nuitka/qorNuitkaLocate.h"

// The archive properties the host has no ID of its own for.
constexpr PROPID kpidNuitkaLayout = kpidUserDefined + 1;
constexpr PROPID kpidNuitkaVersions = kpidUserDefined + 2;
constexpr PROPID kpidNuitkaPlatform = kpidUserDefined + 3;
constexpr PROPID kpidNuitkaLocation = kpidUserDefined + 4;
constexpr PROPID kpidNuitkaOffset = kpidUserDefined + 5;
constexpr PROPID kpidNuitkaSize = kpidUserDefined + 6;
// The POSIX modes given to the files of builds that store flags.
constexpr UInt32 kNuitkaExecutableMode = 0100755;
constexpr UInt32 kNuitkaFileMode = 0100644;
constexpr UInt32 kNuitkaSymLinkMode = 0120777;

enum class TqorNuitkaMode : uint8_t { Stored, Stream, PerFile };

class Tqor7zNuitkaArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zNuitkaArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"Nuitka"; }
  static std::wstring GetFormatExtension() { return L"nuitka"; }

  static constexpr Tqor7zPropInfo kArchiveProps[] = {
      {kpidMethod, VT_BSTR, L""},
      {kpidSolid, VT_BOOL, L""},
      {kpidNuitkaPlatform, VT_BSTR, L"Platform"},
      {kpidNuitkaLayout, VT_BSTR, L"Layout"},
      {kpidNuitkaVersions, VT_BSTR, L"Nuitka"},
      {kpidNuitkaLocation, VT_BSTR, L"Location"},
      {kpidNuitkaOffset, VT_UI8, L"Offset"},
      {kpidNuitkaSize, VT_UI8, L"Physical Size"},
  };
  static constexpr Tqor7zPropInfo kItemProps[] = {
      {kpidPath, VT_BSTR, L""},       {kpidSize, VT_UI8, L""},
      {kpidPackSize, VT_UI8, L""},    {kpidCRC, VT_UI4, L""},
      {kpidMethod, VT_BSTR, L""},     {kpidPosixAttrib, VT_UI4, L""},
      {kpidSymLink, VT_BSTR, L""},    {kpidComment, VT_BSTR, L""},
  };

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
  void DoClose() override;
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  void DoGetNumberOfItems(UInt32* count) override;
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
  // Mode and Symbolic Link are announced only where a file has flags or is
  // a link, so that listings show no empty columns.
  void DoGetNumberOfProperties(UInt32* count) override;
  void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType) override;
  std::unique_ptr<TExtraction> DoBeginExtraction(IArchiveExtractCallback* callback) override;
  UInt64 DoGetItemExtractSize(UInt32 index) override;
  Int32 DoExtractItem(TExtraction& x, UInt32 index, ISequentialOutStream* out) override;

  std::wstring ItemPath(UInt32 index) const;
  std::wstring LinkTarget(UInt32 index) const;
  TqorNuitkaMode Mode() const { return FMode; }
  const TqorNuitkaRegion& Region() const { return FRegion; }
  const TqorNuitkaLayout& Layout() const { return FLayout; }

 private:
  struct TNuitkaExtraction;
  // Reads the list of the region; false (with the reason) when it is none.
  bool ReadList(TqorNuitkaRegion& region, std::string& reason);
  // The table-of-contents layout at start (trailerAt as for ReadNuitkaToc):
  // true when it reads and is now the archive's; else its reason joins why.
  bool OpenToc(UInt64 length, UInt64 start, UInt64 trailerAt, const char* where, std::string& why);
  // A blob's padding and trailer after its list's end: region.End becomes
  // the trailer's start.
  bool FindBlobTrailer(TqorNuitkaRegion& region, UInt64 listEnd, std::string& reason);
  static std::wstring Widen(const std::string& text);
  Int32 ExtractStored(TNuitkaExtraction& x, const TqorNuitkaEntry& e, ISequentialOutStream* out);
  Int32 ExtractFrame(TNuitkaExtraction& x, const TqorNuitkaEntry& e, ISequentialOutStream* out);
  Int32 ExtractFromStream(TNuitkaExtraction& x, UInt32 index, ISequentialOutStream* out);

  TqorNuitkaContainer FContainer = TqorNuitkaContainer::Other;
  TqorNuitkaRegion FRegion;
  TqorNuitkaLayout FLayout{};
  TqorNuitkaMode FMode = TqorNuitkaMode::Stored;
  bool FToc = false;       // the table-of-contents layout, not a "KA" list
  bool FTocMagic = false;
  UInt64 FFrameStart = 0;  // stream mode: where the frame starts
  std::vector<TqorNuitkaEntry> FEntries;
  std::string FNames;
};
