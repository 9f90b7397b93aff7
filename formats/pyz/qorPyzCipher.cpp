#include "formats/pyz/qorPyzCipher.h"

#include <cstring>

const wchar_t* PyzEncryptedMethod(TqorPyzCipherMode mode) {
  switch (mode) {
    case TqorPyzCipherMode::Ctr: return L"AES-128-CTR ZLib";
    case TqorPyzCipherMode::Cfb8: return L"AES-128-CFB8 ZLib";
    case TqorPyzCipherMode::Unknown: break;
  }
  return L"AES ZLib";
}

TqorPyzModuleDecryptor::TqorPyzModuleDecryptor(TqorAes128& aes, TqorPyzCipherMode mode,
                                               const uint8_t iv[kPyzIvSize])
    : FMode(mode), FCtr(aes, iv), FCfb8(aes, iv) {
  RequireArgument(mode == TqorPyzCipherMode::Ctr || mode == TqorPyzCipherMode::Cfb8);
}

void TqorPyzModuleDecryptor::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (FMode == TqorPyzCipherMode::Ctr)
    FCtr.Decrypt(in, out, length);
  else
    FCfb8.Decrypt(in, out, length);
}

TqorPyzDecryptingInStream::TqorPyzDecryptingInStream(ISequentialInStream* source,
                                                     TqorPyzModuleDecryptor* decryptor,
                                                     const uint8_t* head, size_t headSize)
    : FSource(source), FDecryptor(decryptor), FHead(head), FHeadSize(headSize) {
  RequirePointer(source);
  RequirePointer(decryptor);
  if (headSize > 0) RequirePointer(head);
}

void* TqorPyzDecryptingInStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TqorPyzDecryptingInStream::Read(void* data, UInt32 size,
                                                          UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  return Guard([&]() -> HRESULT {
    if (size == 0) return S_OK;
    RequirePointer(data);
    // One read never joins start and source: with a 4096-byte start, reads of 3000 give 3000, then
    // 1096, and the third reaches the source.
    if (FHeadNext < FHeadSize) {
      size_t now = FHeadSize - FHeadNext;
      if (now > size) now = size;
      std::memcpy(data, FHead + FHeadNext, now);
      FHeadNext += now;
      if (processedSize) *processedSize = static_cast<UInt32>(now);
      return S_OK;
    }
    UInt32 got = 0;
    HRESULT hr = FSource->Read(data, size, &got);
    // Checked before decrypting, as a larger count would run past the caller's buffer.
    if (got > size) return hr < 0 ? hr : E_FAIL;
    auto* bytes = static_cast<uint8_t*>(data);
    // Runs even when hr is a failure, so the cipher state keeps step with the bytes taken.
    FDecryptor->Decrypt(bytes, bytes, got);
    if (processedSize) *processedSize = got;
    return hr;
  });
}
