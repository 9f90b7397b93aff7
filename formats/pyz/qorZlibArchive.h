// Tqor7zZlibArchiveArchive: the handler of PyInstaller's PYZ archives.
#pragma once

#include "archive/qor7zArchive.h"

// The signature test that the host runs on the first bytes of a file.
UInt32 WINAPI ZlibArchiveIsArc(const BYTE* data, size_t size);

class Tqor7zZlibArchiveArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(Tqor7zZlibArchiveArchive)

  static GUID GetFormatClassID();
  static std::wstring GetFormatName() { return L"ZlibArchive"; }
  static std::wstring GetFormatExtension() { return L"pyz"; }
  static std::string GetFormatSignature() { return std::string("PYZ\0", 4); }
  static void GetFormatIsArc(Func_IsArc* out) { *out = &ZlibArchiveIsArc; }

  void DoOpen(const UInt64* maxCheckStartPosition, IArchiveOpenCallback* callback) override;
};
