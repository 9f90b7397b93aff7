/*
 * Runs archive updates against a fake host and checks both the calls made and the archive written.
 * A TUpdateList describes the wanted archive, and TFakeUpdateCallback serves its entries to the
 * handler and logs each request. RunUpdateSession opens the old archive and calls Update, which
 * runs UpdateItems into a memory stream and replays the log in CheckCalls. After a success,
 * CheckWritten can open the old and new bytes side by side and compare the items.
 * RunNewArchiveSession is the short way for a new archive and leaves the judging to its caller.
 */
#include "tests/fakehost/UpdateSession.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "archive/qor7zArchive.h"
#include "library/qor7zExports.h"

namespace fakehost {

// --- TFakeUpdateOutStream

void* TFakeUpdateOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  // A stream that is not seekable hides IOutStream, so the handler has to cope with plain
  // sequential output.
  if (Seekable && SameGuid(iid, kIID_IOutStream)) return static_cast<IOutStream*>(this);
  return TFakeObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TFakeUpdateOutStream::Write(const void* data, UInt32 size,
                                                      UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  // Counts from 0 and fails that one write: with FailAtWrite 2, the third write stores nothing and
  // reports 0 bytes, and the fourth works again.
  if (Writes++ == FailAtWrite) return Failure;
  // Grows but never shrinks, so writing over earlier bytes keeps the tail: with 10 bytes, position
  // 4 and size 3, bytes 4 to 6 change and the length stays 10. After a seek beyond the end the gap
  // is filled with zeros.
  if (Position + size > Data.size()) Data.resize(static_cast<size_t>(Position + size));
  // An empty write may come with a null pointer, which memcpy must not be given.
  if (size) std::memcpy(Data.data() + Position, data, size);
  Position += size;
  if (processedSize) *processedSize = size;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateOutStream::Seek(Int64 offset, UInt32 origin,
                                                     UInt64* newPosition) {
  Int64 base = origin == 0   ? 0
               : origin == 1 ? static_cast<Int64>(Position)
                             : static_cast<Int64>(Data.size());
  if (origin > 2) return kHResultInvalidFunction;
  // From a base of 5, an offset of -5 lands on 0 and -6 is refused. The position is unchanged
  // after a refusal.
  if (offset < 0 && -offset > base) return kHResultNegativeSeek;
  Position = static_cast<UInt64>(base + offset);
  if (newPosition) *newPosition = Position;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateOutStream::SetSize(UInt64 newSize) {
  // Cuts or zero-extends the data and leaves Position where it was.
  Data.resize(static_cast<size_t>(newSize));
  return S_OK;
}

// --- TUpdateList

TUpdateList TUpdateList::KeepAll(UInt32 count) {
  TUpdateList list;
  for (UInt32 i = 0; i < count; ++i) {
    TUpdateEntry e;
    // Links the entry to the old item of the same number; the other fields keep their defaults.
    e.IndexInArchive = i;
    list.Entries.push_back(e);
  }
  return list;
}

// An item is deleted by leaving it out of the list. The match is on the number in the old archive
// and not on the place in the list, so after Delete(1) the old item 2 is still addressed as 2. An
// unknown number changes nothing.
TUpdateList& TUpdateList::Delete(UInt32 index) {
  for (size_t k = 0; k < Entries.size(); ++k)
    if (Entries[k].IndexInArchive == index) {
      Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
  return *this;
}

// Marks the properties as new and leaves the data flag alone, so the handler is expected to carry
// the old data over under the new path.
TUpdateList& TUpdateList::Rename(UInt32 index, const std::wstring& path) {
  for (auto& e : Entries)
    if (e.IndexInArchive == index) {
      e.NewProps = 1;
      e.Path = path;
    }
  return *this;
}

// Keeps the link to the old item but marks both its data and its properties as new. The path has
// to be given even if it stays the same.
TUpdateList& TUpdateList::Replace(UInt32 index, const std::wstring& path, const Bytes& data) {
  for (auto& e : Entries)
    if (e.IndexInArchive == index) {
      e.NewProps = 1;
      e.NewData = 1;
      e.Path = path;
      e.Data = data;
    }
  return *this;
}

// The entry goes to the end of the list and is not linked to an old item here, since
// IndexInArchive stays at its default.
TUpdateList& TUpdateList::Add(const std::wstring& path, const Bytes& data, bool isDir) {
  TUpdateEntry e;
  e.NewData = 1;
  e.NewProps = 1;
  e.Path = path;
  e.IsDir = isDir;
  e.Data = data;
  Entries.push_back(e);
  return *this;
}

// --- TFakeUpdateCallback

void* TFakeUpdateCallback::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
  if (SameGuid(iid, kIID_IArchiveUpdateCallback)) return static_cast<IArchiveUpdateCallback*>(this);
  // The password interfaces exist only when the test offers them, so a handler can be run against
  // a host that has none.
  if (OfferPassword && SameGuid(iid, kIID_ICryptoGetTextPassword))
    return static_cast<ICryptoGetTextPassword*>(this);
  if (OfferPassword2 && SameGuid(iid, kIID_ICryptoGetTextPassword2))
    return static_cast<ICryptoGetTextPassword2*>(this);
  return TFakeObject::FindInterface(iid);
}

// Makes the nth call of a method, counted from 0, answer this code. There is one such entry per
// method, so a second call for the same name replaces the first.
void TFakeUpdateCallback::FailCall(const std::string& method, int nth, HRESULT code) {
  FFailures[method] = {nth, code};
}

HRESULT TFakeUpdateCallback::Answer(const std::string& method) {
  // Counts each call even when no failure is set. The two password methods do not come through
  // here; PasswordResult decides their answer instead.
  const int n = FCounts[method]++;
  auto it = FFailures.find(method);
  if (it != FFailures.end() && it->second.first == n) return it->second.second;
  return S_OK;
}

int TFakeUpdateCallback::Count(const std::string& method) const {
  int n = 0;
  for (const auto& c : Calls) n += c.Method == method;
  return n;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::SetTotal(UInt64 total) {
  Calls.push_back({"SetTotal", total, 0});
  return Answer("SetTotal");
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::SetCompleted(const UInt64* completeValue) {
  // A null pointer is logged as all bits set, which CheckCalls turns back into 0.
  Calls.push_back({"SetCompleted", completeValue ? *completeValue : ~0ull, 0});
  return Answer("SetCompleted");
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::GetUpdateItemInfo(UInt32 index, Int32* newData,
                                                                 Int32* newProps,
                                                                 UInt32* indexInArchive) {
  // Logged before a failure is answered, so the log also holds the calls that failed.
  Calls.push_back({"GetUpdateItemInfo", index, 0});
  const HRESULT hr = Answer("GetUpdateItemInfo");
  if (hr != S_OK) return hr;
  if (index >= Items.size()) return E_INVALIDARG;
  const TUpdateEntry& e = Items[index];
  if (newData) *newData = e.NewData;
  if (newProps) *newProps = e.NewProps;
  if (indexInArchive) *indexInArchive = e.IndexInArchive;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::GetProperty(UInt32 index, PROPID propID,
                                                           PROPVARIANT* value) {
  Calls.push_back({"GetProperty", index, static_cast<Int32>(propID)});
  // Set before any early return, so the caller can clear the value even after a failure.
  value->vt = VT_EMPTY;
  const HRESULT hr = Answer("GetProperty");
  if (hr != S_OK) return hr;
  if (index >= Items.size()) return E_INVALIDARG;
  const TUpdateEntry& e = Items[index];
  switch (propID) {
    case kpidPath:
      // Without new properties the path stays empty: the handler has to take it from the old
      // archive.
      if (e.NewProps) {
        value->bstrVal = SysAllocStringLen(e.Path.data(), static_cast<UINT>(e.Path.size()));
        value->vt = VT_BSTR;
      }
      break;
    case kpidIsDir:
      value->vt = VT_BOOL;
      value->boolVal = e.IsDir ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case kpidSize:
      // The size of a kept item or a folder is not offered, as the host has no new data for it.
      if (e.NewData && !e.IsDir) {
        value->vt = VT_UI8;
        value->uhVal.QuadPart = e.Data.size();
      }
      break;
    default: break;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::GetStream(UInt32 index,
                                                         ISequentialInStream** inStream) {
  *inStream = nullptr;
  Calls.push_back({"GetStream", index, 0});
  const HRESULT hr = Answer("GetStream");
  if (hr != S_OK) return hr;
  if (index >= Items.size()) return E_INVALIDARG;
  // Stands for a file the host could not open: S_FALSE with a null stream, which is not a failure
  // of the whole update.
  if (Items[index].StreamFalse) return S_FALSE;
  auto stream = Make<TFakeInStream>(Items[index].Data);
  Streams.push_back(stream);
  // One reference stays with Streams and this one goes to the caller. Keeping the stream lets
  // Update check later that the handler released its own.
  stream->AddRef();
  *inStream = stream.Get();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::SetOperationResult(Int32 operationResult) {
  Calls.push_back({"SetOperationResult", static_cast<UInt64>(operationResult), 0});
  return Answer("SetOperationResult");
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::CryptoGetTextPassword(BSTR* password) {
  Calls.push_back({"CryptoGetTextPassword", 0, 0});
  *password = nullptr;
  // The password is already null at this point, so a refusal leaves the caller nothing to free.
  if (PasswordResult != S_OK) return PasswordResult;
  *password = SysAllocStringLen(Password.data(), static_cast<UINT>(Password.size()));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeUpdateCallback::CryptoGetTextPassword2(Int32* passwordIsDefined,
                                                                      BSTR* password) {
  Calls.push_back({"CryptoGetTextPassword2", 0, 0});
  *password = nullptr;
  *passwordIsDefined = 0;
  // On refusal the password stays undefined and null. On success it is marked as defined even if
  // its text is empty.
  if (PasswordResult != S_OK) return PasswordResult;
  *passwordIsDefined = 1;
  *password = SysAllocStringLen(Password.data(), static_cast<UINT>(Password.size()));
  return S_OK;
}

// --- the session

namespace {

// Sets the options' properties on a handler (before its Open); false when
// it does not take them.
bool SetOptionProperties(IInArchive* handler, const TUpdateOptions& options) {
  // With nothing to set, the handler is not asked for the interface, so one without it passes as
  // well.
  if (options.Properties.empty()) return true;
  TqorComPtr<ISetProperties> props;
  if (handler->QueryInterface(kIID_ISetProperties, reinterpret_cast<void**>(props.Receive())) !=
          S_OK ||
      !props)
    return false;
  std::vector<const wchar_t*> names;
  std::vector<PROPVARIANT> values(options.Properties.size());
  std::vector<BSTR> texts;
  for (size_t i = 0; i < options.Properties.size(); ++i) {
    // Borrowed from the options, which stay alive through the SetProperties call.
    names.push_back(options.Properties[i].first.c_str());
    std::memset(&values[i], 0, sizeof(values[i]));
    // An empty text is passed as a zeroed value, VT_EMPTY, and not as an empty string.
    if (!options.Properties[i].second.empty()) {
      values[i].vt = VT_BSTR;
      values[i].bstrVal = SysAllocString(options.Properties[i].second.c_str());
      texts.push_back(values[i].bstrVal);
    }
  }
  const bool taken =
      props->SetProperties(names.data(), values.data(), static_cast<UInt32>(names.size())) == S_OK;
  // The strings remain the caller's and are freed once the call is over, whether the handler took
  // the properties or not.
  for (BSTR t : texts) SysFreeString(t);
  return taken;
}

// Collects the faults of one update into an outcome it holds by reference, so the outcome and the
// options must outlive it.
class TUpdateRun {
 public:
  TUpdateRun(TUpdateOutcome& r, const TUpdateOptions& o) : R(r), O(o) {}

  void Fault(const std::string& what) {
    if (R.Faults.size() < 32) R.Faults.push_back(what);
  }
  void Expect(bool ok, const std::string& what) {
    if (!ok) Fault(what);
  }

  void Update(IInArchive* archive, const TUpdateList& list);
  void CheckCalls(const TUpdateList& list);
  void CheckWritten(const GUID& classID, const Bytes& before, const TUpdateList& list);

  TUpdateOutcome& R;
  const TUpdateOptions& O;
};

std::string At(const std::string& what, size_t index) {
  return what + " (item " + std::to_string(index) + ")";
}

void TUpdateRun::Update(IInArchive* archive, const TUpdateList& list) {
  TqorComPtr<IOutArchive> out;
  HRESULT hr = archive->QueryInterface(kIID_IOutArchive, reinterpret_cast<void**>(out.Receive()));
  if (hr != S_OK || !out) {
    Fault("no IOutArchive: " + HexResult(hr));
    return;
  }
  // Not a valid time type, so an answer of S_OK that leaves the value unwritten fails the check.
  UInt32 timeType = 99;
  Expect(out->GetFileTimeType(&timeType) == S_OK && timeType <= kFileTimeDos,
         "GetFileTimeType answered no time type");
  // Kept in the outcome and not in a local, so CheckCalls and the test itself can look at the call
  // log afterwards.
  R.Callback = Make<TFakeUpdateCallback>();
  TFakeUpdateCallback& cb = *R.Callback.Get();
  cb.Items = list.Entries;
  cb.OfferPassword = O.OfferPassword;
  cb.OfferPassword2 = O.OfferPassword2;
  cb.Password = O.Password;
  cb.PasswordResult = O.PasswordResult;
  // Runs after the fields are filled from the options, so it can override any of them.
  if (O.Configure) O.Configure(cb);
  auto stream = Make<TFakeUpdateOutStream>();
  stream->Seekable = O.Seekable;
  stream->FailAtWrite = O.FailAtWrite;
  stream->Failure = O.OutputFailure;
  R.Result = out->UpdateItems(stream.Get(), static_cast<UInt32>(list.Entries.size()), &cb);
  // The reason is not part of the COM interface, so this casts to the concrete class. The class id
  // must therefore name a handler of that class.
  R.Refusal = static_cast<Tqor7zArchive*>(archive)->UpdateRefusal();
  // Copied after a failure too, when it holds whatever was written up to then.
  R.Output = stream->Data;
  Expect(stream->RefCount() == 1, "the output stream is still referenced");
  Expect(cb.RefCount() == 1, "the update callback is still referenced");
  for (const auto& s : cb.Streams)
    Expect(s->RefCount() == 1, "a stream of new data is still referenced");
  if (R.Result == S_OK) {
    Expect(R.Refusal.empty(), "a success with a reason: " + R.Refusal);
  } else {
    // Failure codes are negative as an HRESULT. S_FALSE is 1, so answering it here is a fault.
    Expect(R.Result < 0, "UpdateItems failed with the success code " + HexResult(R.Result));
    Expect(!R.Refusal.empty(), "a failure without a reason");
  }
  CheckCalls(list);
}

// Replays the log in order. The ordering rules hold for failed updates as well, while completeness
// is required only after a success.
void TUpdateRun::CheckCalls(const TUpdateList& list) {
  const TFakeUpdateCallback& cb = *R.Callback.Get();
  const size_t n = list.Entries.size();
  std::vector<int> infos(n, 0), streams(n, 0);
  bool streamAsked = false, totalSet = false, streamOpen = false;
  UInt64 completed = 0;
  size_t nextInfo = 0;
  for (const TCall& call : cb.Calls) {
    // An item index for the calls that name an item; for the others the argument is a total, a
    // progress value or a result and this is not used.
    const size_t index = static_cast<size_t>(call.Arg);
    if (call.Method == "GetUpdateItemInfo") {
      Expect(!streamAsked, "GetUpdateItemInfo after new data was asked for");
      // Expects 0, 1, 2 and so on. The counter moves on even after a mismatch, so one skipped
      // index also makes the following ones faults.
      Expect(index == nextInfo++, At("GetUpdateItemInfo out of order", index));
      if (index < n) ++infos[index];
    } else if (call.Method == "GetProperty") {
      Expect(index < n, At("GetProperty of no item", index));
    } else if (call.Method == "GetStream") {
      streamAsked = true;
      Expect(index < n && list.Entries[index].NewData,
             At("GetStream of an item without new data", index));
      Expect(!streamOpen, At("GetStream before the last stream's result", index));
      if (index < n && ++streams[index] > 1) Fault(At("GetStream twice", index));
      // An entry that answers S_FALSE hands out no stream, so no SetOperationResult may follow it.
      streamOpen = index < n && !list.Entries[index].StreamFalse;
    } else if (call.Method == "SetOperationResult") {
      Expect(streamOpen, "SetOperationResult without a stream");
      Expect(call.Arg == 0, "SetOperationResult of " + std::to_string(call.Arg));
      streamOpen = false;
    } else if (call.Method == "SetTotal") {
      Expect(!totalSet, "SetTotal twice");
      totalSet = true;
    } else if (call.Method == "SetCompleted") {
      Expect(totalSet, "SetCompleted before SetTotal");
      // A null pointer is nothing done yet.
      const UInt64 now = call.Arg == ~0ull ? 0 : call.Arg;
      // Progress may repeat a value but not fall: 0, 100, 100, 250 is fine, and 250 followed by
      // 100 is a fault.
      Expect(now >= completed, "SetCompleted went back");
      completed = now;
    }
  }
  if (R.Result == S_OK) {
    for (size_t i = 0; i < n; ++i) {
      Expect(infos[i] == 1, At("GetUpdateItemInfo not asked once", i));
      // Folders need no stream. An entry that answers S_FALSE still has to be asked for once.
      if (list.Entries[i].NewData && !list.Entries[i].IsDir)
        Expect(streams[i] == 1, At("new data never read", i));
    }
    Expect(!streamOpen, "the last stream's result never came");
  }
}

// Test-mode extraction of every item: path -> bytes.
std::map<std::wstring, Bytes> ExtractAll(IInArchive* archive, std::vector<std::wstring>& paths,
                                         std::vector<Int32>& results) {
  std::map<std::wstring, Bytes> out;
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  auto cb = Make<TFakeExtractCallback>();
  // Mode 0 makes the handler write into the callback's streams, whose bytes are collected below.
  archive->Extract(nullptr, 0xFFFFFFFF, 0, cb.Get());
  results = cb->Results();
  for (UInt32 i = 0; i < count; ++i) {
    TPropVariant v;
    archive->GetProperty(i, kpidPath, &v);
    // The Windows host takes "/" in an item path as a folder separator too
    // (a package written on Linux names its folders so).
    std::wstring path = v.Text();
    // Applies where the separator is a backslash, so that "a/b" and "a\b" compare as the same
    // path.
    if (kItemPathSeparator == L'\\')
      for (auto& c : path)
        if (c == L'/') c = L'\\';
    // paths keeps one entry per item by number, while the map is keyed by path: if two items share
    // a path, the later one's bytes remain.
    paths.push_back(path);
    auto it = cb->Streams.find(i);
    // An item without an output stream, such as a folder, is entered with no bytes, so it still
    // counts as present.
    out[path] = it == cb->Streams.end() ? Bytes() : it->second->Data;
  }
  return out;
}

// Reads the old and the new archive through separate handlers, so nothing left in the handler that
// did the update can hide a bad result.
void TUpdateRun::CheckWritten(const GUID& classID, const Bytes& before, const TUpdateList& list) {
  THarness old(classID), now(classID);
  // Opened as the update's archive was (-mpyz lists a package's modules).
  Expect(SetOptionProperties(old.Archive.Get(), O) && SetOptionProperties(now.Archive.Get(), O),
         "the properties were not taken when reading back");
  old.Open(before);
  now.Open(R.Output);
  if (now.OpenResult != S_OK) {
    Fault("what was written does not open: " + HexResult(now.OpenResult) + " " + now.Refusal());
    return;
  }
  std::vector<std::wstring> oldPaths, newPaths;
  std::vector<Int32> oldResults, newResults;
  const auto oldBytes = ExtractAll(old.Archive.Get(), oldPaths, oldResults);
  const auto newBytes = ExtractAll(now.Archive.Get(), newPaths, newResults);
  for (size_t i = 0; i < newResults.size(); ++i)
    Expect(newResults[i] == kOK, At("an item written does not extract", i));
  for (size_t i = 0; i < list.Entries.size(); ++i) {
    const TUpdateEntry& e = list.Entries[i];
    // The path to expect is the new one if the properties are new, otherwise the one the old
    // archive gives. An index the old archive does not have leaves it empty.
    const std::wstring path = e.NewProps                           ? e.Path
                              : e.IndexInArchive < oldPaths.size() ? oldPaths[e.IndexInArchive]
                                                                   : std::wstring();
    auto found = newBytes.find(path);
    if (found == newBytes.end() && e.IsDir) {
      // A folder may be there only through the paths beneath it.
      bool beneath = false;
      // The separator is part of the comparison: for the folder "a", a path "a/b" counts where "/"
      // is the separator, and "ab" does not.
      for (const auto& p : newPaths)
        beneath = beneath || p.compare(0, path.size() + 1, path + kItemPathSeparator) == 0;
      Expect(beneath, At("a folder not in the archive written: " + Narrow(path), i));
      continue;
    }
    if (found == newBytes.end()) {
      // The one item that may be missing is a new one, without an old index, whose stream answered
      // S_FALSE. An old item must still be there even if its new data could not be read.
      if (!e.StreamFalse || e.IndexInArchive != 0xFFFFFFFFu)
        Fault(At("not in the archive written: " + Narrow(path), i));
      continue;
    }
    // The test names the old items whose bytes are meant to change because something inside them
    // was updated; they are left out of the comparison below.
    const bool changedWithin =
        std::find(O.ChangedThroughItsItems.begin(), O.ChangedThroughItsItems.end(),
                  e.IndexInArchive) != O.ChangedThroughItsItems.end();
    if (!e.NewData && e.IndexInArchive < oldPaths.size() && !changedWithin) {
      // Looked up under the old path, so a renamed item is compared with its own earlier bytes.
      auto was = oldBytes.find(oldPaths[e.IndexInArchive]);
      Expect(was != oldBytes.end() && was->second == found->second,
             At("a kept item extracts otherwise: " + Narrow(path), i));
    }
  }
}

}  // namespace

std::string TUpdateOutcome::Describe() const {
  std::string text = "open " + HexResult(OpenResult) + ", update " + HexResult(Result) +
                     ", reason \"" + Refusal + "\", " + std::to_string(Output.size()) +
                     " bytes written";
  for (const auto& f : Faults) text += "\n  fault: " + f;
  return text;
}

TUpdateOutcome RunUpdateSession(const GUID& classID, const Bytes& archive, const TUpdateList& list,
                                const TUpdateOptions& options) {
  TUpdateOutcome r;
  // The count is compared at the end. The early returns below leave before that, so a session that
  // cannot open its archive has no leak check.
  const int live = LiveObjects();
  {
    TUpdateRun run(r, options);
    TqorComPtr<IInArchive> handler;
    if (CreateHandler(classID, handler) != S_OK || !handler) {
      run.Fault("CreateObject failed");
      return r;
    }
    run.Expect(SetOptionProperties(handler.Get(), options), "the properties were not taken");
    auto stream = Make<TFakeInStream>(archive);
    auto openCallback = Make<TFakeOpenCallback>();
    openCallback->HasName = true;
    openCallback->Name = L"archive";
    // For an archive that is itself an item of another, the host callback reports no size.
    openCallback->HasSize = !options.AsItemOfArchive;
    openCallback->Size = archive.size();
    r.OpenResult = handler->Open(stream.Get(), nullptr, openCallback.Get());
    openCallback.Reset();
    if (r.OpenResult != S_OK) {
      run.Fault("Open answered " + HexResult(r.OpenResult));
      return r;
    }
    run.Update(handler.Get(), list);
    handler->Close();
    // The handler must be gone before the stream's references are counted, as it may hold the
    // stream while open.
    handler.Reset();
    run.Expect(stream->RefCount() == 1, "the input stream is still referenced");
    if (r.Result == S_OK && options.CheckResult) run.CheckWritten(classID, archive, list);
  }
  // The outcome still owns the callback and the streams it handed out: with 3 streams, 4 live
  // objects are expected and do not count as leaks.
  const int extra = LiveObjects() - live - (r.Callback ? 1 : 0) -
                    (r.Callback ? static_cast<int>(r.Callback->Streams.size()) : 0);
  if (extra != 0 && r.Faults.size() < 32)
    r.Faults.push_back(std::to_string(extra) + " host objects never released");
  return r;
}

TUpdateOutcome RunNewArchiveSession(const GUID& classID, const TUpdateList& list) {
  TUpdateOutcome r;
  TqorComPtr<IOutArchive> out;
  // Asks for the writing interface directly, as no archive is opened. The list should then hold
  // only new entries, since there are no old items to keep.
  r.OpenResult = CreateObject(&classID, &kIID_IOutArchive, reinterpret_cast<void**>(out.Receive()));
  if (r.OpenResult != S_OK || !out) {
    r.Faults.push_back("no IOutArchive: " + HexResult(r.OpenResult));
    return r;
  }
  r.Callback = Make<TFakeUpdateCallback>();
  r.Callback->Items = list.Entries;
  auto stream = Make<TFakeUpdateOutStream>();
  r.Result =
      out->UpdateItems(stream.Get(), static_cast<UInt32>(list.Entries.size()), r.Callback.Get());
  // The downcast starts from IOutArchive here and from IInArchive in Update. A static_cast adjusts
  // the address for either base, which a reinterpret_cast would not do.
  r.Refusal = static_cast<Tqor7zArchive*>(static_cast<IOutArchive*>(out.Get()))->UpdateRefusal();
  r.Output = stream->Data;
  return r;
}

}  // namespace fakehost
