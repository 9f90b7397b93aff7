// Encrypted PYZ archives (PyInstaller 3.0 to 5.x, built with --key): each
// module's data is a 16-byte IV followed by its zlib stream encrypted with
// AES-128, in 8-bit cipher feedback mode (PyInstaller 3) or in counter mode
// (PyInstaller 4 and 5). The TOC is never encrypted. The archive does not say
// which mode it uses: the mode whose output inflates is the one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qor7zAes.h"
#include "plugin/qor7zInterfaces.h"

// The IV in front of every encrypted module.
constexpr UInt32 kPyzIvSize = TqorAes128::kBlockSize;

enum class TqorPyzCipherMode : uint8_t { Unknown, Ctr, Cfb8 };

// The method an encrypted module lists: "AES-128-CTR ZLib" or
// "AES-128-CFB8 ZLib" once the mode is known, "AES ZLib" before.
const wchar_t* PyzEncryptedMethod(TqorPyzCipherMode mode);

// The decryption of one module's stream after its IV, in the given mode (not
// Unknown), fed in pieces of any length. aes must outlive it.
class TqorPyzModuleDecryptor {
 public:
  TqorPyzModuleDecryptor(TqorAes128& aes, TqorPyzCipherMode mode, const uint8_t iv[kPyzIvSize]);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length);
  TqorPyzCipherMode Mode() const { return FMode; }

 private:
  TqorPyzCipherMode FMode;
  TqorAesCtrDecryptor FCtr;
  TqorAesCfb8Decryptor FCfb8;
};

// A module's zlib stream, decrypted: first the bytes decrypted already (the
// start that decided the mode), then the source's bytes, decrypted as they
// are read. The source, the decryptor and the head are not owned and must
// outlive the reads. A failure of the source is returned with the bytes of
// that read decrypted and counted; a read that claims more than it was asked
// for fails with E_FAIL and a count of 0.
class TqorPyzDecryptingInStream : public TqorInterfacedObject, public ISequentialInStream {
 public:
  TqorPyzDecryptingInStream(ISequentialInStream* source, TqorPyzModuleDecryptor* decryptor,
                            const uint8_t* head, size_t headSize);
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  ISequentialInStream* FSource;
  TqorPyzModuleDecryptor* FDecryptor;
  const uint8_t* FHead;
  size_t FHeadSize;
  size_t FHeadNext = 0;
};
