// The key of an encrypted PYZ archive. PyInstaller 3.0 to 5.x (--key) put
// the key into a generated module, pyimod00_crypto_key, whose source is one
// assignment (key = '0000000000032393', perhaps after a coding comment); the
// package holds the module's compiled code as a CArchive entry of type 'm'
// (its data that code, with or without a .pyc header in front). The AES-128
// key is that string made 16 characters long.
//
// The key is read out of the code as data: a bounded reader of Python's
// marshal format takes the module's code object apart, and the key is the
// constant that the code stores in the name "key". Nothing is executed.
// Whatever does not add up is refused (ERefusal, S_FALSE) with the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/qor7zUtils.h"

// The name of the key module's CArchive entry.
constexpr char kPyiCryptoKeyModule[] = "pyimod00_crypto_key";

constexpr size_t kPyiCipherKeySize = 16;
typedef std::array<uint8_t, kPyiCipherKeySize> TqorPyiCipherKey;

// The AES-128 key for a key string (UTF-8): its first 16 characters, or,
// when it is shorter, the string left-padded with "0" to 16 characters as
// Python's str.zfill(16) does it (a leading "+" or "-" stays in front of the
// zeros), encoded as UTF-8. countBytes counts bytes instead of characters,
// as Python 2's str does. A result that is not 16 bytes (a character beyond
// ASCII among the 16) is refused: AES-128 would not take it.
TqorPyiCipherKey PyiCipherKey(const std::string& key, bool countBytes = false);

// The text a user typed as the password (wide text as the host gives it:
// UTF-16 on Windows, UTF-32 elsewhere) in UTF-8, the form PyiCipherKey
// takes. An unpaired surrogate becomes U+FFFD.
std::string PasswordToUtf8(const wchar_t* text, size_t length);

// The string that the key module's compiled code assigns to "key" (UTF-8
// for Python 3, the bytes of the str for Python 2). data is the module's
// data as the package stores it (inflated): marshalled code, or a .pyc
// header (8, 12 or 16 bytes by the Python version) and then the code.
// pythonVersion is the package's (major * 100 + minor, or PyInstaller's
// older major * 10 + minor): it decides the layout of the code object, and
// a header's magic must name the same version. Python 2.7 and 3.3 to 3.12.
std::string ReadPyiKeyString(const uint8_t* data, size_t size, UInt32 pythonVersion);

// Both steps: the AES-128 key of the key module's data.
TqorPyiCipherKey ReadPyiCipherKey(const uint8_t* data, size_t size, UInt32 pythonVersion);

// The keys of an encrypted build, carried by the stream of a PYZ entry that
// the package hands the host (IInArchiveGetStream). The file manager opens
// an item by that stream (Enter on the PYZ entry) and passes it to the
// nested open unchanged, so the PYZ handler finds the package's keys on its
// input stream and decrypts the modules without asking for a password.
// {A3C1E5D2-6B0F-4E8A-9C57-2F1D3B4A6E81}
constexpr GUID kIID_IqorPyiKeyCarrier =
    MakeGuid(0xA3C1E5D2, 0x6B0F, 0x4E8A, 0x9C, 0x57, 0x2F, 0x1D, 0x3B, 0x4A, 0x6E, 0x81);

class IqorPyiKeyCarrier : public IUnknown {
 public:
  // The key strings (UTF-8, as the key modules assign them), in the order
  // to try them.
  virtual UInt32 STDMETHODCALLTYPE GetKeyCount() = 0;
  // The key string at index (below GetKeyCount()); its bytes stay valid as
  // long as the carrier lives. E_INVALIDARG for another index.
  virtual HRESULT STDMETHODCALLTYPE GetKeyText(UInt32 index, const char** text, UInt32* length) = 0;
};

// The key strings a stream carries, in their order; none when it is no
// carrier. A failing carrier is raised with its code.
std::vector<std::string> CarriedPyiKeys(IUnknown* stream);
