// An update as 7-Zip runs one, through the plug-in boundary: the archive
// opened from a file (the open callback names its size) or as an item of
// another archive (it names none), then IOutArchive::UpdateItems with a
// recording update callback that keeps, renames, replaces, adds and (by
// leaving out) deletes items, into an in-memory output stream that can seek
// or not. The session checks what a host relies on and reports what breaks
// it as a fault (never asserted, so that fuzzing can share it):
//   - the host's list is read whole (GetUpdateItemInfo of every item, once,
//     in order) before any new data is asked for;
//   - new data is asked for only of items that have it, once each, and each
//     stream given is answered with SetOperationResult before the next;
//   - SetTotal comes before any SetCompleted, and completed never goes back;
//   - a failure gives a reason (the handler's UpdateRefusal) and a failure
//     code; every object handed to the handler is released;
//   - what a success wrote opens again in the same format, every kept or
//     renamed item is there under its path with the bytes it extracted to
//     before, and every item the list holds is there (a folder may be there
//     through the paths beneath it).
#pragma once

#include <string>
#include <vector>

#include "tests/fakehost/FakeHost.h"
#include "tests/fakehost/Harness.h"

namespace fakehost {

// An in-memory output stream; with Seekable, also IOutStream.
class TFakeUpdateOutStream : public TFakeObject, public IOutStream {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override;
  HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 origin, UInt64* newPosition) override;
  HRESULT STDMETHODCALLTYPE SetSize(UInt64 newSize) override;

  bool Seekable = true;
  int FailAtWrite = -1;  // the n-th Write (from 0) fails
  HRESULT Failure = E_FAIL;
  Bytes Data;
  UInt64 Position = 0;
  int Writes = 0;

 protected:
  void* FindInterface(REFIID iid) override;
};

// One item of the host's list.
struct TUpdateEntry {
  Int32 NewData = 0;
  Int32 NewProps = 0;
  UInt32 IndexInArchive = 0xFFFFFFFFu;
  std::wstring Path;  // with the host's separators
  bool IsDir = false;
  Bytes Data;
  bool StreamFalse = false;  // GetStream answers S_FALSE (the file went away)
};

// The host's list, made from the archive's items: all kept, then changed.
struct TUpdateList {
  std::vector<TUpdateEntry> Entries;
  static TUpdateList KeepAll(UInt32 count);
  // By index in the archive.
  TUpdateList& Delete(UInt32 index);
  TUpdateList& Rename(UInt32 index, const std::wstring& path);
  TUpdateList& Replace(UInt32 index, const std::wstring& path, const Bytes& data);
  TUpdateList& Add(const std::wstring& path, const Bytes& data, bool isDir = false);
};

class TFakeUpdateCallback : public TFakeObject,
                            public IArchiveUpdateCallback,
                            public ICryptoGetTextPassword,
                            public ICryptoGetTextPassword2 {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(UInt64 total) override;
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64* completeValue) override;
  HRESULT STDMETHODCALLTYPE GetUpdateItemInfo(UInt32 index, Int32* newData, Int32* newProps,
                                              UInt32* indexInArchive) override;
  HRESULT STDMETHODCALLTYPE GetProperty(UInt32 index, PROPID propID, PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialInStream** inStream) override;
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 operationResult) override;
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) override;
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword2(Int32* passwordIsDefined,
                                                   BSTR* password) override;

  std::vector<TUpdateEntry> Items;
  // ICryptoGetTextPassword (the console's prompt) and/or ICryptoGetTextPassword2
  // (-p given) answer Password; PasswordResult fails the prompt (E_ABORT: cancelled).
  bool OfferPassword = false;
  bool OfferPassword2 = false;
  std::wstring Password;
  HRESULT PasswordResult = S_OK;
  // Fails the n-th call (from 0) of a method with a code.
  void FailCall(const std::string& method, int nth, HRESULT code);

  std::vector<TCall> Calls;
  std::vector<TqorComPtr<TFakeInStream>> Streams;  // every stream handed out
  int Count(const std::string& method) const;

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  HRESULT Answer(const std::string& method);
  std::map<std::string, std::pair<int, HRESULT>> FFailures;
  std::map<std::string, int> FCounts;
};

struct TUpdateOptions {
  bool Seekable = true;          // the output stream is an IOutStream
  bool AsItemOfArchive = false;  // opened as another archive's item: no kpidSize
  bool OfferPassword = false;
  bool OfferPassword2 = false;
  std::wstring Password;
  HRESULT PasswordResult = S_OK;
  // Properties set before Open (name, text value; empty text: VT_EMPTY).
  std::vector<std::pair<std::wstring, std::wstring>> Properties;
  // Prepares the callback (failures on demand) after the list is set.
  std::function<void(TFakeUpdateCallback&)> Configure;
  bool CheckResult = true;  // reopen a success and compare its items
  // Items kept in the list whose bytes the update changes through other
  // items of the list (a PYZ entry, under -mpyz, whose modules are items):
  // not compared with what they extracted to before.
  std::vector<UInt32> ChangedThroughItsItems;
  int FailAtWrite = -1;  // the output stream's n-th Write fails
  HRESULT OutputFailure = E_FAIL;
};

struct TUpdateOutcome {
  HRESULT OpenResult = E_FAIL;
  HRESULT Result = E_FAIL;
  std::string Refusal;
  Bytes Output;
  TqorComPtr<TFakeUpdateCallback> Callback;
  std::vector<std::string> Faults;
  bool Ok() const { return Faults.empty(); }
  std::string Describe() const;
};

// Opens the archive (S_OK expected) and runs UpdateItems with the list.
TUpdateOutcome RunUpdateSession(const GUID& classID, const Bytes& archive, const TUpdateList& list,
                                const TUpdateOptions& options = TUpdateOptions());
// Without an open archive: what `7z a new.pyz` does.
TUpdateOutcome RunNewArchiveSession(const GUID& classID, const TUpdateList& list);

}  // namespace fakehost
