// Progress reporting and byte counting during extraction.
#include <gtest/gtest.h>

#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"
#include "tests/fakehost/FakeHost.h"

using namespace fakehost;

namespace {

// The tick counter the tests move by hand.
DWORD gNow = 0;
// Passed as the second constructor argument, so time stands still until a test assigns gNow. The
// variable is shared by the tests, which is why those using this clock set it before they
// construct their Tqor7zProgress.
DWORD FakeTick() { return gNow; }

constexpr UInt64 kNull = ~0ull;  // how the fake callback records a null pointer

// The values of every SetCompleted call, in order.
std::vector<UInt64> Completed(const TFakeExtractCallback& callback) {
  std::vector<UInt64> values;
  for (const TCall& c : callback.Calls)
    if (c.Method == "SetCompleted") values.push_back(c.Arg);
  return values;
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, while byte
// 256 is 1792 + 1, which is 1 modulo 256. A chunk repeated or swapped at such a distance therefore
// shows up in a comparison.
Bytes Pattern(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tqor7zProgress

TEST(Progress, ReportsAtMostEvery100Milliseconds) {
  // Each step: move the clock to At, add Bytes; Reported: whether the host
  // heard of it.
  struct Step {
    DWORD At;
    UInt64 Bytes;
    bool Reported;
  };
  // Running sums at the three reports are 30, 50 and 80. After the report at 1250 the next one is
  // due at 1350, so 1349 stays quiet: the interval counts from the last actual report, not from
  // multiples of 100 after the start.
  const Step steps[] = {
      {1000, 10, false},                    // right after construction
      {1099, 10, false},                    // 99 ms
      {1100, 10, true},                     // 100 ms
      {1150, 10, false}, {1250, 10, true},  // 150 ms after the last report
      {1260, 10, false},                    // 10 ms later
      {1349, 10, false}, {1350, 10, true},
  };
  auto callback = Make<TFakeExtractCallback>();
  // The clock has to be set before construction, because the first interval starts there. Had it
  // started from 0, the step at 1000 would already be reported.
  gNow = 1000;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  ASSERT_EQ(S_OK, progress.SetTotal(1000000));
  std::vector<UInt64> expected;
  UInt64 sum = 0;
  for (const Step& s : steps) {
    gNow = s.At;
    sum += s.Bytes;
    EXPECT_EQ(S_OK, progress.AddCompleted(s.Bytes));
    // Bytes from quiet steps are not lost; they are part of the sum in the next report. Comparing
    // the whole list after each step also catches a surplus report at the step that caused it.
    if (s.Reported) expected.push_back(sum);
    EXPECT_EQ(expected, Completed(*callback.Get())) << "at " << s.At;
  }
  EXPECT_EQ(80u, progress.GetCompleted());
}

TEST(Progress, TickCounterWrapDoesNoHarm) {
  auto callback = Make<TFakeExtractCallback>();
  // From here to the wrap are 16 ticks, and 0x53 is 83, together 99; 0x54 makes it 100. Unsigned
  // subtraction modulo 2^32 gives these distances, whereas comparing the tick values directly
  // would take the later one for the earlier.
  gNow = 0xFFFFFFF0u;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  progress.SetTotal(100);
  gNow = 0x00000053u;  // 99 ms later
  progress.AddCompleted(1);
  EXPECT_TRUE(Completed(*callback.Get()).empty());
  gNow = 0x00000054u;  // 100 ms later
  progress.AddCompleted(1);
  EXPECT_EQ((std::vector<UInt64>{2}), Completed(*callback.Get()));
}

TEST(Progress, CompletedCountStopsAtTheTop) {
  auto callback = Make<TFakeExtractCallback>();
  gNow = 0;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  // One below ~0, since ~0 itself stands for an undetermined total and would not cap anything. The
  // count saturates at 2^64-1, yet the host is told 2^64-2, which also keeps the value distinct
  // from kNull. The clock never moves here, so Flush makes the only report.
  progress.SetTotal(~UInt64(0) - 1);
  progress.AddCompleted(~UInt64(0) - 5);
  progress.AddCompleted(100);  // would wrap to 94
  EXPECT_EQ(~UInt64(0), progress.GetCompleted());
  EXPECT_EQ(S_OK, progress.Flush());
  EXPECT_EQ((std::vector<UInt64>{~UInt64(0) - 1}), Completed(*callback.Get()));
}

TEST(Progress, FlushReportsAtOnceAndRestartsTheInterval) {
  auto callback = Make<TFakeExtractCallback>();
  gNow = 500;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  // Nothing completed, no total: a null pointer.
  EXPECT_EQ(S_OK, progress.Flush());
  EXPECT_EQ((std::vector<UInt64>{kNull}), Completed(*callback.Get()));
  progress.SetTotal(50);
  // Only 50 ms after the first flush, so AddCompleted is silent and the 20 comes from the second
  // Flush. Were the interval still counted from 500, the call at 640 would report 25; instead the
  // next report waits until 650 and carries 20 + 5 + 5.
  gNow = 550;
  progress.AddCompleted(20);
  EXPECT_EQ(S_OK, progress.Flush());
  gNow = 640;  // 90 ms after the flush
  progress.AddCompleted(5);
  EXPECT_EQ((std::vector<UInt64>{kNull, 20}), Completed(*callback.Get()));
  gNow = 650;
  progress.AddCompleted(5);
  EXPECT_EQ((std::vector<UInt64>{kNull, 20, 30}), Completed(*callback.Get()));
}

TEST(Progress, ReportedValueIsCappedByTheTotal) {
  struct Case {
    const char* Name;
    // Separates a total that was never set from one set to 0. Both make the host receive a null
    // pointer for the completed count, but only the second is passed on through SetTotal.
    bool SetTotal;
    UInt64 Total;
    UInt64 Completed;
    UInt64 Reported;
    bool HostHearsTotal;
  };
  // A known total caps the value, so 150 of 100 is reported as 100. The undetermined total ~0 is
  // kept and returned by GetTotal, but the host is not told of it and the count goes out as it is.
  const Case cases[] = {
      {"below the total", true, 100, 40, 40, true},
      {"above the total", true, 100, 150, 100, true},
      {"no total yet", false, 0, 150, kNull, false},
      {"total 0", true, 0, 150, kNull, true},
      {"undetermined total", true, ~0ull, 150, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto callback = Make<TFakeExtractCallback>();
    gNow = 0;
    Tqor7zProgress progress(callback.Get(), &FakeTick);
    if (c.SetTotal) {
      EXPECT_EQ(S_OK, progress.SetTotal(c.Total));
    }
    EXPECT_EQ(c.HostHearsTotal ? 1 : 0, callback->Count("SetTotal"));
    EXPECT_EQ(c.SetTotal ? c.Total : 0, progress.GetTotal());
    // At an unmoved clock this call adds to the count without reporting, which leaves exactly one
    // SetCompleted, the one from Flush, to compare.
    progress.AddCompleted(c.Completed);
    progress.Flush();
    EXPECT_EQ((std::vector<UInt64>{c.Reported}), Completed(*callback.Get()));
  }
}

TEST(Progress, HostResultsComeBack) {
  auto callback = Make<TFakeExtractCallback>();
  callback->FailCall("SetTotal", 0, E_INVALIDARG);
  // The index counts calls from 0, so this hits the second SetCompleted. The report at 100
  // succeeds, the one at 200 returns E_ABORT, and the Flush after it succeeds again: a host
  // failure is returned by the call that met it and is not remembered.
  callback->FailCall("SetCompleted", 1, E_ABORT);
  gNow = 0;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  EXPECT_EQ(E_INVALIDARG, progress.SetTotal(10));
  gNow = 100;
  EXPECT_EQ(S_OK, progress.AddCompleted(1));
  gNow = 200;
  EXPECT_EQ(E_ABORT, progress.AddCompleted(1));
  EXPECT_EQ(S_OK, progress.Flush());
}

TEST(Progress, WithoutCallbackEverythingSucceeds) {
  gNow = 0;
  Tqor7zProgress progress(nullptr, &FakeTick);
  EXPECT_EQ(S_OK, progress.SetTotal(10));
  gNow = 1000;
  EXPECT_EQ(S_OK, progress.AddCompleted(5));
  EXPECT_EQ(S_OK, progress.Flush());
  EXPECT_EQ(5u, progress.GetCompleted());
}

TEST(Progress, SystemTickByDefault) {
  auto callback = Make<TFakeExtractCallback>();
  {
    // With the real clock a slow run may add a report from AddCompleted before the Flush, so only
    // the last value is checked. The inner scope ends the progress object first; the one reference
    // left afterwards is the test's own.
    Tqor7zProgress progress(callback.Get());
    progress.SetTotal(10);
    progress.AddCompleted(4);
    EXPECT_EQ(S_OK, progress.Flush());
  }
  std::vector<UInt64> values = Completed(*callback.Get());
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(4u, values.back());
  EXPECT_EQ(1, callback->RefCount());  // the accumulator released the callback
}

// ---------------------------------------------------------------------------
// Tqor7zProgressSequentialOutStream

TEST(ProgressOutStream, CountsWhatTheTargetTook) {
  auto callback = Make<TFakeExtractCallback>();
  auto target = Make<TFakeOutStream>();
  // The target takes at most 300 bytes per call, so the Write of 1000 succeeds with n = 300, and
  // only those 300 are counted.
  target->MaxChunk = 300;
  gNow = 0;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  progress.SetTotal(10000);
  TqorComPtr<Tqor7zProgressSequentialOutStream> s(
      new Tqor7zProgressSequentialOutStream(&progress, target.Get()));
  const Bytes data = Pattern(1000);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Write(data.data(), 1000, &n));
  EXPECT_EQ(300u, n);
  EXPECT_EQ(300u, progress.GetCompleted());
  gNow = 100;
  // WriteExact repeats until the 700 bytes are gone, in pieces of 300, 300 and 100. The first
  // piece brings the count to 600 and finds the interval over; the other two fall on the same tick
  // and stay silent, which is why the host hears 600 and not 1000.
  EXPECT_EQ(S_OK, WriteExact(s.Get(), data.data() + 300, 700, &n));
  EXPECT_EQ(data, target->Data);
  EXPECT_EQ(1000u, progress.GetCompleted());
  EXPECT_EQ((std::vector<UInt64>{600}), Completed(*callback.Get()));
}

TEST(ProgressOutStream, CancelComesBackAfterTheBytesWereWritten) {
  auto callback = Make<TFakeExtractCallback>();
  callback->FailCall("SetCompleted", 0, E_ABORT);
  auto target = Make<TFakeOutStream>();
  gNow = 0;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  TqorComPtr<Tqor7zProgressSequentialOutStream> s(
      new Tqor7zProgressSequentialOutStream(&progress, target.Get()));
  const Bytes data = Pattern(10);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Write(data.data(), 5, &n));  // within 100 ms: no report
  gNow = 100;
  // The target gets the bytes before the host is asked, so the error arrives together with n = 5
  // and all ten bytes are in the target. A caller must not read E_ABORT as nothing written.
  EXPECT_EQ(E_ABORT, s->Write(data.data() + 5, 5, &n));
  EXPECT_EQ(5u, n);
  EXPECT_EQ(data, target->Data);
}

TEST(ProgressOutStream, FailedWriteIsNotCounted) {
  auto target = Make<TFakeOutStream>();
  target->FailAtCall = 0;
  target->Failure = static_cast<HRESULT>(0x80070070);  // disk full
  Tqor7zProgress progress(nullptr);
  TqorComPtr<Tqor7zProgressSequentialOutStream> s(
      new Tqor7zProgressSequentialOutStream(&progress, target.Get()));
  uint8_t b[10] = {};
  // Starts at a value that no correct result has, so a Write that fails without setting the
  // processed count would be noticed.
  UInt32 n = 9;
  EXPECT_EQ(static_cast<HRESULT>(0x80070070), s->Write(b, 10, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0u, progress.GetCompleted());
}

TEST(ProgressOutStream, SetStreamAndInterfaces) {
  Tqor7zProgress progress(nullptr);
  TqorComPtr<Tqor7zProgressSequentialOutStream> s(
      new Tqor7zProgressSequentialOutStream(&progress, nullptr));
  TqorComPtr<Iqor7zProgressSequentialOutStream> own;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_Iqor7zProgressSequentialOutStream, own));
  TqorComPtr<ISequentialOutStream> seq;
  ASSERT_EQ(S_OK, own.QueryTo(kIID_ISequentialOutStream, seq));
  TqorComPtr<IStreamGetSize> getSize;
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_IStreamGetSize, getSize));

  auto first = Make<TFakeOutStream>();
  auto second = Make<TFakeOutStream>();
  own->SetStream(first.Get());
  uint8_t b[3] = {1, 2, 3};
  UInt32 n = 0;
  EXPECT_EQ(S_OK, seq->Write(b, 3, &n));
  // Replacing the target must release the former one, leaving only the test's reference to it. The
  // progress count is not reset by the change: 3 bytes to the first target and 2 to the second
  // make 5.
  own->SetStream(second.Get());
  EXPECT_EQ(1, first->RefCount());
  EXPECT_EQ(S_OK, seq->Write(b, 2, &n));
  EXPECT_EQ(3u, first->Data.size());
  EXPECT_EQ(2u, second->Data.size());
  EXPECT_EQ(5u, progress.GetCompleted());
  own->SetStream(nullptr);
  EXPECT_EQ(1, second->RefCount());
}

// ---------------------------------------------------------------------------
// Tqor7zProgressInStream

TEST(ProgressInStream, CountsBytesRead) {
  auto callback = Make<TFakeExtractCallback>();
  auto src = Make<TFakeInStream>(Pattern(500));
  src->MaxChunk = 200;
  gNow = 0;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  progress.SetTotal(500);
  TqorComPtr<Tqor7zProgressInStream> s(new Tqor7zProgressInStream(src.Get(), &progress));
  Bytes buffer(500);
  UInt32 n = 0;
  // The source hands out 200, 200 and 100 bytes at this one tick. The first read reports 200 and
  // restarts the interval, so the remaining 300 are counted but not reported.
  gNow = 100;
  EXPECT_EQ(S_OK, ReadExact(s.Get(), buffer.data(), 500, &n));
  EXPECT_EQ(500u, n);
  EXPECT_EQ(Pattern(500), buffer);
  EXPECT_EQ(500u, progress.GetCompleted());
  EXPECT_EQ((std::vector<UInt64>{200}), Completed(*callback.Get()));

  // A cancel from the host comes back from the Read.
  callback->FailCall("SetCompleted", 1, E_ABORT);
  src->Position = 0;
  gNow = 300;
  EXPECT_EQ(E_ABORT, s->Read(buffer.data(), 10, &n));
  EXPECT_EQ(10u, n);
}

TEST(ProgressInStream, WithoutProgressPassesThrough) {
  auto src = Make<TFakeInStream>(Pattern(50));
  TqorComPtr<Tqor7zProgressInStream> s(new Tqor7zProgressInStream(src.Get(), nullptr));
  Bytes buffer(64);
  UInt32 n = 0;
  // A short read is a success: 64 bytes are asked for, the source has 50, and n is 50.
  EXPECT_EQ(S_OK, s->Read(buffer.data(), 64, &n));
  EXPECT_EQ(50u, n);
  TqorComPtr<ISequentialInStream> seq;
  EXPECT_EQ(S_OK, s.QueryTo(kIID_ISequentialInStream, seq));
  TqorComPtr<IInStream> in;
  EXPECT_EQ(E_NOINTERFACE, s.QueryTo(kIID_IInStream, in));
  // Both pointers refer to the same wrapper, so both have to go before it releases its source and
  // the count falls back to the test's own reference.
  s.Reset();
  seq.Reset();
  EXPECT_EQ(1, src->RefCount());
}

// ---------------------------------------------------------------------------
// Tqor7zSizeSequentialOutStream

TEST(SizeOutStream, WithoutTargetTakesEverything) {
  TqorComPtr<Tqor7zSizeSequentialOutStream> s(new Tqor7zSizeSequentialOutStream(nullptr));
  Bytes data(1000);
  UInt32 n = 0;
  EXPECT_EQ(S_OK, s->Write(data.data(), 1000, &n));
  EXPECT_EQ(1000u, n);
  UInt64 size = 0;
  EXPECT_EQ(S_OK, s->GetSize(&size));
  EXPECT_EQ(1000u, size);
}

TEST(SizeOutStream, CountsOnlyWhatTheTargetTook) {
  struct Case {
    const char* Name;
    std::function<void(TFakeOutStream&)> Configure;
    HRESULT Result;
    // Expected both as the processed count and as the size afterwards; the two must agree even
    // when the target takes less than it was offered or fails.
    UInt32 Written;
  };
  const Case cases[] = {
      {"takes everything", {}, S_OK, 100},
      {"takes 30", [](TFakeOutStream& o) { o.MaxChunk = 30; }, S_OK, 30},
      {"takes nothing", [](TFakeOutStream& o) { o.Refuse = true; }, S_OK, 0},
      {"fails", [](TFakeOutStream& o) { o.FailAtCall = 0; }, E_FAIL, 0},
  };
  const Bytes data = Pattern(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto target = Make<TFakeOutStream>();
    // The first row has no function, and calling an empty std::function throws.
    if (c.Configure) c.Configure(*target.Get());
    TqorComPtr<Tqor7zSizeSequentialOutStream> s(new Tqor7zSizeSequentialOutStream(target.Get()));
    UInt32 n = 9;
    EXPECT_EQ(c.Result, s->Write(data.data(), 100, &n));
    EXPECT_EQ(c.Written, n);
    UInt64 size = 9;
    s->GetSize(&size);
    EXPECT_EQ(c.Written, size);
  }
}

TEST(SizeOutStream, SetStreamResetsTheCountAndInterfacesAgree) {
  TqorComPtr<Tqor7zSizeSequentialOutStream> s(new Tqor7zSizeSequentialOutStream(nullptr));
  uint8_t b[10] = {};
  // A null processed pointer is allowed, and the bytes are counted all the same.
  s->Write(b, 10, nullptr);
  TqorComPtr<Iqor7zSizeSequentialOutStream> own;
  ASSERT_EQ(S_OK, s.QueryTo(kIID_Iqor7zSizeSequentialOutStream, own));
  TqorComPtr<IStreamGetSize> getSize;
  ASSERT_EQ(S_OK, own.QueryTo(kIID_IStreamGetSize, getSize));
  TqorComPtr<ISequentialOutStream> seq;
  ASSERT_EQ(S_OK, getSize.QueryTo(kIID_ISequentialOutStream, seq));
  UInt64 a = 0, b2 = 0;
  own->GetSize(&a);
  getSize->GetSize(&b2);
  EXPECT_EQ(10u, a);
  EXPECT_EQ(10u, b2);

  auto target = Make<TFakeOutStream>();
  // Unlike the progress stream, this one starts its count again with each new target: the 10 bytes
  // from before are gone, and the 4 written next give a size of 4.
  own->SetStream(target.Get());
  own->GetSize(&a);
  EXPECT_EQ(0u, a);
  seq->Write(b, 4, nullptr);
  getSize->GetSize(&b2);
  EXPECT_EQ(4u, b2);
  EXPECT_EQ(4u, target->Data.size());
  EXPECT_EQ(S_OK, getSize->GetSize(nullptr));
}

// ---------------------------------------------------------------------------
// The extraction chain: progress stream -> size stream -> host stream.

TEST(ProgressChain, ProgressOverSizeOverHostStream) {
  auto callback = Make<TFakeExtractCallback>();
  gNow = 0;
  Tqor7zProgress progress(callback.Get(), &FakeTick);
  progress.SetTotal(3000);
  TqorComPtr<Tqor7zSizeSequentialOutStream> size(new Tqor7zSizeSequentialOutStream(nullptr));
  TqorComPtr<Tqor7zProgressSequentialOutStream> chain(
      new Tqor7zProgressSequentialOutStream(&progress, nullptr));
  const Bytes data = Pattern(1000);
  for (int item = 0; item < 3; ++item) {
    auto host = Make<TFakeOutStream>();
    host->MaxChunk = 128;
    // Each item gets a new host stream under the same two wrappers. The size restarts with it and
    // reads 1000 for each item, while the progress count runs on over all three.
    size->SetStream(host.Get());
    chain->SetStream(size.Get());
    // One interval passes per item, so only the first 128-byte piece of each is reported: 128,
    // then 1000 + 128, then 2000 + 128. The Flush after the loop brings the 3000.
    gNow += 100;
    ASSERT_EQ(S_OK, WriteExact(chain.Get(), data.data(), 1000));
    UInt64 written = 0;
    size->GetSize(&written);
    EXPECT_EQ(1000u, written);
    EXPECT_EQ(data, host->Data);
  }
  EXPECT_EQ(S_OK, progress.Flush());
  EXPECT_EQ((std::vector<UInt64>{128, 1128, 2128, 3000}), Completed(*callback.Get()));
  // The size stream still holds the last host stream, and the chain holds the size stream. Both
  // pointers have to be reset before that host stream can go.
  size.Reset();
  chain.Reset();
  EXPECT_EQ(1, LiveObjects());  // only the callback is left
}

// ---------------------------------------------------------------------------
// Streams that claim to have moved more bytes than they were given.

TEST(ProgressStreams, OverclaimingStreamsFailAndCountNothing) {
  // Stores the data as its base does but adds 3 to the processed count, so a write of 10 claims
  // 13. Both wrappers must turn this into E_FAIL with a processed count of 0, or their totals
  // would exceed what the caller supplied.
  class TOverClaim : public TFakeOutStream {
   public:
    HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processed) override {
      HRESULT hr = TFakeOutStream::Write(data, size, processed);
      if (processed) *processed += 3;
      return hr;
    }
  };
  uint8_t b[10] = {};
  UInt32 n = 9;
  Tqor7zProgress progress(nullptr);
  {
    TqorComPtr<TOverClaim> target(new TOverClaim());
    TqorComPtr<Tqor7zSizeSequentialOutStream> s(new Tqor7zSizeSequentialOutStream(target.Get()));
    EXPECT_EQ(E_FAIL, s->Write(b, 10, &n));
    EXPECT_EQ(0u, n);
    UInt64 size = 9;
    s->GetSize(&size);
    EXPECT_EQ(0u, size);
  }
  {
    TqorComPtr<TOverClaim> target(new TOverClaim());
    TqorComPtr<Tqor7zProgressSequentialOutStream> s(
        new Tqor7zProgressSequentialOutStream(&progress, target.Get()));
    // Set again because the block above left it at 0, the very value expected below.
    n = 9;
    EXPECT_EQ(E_FAIL, s->Write(b, 10, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0u, progress.GetCompleted());
  }
}
