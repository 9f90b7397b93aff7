// AES-128 in counter mode and in 8-bit cipher feedback mode over the
// platform's block cipher: NIST SP 800-38A's vectors, counters that carry
// across 64-bit and 128-bit boundaries, odd lengths, pieces and in-place
// buffers. The expected bytes not from NIST were made with
// `openssl enc -aes-128-ctr|-aes-128-cfb8 -K <key> -iv <iv> -nopad`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/qor7zAes.h"
#include "tests/support/TestBytes.h"

using fakehost::Bytes;
using fakehost::Hex;

namespace {

// Two lowercase digits per byte, high half first, so 0xC5 gives "c5". The expected strings in the
// tests are lowercase too, because they are compared as text.
std::string ToHex(const Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The bytes run 0, 1, 2 and so on, and the cast makes them start again at 0 after 255. As
// plaintext, a misplaced byte shows its own position.
Bytes Counting(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i);
  return data;
}

// The same seed gives the same bytes in each run, since the unsigned arithmetic wraps modulo 2^32.
// Bits 16 to 23 of the state are taken because the low bits of such a generator repeat after a
// short period.
Bytes Noise(size_t size, uint32_t seed) {
  Bytes data(size);
  uint32_t x = seed;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

const char kNistKey[] = "2b7e151628aed2a6abf7158809cf4f3c";

enum class TMode { Ctr, Cfb8 };

// A cipher object is made for each call, so nothing carries over from one decryption to the next.
// The key and the IV must each hold 16 bytes. The output has the length of the input, as neither
// mode pads.
Bytes DecryptOnce(TMode mode, const Bytes& key, const Bytes& iv, const Bytes& in) {
  TqorAes128 aes(key.data());
  Bytes out(in.size());
  if (mode == TMode::Ctr)
    aes.DecryptCtr(iv.data(), in.data(), out.data(), in.size());
  else
    aes.DecryptCfb8(iv.data(), in.data(), out.data(), in.size());
  return out;
}

// Decrypts in pieces of the given sizes, cycled until the data are used up.
Bytes DecryptInPieces(TMode mode, TqorAes128& aes, const Bytes& iv, const Bytes& in,
                      const std::vector<size_t>& pieces) {
  Bytes out(in.size());
  // Both decryptors start from the same IV over the caller's cipher, but only the one for the mode
  // is fed. Decrypt gets no offset, so the decryptor itself must remember where the previous piece
  // stopped, even in the middle of a block.
  TqorAesCtrDecryptor ctr(aes, iv.data());
  TqorAesCfb8Decryptor cfb8(aes, iv.data());
  size_t done = 0;
  // p runs on without bound and the modulo picks the piece, while the minimum cuts the last one
  // short: 37 bytes in pieces of 15 go as 15, 15 and 7. A piece of 0 leaves done as it is but
  // still moves p on, so {0, 31} ends. The list must not be empty and needs at least one size
  // above 0.
  for (size_t p = 0; done < in.size(); ++p) {
    size_t now = std::min(pieces[p % pieces.size()], in.size() - done);
    if (mode == TMode::Ctr)
      ctr.Decrypt(in.data() + done, out.data() + done, now);
    else
      cfb8.Decrypt(in.data() + done, out.data() + done, now);
    done += now;
  }
  return out;
}

}  // namespace

TEST(Aes128, BlockEncryptionMatchesFips197) {
  // FIPS-197 appendix C.1.
  Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  Bytes block = Hex("00112233445566778899aabbccddeeff");
  TqorAes128 aes;
  EXPECT_FALSE(aes.HasKey());
  aes.SetKey(key.data());
  EXPECT_TRUE(aes.HasKey());
  // Input and output are the same buffer, so this also checks encryption in place.
  aes.EncryptBlocks(block.data(), block.data(), 1);
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", ToHex(block));
  // A new key replaces the old one: SP 800-38A F.1.1, the first ECB block.
  aes.SetKey(Hex(kNistKey).data());
  Bytes two = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes out(two.size());
  aes.EncryptBlocks(two.data(), out.data(), 2);
  EXPECT_EQ("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf", ToHex(out));
}

TEST(Aes128, WithoutAKeyEncryptionRaises) {
  TqorAes128 aes;
  uint8_t block[16] = {};
  try {
    aes.EncryptBlocks(block, block, 1);
    FAIL() << "no exception";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(E_UNEXPECTED, e.ErrorCode);
  }
  // Five bytes are less than a block, yet they still need a block of key stream and therefore a
  // key.
  EXPECT_THROW(aes.DecryptCtr(block, block, block, 5), EOleSysError);
  EXPECT_THROW(aes.DecryptCfb8(block, block, block, 5), EOleSysError);
  // Nothing to do needs no key.
  aes.DecryptCtr(block, block, block, 0);
}

TEST(Aes128, KnownAnswers) {
  struct TCase {
    const char* Name;
    TMode Mode;
    const char* Key;
    const char* Iv;
    Bytes Cipher;
    std::string Plain;  // hex
  };
  const char* other = "000102030405060708090a0b0c0d0e0f";
  const char* otherIv = "0f0e0d0c0b0a09080706050403020100";
  Bytes counting64 = Counting(64);
  std::string counting64Hex = ToHex(counting64);
  std::string counting37Hex = ToHex(Counting(37));
  // With 64 bytes a CTR case uses four counter values. From ff...ff they are all ones, 0, 1 and 2;
  // from ...fffffffe the third block is the first to need the carry out of the low 32 bits.
  const TCase cases[] = {
      {"SP 800-38A F.5.2 CTR-AES128.Decrypt", TMode::Ctr, kNistKey,
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       Hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
           "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"),
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"},
      {"SP 800-38A F.3.8 CFB8-AES128.Decrypt", TMode::Cfb8, kNistKey,
       "000102030405060708090a0b0c0d0e0f", Hex("3b79424c9c0dd436bace9e0ed4586a4f32b9"),
       "6bc1bee22e409f96e93d7e117393172aae2d"},
      {"CTR: the counter wraps from all ones to zero", TMode::Ctr, kNistKey,
       "ffffffffffffffffffffffffffffffff",
       Hex("8af3840246f280f3013976113373a4a36de6791f0ead8fa4265bea5ca5064a70"
           "77335f631094989886dd4c92eb5f41e9a70e1cc07c4cd435472e0e0b03cf21b6"),
       counting64Hex},
      {"CTR: the low 64 bits carry into the high", TMode::Ctr, kNistKey,
       "0123456789abcdefffffffffffffffff",
       Hex("140dc78f4c1f323b084317c3e03c32ae50235e9888cb26e099e9256acd300494"
           "1f8998457b7b43897f5d310b638a4678a48ce32e912b90d50b809c41346f125c"),
       counting64Hex},
      {"CTR: a carry through 32 bits", TMode::Ctr, kNistKey, "000000000000000000000000fffffffe",
       Hex("72f420c9a02d02e176dbfab720afceba23d05c6d86cdfdf246fbc2c296037b2d"
           "47b089bd0b8bcbc86fa42457096d3f8145d00ea040fbbef333692e3ad4766ab0"),
       counting64Hex},
      {"CTR: 37 bytes, the last block partial", TMode::Ctr, other, otherIv,
       Hex("20a8fb91b0495def0c16f6d760a3976557b7b6b6614b765376ab8bf755241f409bfeda9fca"),
       counting37Hex},
      {"CFB8: 37 bytes", TMode::Cfb8, other, otherIv,
       Hex("20848b54a6925f58ec119c246d45ed7d95848d5249ef0f54dfbe67abee6356f88bfecdbfa0"),
       counting37Hex},
      {"CFB8: IV all ones", TMode::Cfb8, kNistKey, "ffffffffffffffffffffffffffffffff",
       Hex("8a92b6def527678e6b5a485a35076f0dd554b0a8179806dc5d8171a956c06779ac08309c58"),
       counting37Hex},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes key = Hex(c.Key), iv = Hex(c.Iv);
    EXPECT_EQ(c.Plain, ToHex(DecryptOnce(c.Mode, key, iv, c.Cipher)));
    // Every length up to the whole: a prefix of the ciphertext decrypts to
    // the same prefix of the plaintext.
    for (size_t n = 0; n <= c.Cipher.size(); ++n) {
      Bytes prefix(c.Cipher.begin(), c.Cipher.begin() + static_cast<ptrdiff_t>(n));
      // Each byte is two hexadecimal digits, so n = 5 compares the first 10 digits. At n = 0 both
      // sides are empty.
      ASSERT_EQ(c.Plain.substr(0, 2 * n), ToHex(DecryptOnce(c.Mode, key, iv, prefix))) << n;
    }
    // In place.
    Bytes buffer = c.Cipher;
    TqorAes128 aes(key.data());
    // In place, CFB8 is the delicate mode: each ciphertext byte goes into the register for the
    // next byte, so it has to be kept before the plaintext overwrites it.
    if (c.Mode == TMode::Ctr)
      aes.DecryptCtr(iv.data(), buffer.data(), buffer.data(), buffer.size());
    else
      aes.DecryptCfb8(iv.data(), buffer.data(), buffer.data(), buffer.size());
    EXPECT_EQ(c.Plain, ToHex(buffer));
    // Encryption (for modules a rewrite adds) gives the ciphertext back,
    // also in place.
    const Bytes plain = Hex(c.Plain);
    Bytes sealed(plain.size());
    if (c.Mode == TMode::Ctr)
      aes.EncryptCtr(iv.data(), plain.data(), sealed.data(), plain.size());
    else
      aes.EncryptCfb8(iv.data(), plain.data(), sealed.data(), plain.size());
    EXPECT_EQ(ToHex(c.Cipher), ToHex(sealed));
    Bytes inPlace = plain;
    // Here the byte fed back is the one just written, not the one read, so encryption in place has
    // a different order to keep than decryption.
    if (c.Mode == TMode::Cfb8) {
      aes.EncryptCfb8(iv.data(), inPlace.data(), inPlace.data(), inPlace.size());
      EXPECT_EQ(ToHex(c.Cipher), ToHex(inPlace));
    }
  }
}

TEST(Aes128, RandomBytesFromThePlatform) {
  // IVs of new modules: two draws of 32 bytes differ, and are not all zero.
  uint8_t a[32] = {}, b[32] = {};
  RandomBytes(a, sizeof(a));
  RandomBytes(b, sizeof(b));
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
  const uint8_t zero[32] = {};
  EXPECT_NE(0, std::memcmp(a, zero, sizeof(a)));
  // A length of 0 with a null buffer must be accepted; the test passes this line if the call
  // returns without raising.
  RandomBytes(nullptr, 0);
}

// The counter is one 128-bit big-endian number: the last byte is raised first and a carry moves
// towards the front, so ...00ff becomes ...0100. All ones wraps to zero.
TEST(Aes128, CounterIncrement) {
  struct TCase {
    const char* Before;
    const char* After;
  };
  const TCase cases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000001"},
      {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"7fffffffffffffffffffffffffffffff", "80000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "f0f1f2f3f4f5f6f7f8f9fafbfcfdff00"},
  };
  for (const TCase& c : cases) {
    Bytes counter = Hex(c.Before);
    TqorAesCtrDecryptor::Increment(counter.data());
    EXPECT_EQ(c.After, ToHex(counter)) << c.Before;
  }
}

// A module longer than a batch of counter blocks, fed in pieces of every
// awkward size, decrypts as in one piece; and one piece agrees with the
// modes written out block by block over the block cipher.
TEST(Aes128, PiecesDecryptAsTheWhole) {
  Bytes key = Noise(16, 1);
  // Three full batches and 77 bytes more, which are four blocks and 13 bytes, so the data end
  // inside a block. Noise can serve as ciphertext because both modes decrypt whatever bytes they
  // get.
  Bytes cipher = Noise(3 * TqorAesCtrDecryptor::kBatchBlocks * 16 + 77, 2);
  const std::vector<std::vector<size_t>> piecings = {{1},       {7},    {15},   {16},      {17},
                                                     {1023, 1}, {1024}, {1025}, {3, 5000}, {0, 31}};
  // The first IV ends in 0x80 after fifteen bytes of ones, so 128 increments take the counter
  // round to zero. The second has no wrap near it.
  for (const char* ivHex :
       {"ffffffffffffffffffffffffffffff80", "000102030405060708090a0b0c0d0e0f"}) {
    Bytes iv = Hex(ivHex);
    TqorAes128 aes(key.data());

    // The references: CTR as E(counter) per block, CFB8 as E(register) per byte.
    Bytes ctr(cipher.size()), cfb8(cipher.size());
    Bytes counter = iv, block(16);
    for (size_t i = 0; i < cipher.size(); ++i) {
      // A new key stream block is made at each multiple of 16. The counter is raised after its
      // use, so the first block is made from the IV itself.
      if (i % 16 == 0) {
        aes.EncryptBlocks(counter.data(), block.data(), 1);
        TqorAesCtrDecryptor::Increment(counter.data());
      }
      ctr[i] = static_cast<uint8_t>(cipher[i] ^ block[i % 16]);
    }
    Bytes shift = iv;
    for (size_t i = 0; i < cipher.size(); ++i) {
      // Decryption also runs the block cipher forwards. Only the first byte of the result is used,
      // which costs one block encryption per byte.
      aes.EncryptBlocks(shift.data(), block.data(), 1);
      cfb8[i] = static_cast<uint8_t>(cipher[i] ^ block[0]);
      // The oldest byte leaves and the ciphertext byte, not the plaintext, enters at the end, so
      // the register stays at the 16 bytes that EncryptBlocks reads.
      shift.erase(shift.begin());
      shift.push_back(cipher[i]);
    }

    EXPECT_EQ(ctr, DecryptOnce(TMode::Ctr, key, iv, cipher)) << ivHex;
    EXPECT_EQ(cfb8, DecryptOnce(TMode::Cfb8, key, iv, cipher)) << ivHex;
    for (const auto& pieces : piecings) {
      // The label names the first size of the list only, so {1023, 1} shows as 1023 and {0, 31} as
      // 0.
      std::string label = std::string(ivHex) + " pieces of " + std::to_string(pieces[0]);
      // All piecings share one keyed cipher, while DecryptInPieces makes new decryptors from the
      // IV, so each run starts at the beginning of the stream.
      EXPECT_EQ(ctr, DecryptInPieces(TMode::Ctr, aes, iv, cipher, pieces)) << label;
      EXPECT_EQ(cfb8, DecryptInPieces(TMode::Cfb8, aes, iv, cipher, pieces)) << label;
    }
  }
}

TEST(Aes128, EncryptsManyBlocksInOneCall) {
  Bytes key = Hex(kNistKey);
  TqorAes128 aes(key.data());
  Bytes blocks = Noise(16 * 1000, 9);
  Bytes whole(blocks.size());
  aes.EncryptBlocks(blocks.data(), whole.data(), 1000);
  // Steps of 111 check ten blocks, from 0 to 999, so both the first and the last are among them.
  // Blocks do not depend on each other here, so each one encrypted alone must equal its 16 bytes
  // of the whole.
  for (size_t i = 0; i < 1000; i += 111) {
    Bytes one(16);
    aes.EncryptBlocks(blocks.data() + 16 * i, one.data(), 1);
    EXPECT_EQ(one, Bytes(whole.begin() + static_cast<ptrdiff_t>(16 * i),
                         whole.begin() + static_cast<ptrdiff_t>(16 * i + 16)))
        << i;
  }
}
