// Host faults: every call that open and extraction make to the host (the
// input stream's Seek and Read, the extract callback's SetTotal,
// SetCompleted, GetStream, PrepareOperation and SetOperationResult, the
// output stream's Write) fails in turn at each of its uses, with E_FAIL,
// E_ABORT and the cancel code 0x800704C7, for both formats. A failure of the
// host is never a data error: the method in progress returns exactly that
// code, the item in hand gets no result, nothing is called after it, the
// handler still works afterwards, and every object is released.
#include <gtest/gtest.h>

#include <map>

#include "tests/fakehost/HostSession.h"
#include "tests/support/PyzBuilder.h"

using namespace fakehost;

namespace {

const HRESULT kCodes[] = {E_FAIL, E_ABORT, kHResultCancelled};

// Large enough that inflating and copying take several reads and writes.
Bytes FaultPackage() {
  return BuildPackage(TPackageLayout({{"stored.bin", PatternBytes(100000, 1), 'b'},
                                      {"packed.dat", PatternBytes(200000, 2), 'x', true},
                                      {"main", CodeBytes(1000, 3), 's', true},
                                      {"mod", PatternBytes(60, 4), 'm'},
                                      {"opt", {}, 'o'}}));
}

Bytes FaultPyz() {
  return BuildPyz({{"big", 0, PatternBytes(200000, 1)},
                   {"pkg", 1, PatternBytes(300, 2)},
                   {"ns", 3, {}},
                   {"pkg.small", 0, PatternBytes(50, 3)}});
}

struct TFormat {
  const char* Name;
  GUID ClassID;
  Bytes Data;
};

std::vector<TFormat> Formats() {
  return {{"CArchive", kCArchiveClassID, FaultPackage()}, {"PYZ", kZlibArchiveClassID, FaultPyz()}};
}

// The uses of a call to fail: every one when there are few, else the first
// three, some in the middle and the last two.
std::vector<int> Uses(int count) {
  std::vector<int> uses;
  for (int i = 0; i < count; ++i)
    if (count <= 40 || i < 3 || i >= count - 2 || i % (count / 8 + 1) == 0) uses.push_back(i);
  return uses;
}

// One handler over one fake stream that delivers at most 16 KiB per Read
// (more reads than whole ones would take).
THarness OpenFormat(const TFormat& format, const TConfigureInput& configure = nullptr) {
  return OpenArchive(format.ClassID, format.Data, [&](TFakeInStream& s) {
    s.MaxChunk = 16384;
    if (configure) configure(s);
  });
}

// Releases everything; the handler must go with its last reference.
void Release(THarness& h, const std::string& what) {
  h.Archive->AddRef();
  EXPECT_EQ(1u, h.Archive->Release()) << what << ": the handler holds references to itself";
  EXPECT_EQ(0u, h.Archive.Detach()->Release()) << what;
  EXPECT_EQ(1, h.Stream->RefCount()) << what << ": the input stream is still referenced";
  h.Stream.Reset();
}

// The calls of an extraction without the progress reports.
std::vector<std::string> ItemCalls(const TFakeExtractCallback& cb) {
  std::vector<std::string> calls;
  for (const TCall& c : cb.Calls)
    if (c.Method != "SetCompleted") calls.push_back(c.Method);
  return calls;
}

void ExpectReleased(const TExtractOutcome& x, const std::string& what) {
  EXPECT_EQ(1, x.Callback->RefCount()) << what << ": the extract callback is still referenced";
  for (const auto& s : x.Callback->Streams)
    EXPECT_EQ(1, s.second->RefCount())
        << what << ": output stream " << s.first << " is still referenced";
}

// After a fault the handler is whole: a new extraction succeeds everywhere.
void ExpectStillWorks(THarness& h, UInt32 items, const std::string& what) {
  TExtractOutcome again = h.Extract(true);
  EXPECT_EQ(S_OK, again.Result) << what << ": the handler fails after the fault";
  EXPECT_EQ(std::vector<Int32>(items, kOK), again.Results()) << what;
}

// The counts of a clean run: stream calls during the open and in all, the
// callback's calls, each output stream's writes.
struct TCleanRun {
  int OpenSeeks = 0, OpenReads = 0, Seeks = 0, Reads = 0;
  UInt32 Items = 0;
  std::map<std::string, int> Calls;
  std::vector<int> Writes;  // per item, in extraction order
};

TCleanRun CleanRun(const TFormat& format, bool test) {
  TCleanRun run;
  const int live = LiveObjects();
  {
    THarness h = OpenFormat(format);
    EXPECT_EQ(S_OK, h.OpenResult) << format.Name;
    run.OpenSeeks = h.Stream->Seeks;
    run.OpenReads = h.Stream->Reads;
    run.Items = h.Count();
    TExtractOutcome x = h.Extract(test);
    EXPECT_EQ(S_OK, x.Result) << format.Name;
    EXPECT_EQ(std::vector<Int32>(run.Items, kOK), x.Results()) << format.Name;
    run.Seeks = h.Stream->Seeks;
    run.Reads = h.Stream->Reads;
    for (const char* m :
         {"SetTotal", "SetCompleted", "GetStream", "PrepareOperation", "SetOperationResult"})
      run.Calls[m] = x.Callback->Count(m);
    for (UInt32 i = 0; i < run.Items; ++i) {
      auto it = x.Callback->Streams.find(i);
      run.Writes.push_back(
          it == x.Callback->Streams.end() ? 0 : static_cast<int>(it->second->WriteSizes.size()));
    }
    Release(h, format.Name);
  }
  EXPECT_EQ(live, LiveObjects()) << format.Name;
  return run;
}

// A fault of the input stream: the n-th Seek or Read fails.
void StreamFault(const TFormat& format, const TCleanRun& clean, bool seek, int nth, HRESULT code) {
  const std::string what = std::string(format.Name) + ", " + (seek ? "Seek" : "Read") + " " +
                           std::to_string(nth) + " fails with " + HexResult(code);
  const int live = LiveObjects();
  {
    THarness h = OpenFormat(format, [&](TFakeInStream& s) {
      if (seek) {
        s.FailSeekAtCall = nth;
        s.SeekFailure = code;
      } else {
        s.FailReadAtCall = nth;
        s.ReadFailure = code;
      }
    });
    const int openUses = seek ? clean.OpenSeeks : clean.OpenReads;
    if (nth < openUses) {
      EXPECT_EQ(code, h.OpenResult) << what;
      EXPECT_EQ(0u, h.Count()) << what << ": items remain after a failed open";
      EXPECT_EQ(1, h.Stream->RefCount()) << what << ": a failed open keeps the stream";
    } else {
      ASSERT_EQ(S_OK, h.OpenResult) << what;
      TExtractOutcome x = h.Extract(true);
      EXPECT_EQ(code, x.Result) << what;
      // The item in hand gets no result, and nothing follows its failure.
      std::vector<std::string> calls = ItemCalls(*x.Callback.Get());
      EXPECT_LT(x.Results().size(), clean.Items) << what;
      ASSERT_FALSE(calls.empty()) << what;
      EXPECT_EQ("PrepareOperation", calls.back()) << what;
      ExpectReleased(x, what);
      EXPECT_EQ(2, h.Stream->RefCount()) << what << ": extraction keeps the stream";
      h.Stream->FailSeekAtCall = -1;
      h.Stream->FailReadAtCall = -1;
      ExpectStillWorks(h, clean.Items, what);
    }
    Release(h, what);
  }
  EXPECT_EQ(live, LiveObjects()) << what;
}

// A fault of the extract callback: the n-th call of a method fails.
void CallbackFault(const TFormat& format, const TCleanRun& clean, const std::string& method,
                   int nth, HRESULT code) {
  const std::string what = std::string(format.Name) + ", " + method + " " + std::to_string(nth) +
                           " fails with " + HexResult(code);
  const int live = LiveObjects();
  {
    THarness h = OpenFormat(format);
    ASSERT_EQ(S_OK, h.OpenResult) << what;
    TExtractOutcome x =
        h.Extract(false, [&](TFakeExtractCallback& cb) { cb.FailCall(method, nth, code); });
    // Progress reports come at most every 100 ms, so how many there are
    // depends on the clock: the fault counts only if its call was made.
    const bool reached = x.Callback->Count(method) > nth;
    if (method != "SetCompleted") {
      EXPECT_TRUE(reached) << what;
    }
    if (reached) {
      EXPECT_EQ(code, x.Result) << what;
      ASSERT_FALSE(x.Callback->Calls.empty()) << what;
      EXPECT_EQ(method, x.Callback->Calls.back().Method)
          << what << ": calls made after the failing one";
      EXPECT_LE(x.Results().size(), clean.Items) << what;
    } else {
      EXPECT_EQ(S_OK, x.Result) << what;
    }
    ExpectReleased(x, what);
    ExpectStillWorks(h, clean.Items, what);
    Release(h, what);
  }
  EXPECT_EQ(live, LiveObjects()) << what;
  (void)clean;
}

// A fault of an output stream: the n-th Write of the whole extraction fails.
void WriteFault(const TFormat& format, const TCleanRun& clean, int nth, HRESULT code) {
  // Which item's stream makes that write, and its how-manieth it is.
  UInt32 item = 0;
  int local = nth;
  while (item < clean.Items && local >= clean.Writes[item]) local -= clean.Writes[item++];
  ASSERT_LT(item, clean.Items);
  const std::string what = std::string(format.Name) + ", Write " + std::to_string(nth) + " (item " +
                           std::to_string(item) + ", write " + std::to_string(local) +
                           ") fails with " + HexResult(code);
  const int live = LiveObjects();
  {
    THarness h = OpenFormat(format);
    ASSERT_EQ(S_OK, h.OpenResult) << what;
    UInt32 created = 0;
    TExtractOutcome x = h.Extract(false, [&](TFakeExtractCallback& cb) {
      cb.ConfigureStream = [&](TFakeOutStream& s) {
        if (created++ == item) {
          s.FailAtCall = local;
          s.Failure = code;
        }
      };
    });
    // Raised, whether it came while writing a header, copying or inflating.
    EXPECT_EQ(code, x.Result) << what;
    EXPECT_EQ(item, x.Results().size()) << what;
    std::vector<std::string> calls = ItemCalls(*x.Callback.Get());
    ASSERT_FALSE(calls.empty()) << what;
    EXPECT_EQ("PrepareOperation", calls.back()) << what;
    ExpectReleased(x, what);
    ExpectStillWorks(h, clean.Items, what);
    Release(h, what);
  }
  EXPECT_EQ(live, LiveObjects()) << what;
}

}  // namespace

TEST(HostFaults, InputStreamSeekAndRead) {
  for (const TFormat& format : Formats()) {
    const TCleanRun clean = CleanRun(format, true);
    ASSERT_GT(clean.Seeks, clean.OpenSeeks) << format.Name << ": extraction seeks";
    ASSERT_GT(clean.Reads, clean.OpenReads + 4) << format.Name << ": extraction reads";
    for (bool seek : {true, false})
      for (int nth : Uses(seek ? clean.Seeks : clean.Reads))
        for (HRESULT code : kCodes) StreamFault(format, clean, seek, nth, code);
  }
}

TEST(HostFaults, ExtractCallback) {
  for (const TFormat& format : Formats()) {
    const TCleanRun clean = CleanRun(format, false);
    for (const auto& method : clean.Calls) {
      ASSERT_GT(method.second, 0) << format.Name << " " << method.first;
      for (int nth : Uses(method.second))
        for (HRESULT code : kCodes) CallbackFault(format, clean, method.first, nth, code);
    }
    // A progress report that the clean run may not have reached.
    for (HRESULT code : kCodes) CallbackFault(format, clean, "SetCompleted", 1, code);
  }
}

TEST(HostFaults, OutputStreamWrite) {
  for (const TFormat& format : Formats()) {
    const TCleanRun clean = CleanRun(format, false);
    int writes = 0;
    for (int w : clean.Writes) writes += w;
    ASSERT_GT(writes, int(clean.Items)) << format.Name;
    for (int nth : Uses(writes))
      for (HRESULT code : kCodes) WriteFault(format, clean, nth, code);
  }
}

TEST(HostFaults, ItemStreamReadsKeepTheHostsCode) {
  // Stored entries handed out as streams read the host's stream: its
  // failures come back from the item stream's Read unchanged.
  const TFormat format = Formats()[0];
  for (bool seek : {true, false}) {
    for (HRESULT code : kCodes) {
      const std::string what =
          std::string(seek ? "Seek" : "Read") + " fails with " + HexResult(code);
      const int live = LiveObjects();
      {
        THarness h = OpenFormat(format);
        ASSERT_EQ(S_OK, h.OpenResult);
        TqorComPtr<IInArchiveGetStream> getStream;
        ASSERT_EQ(S_OK, h.Archive.QueryTo(kIID_IInArchiveGetStream, getStream));
        TqorComPtr<ISequentialInStream> item;
        ASSERT_EQ(S_OK, getStream->GetStream(0, item.Receive()));
        Bytes buffer(4096);
        UInt32 got = 0;
        ASSERT_EQ(S_OK, item->Read(buffer.data(), 4096, &got));
        if (seek) {
          h.Stream->FailSeekAtCall = h.Stream->Seeks;
          h.Stream->SeekFailure = code;
        } else {
          h.Stream->FailReadAtCall = h.Stream->Reads;
          h.Stream->ReadFailure = code;
        }
        EXPECT_EQ(code, item->Read(buffer.data(), 4096, &got)) << what;
        EXPECT_EQ(0u, got) << what;
        // The next read goes on where the failed one left off.
        ASSERT_EQ(S_OK, item->Read(buffer.data(), 4096, &got)) << what;
        EXPECT_EQ(Bytes(format.Data.begin() + 4096, format.Data.begin() + 8192), buffer) << what;
        item.Reset();
        getStream.Reset();
        Release(h, what);
      }
      EXPECT_EQ(live, LiveObjects()) << what;
    }
  }
}

TEST(HostFaults, OpenCallbackNameFailureIsNotTheOpensFailure) {
  for (const TFormat& format : Formats()) {
    for (HRESULT code : kCodes) {
      const int live = LiveObjects();
      {
        THarness h(format.ClassID);
        ASSERT_EQ(S_OK, h.CreateResult);
        auto callback = Make<TFakeOpenCallback>();
        callback->NameResult = code;
        EXPECT_EQ(S_OK, h.Open(Make<TFakeInStream>(format.Data), callback.Get()))
            << HexResult(code);
        EXPECT_EQ(1, callback->RefCount());
        EXPECT_EQ(S_OK, h.Archive->Close());
      }
      EXPECT_EQ(live, LiveObjects());
    }
  }
}

TEST(HostFaults, TheSameFaultsThroughAWholeSession) {
  // The session's own rules (tests/fakehost/HostSession.h) hold with a
  // failing stream too: open and extraction answer the stream's code or
  // their usual results, never anything else.
  for (const TFormat& format : Formats()) {
    for (UInt64 at :
         {UInt64(0), UInt64(10), UInt64(format.Data.size() / 2), UInt64(format.Data.size() - 20)}) {
      for (HRESULT code : kCodes) {
        TSessionOptions options;
        options.ConfigureStream = [&](TFakeInStream& s) {
          s.FailReadAtByte = at;
          s.ReadFailure = code;
        };
        TSessionReport r = RunHostSession(format.ClassID, format.Data, options);
        EXPECT_TRUE(r.Ok()) << format.Name << " at " << at << ": " << r.Describe();
        EXPECT_TRUE(r.OpenResult == code || r.OpenResult == S_OK) << r.Describe();
      }
    }
  }
}
