// The stream toolkit: exact transfers and copies, byte order, sub-range and
// segmented input streams and the buffered reader.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "streams/qor7zBufferedStream.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"
#include "streams/qorSwap.h"
#include "tests/fakehost/FakeHost.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

// The high bit makes this a failing HRESULT, and it differs from E_FAIL, so a test can tell a
// source's own error passed up unchanged from one a wrapper raised itself.
constexpr HRESULT kReadFault = static_cast<HRESULT>(0x8007001E);  // ERROR_READ_FAULT

// Bytes without a short period, so that a shifted or reordered range shows.
Bytes Pattern(size_t size, uint32_t seed = 1) { return NoiseBytes(size, seed); }

// The caller keeps from + count within data.size(); nothing here checks it, and iterators beyond
// the end are undefined behaviour. A count of 0 gives an empty result.
Bytes Slice(const Bytes& data, size_t from, size_t count) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// What repeated Reads of chunk bytes brought: every byte the stream reported
// (also with a failing result), the first result other than S_OK (or S_OK
// at the end of data), and the bytes of successful calls.
struct TDrained {
  HRESULT Result = S_OK;
  // Holds the bytes of a failing last call too, so its size can exceed OkBytes: a source that
  // fails at byte 250, read 100 at a time, gives 250 here and 200 in OkBytes.
  Bytes Data;
  UInt64 OkBytes = 0;
};

// Reads until a call reports 0 bytes, returns something other than S_OK, or claims more than
// chunk. A chunk of 0 would end at the first call, so callers pass a positive one.
TDrained Drain(ISequentialInStream* stream, UInt32 chunk) {
  TDrained r;
  Bytes buffer(chunk);
  // The cap turns a stream that never reports its end into a failed test instead of a hang. One
  // byte per call on 1000 bytes stays far below it.
  for (int call = 0; call < 100000; ++call) {
    UInt32 n = 0xFFFFFFFF;  // the stream must set the count on every path
    HRESULT hr = stream->Read(buffer.data(), chunk, &n);
    EXPECT_LE(n, chunk) << "call " << call;
    // Must come before the insert: the buffer holds only chunk bytes, and a larger count would
    // read past it.
    if (n > chunk) {
      r.Result = hr;
      return r;
    }
    // Appended before the result is looked at, so that bytes delivered together with S_FALSE or an
    // error are compared as well.
    r.Data.insert(r.Data.end(), buffer.begin(), buffer.begin() + n);
    if (hr != S_OK) {
      r.Result = hr;
      return r;
    }
    // Reached only after S_OK. The tests hold this sum against the remaining limit and the
    // progress counter.
    r.OkBytes += n;
    if (n == 0) return r;
  }
  ADD_FAILURE() << "the stream never ended";
  return r;
}

// A base stream of a given size, to test Seek and GetSize on their own.
class TSizedStream : public Tqor7zBaseInStream {
 public:
  // Sets only the size and overrides nothing, so the tests on it see the base class's own Read,
  // Seek and GetSize.
  explicit TSizedStream(UInt64 size) { FSize = size; }
};

// The default configure is an empty std::function, which the check below skips; calling it would
// throw std::bad_function_call. The caller receives the sole reference, which the later RefCount
// checks rely on.
TqorComPtr<TFakeInStream> Source(const Bytes& data,
                                 const std::function<void(TFakeInStream&)>& configure = {}) {
  auto s = Make<TFakeInStream>(data);
  if (configure) configure(*s.Get());
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Every stream class and helper against the same awkward sources.

TEST(AwkwardSources, EveryReaderAgainstEverySourceMode) {
  // Runs each kind of source through six readers. Every block builds its own source and reader,
  // because position and counters would otherwise carry over from one reader to the next.
  struct TExpect {
    HRESULT Result;
    // For the four streams this is what Drain collected, bytes of a failing call included; for
    // ReadExact and CopyStream it is the count they report.
    size_t Bytes;
  };
  struct TRow {
    const char* Name;
    std::function<void(TFakeInStream&)> Configure;
    TExpect Buffered;    // buffer 64, read 100 at a time
    TExpect LimitSeq;    // limit 600, read 100 at a time
    TExpect LimitIn;     // one segment: bytes 100..899, read 100 at a time
    TExpect ProgressIn;  // read 100 at a time
    TExpect ReadExact;   // all 1000 bytes in one call
    TExpect Copy;        // 1000 bytes through a 64-byte buffer
  };
  const TRow rows[] = {
      {"everything at once",
       {},
       {S_OK, 1000},
       {S_OK, 600},
       {S_OK, 800},
       {S_OK, 1000},
       {S_OK, 1000},
       {S_OK, 1000}},
      {"one byte per call",
       [](TFakeInStream& s) { s.MaxChunk = 1; },
       {S_OK, 1000},
       {S_OK, 600},
       {S_OK, 800},
       {S_OK, 1000},
       {S_OK, 1000},
       {S_OK, 1000}},
      {"at most 7 bytes per call",
       [](TFakeInStream& s) { s.MaxChunk = 7; },
       {S_OK, 1000},
       {S_OK, 600},
       {S_OK, 800},
       {S_OK, 1000},
       {S_OK, 1000},
       {S_OK, 1000}},
      // S_FALSE travels up at once; only the segmented stream takes a read
      // that delivered bytes as a success.
      {"S_FALSE together with data",
       [](TFakeInStream& s) { s.FalseWithData = true; },
       {S_FALSE, 0},
       {S_FALSE, 100},
       {S_OK, 800},
       {S_FALSE, 100},
       {S_FALSE, 0},
       {S_FALSE, 0}},
      {"failure after 250 bytes",
       [](TFakeInStream& s) {
         // The three good 64-byte refills or copy blocks give 192, as the fourth (192..255) meets
         // the fault. The segment starts at 100, hence 150. ReadExact asks for all 1000 bytes in
         // one call, that call fails, and so its count is 0.
         s.FailReadAtByte = 250;
         s.ReadFailure = kReadFault;
       },
       {kReadFault, 192},
       {kReadFault, 250},
       {kReadFault, 150},
       {kReadFault, 250},
       {kReadFault, 0},
       {kReadFault, 192}},
      {"failure at the first byte",
       [](TFakeInStream& s) {
         // The segmented reader starts at offset 100 and is still expected to fail with no data:
         // the fault holds from this position on, not just at it.
         s.FailReadAtByte = 0;
         s.ReadFailure = kReadFault;
       },
       {kReadFault, 0},
       {kReadFault, 0},
       {kReadFault, 0},
       {kReadFault, 0},
       {kReadFault, 0},
       {kReadFault, 0}},
      {"claims 5 bytes more than asked",
       [](TFakeInStream& s) { s.OverReport = 5; },
       {E_FAIL, 0},
       {E_FAIL, 0},
       {E_FAIL, 0},
       {E_FAIL, 0},
       {E_FAIL, 0},
       {E_FAIL, 0}},
  };
  const Bytes data = Pattern(1000);

  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    {
      SCOPED_TRACE("buffered");
      auto src = Source(data, row.Configure);
      TqorComPtr<Tqor7zBufferedSequentialInStream> s(
          new Tqor7zBufferedSequentialInStream(src.Get(), 64));
      TDrained d = Drain(s.Get(), 100);
      EXPECT_EQ(row.Buffered.Result, d.Result);
      // Comparing against a slice of the source checks number, content and order of the bytes in
      // one go.
      EXPECT_EQ(Slice(data, 0, row.Buffered.Bytes), d.Data);
    }
    {
      SCOPED_TRACE("limited sequential");
      auto src = Source(data, row.Configure);
      TqorComPtr<Tqor7zLimitSequentialInStream> s(
          new Tqor7zLimitSequentialInStream(src.Get(), 600));
      TDrained d = Drain(s.Get(), 100);
      EXPECT_EQ(row.LimitSeq.Result, d.Result);
      EXPECT_EQ(Slice(data, 0, row.LimitSeq.Bytes), d.Data);
      // The reader must not pull bytes beyond its limit out of the source, since whoever reads the
      // source next would miss them.
      EXPECT_LE(src->Position, 600u);
      // Only successful reads use up the limit.
      EXPECT_EQ(600 - d.OkBytes, s->GetLimit());
    }
    {
      SCOPED_TRACE("segmented");
      auto src = Source(data, row.Configure);
      TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
      s->AddSegment(src.Get(), 100, 800);
      TDrained d = Drain(s.Get(), 100);
      EXPECT_EQ(row.LimitIn.Result, d.Result);
      EXPECT_EQ(Slice(data, 100, row.LimitIn.Bytes), d.Data);
      // Unlike the limit above, the position also moves over bytes that came with a failing
      // result: 150 after the fault at source offset 250.
      EXPECT_EQ(row.LimitIn.Bytes, s->GetPosition());
      // The segment ends at source offset 100 + 800.
      EXPECT_LE(src->Position, 900u);
    }
    {
      SCOPED_TRACE("progress");
      auto src = Source(data, row.Configure);
      // Without a callback the progress object merely adds up, which is what the check below
      // reads.
      Tqor7zProgress progress(nullptr);
      TqorComPtr<Tqor7zProgressInStream> s(new Tqor7zProgressInStream(src.Get(), &progress));
      TDrained d = Drain(s.Get(), 100);
      EXPECT_EQ(row.ProgressIn.Result, d.Result);
      EXPECT_EQ(Slice(data, 0, row.ProgressIn.Bytes), d.Data);
      // Bytes of a failing call are passed on but not counted: 200 completed against 250 delivered
      // in the row that fails after 250 bytes.
      EXPECT_EQ(d.OkBytes, progress.GetCompleted());
    }
    {
      SCOPED_TRACE("ReadExact");
      auto src = Source(data, row.Configure);
      // The 16 spare bytes keep a small overrun inside the vector, for the row whose source claims
      // 5 bytes more than asked.
      Bytes buffer(1000 + 16);
      // A value no row expects, so a path that forgets to set the count shows up.
      UInt32 n = 0xFFFFFFFF;
      EXPECT_EQ(row.ReadExact.Result, ReadExact(src.Get(), buffer.data(), 1000, &n));
      EXPECT_EQ(row.ReadExact.Bytes, n);
      // Guards Slice, which would run off both vectors if a wrong count came back.
      if (n <= 1000) {
        EXPECT_EQ(Slice(data, 0, n), Slice(buffer, 0, n));
      }
    }
    {
      SCOPED_TRACE("CopyStream");
      auto src = Source(data, row.Configure);
      auto out = Make<TFakeOutStream>();
      Bytes buffer(64 + 16);
      UInt64 copied = 0xFFFFFFFF;
      // The buffer size passed is 64, not the vector's 80. A block whose read did not return S_OK
      // is neither written nor counted, hence 0 for S_FALSE with data and 192 for the fault at
      // 250.
      EXPECT_EQ(row.Copy.Result,
                CopyStream(buffer.data(), 64, src.Get(), out.Get(), 1000, &copied));
      EXPECT_EQ(row.Copy.Bytes, copied);
      EXPECT_EQ(Slice(data, 0, row.Copy.Bytes), out->Data);
    }
  }
  // The smart pointers of each block are gone by now, so an object still alive means that a
  // wrapper kept or leaked a reference, possibly on one of the failing paths.
  EXPECT_EQ(0, LiveObjects());
}

// ---------------------------------------------------------------------------
// Byte order

TEST(SwapBytes32, ReversesTheFourBytes) {
  struct Case {
    UInt32 In, Out;
  };
  for (Case c : {Case{0x11223344u, 0x44332211u}, Case{0, 0}, Case{0xFFFFFFFFu, 0xFFFFFFFFu},
                 Case{0x000000FFu, 0xFF000000u}, Case{0x80000001u, 0x01000080u}}) {
    EXPECT_EQ(c.Out, SwapBytes32(c.In)) << std::hex << c.In;
    // Swapping twice must give the input back, whatever the byte values.
    EXPECT_EQ(c.In, SwapBytes32(SwapBytes32(c.In)));
  }
  // A big-endian field as it lies in a file.
  const uint8_t field[4] = {0x00, 0x01, 0x02, 0x03};
  UInt32 raw;
  std::memcpy(&raw, field, 4);
  // On a little-endian host memcpy yields raw = 0x03020100, and the swap turns it into the value
  // the file means, 0x00010203.
  EXPECT_EQ(0x00010203u, SwapBytes32(raw));
}

// ---------------------------------------------------------------------------
// ReadExact, WriteExact, CopyStream

TEST(ReadExact, SizeZeroDoesNotCallTheStream) {
  auto src = Source(Pattern(10));
  UInt32 n = 77;
  // With size 0 a null buffer is allowed, and the count is still written: 77 becomes 0.
  EXPECT_EQ(S_OK, ReadExact(src.Get(), nullptr, 0, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0, src->Reads);
  // The count pointer is optional.
  EXPECT_EQ(S_OK, ReadExact(src.Get(), nullptr, 0));
}

TEST(ReadExact, ShortStreamGivesSFalseWithTheCount) {
  const Bytes data = Pattern(40);
  // The 40 bytes come in pieces of 16, 16 and 8. ReadExact has to go on after each short read and
  // may take only a read of 0 bytes as the end.
  auto src = Source(data, [](TFakeInStream& s) { s.MaxChunk = 16; });
  Bytes buffer(100);
  UInt32 n = 0;
  // S_FALSE is a success code to the SUCCEEDED macro, so a caller that needs all the bytes must
  // compare with S_OK or look at the count.
  EXPECT_EQ(S_FALSE, ReadExact(src.Get(), buffer.data(), 100, &n));
  EXPECT_EQ(40u, n);
  EXPECT_EQ(data, Slice(buffer, 0, 40));
  // Without an out count.
  src->Position = 0;
  EXPECT_EQ(S_FALSE, ReadExact(src.Get(), buffer.data(), 100));
}

TEST(ReadExact, SFalseWithDataAfterGoodCallsCountsOnlyTheGoodOnes) {
  // The first call delivers 30 bytes with S_OK, the second S_FALSE with data.
  class TTwoStep : public TFakeInStream {
   public:
    using TFakeInStream::TFakeInStream;
    HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processed) override {
      // Reads still holds the number of earlier calls here, as the base class counts this one
      // later. It is 0 on the first call, which therefore returns S_OK, and 1 on the second.
      FalseWithData = Reads > 0;
      MaxChunk = 30;
      return TFakeInStream::Read(data, size, processed);
    }
  };
  TqorComPtr<TTwoStep> src(new TTwoStep(Pattern(100)));
  Bytes buffer(100);
  UInt32 n = 0;
  EXPECT_EQ(S_FALSE, ReadExact(src.Get(), buffer.data(), 100, &n));
  // The second call also delivered bytes, but with S_FALSE, so they do not count. Two calls in all
  // show that ReadExact stops at the first result other than S_OK.
  EXPECT_EQ(30u, n);
  EXPECT_EQ(2, src->Reads);
}

// A target that accepts nothing gives S_FALSE, not an error. The count covers what the target took
// before the end, and the loop compares it with the bytes that really arrived.
TEST(WriteExact, Outcomes) {
  struct Case {
    const char* Name;
    std::function<void(TFakeOutStream&)> Configure;
    HRESULT Result;
    UInt32 Written;
  };
  const Case cases[] = {
      {"takes everything", {}, S_OK, 500},
      {"takes 7 bytes per call", [](TFakeOutStream& o) { o.MaxChunk = 7; }, S_OK, 500},
      {"takes nothing", [](TFakeOutStream& o) { o.Refuse = true; }, S_FALSE, 0},
      {"fails at once", [](TFakeOutStream& o) { o.FailAtCall = 0; }, E_FAIL, 0},
      {"fails on the third call",
       [](TFakeOutStream& o) {
         o.MaxChunk = 100;
         // Calls are numbered from 0, so two writes of 100 bytes succeed before this one fails,
         // which gives the expected 200.
         o.FailAtCall = 2;
         o.Failure = kReadFault;
       },
       kReadFault, 200},
  };
  const Bytes data = Pattern(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto out = Make<TFakeOutStream>();
    if (c.Configure) c.Configure(*out.Get());
    UInt32 n = 0xFFFFFFFF;
    EXPECT_EQ(c.Result, WriteExact(out.Get(), data.data(), 500, &n));
    EXPECT_EQ(c.Written, n);
    EXPECT_EQ(Slice(data, 0, c.Written), out->Data);
  }
  auto out = Make<TFakeOutStream>();
  UInt32 n = 5;
  EXPECT_EQ(S_OK, WriteExact(out.Get(), nullptr, 0, &n));
  EXPECT_EQ(0u, n);
  // A size of 0 returns without a single Write call; the null data pointer is therefore allowed.
  EXPECT_TRUE(out->WriteSizes.empty());
}

TEST(WriteExact, TargetClaimingMoreThanGivenFails) {
  class TOverClaim : public TFakeOutStream {
   public:
    HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processed) override {
      HRESULT hr = TFakeOutStream::Write(data, size, processed);
      // The base class has stored all the bytes by now; only the reported count is wrong, 11 for
      // 10 given. The pointer may be null, hence the check.
      if (processed) *processed += 1;
      return hr;
    }
  };
  TqorComPtr<TOverClaim> out(new TOverClaim());
  const Bytes data = Pattern(10);
  EXPECT_EQ(E_FAIL, WriteExact(out.Get(), data.data(), 10));
  UInt64 copied = 0;
  auto src = Source(data);
  Bytes buffer(4);
  EXPECT_EQ(E_FAIL, CopyStream(buffer.data(), 4, src.Get(), out.Get(), 10, &copied));
  // The first block of 4 is counted although its write failed, so after an error this count does
  // not tell how many bytes the target confirmed.
  EXPECT_EQ(4u, copied);
}

TEST(CopyStream, StopsAtTheEndOfTheInput) {
  const Bytes data = Pattern(70000);
  auto src = Source(data);
  auto out = Make<TFakeOutStream>();
  Bytes buffer(65536);
  UInt64 copied = 0;
  // Running out of input before the requested 200000 bytes is S_OK here, while ReadExact answers
  // S_FALSE. A caller that needs the full amount has to compare copied with it.
  EXPECT_EQ(S_OK, CopyStream(buffer.data(), 65536, src.Get(), out.Get(), 200000, &copied));
  EXPECT_EQ(70000u, copied);
  EXPECT_EQ(data, out->Data);
  // Each block goes out in one write: 65536 bytes, then the remaining 70000 - 65536 = 4464.
  EXPECT_EQ((std::vector<UInt32>{65536, 4464}), out->WriteSizes);
}

TEST(CopyStream, CopiesNoMoreThanTheCount) {
  const Bytes data = Pattern(1000);
  auto src = Source(data);
  auto out = Make<TFakeOutStream>();
  // A 64-byte block then needs eight writes, seven of 9 bytes and one of 1.
  out->MaxChunk = 9;  // partial writes are completed
  Bytes buffer(64);
  UInt64 copied = 0;
  EXPECT_EQ(S_OK, CopyStream(buffer.data(), 64, src.Get(), out.Get(), 300, &copied));
  EXPECT_EQ(300u, copied);
  // 300 is four blocks of 64 and one of 44. The last read must be cut to 44, or the source would
  // have given up 320 bytes.
  EXPECT_EQ(300u, src->BytesRead);
  EXPECT_EQ(Slice(data, 0, 300), out->Data);
  // A count of 0 touches nothing.
  EXPECT_EQ(S_OK, CopyStream(buffer.data(), 64, src.Get(), out.Get(), 0, &copied));
  // The count is reset from 300 to 0 even though nothing is copied.
  EXPECT_EQ(0u, copied);
  EXPECT_EQ(300u, src->BytesRead);
}

// A target that takes nothing is E_FAIL for CopyStream, whereas WriteExact alone reports S_FALSE
// for it. The target's own error code comes through unchanged.
TEST(CopyStream, OutputFailures) {
  struct Case {
    const char* Name;
    std::function<void(TFakeOutStream&)> Configure;
    HRESULT Result;
  };
  const Case cases[] = {
      {"takes 0 bytes", [](TFakeOutStream& o) { o.Refuse = true; }, E_FAIL},
      {"fails",
       [](TFakeOutStream& o) {
         // The second call: the first 64-byte block is written before the failure.
         o.FailAtCall = 1;
         o.Failure = kReadFault;
       },
       kReadFault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto src = Source(Pattern(200));
    auto out = Make<TFakeOutStream>();
    c.Configure(*out.Get());
    Bytes buffer(64);
    UInt64 copied = 0;
    EXPECT_EQ(c.Result, CopyStream(buffer.data(), 64, src.Get(), out.Get(), 200, &copied));
  }
}

// ---------------------------------------------------------------------------
// Tqor7zBaseInStream

TEST(BaseInStream, SeekTable) {
  // The smallest Int64 has no positive counterpart, so a Seek that negated the offset to compare
  // it would overflow.
  constexpr Int64 kMin = std::numeric_limits<Int64>::min();
  struct Case {
    UInt64 From;
    Int64 Offset;
    UInt32 Origin;
    HRESULT Result;
    // Expected both in the out value and in GetPosition. A seek before the start fails and leaves
    // the position at 0, while an unknown origin fails and leaves it at 50. Positions beyond the
    // size of 100 are allowed.
    UInt64 To;
  };
  const Case cases[] = {
      {50, 7, STREAM_SEEK_SET_, S_OK, 7},
      {50, 0, STREAM_SEEK_SET_, S_OK, 0},
      {50, 1000, STREAM_SEEK_SET_, S_OK, 1000},
      {50, -1, STREAM_SEEK_SET_, kHResultNegativeSeek, 0},
      {50, 10, STREAM_SEEK_CUR_, S_OK, 60},
      {50, -50, STREAM_SEEK_CUR_, S_OK, 0},
      {4, -10, STREAM_SEEK_CUR_, kHResultNegativeSeek, 0},
      {50, 0, STREAM_SEEK_END_, S_OK, 100},
      {50, 5, STREAM_SEEK_END_, S_OK, 105},
      {50, -100, STREAM_SEEK_END_, S_OK, 0},
      {50, -101, STREAM_SEEK_END_, kHResultNegativeSeek, 0},
      {50, kMin, STREAM_SEEK_END_, kHResultNegativeSeek, 0},
      {50, kMin, STREAM_SEEK_CUR_, kHResultNegativeSeek, 0},
      {50, 1, 3, kHResultInvalidFunction, 50},
      {50, 1, 0xFFFFFFFF, kHResultInvalidFunction, 50},
  };
  for (const Case& c : cases) {
    TqorComPtr<TSizedStream> s(new TSizedStream(100));
    ASSERT_EQ(S_OK, s->Seek(static_cast<Int64>(c.From), STREAM_SEEK_SET_, nullptr));
    // No row expects 12345, so this also proves that Seek writes the out value when it fails.
    UInt64 to = 12345;
    EXPECT_EQ(c.Result, s->Seek(c.Offset, c.Origin, &to))
        << c.From << " " << c.Offset << " " << c.Origin;
    EXPECT_EQ(c.To, to) << c.From << " " << c.Offset << " " << c.Origin;
    EXPECT_EQ(c.To, s->GetPosition());
  }
}

TEST(BaseInStream, ReadsNothingAndAnswersItsInterfaces) {
  TqorComPtr<TSizedStream> s(new TSizedStream(100));
  uint8_t b[4];
  UInt32 n = 9;
  EXPECT_EQ(S_OK, s->Read(b, 4, &n));
  EXPECT_EQ(0u, n);
  UInt64 size = 0;
  EXPECT_EQ(S_OK, s->GetSize(&size));
  EXPECT_EQ(100u, size);
  // A null pointer is accepted and ignored.
  EXPECT_EQ(S_OK, s->GetSize(nullptr));
  // Beyond the end: a Read yields nothing.
  TqorComPtr<IInStream> in;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_IInStream, in));
  EXPECT_EQ(S_OK, in->Seek(5, STREAM_SEEK_END_, &size));
  EXPECT_EQ(105u, size);
  TqorComPtr<IStreamGetSize> getSize;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_IStreamGetSize, getSize));
  TqorComPtr<ISequentialInStream> seq;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_ISequentialInStream, seq));
  TqorComPtr<ISequentialOutStream> none;
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_ISequentialOutStream, none));
  // One reference each for s, in, getSize and seq; the refused query added none.
  EXPECT_EQ(4, s->RefCount());
}

// ---------------------------------------------------------------------------
// Tqor7zLimitInStream

TEST(LimitInStream, ContinuingRangesMerge) {
  auto a = Source(Pattern(1000));
  auto b = Source(Pattern(1000));
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  EXPECT_EQ(0, s->GetCount());
  s->AddSegment(a.Get(), 100, 50);
  // 150 is where the first range ends (100 + 50) and the stream is the same object, so the segment
  // grows to 70 bytes.
  s->AddSegment(a.Get(), 150, 20);
  ASSERT_EQ(1, s->GetCount());
  UInt64 start = 0, length = 0, size = 0;
  s->GetSegment(0, &start, &length);
  EXPECT_EQ(100u, start);
  EXPECT_EQ(70u, length);
  s->GetSize(&size);
  EXPECT_EQ(70u, size);
  // Another stream object, or a gap, starts a new segment.
  s->AddSegment(b.Get(), 170, 20);
  // The range at 170 would continue a's segment, which ends at 170, but belongs to another object.
  // This one leaves a gap of one byte, as b's range ends at 190.
  s->AddSegment(b.Get(), 191, 5);
  EXPECT_EQ(3, s->GetCount());
  EXPECT_EQ(b.Get(), s->GetItem(2)->Stream.Get());
  EXPECT_EQ(191u, s->Items(2)->Start);
  // A length of 0 changes nothing, whatever the stream.
  s->AddSegment(a.Get(), 0, 0);
  // A null stream passes only because the length is 0; with a length above 0 it raises
  // EInvalidPointer, as the AddStream test shows.
  s->AddSegment(nullptr, 0, 0);
  EXPECT_EQ(3, s->GetCount());
  s->GetSize(&size);
  // 70 + 20 + 5, one term for each segment.
  EXPECT_EQ(95u, size);
  // The segments hold references; Clear drops them and starts over.
  EXPECT_EQ(2, a->RefCount());
  // One reference per segment plus the test's own: b has two segments. The merged range of a took
  // no second reference.
  EXPECT_EQ(3, b->RefCount());
  // Moves off 0 first, so that the position check after Clear means something.
  s->Seek(10, STREAM_SEEK_SET_, nullptr);
  s->Clear();
  EXPECT_EQ(1, a->RefCount());
  EXPECT_EQ(1, b->RefCount());
  EXPECT_EQ(0, s->GetCount());
  EXPECT_EQ(0, s->GetCapacity());
  EXPECT_EQ(0u, s->GetPosition());
  s->GetSize(&size);
  EXPECT_EQ(0u, size);
}

TEST(LimitInStream, CapacityGrowth) {
  auto src = Source(Pattern(10));
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  std::vector<Int32> capacities;
  for (int i = 0; i < 118; ++i) {
    // One-byte ranges at even offsets leave a byte between neighbours, so each call makes a new
    // segment.
    s->AddSegment(src.Get(), 2 * static_cast<UInt64>(i), 1);  // gaps: no merging
    if (capacities.empty() || capacities.back() != s->GetCapacity())
      capacities.push_back(s->GetCapacity());
  }
  // The steps are 4 up to 12, then 16 up to 76, then a quarter of the capacity rounded down: 76 +
  // 19 = 95 and 95 + 23 = 118. The 118 segments just fill the last one.
  EXPECT_EQ((std::vector<Int32>{4, 8, 12, 28, 44, 60, 76, 95, 118}), capacities);
  EXPECT_EQ(118, s->GetCount());
  // One reference for each of the 118 segments and one for src itself.
  EXPECT_EQ(119, src->RefCount());
  s.Reset();
  EXPECT_EQ(1, src->RefCount());
}

TEST(LimitInStream, ReadCrossesSegments) {
  const Bytes data = Pattern(1000);
  auto a = Source(data);
  auto b = Source(data);
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  s->AddSegment(a.Get(), 200, 50);
  s->AddSegment(b.Get(), 600, 30);
  // Position 40 is 10 bytes before the end of the first segment, so the read of 20 takes 240..249
  // from a and 600..609 from b.
  ASSERT_EQ(S_OK, s->Seek(40, STREAM_SEEK_SET_, nullptr));
  Bytes buffer(20);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 20, &n));
  EXPECT_EQ(20u, n);
  Bytes expected = Slice(data, 240, 10);
  Bytes second = Slice(data, 600, 10);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(expected, buffer);
  EXPECT_EQ(60u, s->GetPosition());
  // A read that runs past the end stops there.
  Bytes rest(100);
  // The segments hold 80 bytes and the position is 60, so 20 are left. A short read at the end is
  // S_OK, and the next one reports 0 bytes.
  EXPECT_EQ(S_OK, s->Read(rest.data(), 100, &n));
  EXPECT_EQ(20u, n);
  EXPECT_EQ(Slice(data, 610, 20), Slice(rest, 0, 20));
  EXPECT_EQ(S_OK, s->Read(rest.data(), 100, &n));
  EXPECT_EQ(0u, n);
  // Size 0 reads nothing and does not touch the sources.
  int seeks = a->Seeks + b->Seeks;
  n = 3;
  EXPECT_EQ(S_OK, s->Read(rest.data(), 0, &n));
  EXPECT_EQ(0u, n);
  // An unchanged number of seeks shows that size 0 returns before a source is positioned.
  EXPECT_EQ(seeks, a->Seeks + b->Seeks);
}

TEST(LimitInStream, PositionsTheSourceBeforeEveryRead) {
  const Bytes data = Pattern(300);
  auto src = Source(data);
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  s->AddSegment(src.Get(), 100, 100);
  Bytes buffer(10);
  UInt32 n = 0;
  ASSERT_EQ(S_OK, s->Read(buffer.data(), 10, &n));
  // The second read must come from source offset 100 + 10 = 110. Without a seek before each read
  // it would start at 3.
  src->Position = 3;  // someone else used the source
  ASSERT_EQ(S_OK, s->Read(buffer.data(), 10, &n));
  EXPECT_EQ(Slice(data, 110, 10), buffer);
}

TEST(LimitInStream, SegmentLongerThanItsSource) {
  const Bytes data = Pattern(150);
  auto src = Source(data);
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  // The segment claims 500 bytes, but the source ends 50 bytes after its start. AddSegment takes
  // the length as given, and the shortage shows only as a short read with S_OK.
  s->AddSegment(src.Get(), 100, 500);
  Bytes buffer(200);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 200, &n));
  EXPECT_EQ(50u, n);
  EXPECT_EQ(Slice(data, 100, 50), Slice(buffer, 0, 50));
}

TEST(LimitInStream, SourceSeekFailureIsReturned) {
  auto src = Source(Pattern(100), [](TFakeInStream& s) {
    // Seeks are numbered from 0: the first Read makes one and succeeds, the second Read fails on
    // its own.
    s.FailSeekAtCall = 1;
    s.SeekFailure = kReadFault;
  });
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  s->AddSegment(src.Get(), 0, 100);
  uint8_t b[10];
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Read(b, 10, &n));
  EXPECT_EQ(kReadFault, s->Read(b, 10, &n));
  // The count goes from 10 back to 0; a caller must not see the number of the previous read after
  // a failure.
  EXPECT_EQ(0u, n);
}

TEST(LimitInStream, SourceOffsets) {
  auto src = Source(Pattern(10));
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  EXPECT_EQ(0u, s->GetSourceOffset(0));
  s->AddSegment(src.Get(), 1000, 50);
  s->AddSegment(src.Get(), 5000, 30);
  struct Case {
    UInt64 Position, Offset;
  };
  // Position 49 is the last byte of the first segment, 50 the first of the second, 79 the last of
  // all. From 80 on the answer is 0, as for a stream without segments, so 0 alone does not prove
  // that a position is valid.
  for (Case c : {Case{0, 1000}, Case{49, 1049}, Case{50, 5000}, Case{79, 5029}, Case{80, 0},
                 Case{1000000, 0}})
    EXPECT_EQ(c.Offset, s->GetSourceOffset(c.Position)) << c.Position;
}

TEST(LimitInStream, AddStreamTakesTheWholeStream) {
  const Bytes data = Pattern(321);
  auto src = Source(data);
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  s->AddStream(src.Get());
  // The length comes from seeking to the end, so a caller that goes on using the source must
  // reposition it.
  EXPECT_EQ(321u, src->Position);  // left at its end
  ASSERT_EQ(1, s->GetCount());
  UInt64 start = 9, length = 0;
  s->GetSegment(0, &start, &length);
  EXPECT_EQ(0u, start);
  EXPECT_EQ(321u, length);
  // Works although the source stands at its end, because each Read seeks first.
  EXPECT_EQ(data, Drain(s.Get(), 50).Data);

  auto failing = Source(data, [](TFakeInStream& f) {
    f.FailSeekAtCall = 0;
    f.SeekFailure = kReadFault;
  });
  try {
    s->AddStream(failing.Get());
    ADD_FAILURE() << "no exception";
  } catch (const EOleSysError& e) {
    // AddStream returns no HRESULT, so the source's error code travels in the exception.
    EXPECT_EQ(kReadFault, e.ErrorCode);
  }
  // The failed call left the segment list as it was.
  EXPECT_EQ(1, s->GetCount());
  EXPECT_THROW(s->AddSegment(nullptr, 0, 5), EInvalidPointer);
}

TEST(LimitInStream, WorksThroughEveryInterface) {
  const Bytes data = Pattern(100);
  auto src = Source(data);
  TqorComPtr<Tqor7zLimitInStream> s(new Tqor7zLimitInStream());
  s->AddSegment(src.Get(), 10, 60);

  TqorComPtr<Iqor7zLimitInStream> own;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_Iqor7zLimitInStream, own));
  own->AddSegment(src.Get(), 70, 10);  // continues the segment
  EXPECT_EQ(1, own->GetCount());
  UInt64 pos = 0;
  EXPECT_EQ(S_OK, own->Seek(-5, STREAM_SEEK_END_, &pos));
  // The merged segment is 70 bytes long, so 5 before its end is 65, which is source offset 10 + 65
  // = 75.
  EXPECT_EQ(65u, pos);
  uint8_t b[5];
  UInt32 n = 0;
  EXPECT_EQ(S_OK, own->Read(b, 5, &n));
  EXPECT_EQ(Slice(data, 75, 5), Bytes(b, b + 5));

  TqorComPtr<IInStream> in;
  ASSERT_EQ(S_OK, own.QueryTo(kIID_IInStream, in));
  EXPECT_EQ(S_OK, in->Seek(0, STREAM_SEEK_SET_, &pos));
  EXPECT_EQ(S_OK, in->Read(b, 5, &n));
  EXPECT_EQ(Slice(data, 10, 5), Bytes(b, b + 5));
  // Read through another interface but seen through s: the interfaces share one object and one
  // position.
  EXPECT_EQ(5u, s->GetPosition());

  TqorComPtr<IStreamGetSize> getSize;
  ASSERT_EQ(S_OK, in.QueryTo(kIID_IStreamGetSize, getSize));
  UInt64 size = 0;
  EXPECT_EQ(S_OK, getSize->GetSize(&size));
  EXPECT_EQ(70u, size);
  TqorComPtr<ISequentialInStream> seq;
  ASSERT_EQ(S_OK, getSize.QueryTo(kIID_ISequentialInStream, seq));
  TqorComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, seq.QueryTo(kIID_IUnknown, unknown));
  // COM requires that a query for IUnknown gives the same pointer from whichever interface it
  // starts. The class inherits IUnknown along several paths, so the cast names the one that
  // counts.
  EXPECT_EQ(static_cast<IUnknown*>(static_cast<TqorInterfacedObject*>(s.Get())), unknown.Get());
  TqorComPtr<Iqor7zLimitSequentialInStream> other;
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_Iqor7zLimitSequentialInStream, other));
  // s, own, in, getSize, seq and unknown; the refused query for other added nothing.
  EXPECT_EQ(6, s->RefCount());
}

// ---------------------------------------------------------------------------
// Tqor7zLimitSequentialInStream

TEST(LimitSequentialInStream, LetsTheLimitThrough) {
  const Bytes data = Pattern(100);
  auto src = Source(data);
  TqorComPtr<Tqor7zLimitSequentialInStream> s(new Tqor7zLimitSequentialInStream(src.Get(), 10));
  Bytes buffer(64);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 64, &n));
  EXPECT_EQ(10u, n);
  EXPECT_EQ(Slice(data, 0, 10), Slice(buffer, 0, 10));
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 64, &n));
  EXPECT_EQ(0u, n);
  // The request for 64 bytes was cut to 10 before it reached the source, and the second Read took
  // nothing more from it.
  EXPECT_EQ(10u, src->BytesRead);

  // SetStream replaces source and limit.
  auto other = Source(data);
  s->SetStream(other.Get(), 3);
  // The reference to the old source is released at once, not when the stream is destroyed.
  EXPECT_EQ(1, src->RefCount());
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 64, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(3u, other->BytesRead);
}

TEST(LimitSequentialInStream, WithoutSourceIsEmpty) {
  TqorComPtr<Tqor7zLimitSequentialInStream> s(new Tqor7zLimitSequentialInStream(nullptr, 0));
  uint8_t b[4];
  UInt32 n = 9;
  EXPECT_EQ(S_OK, s->Read(b, 4, &n));
  EXPECT_EQ(0u, n);
  TqorComPtr<Iqor7zLimitSequentialInStream> own;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_Iqor7zLimitSequentialInStream, own));
  auto src = Source(Pattern(8));
  own->SetStream(src.Get(), 100);
  TqorComPtr<ISequentialInStream> seq;
  ASSERT_EQ(S_OK, own.QueryTo(kIID_ISequentialInStream, seq));
  // The source ends long before the limit of 100; reads of 3, 3, 2 and 0 bytes end it without an
  // error.
  EXPECT_EQ(Pattern(8), Drain(seq.Get(), 3).Data);
  TqorComPtr<IInStream> in;
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_IInStream, in));
}

// ---------------------------------------------------------------------------
// Tqor7zBufferedSequentialInStream

TEST(BufferedStream, BufferSizes) {
  struct Case {
    UInt32 Requested, Actual;
  };
  // 0 selects the 65536-byte default and sizes above 1048576 are cut to that. Small sizes, even 1,
  // are taken as they are.
  for (Case c : {Case{0, 65536}, Case{2000000, 1048576}, Case{4096, 4096}, Case{1048576, 1048576},
                 Case{1048577, 1048576}, Case{0xFFFFFFFFu, 1048576}, Case{1, 1}}) {
    TqorComPtr<Tqor7zBufferedSequentialInStream> s(
        new Tqor7zBufferedSequentialInStream(nullptr, c.Requested));
    EXPECT_EQ(c.Actual, s->GetBufferSize()) << c.Requested;
  }
}

TEST(BufferedStream, ReadOfZeroTouchesNothing) {
  auto src = Source(Pattern(10));
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(
      new Tqor7zBufferedSequentialInStream(src.Get(), 0));
  UInt32 n = 5;
  EXPECT_EQ(S_OK, s->Read(nullptr, 0, &n));
  EXPECT_EQ(0u, n);
  // The buffer is allocated only when a read needs it, so a stream that is never read costs no
  // buffer.
  EXPECT_FALSE(s->IsBufferAllocated());
  EXPECT_EQ(0, src->Reads);
}

TEST(BufferedStream, FillsEveryRequestFromASlowSource) {
  const Bytes data = Pattern(1000);
  auto src = Source(data, [](TFakeInStream& s) { s.MaxChunk = 10; });
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(
      new Tqor7zBufferedSequentialInStream(src.Get(), 4096));
  Bytes buffer(100);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 100, &n));
  EXPECT_EQ(100u, n);
  EXPECT_EQ(Slice(data, 0, 100), buffer);
  // Ten refills of 10 bytes fill the request. The reader asks until the caller is served and does
  // not go on to fill the 4096-byte buffer.
  EXPECT_EQ(10, src->Reads);
}

TEST(BufferedStream, ShortSource) {
  const Bytes data = Pattern(5);
  auto src = Source(data);
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(
      new Tqor7zBufferedSequentialInStream(src.Get(), 0));
  Bytes buffer(100);
  UInt32 n = 0;
  // The end of the source gives a short count with S_OK, not S_FALSE; the following read reports
  // 0.
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 100, &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ(data, Slice(buffer, 0, 5));
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 100, &n));
  EXPECT_EQ(0u, n);
}

TEST(BufferedStream, SetStreamDropsWhatWasBuffered) {
  // Different seeds give the two sources different bytes, so leftovers of the first would be
  // noticed.
  const Bytes first = Pattern(100, 1);
  const Bytes second = Pattern(100, 2);
  auto a = Source(first);
  auto b = Source(second);
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(new Tqor7zBufferedSequentialInStream(a.Get(), 64));
  Bytes buffer(10);
  UInt32 n = 0;
  ASSERT_EQ(S_OK, s->Read(buffer.data(), 10, &n));
  // The first read filled the 64-byte buffer and used 10 bytes, so 54 bytes of a are still waiting
  // and must not be handed out after the switch.
  s->SetStream(b.Get());
  EXPECT_EQ(1, a->RefCount());
  ASSERT_EQ(S_OK, s->Read(buffer.data(), 10, &n));
  EXPECT_EQ(Slice(second, 0, 10), buffer);
}

TEST(BufferedStream, RecordsCrossingTheBufferEndComeBackWhole) {
  // 18-byte records as in a table of contents: 65536 is not a multiple of 18.
  const Bytes data = Pattern(18 * 8000);
  auto src = Source(data);
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(
      new Tqor7zBufferedSequentialInStream(src.Get(), 65536));
  uint8_t record[18];
  std::vector<int> readsAfter;
  for (size_t i = 0; i < 8000; ++i) {
    UInt32 n = 0;
    ASSERT_EQ(S_OK, ReadExact(s.Get(), record, 18, &n));
    ASSERT_EQ(Slice(data, i * 18, 18), Bytes(record, record + 18)) << i;
    readsAfter.push_back(src->Reads);
  }
  // Record 3640 (bytes 65520..65537) is the first that needs a second refill.
  EXPECT_EQ(1, readsAfter[3639]);
  // The record takes its first 16 bytes from the old buffer and its last 2 from the new one, which
  // the stream joins within one request.
  EXPECT_EQ(2, readsAfter[3640]);
  // The second refill ends at byte 131071, so this record takes 14 bytes from it and 4 from the
  // third.
  EXPECT_EQ(3, readsAfter[7281]);  // bytes 131058..131075
  EXPECT_EQ(2, readsAfter[7280]);
}

TEST(BufferedStream, ResultOfARefillWithDataComesFirst) {
  const Bytes data = Pattern(30);
  auto src = Source(data, [](TFakeInStream& s) { s.FalseWithData = true; });
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(
      new Tqor7zBufferedSequentialInStream(src.Get(), 64));
  Bytes buffer(20);
  UInt32 n = 7;
  // The refill brought 30 bytes together with S_FALSE. The result is passed on first, with a count
  // of 0, and no bytes are handed out in that call.
  EXPECT_EQ(S_FALSE, s->Read(buffer.data(), 20, &n));
  EXPECT_EQ(0u, n);
  // The bytes stayed in the buffer.
  src->FalseWithData = false;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 20, &n));
  EXPECT_EQ(20u, n);
  EXPECT_EQ(Slice(data, 0, 20), buffer);
  // Still one source read: the second request was served from the 30 bytes already held.
  EXPECT_EQ(1, src->Reads);
}

TEST(BufferedStream, AfterAnOverclaimingRefillNothingStale) {
  const Bytes data = Pattern(200);
  auto src = Source(data, [](TFakeInStream& s) { s.OverReport = 1; });
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(
      new Tqor7zBufferedSequentialInStream(src.Get(), 64));
  Bytes buffer(20);
  UInt32 n = 7;
  // The refill asks for 64 bytes and is told 65. Such a count cannot be believed, so it is an
  // error rather than data.
  EXPECT_EQ(E_FAIL, s->Read(buffer.data(), 20, &n));
  EXPECT_EQ(0u, n);
  // The next Read refills: what the bad call delivered is gone.
  src->OverReport = 0;
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 20, &n));
  // The source had moved on by 64 bytes during the bad call, so reading resumes at 64 and the
  // first 64 are lost. After S_FALSE, by contrast, the buffered bytes are kept.
  EXPECT_EQ(Slice(data, 64, 20), buffer);
}

TEST(BufferedStream, AnswersOnlySequentialInStream) {
  TqorComPtr<Tqor7zBufferedSequentialInStream> s(new Tqor7zBufferedSequentialInStream(nullptr, 16));
  TqorComPtr<ISequentialInStream> seq;
  EXPECT_EQ(S_OK, s.QueryTo(kIID_ISequentialInStream, seq));
  TqorComPtr<IUnknown> unknown;
  EXPECT_EQ(S_OK, s.QueryTo(kIID_IUnknown, unknown));
  TqorComPtr<IInStream> in;
  // The stream only runs forward, so it must not offer the interfaces for seeking or size.
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_IInStream, in));
  TqorComPtr<IStreamGetSize> getSize;
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_IStreamGetSize, getSize));
  // Without a source it is empty.
  uint8_t b[4];
  UInt32 n = 9;
  EXPECT_EQ(S_OK, seq->Read(b, 4, &n));
  EXPECT_EQ(0u, n);
}
