// Tqor7zZlibArchiveArchive: the handler of PyInstaller's PYZ archives. It
// lists every module as a .pyc file in a folder tree and extracts each one
// behind the compiled-module header of the archive's Python.
#pragma once

#include "archive/qor7zArchive.h"
#include "formats/pyz/qorZlibArchiveFormat.h"
#include "formats/qorPycHeader.h"

// The signature test that the host runs on the first bytes of a file.
UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size);

// One module. A compact record: the name's bytes lie in the handler's one
// name buffer (shared by names that refer back to one another), and the path
// is made from them when the host asks.
struct Tqor7zZlibArchiveFile {
  UInt32 Position;
  UInt32 PackSize;
  UInt32 NameLength;
  Int32 TypeCode;
  size_t NameStart;  // in the name buffer; for a nameless module, its number
};

class Tqor7zZlibArchiveArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zZlibArchiveArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"ZlibArchive"; }
  static std::wstring GetFormatExtension() { return L"pyz"; }
  static std::string GetFormatSignature() { return std::string("PYZ\0", 4); }
  static void GetFormatIsArc(Func_IsArc* out) { *out = &ZlibArchiveIsArc; }

  static constexpr Tqor7zPropInfo kArchiveProps[] = {
      {kpidUnpackVer, VT_UI4, L""},
      {kpidPythonVersionText, VT_BSTR, L"Python"},
  };
  // The path comes first: the host's technical listing shows only the
  // properties a format announces.
  static constexpr Tqor7zPropInfo kItemProps[] = {
      {kpidPath, VT_BSTR, L""},
      {kpidPackSize, VT_UI8, L""},
      {kpidMethod, VT_BSTR, L""},
  };

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
  void DoClose() override;
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT* value) override;
  void DoGetNumberOfItems(UInt32* count) override;
  void DoGetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
  std::unique_ptr<TExtraction> DoBeginExtraction(IArchiveExtractCallback* callback) override;
  UInt64 DoGetItemExtractSize(UInt32 index) override;
  Int32 DoExtractItem(TExtraction& x, UInt32 index, ISequentialOutStream* out) override;

  std::wstring ItemPath(UInt32 index) const;
  const Tqor7zZlibArchiveHeader& Header() const { return FHeader; }

 private:
  struct TPyzExtraction;

  Tqor7zZlibArchiveHeader FHeader{};
  TqorPycHeader FPycHeader{};  // written in front of every module
  TqorItemList<Tqor7zZlibArchiveFile> FFiles;
  std::string FNames;
};
