#include "crypto/qor7zAes.h"

#include <algorithm>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace {

// The most blocks handed to the platform in one call (its lengths are 32-bit).
constexpr size_t kMaxBlocksPerCall = 1u << 20;

}  // namespace

// ---------------------------------------------------------------------------
// The platform's block cipher

#ifdef _WIN32

struct TqorAes128::TPlatformKey {
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_KEY_HANDLE Key = nullptr;

  ~TPlatformKey() {
    if (Key) BCryptDestroyKey(Key);
    if (Algorithm) BCryptCloseAlgorithmProvider(Algorithm, 0);
  }

  static void Check(NTSTATUS status) {
    if (!BCRYPT_SUCCESS(status)) RaiseHResult(HRESULT_FROM_NT(status));
  }

  void Open(const uint8_t key[kKeySize]) {
    Check(BCryptOpenAlgorithmProvider(&Algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0));
    const wchar_t* mode = BCRYPT_CHAIN_MODE_ECB;
    Check(BCryptSetProperty(Algorithm, BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                            static_cast<ULONG>((std::wcslen(mode) + 1) * sizeof(wchar_t)), 0));
    // The key object in memory that CNG allocates itself.
    Check(BCryptGenerateSymmetricKey(Algorithm, &Key, nullptr, 0, const_cast<PUCHAR>(key),
                                     static_cast<ULONG>(kKeySize), 0));
  }

  void Encrypt(const uint8_t* in, uint8_t* out, size_t count) {
    ULONG length = static_cast<ULONG>(count * kBlockSize);
    ULONG written = 0;
    Check(BCryptEncrypt(Key, const_cast<PUCHAR>(in), length, nullptr, nullptr, 0, out, length,
                        &written, 0));
    if (written != length) RaiseHResult(E_FAIL);
  }
};

#else

struct TqorAes128::TPlatformKey {
  EVP_CIPHER_CTX* Context = nullptr;

  ~TPlatformKey() { EVP_CIPHER_CTX_free(Context); }

  static void Check(int result) {
    if (result != 1) RaiseHResult(E_FAIL);
  }

  void Open(const uint8_t key[kKeySize]) {
    Context = EVP_CIPHER_CTX_new();
    if (!Context) throw EOutOfMemory();
    Check(EVP_EncryptInit_ex(Context, EVP_aes_128_ecb(), nullptr, key, nullptr));
    Check(EVP_CIPHER_CTX_set_padding(Context, 0));
  }

  void Encrypt(const uint8_t* in, uint8_t* out, size_t count) {
    int length = static_cast<int>(count * kBlockSize);
    int written = 0;
    Check(EVP_EncryptUpdate(Context, out, &written, in, length));
    if (written != length) RaiseHResult(E_FAIL);
  }
};

#endif

static_assert(kMaxBlocksPerCall * TqorAes128::kBlockSize <= INT_MAX,
              "a call's length fits the platform's");

// ---------------------------------------------------------------------------
// TqorAes128

TqorAes128::TqorAes128() = default;

TqorAes128::TqorAes128(const uint8_t key[kKeySize]) { SetKey(key); }

TqorAes128::~TqorAes128() = default;

void TqorAes128::SetKey(const uint8_t key[kKeySize]) {
  RequirePointer(key);
  FKey.reset();
  std::unique_ptr<TPlatformKey> platformKey(new TPlatformKey());
  platformKey->Open(key);
  FKey = std::move(platformKey);
}

bool TqorAes128::HasKey() const { return FKey != nullptr; }

void TqorAes128::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  if (!FKey) RaiseHResult(E_UNEXPECTED);
  if (count == 0) return;
  RequirePointer(in);
  RequirePointer(out);
  while (count > 0) {
    size_t now = std::min(count, kMaxBlocksPerCall);
    FKey->Encrypt(in, out, now);
    in += now * kBlockSize;
    out += now * kBlockSize;
    count -= now;
  }
}

void TqorAes128::DecryptCtr(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out,
                            size_t length) {
  TqorAesCtrDecryptor(*this, iv).Decrypt(in, out, length);
}

void TqorAes128::DecryptCfb8(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out,
                             size_t length) {
  TqorAesCfb8Decryptor(*this, iv).Decrypt(in, out, length);
}

// ---------------------------------------------------------------------------
// Counter mode

// FKeyStream is filled by Refill before its first byte is read:
// cppcheck-suppress uninitMemberVar
TqorAesCtrDecryptor::TqorAesCtrDecryptor(TqorAes128& aes, const uint8_t iv[TqorAes128::kBlockSize])
    : FAes(aes) {
  RequirePointer(iv);
  std::memcpy(FCounter, iv, sizeof(FCounter));
}

void TqorAesCtrDecryptor::Increment(uint8_t counter[TqorAes128::kBlockSize]) {
  for (size_t i = TqorAes128::kBlockSize; i > 0; --i)
    if (++counter[i - 1] != 0) break;
}

void TqorAesCtrDecryptor::Refill() {
  for (size_t block = 0; block < kBatchBlocks; ++block) {
    std::memcpy(FKeyStream + block * TqorAes128::kBlockSize, FCounter, TqorAes128::kBlockSize);
    Increment(FCounter);
  }
  FAes.EncryptBlocks(FKeyStream, FKeyStream, kBatchBlocks);
  FKeyStreamNext = 0;
  FKeyStreamSize = sizeof(FKeyStream);
}

void TqorAesCtrDecryptor::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (length == 0) return;
  RequirePointer(in);
  RequirePointer(out);
  while (length > 0) {
    if (FKeyStreamNext == FKeyStreamSize) Refill();
    size_t now = std::min(length, FKeyStreamSize - FKeyStreamNext);
    const uint8_t* key = FKeyStream + FKeyStreamNext;
    for (size_t i = 0; i < now; ++i) out[i] = static_cast<uint8_t>(in[i] ^ key[i]);
    FKeyStreamNext += now;
    in += now;
    out += now;
    length -= now;
  }
}

// ---------------------------------------------------------------------------
// 8-bit cipher feedback mode

TqorAesCfb8Decryptor::TqorAesCfb8Decryptor(TqorAes128& aes,
                                           const uint8_t iv[TqorAes128::kBlockSize])
    : FAes(aes) {
  RequirePointer(iv);
  std::memcpy(FRegister, iv, sizeof(FRegister));
}

void TqorAesCfb8Decryptor::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (length == 0) return;
  RequirePointer(in);
  RequirePointer(out);
  uint8_t block[TqorAes128::kBlockSize];
  for (size_t i = 0; i < length; ++i) {
    FAes.EncryptBlocks(FRegister, block, 1);
    uint8_t cipher = in[i];  // read before out[i], which may be the same byte
    out[i] = static_cast<uint8_t>(cipher ^ block[0]);
    std::memmove(FRegister, FRegister + 1, TqorAes128::kBlockSize - 1);
    FRegister[TqorAes128::kBlockSize - 1] = cipher;
  }
}

void TqorAes128::EncryptCfb8(const uint8_t iv[kBlockSize], const uint8_t* in, uint8_t* out,
                             size_t length) {
  if (length == 0) return;
  RequirePointer(iv);
  RequirePointer(in);
  RequirePointer(out);
  uint8_t reg[kBlockSize];
  uint8_t block[kBlockSize];
  std::memcpy(reg, iv, sizeof(reg));
  for (size_t i = 0; i < length; ++i) {
    EncryptBlocks(reg, block, 1);
    const uint8_t cipher = static_cast<uint8_t>(in[i] ^ block[0]);
    out[i] = cipher;
    std::memmove(reg, reg + 1, kBlockSize - 1);
    reg[kBlockSize - 1] = cipher;
  }
}

// ---------------------------------------------------------------------------
// Random bytes

void RandomBytes(uint8_t* out, size_t length) {
  if (length == 0) return;
  RequirePointer(out);
  while (length > 0) {
    const size_t now = std::min(length, size_t(1) << 20);
#ifdef _WIN32
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out, static_cast<ULONG>(now), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) RaiseHResult(E_FAIL);
#else
    if (RAND_bytes(out, static_cast<int>(now)) != 1) RaiseHResult(E_FAIL);
#endif
    out += now;
    length -= now;
  }
}
