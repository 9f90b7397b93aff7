// The handler base: interfaces, open and close, the lock, properties set by
// the host, property reporting, the extraction entry and the update stubs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "archive/qor7zArchive.h"
#include "tests/fakehost/FakeHost.h"

using namespace fakehost;

namespace {

// Drives the archive handler base through small formats and checks what a host would get back.
// TTestArchive overrides the base's Do slots to append an event to a TLog owned by the test, so a
// test can call a public method and then read which slots ran and in what order. TStreamingArchive
// adds item streams and an update slot to it. NewArchive creates either one and attaches the log
// after construction. The log has to outlive the archive, because the destructor writes to it.
// Reference counts of the fakes show what the handler still holds.
struct TLog {
  std::vector<std::string> Events;
  int Destroyed = 0;
  // Compares whole event texts, so an event logged with an argument has to be asked for with it,
  // as in "getstream 1".
  int Count(const std::string& e) const {
    int n = 0;
    for (const auto& x : Events) n += x == e;
    return n;
  }
};

// ClosedHandler reads these rows back through GetPropertyInfo. The row count 2 is written out
// again in DoGetNumberOfProperties and DoGetPropertyInfo, so a new row means changing both.
const Tqor7zPropInfo kTestItemProps[] = {
    {kpidSize, VT_UI8, L""},
    {kpidComment, VT_BSTR, L"Note"},
};

// A format with every slot observable.
class TTestArchive : public Tqor7zArchive {
 public:
  QOR_ARCHIVE_CLASS(TTestArchive)
  static GUID GetFormatClassID() { return MakeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11); }

  // Null until NewArchive sets it. Event and the destructor check for that, so what happens during
  // construction leaves no trace in the log.
  TLog* Log = nullptr;
  // Anything but S_OK is raised from DoOpen, and the tests expect Open to return that same code,
  // S_FALSE included.
  HRESULT OpenResult = S_OK;
  // Runs inside DoOpen on the opening thread, before OpenResult is looked at, which lets a test
  // hold Open halfway.
  std::function<void()> DuringOpen;
  UInt32 Items = 3;
  UInt32 LastExtractCount = 0;
  bool LastTestMode = false;

  ~TTestArchive() override {
    if (Log) ++Log->Destroyed;
  }
  // Does nothing without a log, so the slots can call it at any time.
  void Event(const std::string& e) {
    if (Log) Log->Events.push_back(e);
  }
  // The event is logged before anything can fail, so a refused open still shows up as "open".
  void DoOpen(const UInt64*, IArchiveOpenCallback*) override {
    Event("open");
    if (DuringOpen) DuringOpen();
    if (OpenResult != S_OK) RaiseHResult(OpenResult);
  }
  void DoClose() override { Event("close"); }
  void DoGetNumberOfItems(UInt32* count) override { *count = Items; }
  // Gives a value for kpidSize and leaves the variant untouched for other properties, so a VT_UI8
  // answer proves that this slot was reached.
  void DoGetProperty(UInt32, PROPID propID, PROPVARIANT* value) override {
    Event("getproperty");
    if (propID == kpidSize) SetPropUInt64(value, 42);
  }
  // Logs the numeric id and sets no value: whatever value a host receives for an archive property
  // therefore comes from the base.
  void DoGetArchiveProperty(PROPID propID, PROPVARIANT*) override {
    Event("archiveproperty " + std::to_string(propID));
  }
  void DoGetNumberOfProperties(UInt32* count) override { *count = 2; }
  void DoGetPropertyInfo(UInt32 index, BSTR* name, PROPID* propID, VARTYPE* vt) override {
    AnswerPropInfo(kTestItemProps, 2, index, name, propID, vt);
  }
  // Keeps the count and the mode just as the base passes them on, and neither walks the indices
  // nor calls the callback.
  void DoExtract(const UInt32*, UInt32 count, bool testMode, IArchiveExtractCallback*) override {
    Event("extract");
    LastExtractCount = count;
    LastTestMode = testMode;
  }
  void DoInitProperties() override { Event("initproperties"); }
  // The base's warnings, as a format adds them.
  void Warn(const std::wstring& text) { AddWarning(text); }
  // Reads the base's field directly, so the warning tests need neither an open archive nor a
  // property query.
  const std::wstring& WarningText() const { return FWarning; }
};

// A format that offers item streams and writes archives.
class TStreamingArchive : public TTestArchive {
 public:
  QOR_ARCHIVE_CLASS(TStreamingArchive)
  static bool GetFormatUpdate() { return true; }

  // Item 0 has a stream and the others leave the pointer as it was, which the base reports as
  // S_FALSE. Detach hands the reference over to the caller, who must release it.
  void DoGetStream(UInt32 index, ISequentialInStream** stream) override {
    Event("getstream " + std::to_string(index));
    if (index == 0) {
      auto s = Make<TFakeInStream>(Bytes{1, 2, 3});
      *stream = s.Detach();
    }
  }
  // Reports the result as verified without writing anything, since the base fails an update that
  // ends without this call.
  void DoUpdate(TUpdateContext& update) override { update.SetVerified(); }
};

// The cast is unchecked and relies on ArchiveClassOf<T> creating a T. The log is attached after
// construction, so the first DoInitProperties goes unrecorded.
template <class T>
TqorComPtr<T> NewArchive(TLog* log) {
  T* a = static_cast<T*>(ArchiveClassOf<T>().Create());
  a->Log = log;
  return TqorComPtr<T>(a);
}

TqorComPtr<TFakeOpenCallback> NameCallback(const std::wstring& name) {
  auto cb = Make<TFakeOpenCallback>();
  cb->HasName = true;
  cb->Name = name;
  return cb;
}

// Asks for one interface and gives the reference straight back, so the object's count is unchanged
// afterwards. The out pointer starts as a non-null dummy: a refusal that forgot to clear it would
// fail the null check.
bool Answers(IUnknown* object, const GUID& iid) {
  void* out = reinterpret_cast<void*>(1);
  HRESULT hr = object->QueryInterface(iid, &out);
  if (hr == S_OK) {
    static_cast<IUnknown*>(out)->Release();
    return true;
  }
  EXPECT_EQ(E_NOINTERFACE, hr);
  EXPECT_EQ(nullptr, out);
  return false;
}

}  // namespace

// Compares a plain format with one that has streams and updates: IInArchiveGetStream and
// IOutArchive are answered for the second alone, and IArchiveOpenSeq is refused by both.
TEST(ArchiveBase, InterfacesAnsweredAndRefused) {
  TLog log;
  {
    auto plain = NewArchive<TTestArchive>(&log);
    IInArchive* in = plain.Get();
    for (const GUID& iid : {kIID_IUnknown, kIID_IInArchive, kIID_IArchiveGetRawProps,
                            kIID_ISetProperties, kIID_ISetCompressCodecsInfo})
      EXPECT_TRUE(Answers(in, iid));
    for (const GUID& iid : {kIID_IOutArchive, kIID_IArchiveOpenSeq, kIID_IInArchiveGetStream})
      EXPECT_FALSE(Answers(in, iid));

    auto streaming = NewArchive<TStreamingArchive>(&log);
    EXPECT_TRUE(Answers(static_cast<IInArchive*>(streaming.Get()), kIID_IInArchiveGetStream));
    EXPECT_TRUE(Answers(static_cast<IInArchive*>(streaming.Get()), kIID_IOutArchive));
    EXPECT_FALSE(Answers(static_cast<IInArchive*>(streaming.Get()), kIID_IArchiveOpenSeq));
    // Every interface pointer shares the one count.
    EXPECT_EQ(1, streaming->RefCount());
  }
  // Both archives share this log, and leaving the block dropped their last references.
  EXPECT_EQ(2, log.Destroyed);
}

TEST(ArchiveBase, ConstructionRunsInitPropertiesOnce) {
  TLog log;
  auto a = NewArchive<TTestArchive>(nullptr);
  a->Log = &log;
  EXPECT_EQ(0, log.Count("initproperties"));
  // (ran before Log was set; the next reset runs it again)
  EXPECT_EQ(S_OK, a->Close());
  // The order matters: the format lets go of its archive first, and its properties are reset after
  // that.
  EXPECT_EQ((std::vector<std::string>{"close", "initproperties"}), log.Events);
}

// Follows one handler through a good open, two failing ones, another good one and two closes, to
// show that a failure leaves it usable.
TEST(ArchiveBase, OpenClosesFirstAndDropsAFailedArchive) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  auto stream = Make<TFakeInStream>(Bytes(10));
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));
  EXPECT_TRUE(a->IsOpen());
  // Drops the events of the first open, so that the list below holds the second one alone.
  log.Events.clear();

  a->OpenResult = S_FALSE;
  EXPECT_EQ(S_FALSE, a->Open(stream.Get(), nullptr, nullptr));
  EXPECT_FALSE(a->IsOpen());
  // The first close and reset drop the archive that was still open. The second pair follows the
  // failed "open" and clears what it may have left behind.
  EXPECT_EQ(
      (std::vector<std::string>{"close", "initproperties", "open", "close", "initproperties"}),
      log.Events);

  a->OpenResult = E_OUTOFMEMORY;
  EXPECT_EQ(E_OUTOFMEMORY, a->Open(stream.Get(), nullptr, nullptr));
  a->OpenResult = S_OK;
  EXPECT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));
  EXPECT_EQ(S_OK, a->Close());
  // Closing a handler that is already closed succeeds as well.
  EXPECT_EQ(S_OK, a->Close());
  EXPECT_FALSE(a->IsOpen());
  // The one reference left is the test's own, so neither the failed opens nor the closes leaked
  // one.
  EXPECT_EQ(1, stream->RefCount());
  a.Reset();
  EXPECT_EQ(1, log.Destroyed);
}

TEST(ArchiveBase, DestructionClosesTheArchive) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  auto stream = Make<TFakeInStream>(Bytes(10));
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));
  log.Events.clear();
  // The "close" event comes from TTestArchive's own override. A virtual call made from the base's
  // destructor would no longer reach it, so the close has to run before the object is torn down.
  a.Reset();
  EXPECT_EQ(1, log.Count("close"));
  EXPECT_EQ(1, log.Destroyed);
  EXPECT_EQ(1, stream->RefCount());  // the handler let go of the stream
}

// The extension runs from the last dot of the last path part and is lower-cased, also beyond ASCII
// (0xC4 becomes 0xE4). In "C:dir.d\file" the dot belongs to the folder, so there is no extension,
// while ".pyz" is an extension as a whole.
TEST(ArchiveBase, ArchiveNameAndExtension) {
  struct Case {
    std::wstring name;
    std::wstring ext;
  };
  const Case cases[] = {
      {L"C:\\dir\\Archive.PYZ", L".pyz"},
      {L"dir/x.tar.gz", L".gz"},
      {L"noext", L""},
      {L".pyz", L".pyz"},
      {L"C:dir.d\\file", L""},
      {L"a:b.EXE", L".exe"},
      {std::wstring(L"x.") + wchar_t(0xC4), std::wstring(L".") + wchar_t(0xE4)},
  };
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  auto stream = Make<TFakeInStream>(Bytes(1));
  // One archive serves every row, so each name also has to replace the one before it.
  for (const auto& c : cases) {
    auto cb = NameCallback(c.name);
    ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, cb.Get()));
    EXPECT_EQ(c.name, a->ArchiveName());
    EXPECT_EQ(c.ext, a->ArchiveExt()) << Narrow(c.name);
  }
  // No callback, no volume interface, a failing or empty answer: the earlier
  // name stays.
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, NameCallback(L"keep.Me").Get()));
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));
  auto noVolume = Make<TFakeOpenCallback>();
  noVolume->OfferVolume = false;
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, noVolume.Get()));
  auto failing = NameCallback(L"other.x");
  // The callback does carry a name, "other.x", but answers with a failure, so that name must not
  // be taken over.
  failing->NameResult = E_FAIL;
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, failing.Get()));
  auto nameless = Make<TFakeOpenCallback>();
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nameless.Get()));
  EXPECT_EQ(L"keep.Me", a->ArchiveName());
  EXPECT_EQ(L".me", a->ArchiveExt());
  // The callback is held only while Open runs.
  EXPECT_EQ(1, failing->RefCount());
}

// A property query from another thread returns at once with S_OK and an empty value while Open
// holds the lock, instead of blocking until Open ends.
TEST(ArchiveBase, GetPropertyDoesNotWaitForTheLock) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  auto stream = Make<TFakeInStream>(Bytes(1));
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));

  // The first promise says that the opener is inside DoOpen, the second lets it go on. Together
  // they fix the order of the two threads without any sleeping.
  std::promise<void> inOpen, release;
  std::shared_future<void> released = release.get_future().share();
  a->DuringOpen = [&] {
    // On the thread holding the lock the property is answered.
    PROPVARIANT v;
    v.vt = VT_EMPTY;
    // Called from within DoOpen, so it would hang or come back empty if the lock did not admit the
    // thread that already owns it.
    EXPECT_EQ(S_OK, a->GetProperty(0, kpidSize, &v));
    EXPECT_EQ(VT_UI8, v.vt);
    inOpen.set_value();
    released.wait();
  };
  std::thread opener([&] { EXPECT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr)); });
  // Without this wait the query below could run before the opener has the lock, and would then be
  // answered normally.
  inOpen.get_future().wait();
  PROPVARIANT v;
  // Starts with a type other than VT_EMPTY, so the check below proves that the handler cleared the
  // value.
  v.vt = VT_UI4;
  EXPECT_EQ(S_OK, a->GetProperty(0, kpidSize, &v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  release.set_value();
  // The thread uses locals of this test by reference and must end before they do. Destroying a
  // std::thread that is still joinable would also terminate the process.
  opener.join();
  // The hook must not run twice: setting the inOpen promise a second time would throw.
  a->DuringOpen = nullptr;
  v.vt = VT_EMPTY;
  EXPECT_EQ(S_OK, a->GetProperty(0, kpidSize, &v));
  EXPECT_EQ(VT_UI8, v.vt);
}

// Property names match in either case, and a value of the wrong type or an unknown name gives
// E_INVALIDARG. "x" is accepted with an empty value as well as with a string.
TEST(ArchiveBase, SetProperties) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  // Splits the pairs into the two parallel arrays that SetProperties takes. Both vectors live
  // until the call has returned.
  auto run = [&](std::vector<std::pair<const wchar_t*, PROPVARIANT>> props) {
    std::vector<const wchar_t*> names;
    std::vector<PROPVARIANT> values;
    for (auto& p : props) {
      names.push_back(p.first);
      values.push_back(p.second);
    }
    return a->SetProperties(names.data(), values.data(), UInt32(props.size()));
  };
  PROPVARIANT ui4;
  ui4.vt = VT_UI4;
  ui4.ulVal = 1252;
  PROPVARIANT bstr;
  bstr.vt = VT_BSTR;
  bstr.bstrVal = nullptr;
  PROPVARIANT empty;
  empty.vt = VT_EMPTY;

  EXPECT_EQ(S_OK, run({{L"CP", ui4}}));
  EXPECT_EQ(1252u, a->CodePage());
  EXPECT_EQ(E_INVALIDARG, run({{L"cp", bstr}}));
  EXPECT_EQ(S_OK, run({{L"x", empty}}));
  EXPECT_EQ(S_OK, run({{L"X", bstr}}));
  EXPECT_EQ(E_INVALIDARG, run({{L"mt", ui4}}));
  ui4.ulVal = 866;
  EXPECT_EQ(E_INVALIDARG, run({{L"cp", ui4}, {L"bad", ui4}}));
  // Properties are applied in order and a later failure does not undo them: cp became 866 before
  // "bad" was refused.
  EXPECT_EQ(866u, a->CodePage());
  EXPECT_EQ(S_OK, run({}));
  // A call without properties puts the code page back to 0.
  EXPECT_EQ(0u, a->CodePage());
}

TEST(ArchiveBase, WarningsAddUpEachOnce) {
  // Each row adds its warnings in order to a fresh archive: a warning
  // already said is not said again, one that only contains or continues
  // another is.
  struct Case {
    const char* What;
    std::vector<std::wstring> Added;
    // Warnings are joined with "; ", and an empty one adds neither text nor separator. In the row
    // "x; a b" plus "a", the "a" follows a separator and is still new, as it only begins "a b";
    // searching the joined text for "; a" would lose it.
    std::wstring Text;
  };
  const Case cases[] = {
      {"one", {L"a b"}, L"a b"},
      {"two", {L"a b", L"c"}, L"a b; c"},
      {"the same warning twice", {L"a b", L"a b"}, L"a b"},
      {"the same warning after another", {L"x", L"a b", L"x", L"a b"}, L"x; a b"},
      {"found at offset 1", {L"xa b", L"a b"}, L"xa b; a b"},
      {"found at offset 2", {L"xya", L"a"}, L"xya; a"},
      {"the start of another", {L"a b", L"a"}, L"a b; a"},
      {"inside another, after its separator", {L"x; a b", L"a"}, L"x; a b; a"},
      {"an empty warning", {L"a", L""}, L"a"},
  };
  for (const Case& c : cases) {
    TLog log;
    auto a = NewArchive<TTestArchive>(&log);
    for (const std::wstring& text : c.Added) a->Warn(text);
    EXPECT_EQ(c.Text, a->WarningText()) << c.What;
  }
}

TEST(ArchiveBase, DecodeText) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  PROPVARIANT cp;
  cp.vt = VT_UI4;
  const wchar_t* name = L"cp";
  // ASSERT_EQ in here leaves the lambda, not the test, so a failed call is reported while the test
  // goes on.
  auto setCodePage = [&](UInt32 page) {
    cp.ulVal = page;
    ASSERT_EQ(S_OK, a->SetProperties(&name, &cp, 1));
  };
  setCodePage(65001);
  // The two UTF-8 bytes C3 A4 are one character: 3 * 64 + 0x24 = 0xE4.
  EXPECT_EQ(std::wstring(1, wchar_t(0xE4)), a->DecodeText(std::string("\xC3\xA4")));
  EXPECT_EQ(L"", a->DecodeText(std::string()));
  // Code page 0 and an unknown code page both use the ANSI code page.
  setCodePage(0);
  // The ANSI code page differs between machines, so its answer is taken as the reference here
  // instead of a fixed character.
  std::wstring ansi = a->DecodeText(std::string("\xE4"));
  ASSERT_EQ(1u, ansi.size());
  setCodePage(54321);
  EXPECT_EQ(ansi, a->DecodeText(std::string("\xE4")));
  setCodePage(866);
  EXPECT_EQ(std::wstring(1, wchar_t(0x440)), a->DecodeText(std::string("\xE0")));
}

// What a host gets from a handler with nothing open: mostly S_OK with empty answers, while
// GetStream is refused. Outputs start with dummy values such as 9 or VT_UI4, so the checks also
// prove that they were written.
TEST(PropertyReporting, ClosedHandler) {
  TLog log;
  auto a = NewArchive<TStreamingArchive>(&log);
  UInt32 n = 9;
  EXPECT_EQ(S_OK, a->GetNumberOfItems(&n));
  EXPECT_EQ(0u, n);
  PROPVARIANT v;
  v.vt = VT_UI4;
  EXPECT_EQ(S_OK, a->GetProperty(12345, kpidSize, &v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  EXPECT_EQ(S_OK, a->GetArchiveProperty(kpidComment, &v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  // The comment was not asked of the format while closed, whereas property 63 below is passed on
  // to it.
  EXPECT_EQ(0, log.Count("archiveproperty 28"));
  EXPECT_EQ(S_OK, a->GetArchiveProperty(63, &v));
  EXPECT_EQ(1, log.Count("archiveproperty 63"));
  ISequentialInStream* s = reinterpret_cast<ISequentialInStream*>(1);
  EXPECT_EQ(E_INVALIDARG, a->GetStream(0, &s));
  EXPECT_EQ(nullptr, s);
  UInt32 parent = 0, parentType = 7;
  EXPECT_EQ(S_OK, a->GetParent(0, &parent, &parentType));
  // 0xFFFFFFFF says that the item has no parent.
  EXPECT_EQ(0xFFFFFFFFu, parent);
  EXPECT_EQ(0u, parentType);
  // The column tables are constant: described while closed too.
  BSTR colName = reinterpret_cast<BSTR>(1);
  PROPID id = 0;
  VARTYPE vt = 0;
  EXPECT_EQ(S_OK, a->GetPropertyInfo(0, &colName, &id, &vt));
  EXPECT_EQ(nullptr, colName);
  EXPECT_EQ(kpidSize, id);
  EXPECT_EQ(VT_UI8, vt);
  EXPECT_EQ(S_OK, a->GetPropertyInfo(1, &colName, &id, &vt));
  ASSERT_NE(nullptr, colName);
  EXPECT_EQ(L"Note", std::wstring(colName));
  // The name was allocated for the caller, who has to free it.
  SysFreeString(colName);
  // Index 2 is one past the table: still S_OK, with a null name and id 0.
  EXPECT_EQ(S_OK, a->GetPropertyInfo(2, &colName, &id, &vt));
  EXPECT_EQ(nullptr, colName);
  EXPECT_EQ(0u, id);
  UInt32 raw = 5;
  EXPECT_EQ(S_OK, a->GetNumRawProps(&raw));
  EXPECT_EQ(0u, raw);
}

TEST(PropertyReporting, OpenHandler) {
  TLog log;
  auto a = NewArchive<TStreamingArchive>(&log);
  auto stream = Make<TFakeInStream>(Bytes(1));
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));
  UInt32 n = 0;
  EXPECT_EQ(S_OK, a->GetNumberOfItems(&n));
  EXPECT_EQ(3u, n);

  struct Case {
    PROPID id;
    VARTYPE vt;
  };
  // With nothing wrong, the two flag properties are numbers equal to 0 and the texts are empty.
  // VT_BOOL is expected in no row, so a variant left untouched would be noticed.
  for (Case c :
       {Case{kpidErrorFlags, VT_UI4}, Case{kpidWarningFlags, VT_UI4}, Case{kpidError, VT_EMPTY},
        Case{kpidErrorType, VT_EMPTY}, Case{kpidWarning, VT_EMPTY}, Case{kpidComment, VT_EMPTY}}) {
    PROPVARIANT v;
    v.vt = VT_BOOL;
    EXPECT_EQ(S_OK, a->GetArchiveProperty(c.id, &v));
    EXPECT_EQ(c.vt, v.vt) << c.id;
    if (v.vt == VT_UI4) {
      EXPECT_EQ(0u, v.ulVal);
    }
  }

  ISequentialInStream* s = nullptr;
  EXPECT_EQ(S_FALSE, a->GetStream(3, &s));  // index == count: not asked
  EXPECT_EQ(0, log.Count("getstream 3"));
  EXPECT_EQ(S_FALSE, a->GetStream(1, &s));  // no stream for that item
  EXPECT_EQ(1, log.Count("getstream 1"));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(S_OK, a->GetStream(0, &s));
  ASSERT_NE(nullptr, s);
  s->Release();
}

TEST(Extract, ArgumentChecks) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  auto cb = Make<TFakeExtractCallback>();
  UInt32 indices[] = {0};
  // Closed: refused even with valid arguments.
  EXPECT_EQ(E_INVALIDARG, a->Extract(indices, 1, 0, cb.Get()));
  auto stream = Make<TFakeInStream>(Bytes(1));
  ASSERT_EQ(S_OK, a->Open(stream.Get(), nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, a->Extract(indices, 1, 0, nullptr));
  // A null index list is refused with count 0, but accepted below with 0xFFFFFFFF, which asks for
  // every item.
  EXPECT_EQ(E_INVALIDARG, a->Extract(nullptr, 0, 0, cb.Get()));
  EXPECT_EQ(0, log.Count("extract"));

  EXPECT_EQ(S_OK, a->Extract(nullptr, 0xFFFFFFFF, 0, cb.Get()));
  // The format gets the special count unchanged and has to turn it into its item count itself.
  EXPECT_EQ(0xFFFFFFFFu, a->LastExtractCount);
  EXPECT_FALSE(a->LastTestMode);
  // An empty selection with a real pointer is valid and still reaches the format. The mode 2 shows
  // that test mode is any non-zero value, not just 1.
  EXPECT_EQ(S_OK, a->Extract(indices, 0, 2, cb.Get()));
  EXPECT_EQ(0u, a->LastExtractCount);
  EXPECT_TRUE(a->LastTestMode);
  EXPECT_EQ(2, log.Count("extract"));
}

TEST(Extract, FormatWithoutExtractionSlot) {
  class TBare : public Tqor7zArchive {
   public:
    QOR_ARCHIVE_CLASS(TBare)
    static GUID GetFormatClassID() { return MakeGuid(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9); }
  };
  // TBare overrides no slot at all, so the base's own defaults answer: Open fails with E_NOTIMPL
  // and the format name is the base's.
  TqorComPtr<Tqor7zArchive> a(static_cast<Tqor7zArchive*>(ArchiveClassOf<TBare>().Create()));
  auto stream = Make<TFakeInStream>(Bytes(1));
  EXPECT_EQ(E_NOTIMPL, a->Open(stream.Get(), nullptr, nullptr));
  EXPECT_FALSE(a->IsOpen());
  EXPECT_EQ(L"Tqor7zArchive", ArchiveClassOf<TBare>().GetFormatName());
}

namespace {

class TUpdateCallback : public TFakeObject,
                        public IArchiveUpdateCallback,
                        public IArchiveGetRawProps {
 public:
  QOR_IUNKNOWN_FORWARD
  bool OfferRawProps = true;
  HRESULT STDMETHODCALLTYPE SetTotal(UInt64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUpdateItemInfo(UInt32, Int32*, Int32*, UInt32*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetProperty(UInt32, PROPID, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStream(UInt32, ISequentialInStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetParent(UInt32, UInt32*, UInt32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRawProp(UInt32, PROPID, const void**, UInt32*, UInt32*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNumRawProps(UInt32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRawPropInfo(UInt32, BSTR*, PROPID*) override { return E_NOTIMPL; }

 protected:
  // The casts matter: each interface base has its own place in the object, and a caller uses the
  // returned void pointer as exactly the interface it asked for.
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IArchiveUpdateCallback))
      return static_cast<IArchiveUpdateCallback*>(this);
    if (OfferRawProps && SameGuid(iid, kIID_IArchiveGetRawProps))
      return static_cast<IArchiveGetRawProps*>(this);
    return TFakeObject::FindInterface(iid);
  }
};

}  // namespace

TEST(UpdateStubs, ANewArchiveIsRefusedWithItsReason) {
  TLog log;
  auto a = NewArchive<TStreamingArchive>(&log);
  auto out = Make<TFakeOutStream>();
  auto cb = Make<TUpdateCallback>();
  // Nothing was opened, so there is no archive to rewrite and the base refuses, although this
  // format's DoUpdate would succeed. The format gives no name of its own, hence Tqor7zArchive in
  // the message.
  EXPECT_EQ(E_NOTIMPL, a->UpdateItems(out.Get(), 0, cb.Get()));
  EXPECT_EQ("Tarn makes no new Tqor7zArchive archives: it rewrites what PyInstaller wrote, "
            "it does not freeze programs (open an existing one and change it)",
            a->UpdateRefusal());
  EXPECT_TRUE(out->Data.empty());
  EXPECT_EQ(1, cb->RefCount());
  UInt32 type = 9;
  EXPECT_EQ(S_OK, a->GetFileTimeType(&type));
  EXPECT_EQ(kFileTimeUnix, type);
}

namespace {

// Stands for a host with one codec and one hasher. Its reference count shows how many of the two
// interfaces a holder keeps.
class TCodecs : public TFakeObject, public ICompressCodecsInfo, public IHashers {
 public:
  QOR_IUNKNOWN_FORWARD
  bool OfferHashers = true;
  HRESULT STDMETHODCALLTYPE GetNumMethods(UInt32* n) override {
    *n = 1;
    return S_OK;
  }
  // Property 0 is the codec's id and property 1 its name, which the holder reads through
  // GetCodecID and GetCodecName.
  HRESULT STDMETHODCALLTYPE GetProperty(UInt32, PROPID propID, PROPVARIANT* value) override {
    if (propID == 0) SetPropUInt64(value, 0x040108);
    if (propID == 1) SetPropText(value, L"Deflate");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateDecoder(UInt32, const GUID*, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateEncoder(UInt32, const GUID*, void**) override {
    return E_NOTIMPL;
  }
  UInt32 STDMETHODCALLTYPE GetNumHashers() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetHasherProp(UInt32, PROPID propID, PROPVARIANT* value) override {
    if (propID == 1) SetPropText(value, L"CRC32");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateHasher(UInt32, IUnknown**) override { return E_NOTIMPL; }

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_ICompressCodecsInfo)) return static_cast<ICompressCodecsInfo*>(this);
    if (OfferHashers && SameGuid(iid, kIID_IHashers)) return static_cast<IHashers*>(this);
    return TFakeObject::FindInterface(iid);
  }
};

}  // namespace

TEST(CodecsHolder, HoldsAndReleases) {
  Tqor7zCompressCodecsInfo holder;
  holder.SetCodecsInfo(nullptr);
  EXPECT_EQ(nullptr, holder.Codecs());
  EXPECT_EQ(nullptr, holder.Hashers());

  auto codecs = Make<TCodecs>();
  holder.SetCodecsInfo(codecs.Get());
  EXPECT_EQ(3, codecs->RefCount());  // ours, and one per held interface
  EXPECT_EQ(1u, holder.GetCodecCount());
  EXPECT_EQ(0x040108u, holder.GetCodecID(0));
  EXPECT_EQ(L"Deflate", holder.GetCodecName(0));
  EXPECT_EQ(L"CRC32", holder.GetHasherName(0));
  holder.SetCodecsInfo(nullptr);
  // Setting null gave back both interfaces: 3 references went down to the test's own.
  EXPECT_EQ(1, codecs->RefCount());

  codecs->OfferHashers = false;
  // Without hashers one reference is taken, so the count is 2. The holder still has it when the
  // test ends; codecs goes out of scope first, and the holder then releases the object last.
  holder.SetCodecsInfo(codecs.Get());
  EXPECT_EQ(2, codecs->RefCount());
  EXPECT_EQ(nullptr, holder.Hashers());
}

TEST(CodecsHolder, HandlerPassesItOnAndLetsGo) {
  TLog log;
  auto a = NewArchive<TTestArchive>(&log);
  auto codecs = Make<TCodecs>();
  EXPECT_EQ(S_OK, a->SetCompressCodecsInfo(codecs.Get()));
  // The holder returns an interface pointer, so it is cast back to TCodecs before the two
  // addresses are compared.
  EXPECT_EQ(codecs.Get(), static_cast<TCodecs*>(a->CodecsInfo().Codecs()));
  a.Reset();
  EXPECT_EQ(1, codecs->RefCount());
}
