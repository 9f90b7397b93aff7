// The entry decoder: whole versus streamed decoding of an entry that lies in
// a seekable stream, its caps, the re-seek after a whole attempt that fails,
// and damaged or truncated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "inflate/qorEntryDecoder.h"
#include "tests/fakehost/FakeHost.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

constexpr HRESULT kReadFault = static_cast<HRESULT>(0x8007001E);  // ERROR_READ_FAULT

// A zlib stream of data, the same with a byte changed in its middle, and
// its first half.
struct TStreams {
  explicit TStreams(const Bytes& data) : Sound(ZlibCompress(data)), Corrupt(Sound) {
    Corrupt[Sound.size() / 2] ^= 0x55;
    Cut.assign(Sound.begin(), Sound.begin() + Sound.size() / 2);
  }
  Bytes Sound, Corrupt, Cut;
};

// Text that compresses well: a large output from few packed bytes.
Bytes Repeated(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>("def main():\n"[i % 12]);
  return data;
}

// An entry of packed bytes at offset 100 of a stream, with neighbours
// around it that no decoding may read into.
constexpr UInt64 kOffset = 100;
struct TPlaced {
  TqorComPtr<TFakeInStream> Stream;
  UInt32 PackSize;
};
TPlaced Place(const Bytes& packed) {
  Bytes file(kOffset + packed.size() + 50, 0xBB);
  std::fill(file.begin(), file.begin() + kOffset, 0xAA);
  std::copy(packed.begin(), packed.end(), file.begin() + kOffset);
  TPlaced p{Make<TFakeInStream>(file), static_cast<UInt32>(packed.size())};
  EXPECT_EQ(S_OK, p.Stream->Seek(kOffset, STREAM_SEEK_SET_, nullptr));
  return p;
}

Bytes Output(const TqorEntryDecoder& d) { return Bytes(d.Output(), d.Output() + d.OutputSize()); }

}  // namespace

// Sound entries decode whole to the same bytes the streaming decoder gives,
// with and without a known size.
TEST(EntryDecoder, WholeAndStreamedGiveTheSameBytes) {
  const struct {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"empty", Bytes()},
      {"text", Repeated(300000)},
      {"noise", NoiseBytes(70000, 5)},
  };
  TqorEntryDecoder d;  // one decoder for every entry: its buffers are reused
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes packed = ZlibCompress(c.Data);
    const UInt32 size = static_cast<UInt32>(c.Data.size());
    for (bool known : {true, false}) {
      TPlaced p = Place(packed);
      ASSERT_TRUE(
          d.DecodeWhole(p.Stream.Get(), kOffset, p.PackSize, known ? &size : nullptr, 1u << 20));
      EXPECT_EQ(c.Data, Output(d));
      TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
      d.WriteOutput(out.Get(), 65536);
      EXPECT_EQ(c.Data, out->Data);
      for (UInt32 w : out->WriteSizes) EXPECT_LE(w, 65536u);
    }
    TPlaced p = Place(packed);
    TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
    EXPECT_EQ(TqorEntryDecoder::kDecoded, d.Inflate(p.Stream.Get(), p.PackSize, out.Get(), size));
    EXPECT_EQ(c.Data, out->Data);
    EXPECT_LE(p.Stream->Position, kOffset + p.PackSize);
  }
}

// What is not decoded whole leaves the stream where the entry starts (or
// untouched when nothing was read), so that streaming starts from there.
TEST(EntryDecoder, WholeDecodingRefusesWhatItCannotDecodeExactly) {
  const Bytes data = Repeated(200000);
  const TStreams z(data);
  const Bytes& packed = z.Sound;
  const UInt32 size = static_cast<UInt32>(data.size());
  const UInt32 smaller = size - 1, larger = size + 1;
  const struct {
    const char* Name;
    Bytes Packed;
    const UInt32* Exact;
    size_t MaxSize;
    bool Reads;  // whether the attempt reads the packed bytes
  } cases[] = {
      {"a listed size too small", packed, &smaller, 1u << 20, true},
      {"a listed size too large", packed, &larger, 1u << 20, true},
      {"a listed size beyond the cap", packed, &size, size - 1, false},
      {"output beyond the cap without a listed size", packed, nullptr, 65536, true},
      {"corrupt data", z.Corrupt, &size, 1u << 20, true},
      {"a cut stream", z.Cut, nullptr, 1u << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TqorEntryDecoder d;
    TPlaced p = Place(c.Packed);
    EXPECT_FALSE(d.DecodeWhole(p.Stream.Get(), kOffset, p.PackSize, c.Exact, c.MaxSize));
    EXPECT_EQ(0u, d.OutputSize());
    EXPECT_EQ(kOffset, p.Stream->Position);
    EXPECT_EQ(c.Reads ? 1 : 0, p.Stream->Reads > 0 ? 1 : 0);
  }
  // A packed size beyond the cap is not read at all.
  TqorEntryDecoder d;
  TPlaced p = Place(packed);
  EXPECT_FALSE(d.DecodeWhole(p.Stream.Get(), kOffset, TqorEntryDecoder::kMaxWholePacked + 1,
                             nullptr, 1u << 20));
  EXPECT_EQ(0, p.Stream->Reads);
}

// Streaming: the output cap, truncated and corrupt input, each told apart;
// no byte beyond the cap reaches the output.
TEST(EntryDecoder, StreamedOutcomes) {
  const Bytes data = Repeated(150000);
  const TStreams z(data);
  const Bytes& packed = z.Sound;
  const struct {
    const char* Name;
    Bytes Packed;
    UInt64 MaxSize;
    TqorEntryDecoder::TResult Result;
  } cases[] = {
      {"sound", packed, data.size(), TqorEntryDecoder::kDecoded},
      {"one byte too long", packed, data.size() - 1, TqorEntryDecoder::kTooLong},
      {"far too long", packed, 1000, TqorEntryDecoder::kTooLong},
      {"truncated", z.Cut, data.size(), TqorEntryDecoder::kTruncated},
      {"corrupt", z.Corrupt, data.size(), TqorEntryDecoder::kDamaged},
      {"not zlib", Bytes(40, 0x17), data.size(), TqorEntryDecoder::kDamaged},
  };
  TqorEntryDecoder d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPlaced p = Place(c.Packed);
    TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
    EXPECT_EQ(c.Result, d.Inflate(p.Stream.Get(), p.PackSize, out.Get(), c.MaxSize));
    EXPECT_LE(out->BytesTaken, c.MaxSize);
    // What came out of sound bytes is the start of the data (damaged bytes
    // may inflate to anything before they fail), and the neighbour is not
    // read.
    if (c.Result != TqorEntryDecoder::kDamaged) {
      EXPECT_EQ(Bytes(data.begin(), data.begin() + out->Data.size()), out->Data);
    }
    EXPECT_LE(p.Stream->Position, kOffset + p.PackSize);
  }
}

// A failing host ends the extraction with its code, whole or streamed.
TEST(EntryDecoder, HostFailuresRaise) {
  const Bytes data = Repeated(100000);
  const Bytes packed = ZlibCompress(data);
  const UInt32 size = static_cast<UInt32>(data.size());
  {
    TqorEntryDecoder d;
    TPlaced p = Place(packed);
    p.Stream->FailReadAtByte = kOffset + 10;
    p.Stream->ReadFailure = kReadFault;
    try {
      d.DecodeWhole(p.Stream.Get(), kOffset, p.PackSize, &size, 1u << 20);
      ADD_FAILURE() << "no exception";
    } catch (const EOleSysError& e) {
      EXPECT_EQ(kReadFault, e.ErrorCode);
    }
  }
  {
    TqorEntryDecoder d;
    TPlaced p = Place(packed);
    p.Stream->FailReadAtByte = kOffset + 10;
    p.Stream->ReadFailure = kReadFault;
    TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
    try {
      d.Inflate(p.Stream.Get(), p.PackSize, out.Get(), size);
      ADD_FAILURE() << "no exception";
    } catch (const EOleSysError& e) {
      EXPECT_EQ(kReadFault, e.ErrorCode);
    }
  }
  {
    TqorEntryDecoder d;
    TPlaced p = Place(packed);
    ASSERT_TRUE(d.DecodeWhole(p.Stream.Get(), kOffset, p.PackSize, &size, 1u << 20));
    TqorComPtr<TFakeOutStream> out = Make<TFakeOutStream>();
    out->Refuse = true;
    try {
      d.WriteOutput(out.Get(), 65536);
      ADD_FAILURE() << "no exception";
    } catch (const EOleSysError& e) {
      EXPECT_EQ(E_FAIL, e.ErrorCode);
    }
  }
}
