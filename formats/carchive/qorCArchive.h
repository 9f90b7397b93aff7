// Tqor7zCArchiveArchive: the handler of PyInstaller's CArchive packages. It
// opens a package into a list of items, answers their properties, hands
// stored entries out as streams and extracts every entry.
#pragma once

#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/carchive/qorCArchiveFormat.h"

// One item: a TOC entry as the host sees it.
struct Tqor7zCArchiveFile {
  UInt32 Position;
  UInt32 PackSize;
  UInt32 Size;  // for a script, the data's size plus the compiled-module header
  uint8_t CompressFlag;
  uint8_t TypeCode;  // its text is made when the host asks for it
  std::wstring Path;
  bool IsScript;
};

class Tqor7zCArchiveArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zCArchiveArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"CArchive"; }
  static std::wstring GetFormatExtension() { return L"pydata"; }
  static uint16_t GetFormatFlags() { return 0; }
  static constexpr bool kOverridesDoGetStream = true;

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
  void DoGetStream(UInt32 index, ISequentialInStream** stream) override;
  void DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                 IArchiveExtractCallback* callback) override;
  void DoClose() override;
  void DoGetNumberOfArchiveProperties(UInt32* count) override;
  void DoGetArchivePropertyInfo(UInt32 index, BSTR* name, PROPID* propID,
                                VARTYPE* varType) override;
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  void DoGetNumberOfItems(UInt32* count) override;
  void DoGetNumberOfProperties(UInt32* count) override;
  void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* varType) override;
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;

  // For tests.
  UInt64 PackageStart() const { return FPackageStart; }
  UInt64 PackageEnd() const { return FPackageEnd; }
  const Tqor7zCArchiveCookie& Cookie() const { return FCookie; }

 private:
  Tqor7zCArchiveFile& AddFile();
  const Tqor7zCArchiveFile* FileAt(UInt32 index) const;
  // The item step and the data step of an extraction.
  struct TExtraction;
  Int32 ExtractData(TExtraction& x, const Tqor7zCArchiveFile& file, ISequentialOutStream* out);

  UInt64 FPackageStart = 0;
  UInt64 FPackageEnd = 0;  // the stream's end, or where an executable's structure puts it
  Tqor7zCArchiveCookie FCookie{};
  std::vector<Tqor7zCArchiveFile> FFiles;
  Int32 FFileCount = 0;
};
