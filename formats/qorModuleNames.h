// What an opened archive of Python modules (a PYZ archive) offers the
// package it lies in, for its triage: each distinct module name once, as its
// bytes stand in the archive's name buffer, without a copy and without
// making its path (modules whose names refer back to one name are that one
// name: visiting the names costs the archive's name bytes once, whatever the
// count of modules); and, given the package's key, the cipher its modules
// are encrypted with.
#pragma once

#include <cstddef>
#include <string>

#include "plugin/qor7zInterfaces.h"

class TqorModuleNameVisitor {
 public:
  virtual void Visit(const char* name, size_t length) = 0;

 protected:
  ~TqorModuleNameVisitor() = default;
};

// Asked for with QueryInterface(kIID_IqorModuleNames) on the archive, which
// counts a reference to itself as for any interface (VisitModuleNamesOf
// gives it back); only Tarn's own formats answer it, inside the plug-in.
// The cipher of encrypted modules: AES-128 in counter mode (PyInstaller 4.0
// to 5.13, tinyaes) or in 8-bit cipher feedback mode (3.x).
enum class TqorModuleCipher : uint8_t { Unknown, AesCtr, AesCfb8 };

class IqorModuleNames {
 public:
  virtual void VisitModuleNames(TqorModuleNameVisitor& visitor) const = 0;
  // The cipher under which the key (the key module's string, UTF-8) makes
  // the start of the first encrypted modules a zlib stream; Unknown when
  // none is encrypted, the key opens none, or it is no key at all. Reads
  // the starts of a few modules.
  virtual TqorModuleCipher FindModuleCipher(const std::string& key) = 0;

 protected:
  ~IqorModuleNames() = default;
};

// {6F1D3A52-9C0B-4E57-A1C4-2B7E5D9A0F31}
constexpr GUID kIID_IqorModuleNames =
    MakeGuid(0x6F1D3A52, 0x9C0B, 0x4E57, 0xA1, 0xC4, 0x2B, 0x7E, 0x5D, 0x9A, 0x0F, 0x31);

// Visits the module names of an opened archive; false when it offers none.
inline bool VisitModuleNamesOf(IUnknown* archive, TqorModuleNameVisitor& visitor) {
  void* found = nullptr;
  if (archive->QueryInterface(kIID_IqorModuleNames, &found) != S_OK || !found) return false;
  static_cast<const IqorModuleNames*>(found)->VisitModuleNames(visitor);
  archive->Release();
  return true;
}

// The cipher of an opened archive's modules under a key; Unknown when it
// offers none.
inline TqorModuleCipher ModuleCipherOf(IUnknown* archive, const std::string& key) {
  void* found = nullptr;
  if (archive->QueryInterface(kIID_IqorModuleNames, &found) != S_OK || !found)
    return TqorModuleCipher::Unknown;
  const TqorModuleCipher cipher = static_cast<IqorModuleNames*>(found)->FindModuleCipher(key);
  archive->Release();
  return cipher;
}
