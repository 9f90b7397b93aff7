// Tqor7zZlibArchiveArchive: the handler of PyInstaller's PYZ archives. It
// lists every module as a .pyc file in a folder tree and extracts each one
// behind the compiled-module header of the archive's Python.
#pragma once

#include <vector>

#include "archive/qor7zArchive.h"
#include "formats/pyz/qorZlibArchiveFormat.h"

// The signature test that the host runs on the first bytes of a file.
UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size);

struct Tqor7zZlibArchiveFile {
  UInt32 Position;
  UInt32 PackSize;
  std::wstring Path;
};

class Tqor7zZlibArchiveArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zZlibArchiveArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"ZlibArchive"; }
  static std::wstring GetFormatExtension() { return L"pyz"; }
  static std::string GetFormatSignature() { return std::string("PYZ\0", 4); }
  static void GetFormatIsArc(Func_IsArc* out) { *out = &ZlibArchiveIsArc; }

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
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

  const Tqor7zZlibArchiveHeader& Header() const { return FHeader; }

 private:
  Tqor7zZlibArchiveFile& AddFile();
  struct TExtraction;
  Int32 ExtractData(TExtraction& x, const Tqor7zZlibArchiveFile& file, ISequentialOutStream* out);

  Tqor7zZlibArchiveHeader FHeader{};
  std::vector<Tqor7zZlibArchiveFile> FFiles;
  Int32 FFileCount = 0;
};
