// Builds encrypted PYZ archives in memory, as PyInstaller's --key builds
// wrote them: each module's zlib stream behind a 16-byte IV, encrypted with
// AES-128 in counter mode (PyInstaller 4 and 5) or in 8-bit cipher feedback
// mode (PyInstaller 3); the TOC in the clear. The block cipher is the
// library's (its vectors are checked in test_aes.cpp); the feedback
// encryption is written here on its own.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "crypto/qor7zAes.h"
#include "formats/qorPyiCryptoKey.h"
#include "tests/support/PyzBuilder.h"

namespace fakehost {

enum class TPyzCipher { Ctr, Cfb8 };

inline Bytes CipherNoiseBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

inline Bytes EncryptBytes(TPyzCipher cipher, const TqorPyiCipherKey& key, const Bytes& iv,
                          const Bytes& plain) {
  TqorAes128 aes(key.data());
  Bytes out(plain.size());
  if (cipher == TPyzCipher::Ctr) {
    // The key stream XORed in: its own inverse.
    aes.DecryptCtr(iv.data(), plain.data(), out.data(), plain.size());
    return out;
  }
  uint8_t reg[16];
  std::memcpy(reg, iv.data(), 16);
  for (size_t i = 0; i < plain.size(); ++i) {
    uint8_t block[16];
    aes.EncryptBlocks(reg, block, 1);
    out[i] = static_cast<uint8_t>(plain[i] ^ block[0]);
    std::memmove(reg, reg + 1, 15);
    reg[15] = out[i];  // the ciphertext byte feeds back
  }
  return out;
}

// One module's data as the archive stores it: the IV, then the encryption of
// the zlib stream of data.
inline Bytes EncryptedModule(TPyzCipher cipher, const TqorPyiCipherKey& key, const Bytes& data,
                             uint32_t seed) {
  Bytes iv = CipherNoiseBytes(16, seed);
  Bytes out = iv;
  Bytes sealed = EncryptBytes(cipher, key, iv, ZlibCompress(data));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// A module's bytes as stored, under a TOC entry; ListedSize, when not
// negative, is what the TOC says instead of the stored length, Position
// the same for where they lie.
struct TStoredModule {
  std::string Name;
  int32_t TypeCode;
  Bytes Stored;
  int64_t ListedSize = -1;
  int64_t ListedPosition = -1;
};

// header, the modules' bytes, the TOC. positions receives where each lies.
inline Bytes AssemblePyz(const std::vector<TStoredModule>& modules,
                         const uint8_t magic[4] = kPyzMagic311,
                         std::vector<uint32_t>* positions = nullptr) {
  Bytes b = {'P', 'Y', 'Z', 0, magic[0], magic[1], magic[2], magic[3], 0, 0, 0, 0};
  TMarshalToc toc;
  toc.List(static_cast<int32_t>(modules.size()));
  for (const auto& m : modules) {
    const uint32_t position = static_cast<uint32_t>(b.size());
    if (positions) positions->push_back(position);
    b.insert(b.end(), m.Stored.begin(), m.Stored.end());
    toc.Entry(m.Name, static_cast<uint32_t>(m.TypeCode),
              m.ListedPosition >= 0 ? static_cast<uint32_t>(m.ListedPosition) : position,
              m.ListedSize >= 0 ? static_cast<uint32_t>(m.ListedSize)
                                : static_cast<uint32_t>(m.Stored.size()));
  }
  const uint32_t tocOffset = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(tocOffset >> (24 - 8 * i));
  b.insert(b.end(), toc.B.begin(), toc.B.end());
  return b;
}

// The modules encrypted with the cipher key that PyInstaller makes of
// keyText (countBytes: Python 2's rule); a module without data stays empty.
inline Bytes BuildEncryptedPyz(const std::vector<TPyzModule>& modules, TPyzCipher cipher,
                               const std::string& keyText, const uint8_t magic[4] = kPyzMagic311,
                               bool countBytes = false) {
  const TqorPyiCipherKey key = PyiCipherKey(keyText, countBytes);
  std::vector<TStoredModule> stored;
  uint32_t seed = 1;
  for (const auto& m : modules)
    stored.push_back({m.Name, m.TypeCode,
                      m.Data.empty() ? Bytes() : EncryptedModule(cipher, key, m.Data, seed++)});
  return AssemblePyz(stored, magic);
}

}  // namespace fakehost
