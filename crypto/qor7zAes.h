// AES-128 for the modules of encrypted PYZ archives. A module's data is a
// 16-byte IV followed by the encryption of its zlib stream: in counter mode
// (CTR, the IV the first counter block, counted up as one big-endian 128-bit
// number) for packages of PyInstaller 4 and 5, in 8-bit cipher feedback mode
// (CFB8) for those of PyInstaller 3.
//
// The block cipher comes from the platform: Windows' CNG (bcrypt.dll) on
// Windows, OpenSSL's libcrypto elsewhere. Both are asked only for AES-128 in
// ECB mode, the encryption of whole blocks; the two modes are built here over
// it, the same code on both platforms. Failures of the platform are raised
// as EOleSysError. An object (and the decryptors over it) serves one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/qor7zUtils.h"

class TqorAes128 {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlockSize = 16;

  TqorAes128();
  explicit TqorAes128(const uint8_t key[kKeySize]);
  ~TqorAes128();
  TqorAes128(const TqorAes128&) = delete;
  TqorAes128& operator=(const TqorAes128&) = delete;

  // Sets (or replaces) the key. Until a key is set every encryption raises
  // E_UNEXPECTED.
  void SetKey(const uint8_t key[kKeySize]);
  bool HasKey() const;

  // Encrypts count whole blocks, each on its own (ECB); in and out may be
  // the same buffer.
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count);

  // One module at once: decrypts length bytes that follow the 16-byte iv.
  // in and out may be the same buffer. For a module that arrives in pieces
  // use TqorAesCtrDecryptor or TqorAesCfb8Decryptor.
  void DecryptCtr(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out, size_t length);
  void DecryptCfb8(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out, size_t length);
  // The encryption of a module in either mode (counter mode's is its
  // decryption); in and out may be the same buffer.
  void EncryptCtr(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out, size_t length) {
    DecryptCtr(iv, in, out, length);
  }
  void EncryptCfb8(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out, size_t length);

 private:
  struct TPlatformKey;
  std::unique_ptr<TPlatformKey> FKey;
};

// The decryption of one module in counter mode, fed in pieces of any length:
// the pieces decrypt exactly as their concatenation would. The key stream
// is made a batch of counter blocks at a time.
class TqorAesCtrDecryptor {
 public:
  static constexpr size_t kBatchBlocks = 64;

  // aes must outlive the decryptor; its key is read at every batch.
  TqorAesCtrDecryptor(TqorAes128& aes, const uint8_t iv[TqorAes128::kBlockSize]);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length);

  // Adds one to a counter block, a big-endian 128-bit number that wraps from
  // all ones to zero.
  static void Increment(uint8_t counter[TqorAes128::kBlockSize]);

 private:
  void Refill();

  TqorAes128& FAes;
  uint8_t FCounter[TqorAes128::kBlockSize];
  uint8_t FKeyStream[kBatchBlocks * TqorAes128::kBlockSize];
  size_t FKeyStreamNext = 0;
  size_t FKeyStreamSize = 0;
};

// The decryption of one module in 8-bit cipher feedback mode, fed in pieces
// of any length. Every byte costs one block encryption of the shift
// register, which then takes the ciphertext byte in at its end.
class TqorAesCfb8Decryptor {
 public:
  TqorAesCfb8Decryptor(TqorAes128& aes, const uint8_t iv[TqorAes128::kBlockSize]);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length);

 private:
  TqorAes128& FAes;
  uint8_t FRegister[TqorAes128::kBlockSize];
};

// Fills out with bytes from the platform's random generator (BCryptGenRandom
// on Windows, OpenSSL's RAND_bytes elsewhere), as PyInstaller takes a module's
// IV from os.urandom. A failure of the platform is raised.
void RandomBytes(uint8_t* out, size_t length);
