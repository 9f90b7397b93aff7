// A fake 7-Zip host for unit tests: in-memory streams with awkward modes, an
// open callback that reports a name, and an extract callback that records
// every call and can fail any of them on demand.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/qor7zInterfaces.h"

namespace fakehost {

typedef std::vector<uint8_t> Bytes;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Counts live fake objects, so that tests can check that everything handed
// to the library was released.
int LiveObjects();

class TFakeObject : public TqorInterfacedObject {
 public:
  TFakeObject();
  ~TFakeObject() override;
};

// An in-memory IInStream.
class TFakeInStream : public TFakeObject, public IInStream, public IStreamGetSize {
 public:
  explicit TFakeInStream(Bytes data);
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;
  HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 origin, UInt64* newPosition) override;
  HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) override;

  // Modes.
  UInt32 MaxChunk = 0xFFFFFFFF;   // at most this many bytes per Read
  bool FalseWithData = false;     // answer S_FALSE together with the data
  UInt64 FailReadAtByte = ~0ull;  // a Read reaching this offset fails
  HRESULT ReadFailure = E_FAIL;
  int FailSeekAtCall = -1;  // the n-th Seek (from 0) fails
  HRESULT SeekFailure = E_FAIL;
  int FailReadAtCall = -1;  // the n-th Read (from 0) fails with ReadFailure,
                            // delivering nothing
  UInt32 OverReport = 0;    // claim this many bytes more than delivered
  // Statistics.
  int Reads = 0;
  int Seeks = 0;
  UInt64 BytesRead = 0;
  UInt64 Position = 0;
  const Bytes& Data() const { return FData; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  Bytes FData;
};

// A sequential output stream that keeps what it receives.
class TFakeOutStream : public TFakeObject, public ISequentialOutStream {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override;

  bool Refuse = false;  // take 0 bytes with S_OK
  int FailAtCall = -1;  // the n-th Write (from 0) fails
  HRESULT Failure = E_FAIL;
  UInt32 MaxChunk = 0xFFFFFFFF;  // take at most this many bytes per call
  bool KeepData = true;          // false: only count what was taken
  Bytes Data;
  UInt64 BytesTaken = 0;  // every byte taken, kept or not
  std::vector<UInt32> WriteSizes;

 protected:
  void* FindInterface(REFIID iid) override;
};

// An open callback; it offers IArchiveOpenVolumeCallback when OfferVolume is
// true: the opened file's name (when HasName), and the files next to it by
// name (Siblings; S_FALSE for any other name, as 7-Zip answers for a file
// that does not exist).
class TFakeOpenCallback : public TFakeObject,
                          public IArchiveOpenCallback,
                          public IArchiveOpenVolumeCallback {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(const UInt64* files, const UInt64* bytes) override;
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64* files, const UInt64* bytes) override;
  HRESULT STDMETHODCALLTYPE GetProperty(PROPID propID, PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetStream(const wchar_t* name, IInStream** inStream) override;

  bool OfferVolume = true;
  bool HasName = false;
  std::wstring Name;
  // The size of the file opened (kpidSize), as 7-Zip names it for a file and
  // not for an item of another archive that it opens.
  bool HasSize = false;
  UInt64 Size = 0;
  HRESULT NameResult = S_OK;
  std::map<std::wstring, Bytes> Siblings;
  std::vector<std::wstring> Asked;  // every name GetStream was given

 protected:
  void* FindInterface(REFIID iid) override;
};

// One recorded call of the extract callback.
struct TCall {
  std::string Method;  // SetTotal, SetCompleted, GetStream, PrepareOperation, SetOperationResult,
                       // CryptoGetTextPassword
  UInt64 Arg = 0;      // total, completed (or ~0 for a null pointer), index, mode, result
  Int32 Mode = 0;      // the ask mode of GetStream
};

class TFakeExtractCallback : public TFakeObject,
                             public IArchiveExtractCallback,
                             public ICryptoGetTextPassword {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE SetTotal(UInt64 total) override;
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64* completeValue) override;
  HRESULT STDMETHODCALLTYPE GetStream(UInt32 index, ISequentialOutStream** outStream,
                                      Int32 askExtractMode) override;
  HRESULT STDMETHODCALLTYPE PrepareOperation(Int32 askExtractMode) override;
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 opRes) override;
  // Recorded as "CryptoGetTextPassword"; answers PasswordResult, with
  // Password when that is S_OK (a null text when NullPassword is set).
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) override;

  // Whether QueryInterface gives ICryptoGetTextPassword, as 7-Zip's
  // callbacks do (the console's: -p or its prompt; the file manager's:
  // the password dialog).
  bool OfferPassword = false;
  std::wstring Password;
  bool NullPassword = false;
  HRESULT PasswordResult = S_OK;

  // GetStream's answer: S_OK with a new TFakeOutStream (default), S_FALSE,
  // S_OK without a stream, or a failure code.
  enum class TStreamAnswer { Stream, False, Null, Fail };
  TStreamAnswer StreamAnswer = TStreamAnswer::Stream;
  // Prepares every new output stream (e.g. to make it refuse or fail).
  std::function<void(TFakeOutStream&)> ConfigureStream;
  // Fails the n-th call (from 0) of a method with a code.
  void FailCall(const std::string& method, int nth, HRESULT code);

  std::vector<TCall> Calls;
  std::map<UInt32, TqorComPtr<TFakeOutStream>> Streams;  // by item index
  std::vector<Int32> Results() const;                    // every SetOperationResult
  int Count(const std::string& method) const;

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  HRESULT Answer(const std::string& method);
  std::map<std::string, std::pair<int, HRESULT>> FFailures;
  std::map<std::string, int> FCounts;
};

// Holds a new fake object with one reference.
template <class T, class... A>
TqorComPtr<T> Make(A&&... args) {
  return TqorComPtr<T>(new T(std::forward<A>(args)...));
}

// A PROPVARIANT that is released when it goes out of scope.
class TPropVariant {
 public:
  TPropVariant();
  ~TPropVariant();
  TPropVariant(const TPropVariant&) = delete;
  TPropVariant& operator=(const TPropVariant&) = delete;
  PROPVARIANT* operator&() { return &FValue; }
  const PROPVARIANT& operator*() const { return FValue; }
  const PROPVARIANT* operator->() const { return &FValue; }
  void Clear();
  std::wstring Text() const;  // a VT_BSTR's text (empty otherwise)

 private:
  PROPVARIANT FValue;
};

// UTF-8 of a wide string, for readable test failures.
std::string Narrow(const std::wstring& text);

}  // namespace fakehost
