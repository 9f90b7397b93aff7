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
