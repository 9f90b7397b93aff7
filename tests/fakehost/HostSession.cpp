/*
 * Drives an archive handler through a whole host session and records broken rules as faults
 * instead of stopping at them. RunHostSession makes the report, lets a TSession run the steps,
 * then compares the number of live objects with the one taken before. The order of steps matters:
 * the property tables are read first, CheckItems uses them and stores the listed sizes, and the
 * stream and extraction passes compare with those sizes. The fake stream and callbacks log what
 * the handler asks of them, so CheckExtraction can replay the calls and WithinBudget can bound the
 * work.
 */
#include "tests/fakehost/HostSession.h"

#include <cstring>
#include <initializer_list>
#include <set>

namespace fakehost {

namespace {

// What the host passes with -t<Name>.
const UInt64 kMaxCheckStart = 8388608;

std::string At(const std::string& what, UInt32 index) {
  return what + " of item " + std::to_string(index);
}

// Filled by CheckItems and read by the stream and extract passes. HasSize tells a listed size of 0
// from no listed size, and without it the size checks are skipped.
struct TItemFacts {
  bool HasSize = false;
  UInt64 Size = 0;
};

// Good for one Run, which gives up the handler at its end. The report and the options are held by
// reference, so both must outlive the session.
class TSession {
 public:
  TSession(TSessionReport& report, const TSessionOptions& options) : R(report), O(options) {}

  void Run(const GUID& classID, const uint8_t* data, size_t size);

 private:
  void Fault(const std::string& what) {
    // The first 32 faults are kept and later ones dropped, so a fault repeated for thousands of
    // items cannot flood the report.
    if (R.Faults.size() < 32) R.Faults.push_back(what);
  }
  void Expect(bool ok, const std::string& what) {
    if (!ok) Fault(what);
  }
  // A result the input stream's own failures may explain.
  bool StreamFailure(HRESULT hr) const { return FailureCodes.count(hr) != 0; }

  void CheckTables();
  void CheckArchiveProperties();
  void CheckItems(UInt32 count);
  void CheckRawProps(UInt32 count);
  void ReadItemStreams();
  void CheckExtraction(TFakeExtractCallback& cb, HRESULT hr, const std::vector<UInt32>& order,
                       Int32 mode, const char* what);
  void TestAll();
  void ExtractAll();
  void ExtractList();
  void CheckClosed();
  TqorComPtr<TFakeExtractCallback> NewExtractCallback() const {
    auto cb = Make<TFakeExtractCallback>();
    cb->OfferPassword = O.OfferPassword;
    cb->Password = O.Password;
    return cb;
  }

  TSessionReport& R;
  const TSessionOptions& O;
  TqorComPtr<IInArchive> Archive;
  TqorComPtr<TFakeInStream> Stream;
  // Result codes that the configured stream failures may cause, collected in Run before Open.
  // While the set is empty, a failing call is a fault and repeated reads and opens must agree.
  std::set<HRESULT> FailureCodes;
  std::vector<std::pair<PROPID, VARTYPE>> ItemTable, ArchiveTable;
  // Indexed by item number, with one entry per item that Run counted.
  std::vector<TItemFacts> Facts;
  // The last item stream that ReadItemStreams obtained, held past Close so that Run can check that
  // it still works then.
  TqorComPtr<ISequentialInStream> KeptItemStream;
};

bool IsItemResult(Int32 r) {
  return r == kOK || r == kDataError || r == kUnexpectedEnd || r == kUnsupportedMethod ||
         r == kCRCError || r == kWrongPassword;
}

// VT_EMPTY counts as known because a property may have no value. CheckTables rules it out
// separately for the declared types.
bool IsKnownType(VARTYPE vt) {
  return vt == VT_EMPTY || vt == VT_BSTR || vt == VT_UI4 || vt == VT_UI8 || vt == VT_BOOL ||
         vt == VT_FILETIME;
}

// Later steps rest on earlier ones: the tables come before the properties, CheckItems before the
// passes that use Facts, and all item streams must be gone before the reference counts are checked
// at the end.
void TSession::Run(const GUID& classID, const uint8_t* data, size_t size) {
  HRESULT hr = CreateHandler(classID, Archive);
  if (hr != S_OK || !Archive) {
    Fault("CreateObject answered " + HexResult(hr));
    return;
  }
  Stream = Make<TFakeInStream>(Bytes(data, data + size));
  // Has to come before the failure fields are read below, since this function is what sets them.
  if (O.ConfigureStream) O.ConfigureStream(*Stream.Get());
  const TFakeInStream& s = *Stream.Get();
  // All bits set, or a negative call number, means that no such failure is configured. Otherwise
  // the code the stream will answer becomes an accepted result.
  if (s.FailReadAtByte != ~0ull || s.FailReadAtCall >= 0) FailureCodes.insert(s.ReadFailure);
  if (s.FailSeekAtCall >= 0) FailureCodes.insert(s.SeekFailure);
  if (s.OverReport != 0) FailureCodes.insert(E_FAIL);

  if (O.ListModules) {
    TqorComPtr<ISetProperties> props;
    const wchar_t* name = L"pyz";
    // SetProperties takes parallel arrays of names and values; here each is a single variable
    // passed by address with a count of 1. Zeroed, the value is VT_EMPTY: the name is given
    // without a value.
    PROPVARIANT on;
    // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
    // cppcheck-suppress memsetClassFloat
    std::memset(&on, 0, sizeof(on));
    Expect(Archive.QueryTo(kIID_ISetProperties, props) == S_OK &&
               props->SetProperties(&name, &on, 1) == S_OK,
           "the pyz property was not taken");
  }

  auto openCallback = Make<TFakeOpenCallback>();
  openCallback->HasName = true;
  openCallback->Name = L"input.bin";
  R.OpenResult = Archive->Open(Stream.Get(), &kMaxCheckStart, openCallback.Get());
  // S_FALSE is the ordinary answer for input that is not of this format, so it is no fault. Other
  // codes need a configured stream failure to explain them.
  Expect(R.OpenResult == S_OK || R.OpenResult == S_FALSE || StreamFailure(R.OpenResult),
         "Open answered " + HexResult(R.OpenResult));
  // The one reference left is the local pointer's. A handler that kept the callback would show 2
  // here.
  Expect(openCallback->RefCount() == 1, "the open callback is still referenced after Open");
  openCallback.Reset();

  // A start value no real archive here would reach: a handler that answers S_OK without writing
  // the count is caught by the checks below.
  UInt32 count = 0xDEADBEEF;
  Expect(Archive->GetNumberOfItems(&count) == S_OK, "GetNumberOfItems failed");
  if (R.OpenResult != S_OK) {
    Expect(count == 0, "items remain after a refused open");
    // After a refused open the remaining checks go on with no items, so they still ask for index 0
    // as the first one beyond the end.
    count = 0;
  }
  // An item is at least a few bytes of its table: more items than input
  // bytes would be a count taken from a claim, not from the data.
  Expect(count <= size, "more items than input bytes: " + std::to_string(count));
  R.Items = count;

  CheckTables();
  CheckArchiveProperties();
  CheckItems(count);
  CheckRawProps(count);
  if (R.OpenResult == S_OK) {
    if (O.ReadItemStreams) ReadItemStreams();
    if (O.TestAll) TestAll();
    if (O.ExtractAll) ExtractAll();
    if (O.ExtractList) ExtractList();
  }

  Expect(Archive->Close() == S_OK, "Close failed");
  CheckClosed();
  if (KeptItemStream) {
    // An item stream outlives the handler's close.
    TqorComPtr<IInStream> seekable;
    if (KeptItemStream.QueryTo(kIID_IInStream, seekable) == S_OK && seekable) {
      // Starts at 1 so that a Seek that succeeds without writing the new position is noticed.
      UInt64 position = 1;
      Expect(seekable->Seek(0, STREAM_SEEK_SET_, &position) == S_OK && position == 0,
             "an item stream cannot seek after Close");
      uint8_t byte = 0;
      UInt32 got = 0;
      HRESULT readHr = seekable->Read(&byte, 1, &got);
      Expect(readHr == S_OK || StreamFailure(readHr), "an item stream fails after Close");
    }
    // Must be released before the reference checks below, as an item stream may hold the input
    // stream.
    KeptItemStream.Reset();
  }

  if (O.Reopen) {
    // The second Open gets neither a search limit nor a callback, so it also shows that the
    // handler manages without them.
    HRESULT again = Archive->Open(Stream.Get(), nullptr, nullptr);
    UInt32 count2 = 0;
    Archive->GetNumberOfItems(&count2);
    // A configured failure may strike one open and not the other, so the two are compared only
    // when none is set.
    if (FailureCodes.empty()) {
      Expect(again == R.OpenResult, "a second Open answered " + HexResult(again) + ", the first " +
                                        HexResult(R.OpenResult));
      Expect(count2 == count, "a second Open lists " + std::to_string(count2) +
                                  " items, the first " + std::to_string(count));
    }
    Expect(Archive->Close() == S_OK, "Close after the second Open failed");
  }

  // References: the host's own and nothing else.
  Archive->AddRef();
  // Release returns the count that is left, so after the extra AddRef the answer is 1 when Archive
  // is the sole owner.
  Expect(Archive->Release() == 1, "the handler holds references to itself");
  Expect(Stream->RefCount() == 1, "the input stream is still referenced after Close");
  // Detach hands over the pointer's own reference, which makes this the last Release. Archive must
  // not be used after it.
  Expect(Archive.Detach()->Release() == 0, "the handler outlives its last Release");
  // The counters live in the stream and have to be copied before it is released.
  R.Reads = Stream->Reads;
  R.Seeks = Stream->Seeks;
  R.BytesRead = Stream->BytesRead;
  Stream.Reset();
}

void TSession::CheckTables() {
  auto table = [&](bool archive, std::vector<std::pair<PROPID, VARTYPE>>& rows) {
    UInt32 n = 0xDEADBEEF;
    HRESULT hr =
        archive ? Archive->GetNumberOfArchiveProperties(&n) : Archive->GetNumberOfProperties(&n);
    const char* which = archive ? "archive property" : "item property";
    // The limit keeps a wild count from turning the loop below into a very long one, and from
    // filling the table with rows.
    Expect(hr == S_OK && n < 256, std::string("the number of ") + which + "s");
    if (hr != S_OK || n >= 256) return;
    // Runs one past the end on purpose: with 5 rows, k goes from 0 to 5, and 5 must answer S_OK
    // with id 0 and no name.
    for (UInt32 k = 0; k <= n; ++k) {
      BSTR name = nullptr;
      // Neither start value is a valid answer, so an output left unwritten fails the checks below.
      PROPID id = 0xFFFF;
      VARTYPE vt = 0xFFFF;
      hr = archive ? Archive->GetArchivePropertyInfo(k, &name, &id, &vt)
                   : Archive->GetPropertyInfo(k, &name, &id, &vt);
      Expect(hr == S_OK, std::string(which) + " info failed");
      if (k < n) {
        Expect(IsKnownType(vt) && vt != VT_EMPTY, std::string(which) + " info of an odd type");
        rows.push_back({id, vt});
      } else {
        Expect(id == 0 && name == nullptr, std::string(which) + " info beyond the table");
      }
      // The name belongs to the caller, and it is freed for the index beyond the table too, should
      // one come back.
      if (name) SysFreeString(name);
    }
  };
  table(false, ItemTable);
  table(true, ArchiveTable);
}

void TSession::CheckArchiveProperties() {
  // Starts with the declared rows and adds ids that may not be in the table. VT_EMPTY as the
  // expected type means that any known type will do. An id that is in both lists is simply asked
  // twice.
  std::vector<std::pair<PROPID, VARTYPE>> asked = ArchiveTable;
  for (PROPID id : std::initializer_list<PROPID>{kpidError, kpidErrorType, kpidErrorFlags,
                                                 kpidWarningFlags, kpidWarning, kpidMainSubfile,
                                                 kpidPath, kpidNoProperty, PROPID(44), PROPID(63)})
    asked.push_back({id, VT_EMPTY});
  for (const auto& row : asked) {
    TPropVariant v;
    HRESULT hr = Archive->GetArchiveProperty(row.first, &v);
    Expect(hr == S_OK, "archive property " + std::to_string(row.first) + " failed");
    Expect(IsKnownType(v->vt), "archive property of an odd type");
    if (row.second != VT_EMPTY)
      Expect(v->vt == VT_EMPTY || v->vt == row.second,
             "archive property " + std::to_string(row.first) + " not of its table's type");
  }
}

// Asks each item for the declared properties and a few more, and stores the sizes for later
// passes. With 3 items it asks for 0 to 3, and index 3 must answer S_OK with an empty value.
void TSession::CheckItems(UInt32 count) {
  Facts.assign(count, TItemFacts());
  std::vector<std::pair<PROPID, VARTYPE>> asked = ItemTable;
  for (PROPID id : std::initializer_list<PROPID>{kpidPath, kpidIsDir, kpidName, kpidNoProperty,
                                                 kpidComment, PROPID(0x7FFF)})
    asked.push_back({id, VT_EMPTY});
  // Every item, and the first index beyond them.
  for (UInt32 i = 0; i <= count; ++i) {
    for (const auto& row : asked) {
      TPropVariant v;
      HRESULT hr = Archive->GetProperty(i, row.first, &v);
      Expect(hr == S_OK, At("property", i) + " failed");
      if (i == count) {
        Expect(v->vt == VT_EMPTY, "a property answered beyond the item count");
        // Facts has no entry for the index beyond the items, so the checks below must not be
        // reached for it.
        continue;
      }
      Expect(IsKnownType(v->vt), At("property of an odd type", i));
      if (row.second != VT_EMPTY)
        Expect(v->vt == VT_EMPTY || v->vt == row.second, At("property not of its table's type", i));
      if (row.first == kpidPath)
        Expect(v->vt == VT_BSTR && SysStringLen(v->bstrVal) != 0, At("no path", i));
      if (row.first == kpidIsDir) Expect(v->vt == VT_BOOL, At("no directory flag", i));
      // The size is not among the added ids, so it is known only when the handler's own table
      // lists it. A size of another type leaves HasSize false.
      if (row.first == kpidSize && v->vt == VT_UI8) {
        Facts[i].HasSize = true;
        Facts[i].Size = v->uhVal.QuadPart;
      }
    }
  }
}

void TSession::CheckRawProps(UInt32 count) {
  TqorComPtr<IArchiveGetRawProps> raw;
  // The interface is optional: a handler without it passes.
  if (Archive.QueryTo(kIID_IArchiveGetRawProps, raw) != S_OK || !raw) return;
  UInt32 n = 0;
  Expect(raw->GetNumRawProps(&n) == S_OK, "GetNumRawProps failed");
  // Looks at the first 64 items at most, so an archive with many items does not make this check
  // slow.
  for (UInt32 i = 0; i < count && i < 64; ++i) {
    UInt32 parent = 0, parentType = 0;
    Expect(raw->GetParent(i, &parent, &parentType) == S_OK, At("GetParent", i));
    // All bits set means that the item has no parent; any other value must be an index in the
    // list.
    Expect(parent == 0xFFFFFFFF || parent < count, At("a parent beyond the items", i));
    const void* data = nullptr;
    UInt32 dataSize = 0, propType = 0;
    Expect(raw->GetRawProp(i, kpidName, &data, &dataSize, &propType) == S_OK, At("GetRawProp", i));
  }
}

void TSession::ReadItemStreams() {
  TqorComPtr<IInArchiveGetStream> getStream;
  if (Archive.QueryTo(kIID_IInArchiveGetStream, getStream) != S_OK || !getStream) return;
  // Counted only once the interface is there, because WithinBudget allows work for each pass that
  // really ran.
  ++R.Passes;
  Bytes buffer(65536);
  for (UInt32 i = 0; i < R.Items; ++i) {
    TqorComPtr<ISequentialInStream> s;
    HRESULT hr = getStream->GetStream(i, s.Receive());
    // S_FALSE is how a handler says that an item has no stream, and then the pointer must stay
    // null.
    if (hr == S_FALSE) {
      Expect(!s, At("a stream with S_FALSE", i));
      continue;
    }
    // S_OK without a stream ends up here too and is judged by the same test as a failure code.
    if (hr != S_OK || !s) {
      Expect(StreamFailure(hr), At("GetStream answered " + HexResult(hr), i));
      continue;
    }
    // Odd and whole-buffer request sizes in turn.
    const UInt32 chunk = i % 2 ? 65536 : 777;
    UInt64 total = 0;
    // The first 16 bytes at most are kept, to compare with a second read after seeking back.
    uint8_t first[16];
    UInt32 firstCount = 0;
    for (;;) {
      UInt32 got = 0;
      hr = s->Read(buffer.data(), chunk, &got);
      if (hr != S_OK) {
        Expect(StreamFailure(hr), At("item stream Read answered " + HexResult(hr), i));
        break;
      }
      // Checked before the bytes are touched: with a larger count, the copy below could read past
      // the end of the buffer.
      if (got > chunk) {
        Fault(At("item stream delivered more than asked", i));
        break;
      }
      if (got == 0) break;
      for (UInt32 k = 0; k < got && firstCount < sizeof(first); ++k)
        first[firstCount++] = buffer[k];
      total += got;
      // Ends the loop as well as reporting, so a stream that never stops is cut off at the first
      // read past its listed size.
      if (Facts[i].HasSize && total > Facts[i].Size) {
        Fault(At("item stream longer than the listed size", i));
        break;
      }
    }
    TqorComPtr<IStreamGetSize> sized;
    if (s.QueryTo(kIID_IStreamGetSize, sized) == S_OK && sized) {
      UInt64 n = 0;
      Expect(sized->GetSize(&n) == S_OK, At("item stream GetSize", i));
      if (Facts[i].HasSize)
        Expect(n == Facts[i].Size, At("item stream size differs from the list", i));
    }
    TqorComPtr<IInStream> seekable;
    // Skipped for an empty stream, which has nothing to compare, and when failures are configured,
    // since one may strike the second read.
    if (firstCount != 0 && FailureCodes.empty() && s.QueryTo(kIID_IInStream, seekable) == S_OK &&
        seekable) {
      UInt64 position = 1;
      Expect(seekable->Seek(0, STREAM_SEEK_SET_, &position) == S_OK && position == 0,
             At("item stream seek to 0", i));
      uint8_t again[16];
      UInt32 got = 0;
      UInt32 want = firstCount;
      UInt32 have = 0;
      // Short reads are allowed and added up: if the stream gives 5 bytes at a time, have goes 5,
      // 10, 15, 16. A read that brings nothing or fails ends the loop with have below want.
      while (have < want && seekable->Read(again + have, want - have, &got) == S_OK && got != 0)
        have += got;
      Expect(have == want && std::memcmp(first, again, want) == 0,
             At("item stream reads differently the second time", i));
    }
    // Replaces the stream kept from the item before, so the last one obtained remains, even if
    // reading it failed.
    KeptItemStream = s;
  }
  TqorComPtr<ISequentialInStream> beyond;
  HRESULT hr = getStream->GetStream(R.Items, beyond.Receive());
  Expect(hr == S_FALSE && !beyond, "GetStream beyond the item count answered " + HexResult(hr));
}

// Judges one Extract by its result and by the log of callback calls. order lists the item indexes
// in the order they should be asked for, duplicates included, and mode is the ask mode of the
// call.
void TSession::CheckExtraction(TFakeExtractCallback& cb, HRESULT hr,
                               const std::vector<UInt32>& order, Int32 mode, const char* what) {
  std::vector<Int32> results = cb.Results();
  std::string name(what);
  if (hr == S_OK) {
    Expect(results.size() == order.size(), name + ": not one result per item");
  } else {
    Expect(StreamFailure(hr), name + " answered " + HexResult(hr));
    // A failed call must have stopped before the end: for 3 items, 2 results are fine and 3 are a
    // fault. An empty list has no item to stop at and is exempt.
    Expect(results.size() < order.size() || order.empty(), name + ": failed after every item");
  }
  for (Int32 r : results)
    Expect(IsItemResult(r), name + ": an odd item result " + std::to_string(r));
  // The host's calls, item by item: GetStream, PrepareOperation,
  // SetOperationResult, with SetCompleted anywhere; SetTotal first.
  size_t item = 0;
  bool first = true;
  // 0 between items, 1 after GetStream, 2 after PrepareOperation, and back to 0 with
  // SetOperationResult. A log of GetStream, SetOperationResult is a fault because the stage is
  // still 1.
  int stage = 0;
  int passwords = 0;
  // The mode the current item was asked for in, which may be skip although the call's mode is
  // another. PrepareOperation is compared with it.
  Int32 asked = mode;
  for (const TCall& call : cb.Calls) {
    if (first) {
      Expect(call.Method == "SetTotal", name + ": SetTotal is not the first call");
      first = false;
      continue;
    }
    if (call.Method == "SetCompleted") continue;
    if (call.Method == "CryptoGetTextPassword") {
      // Asked for while an item is under way, and once per call.
      Expect(stage == 2, name + ": the password asked for outside an item");
      Expect(++passwords == 1, name + ": the password asked for more than once");
      continue;
    }
    if (call.Method == "SetTotal") {
      Fault(name + ": SetTotal twice");
    } else if (call.Method == "GetStream") {
      Expect(stage == 0, name + ": GetStream out of turn");
      // The bound is tested first, so a GetStream after the last item is a fault and does not read
      // past order.
      Expect(item < order.size() && call.Arg == order[item],
             name + ": GetStream of the wrong item");
      // An item may be asked for in skip mode (one that stands for a fact,
      // not a file); otherwise in the mode of the call.
      Expect(call.Mode == mode || call.Mode == kSkip, name + ": GetStream with the wrong ask mode");
      asked = call.Mode;
      stage = 1;
    } else if (call.Method == "PrepareOperation") {
      Expect(stage == 1, name + ": PrepareOperation out of turn");
      Expect(call.Arg == UInt64(asked) || call.Arg == UInt64(kSkip),
             name + ": PrepareOperation with the wrong ask mode");
      stage = 2;
    } else if (call.Method == "SetOperationResult") {
      Expect(stage == 2, name + ": SetOperationResult out of turn");
      stage = 0;
      // Moves on with the result and not with GetStream, so an item asked for twice without a
      // result is compared with the same entry again.
      ++item;
    }
  }
  Expect(cb.RefCount() == 1, name + ": the extract callback is still referenced");
  // The callback's map holds one reference to each output stream; more would be the handler's.
  for (const auto& entry : cb.Streams)
    Expect(entry.second->RefCount() == 1, name + ": an output stream is still referenced");
}

void TSession::TestAll() {
  ++R.Passes;
  auto cb = NewExtractCallback();
  // As 7-Zip does in test mode: S_OK without a stream.
  cb->StreamAnswer = TFakeExtractCallback::TStreamAnswer::Null;
  // A null list with a count of all bits set asks for all items, and 1 selects test mode.
  R.TestResult = Archive->Extract(nullptr, 0xFFFFFFFF, 1, cb.Get());
  R.TestResults = cb->Results();
  std::vector<UInt32> order(R.Items);
  for (UInt32 i = 0; i < R.Items; ++i) order[i] = i;
  CheckExtraction(*cb.Get(), R.TestResult, order, kTest, "test");
}

void TSession::ExtractAll() {
  ++R.Passes;
  auto cb = NewExtractCallback();
  // Only the byte counts are used in this pass, so the data itself is not kept in memory.
  cb->ConfigureStream = [](TFakeOutStream& s) { s.KeepData = false; };
  R.ExtractResult = Archive->Extract(nullptr, 0xFFFFFFFF, 0, cb.Get());
  R.ExtractResults = cb->Results();
  std::vector<UInt32> order(R.Items);
  for (UInt32 i = 0; i < R.Items; ++i) order[i] = i;
  CheckExtraction(*cb.Get(), R.ExtractResult, order, kExtract, "extract");
  for (const auto& entry : cb->Streams) R.BytesWritten += entry.second->BytesTaken;
  // Items asked for in skip mode stand for facts, not files: nothing is
  // written for them, whatever size they list.
  std::vector<bool> skipped(R.Items, false);
  for (const TCall& call : cb->Calls)
    if (call.Method == "GetStream" && call.Mode == kSkip && call.Arg < R.Items)
      skipped[static_cast<size_t>(call.Arg)] = true;
  for (UInt32 i = 0; i < R.ExtractResults.size(); ++i) {
    // Results are matched to items by position, which holds because this pass asks for the items
    // in ascending order.
    if (R.ExtractResults[i] != kOK || !Facts[i].HasSize || skipped[i]) continue;
    auto it = cb->Streams.find(i);
    // An item reported OK without any stream counts as 0 bytes, which is right only if its listed
    // size is 0.
    UInt64 written = it == cb->Streams.end() ? 0 : it->second->BytesTaken;
    Expect(written == Facts[i].Size,
           At("an item reported OK with " + std::to_string(written) + " bytes written, listed " +
                  std::to_string(Facts[i].Size),
              i));
  }
  if (R.TestResult == S_OK && R.ExtractResult == S_OK)
    Expect(R.TestResults == R.ExtractResults, "test and extract give different item results");
}

void TSession::ExtractList() {
  if (R.Items == 0) return;
  ++R.Passes;
  // Goes backwards and repeats an index: with 5 items it is 4, 0, 4, and with one item 0, 0, 0. A
  // handler that relies on ascending order or on state left by the last item shows it here.
  const std::vector<UInt32> order = {R.Items - 1, 0, R.Items - 1};
  auto cb = NewExtractCallback();
  HRESULT hr = Archive->Extract(order.data(), UInt32(order.size()), 1, cb.Get());
  CheckExtraction(*cb.Get(), hr, order, kTest, "index list");
  // The size test also covers a session without the test pass, where TestResult is S_OK by default
  // but the result list is empty.
  if (hr == S_OK && R.TestResult == S_OK && R.TestResults.size() == R.Items) {
    std::vector<Int32> expected = {R.TestResults[R.Items - 1], R.TestResults[0],
                                   R.TestResults[R.Items - 1]};
    Expect(cb->Results() == expected, "an item's result depends on the items before it");
  }
  // The good index comes first on purpose: the whole list must be checked before the first
  // callback call, so not even SetTotal may be logged.
  const UInt32 bad[] = {0, R.Items};
  auto badCb = Make<TFakeExtractCallback>();
  hr = Archive->Extract(bad, 2, 1, badCb.Get());
  Expect(hr == E_INVALIDARG && badCb->Calls.empty(),
         "an index beyond the items answered " + HexResult(hr) + " after " +
             std::to_string(badCb->Calls.size()) + " calls");
}

// A closed handler must answer like an empty one: no items, empty properties, and an Extract that
// is refused before it calls the host.
void TSession::CheckClosed() {
  UInt32 count = 1;
  Expect(Archive->GetNumberOfItems(&count) == S_OK && count == 0, "items remain after Close");
  TPropVariant v;
  Expect(Archive->GetProperty(0, kpidPath, &v) == S_OK && v->vt == VT_EMPTY,
         "a path answered after Close");
  auto cb = Make<TFakeExtractCallback>();
  HRESULT hr = Archive->Extract(nullptr, 0xFFFFFFFF, 1, cb.Get());
  Expect(hr == E_INVALIDARG && cb->Calls.empty(), "Extract after Close answered " + HexResult(hr));
}

}  // namespace

// With 2 items and 4 passes there are 4 + 5 * 5 = 29 units. An input of 100 bytes then allows 29 *
// 116 = 3364 bytes read. The 16 added to the size leave some room even for an empty input.
bool TSessionReport::WithinBudget() const {
  // Units of work: the two opens, the first bytes read again, and every item
  // of every pass (plus the index list's three).
  const UInt64 units = 4 + UInt64(Items + 3) * UInt64(Passes + 1);
  // Every read-through of the input reads at most all of it.
  if (BytesRead > units * (InputSize + 16)) return false;
  // Reads that bring nothing: a handful per unit.
  if (UInt64(Reads) > BytesRead + 16 * units) return false;
  // Seeks are tied to reads, which the line above has already bounded; in the example, 464 more
  // seeks than reads are allowed.
  if (UInt64(Seeks) > UInt64(Reads) + 16 * units) return false;
  return true;
}

std::string TSessionReport::Describe() const {
  std::string text = "open " + HexResult(OpenResult) + ", " + std::to_string(Items) +
                     " items, test " + HexResult(TestResult) + ", extract " +
                     HexResult(ExtractResult) + ", " + std::to_string(Reads) + " reads, " +
                     std::to_string(Seeks) + " seeks, " + std::to_string(BytesRead) +
                     " bytes read of " + std::to_string(InputSize);
  for (const auto& f : Faults) text += "\n  fault: " + f;
  return text;
}

TSessionReport RunHostSession(const GUID& classID, const uint8_t* data, size_t size,
                              const TSessionOptions& options) {
  TSessionReport report;
  report.InputSize = size;
  // Taken before the session makes anything, so objects held by the caller do not count as leaks.
  const int live = LiveObjects();
  {
    // The inner scope destroys the session, and with it the pointers it still holds, before the
    // objects are counted again.
    TSession session(report, options);
    session.Run(classID, data, size);
  }
  if (LiveObjects() != live && report.Faults.size() < 32)
    report.Faults.push_back(std::to_string(LiveObjects() - live) + " host objects never released");
  return report;
}

}  // namespace fakehost
