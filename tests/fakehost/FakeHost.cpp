/*
 * Answers a handler's calls from plain memory: public fields set beforehand decide each answer,
 * and counters and lists filled during the calls show afterwards what was asked. The two callbacks
 * create streams themselves, the open callback for sibling names and the extract callback for
 * items, so the streams' modes apply there too. Call counters start at 0 with the object and are
 * not reset, so the number of a failing call counts from its creation. The COM fakes share one
 * live-object counter through their base class.
 */
#include "tests/fakehost/FakeHost.h"

#include "plugin/qor7zUtils.h"

#include <atomic>
#include <cstring>

#include "streams/qor7zPropValue.h"

namespace fakehost {

namespace {
std::atomic<int> gLive{0};
}

int LiveObjects() { return gLive.load(); }

// Each COM fake derives from this class, so construction and destruction alone keep the count. A
// reference that is never released shows up as a count that does not return to its earlier value.
TFakeObject::TFakeObject() { ++gLive; }
TFakeObject::~TFakeObject() { --gLive; }

// --- TFakeInStream

TFakeInStream::TFakeInStream(Bytes data) : FData(std::move(data)) {}

// Each interface is a separate base with its own vtable pointer, so the cast to the exact
// interface adjusts the address. Returning plain this as void* would give the caller the wrong
// vtable.
void* TFakeInStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
  if (SameGuid(iid, kIID_IInStream)) return static_cast<IInStream*>(this);
  if (SameGuid(iid, kIID_IStreamGetSize)) return static_cast<IStreamGetSize*>(this);
  return TFakeObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TFakeInStream::Read(void* data, UInt32 size, UInt32* processedSize) {
  // Zeroed before any return, so a Read that fails by call number reports that nothing was
  // delivered.
  if (processedSize) *processedSize = 0;
  int call = Reads++;
  if (call == FailReadAtCall) return ReadFailure;
  // Seek may leave Position beyond the end; the comparison keeps the unsigned subtraction from
  // wrapping, and such a Read delivers 0 bytes with S_OK.
  UInt64 available = Position < FData.size() ? FData.size() - Position : 0;
  UInt64 n = size;
  if (n > available) n = available;
  if (n > MaxChunk) n = MaxChunk;
  bool failing = false;
  // The bytes before the failing offset are still delivered, together with the failure code. With
  // 10 bytes of data and FailReadAtByte 4, a Read of 8 at position 0 copies 4 bytes and fails; the
  // next one copies nothing and fails. A Read of 4 at position 0 ends exactly at the offset and
  // succeeds.
  if (FailReadAtByte != ~0ull && Position + n > FailReadAtByte) {
    n = FailReadAtByte > Position ? FailReadAtByte - Position : 0;
    failing = true;
  }
  if (n) std::memcpy(data, FData.data() + Position, static_cast<size_t>(n));
  Position += n;
  BytesRead += n;
  // OverReport is added only when bytes were delivered, so the end of the data still reads as 0.
  if (processedSize) *processedSize = static_cast<UInt32>(n) + (n ? OverReport : 0);
  if (failing && n == 0) return ReadFailure;
  if (failing) return ReadFailure;
  if (FalseWithData && n) return S_FALSE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeInStream::Seek(Int64 offset, UInt32 origin, UInt64* newPosition) {
  int call = Seeks++;
  if (call == FailSeekAtCall) return SeekFailure;
  Int64 base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<Int64>(Position); break;
    case 2: base = static_cast<Int64>(FData.size()); break;
    default: return kHResultInvalidFunction;
  }
  // Refuses a target before byte 0: offset -3 from base 2 fails, -2 gives position 0. A refused
  // Seek changes neither Position nor newPosition. Targets past the end are accepted.
  if (offset < 0 && -offset > base) return kHResultNegativeSeek;
  Position = static_cast<UInt64>(base + offset);
  if (newPosition) *newPosition = Position;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeInStream::GetSize(UInt64* size) {
  *size = FData.size();
  return S_OK;
}

// --- TFakeOutStream

void* TFakeOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  return TFakeObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TFakeOutStream::Write(const void* data, UInt32 size,
                                                UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  // The sizes recorded so far serve as the call number. The size is recorded before the failure
  // and refusal checks, so failed and refused Writes count as calls too, with the size asked for
  // and not the size taken.
  int call = static_cast<int>(WriteSizes.size());
  WriteSizes.push_back(size);
  if (call == FailAtCall) return Failure;
  if (Refuse) return S_OK;
  UInt32 n = size < MaxChunk ? size : MaxChunk;
  const auto* p = static_cast<const uint8_t*>(data);
  if (KeepData) Data.insert(Data.end(), p, p + n);
  BytesTaken += n;
  if (processedSize) *processedSize = n;
  return S_OK;
}

// --- TFakeOpenCallback

void* TFakeOpenCallback::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IArchiveOpenCallback)) return static_cast<IArchiveOpenCallback*>(this);
  // With OfferVolume off the request falls through to the base class, so the handler meets a host
  // without volume support.
  if (OfferVolume && SameGuid(iid, kIID_IArchiveOpenVolumeCallback))
    return static_cast<IArchiveOpenVolumeCallback*>(this);
  return TFakeObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TFakeOpenCallback::SetTotal(const UInt64*, const UInt64*) { return S_OK; }
HRESULT STDMETHODCALLTYPE TFakeOpenCallback::SetCompleted(const UInt64*, const UInt64*) {
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeOpenCallback::GetProperty(PROPID propID, PROPVARIANT* value) {
  value->vt = VT_EMPTY;
  // NameResult governs each property asked for, the size included, and leaves the value at
  // VT_EMPTY.
  if (NameResult != S_OK) return NameResult;
  if (propID == kpidName && HasName) {
    value->bstrVal = SysAllocString(Name.c_str());
    value->vt = VT_BSTR;
  }
  if (propID == kpidSize && HasSize) {
    value->uhVal.QuadPart = Size;
    value->vt = VT_UI8;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeOpenCallback::GetStream(const wchar_t* name, IInStream** inStream) {
  *inStream = nullptr;
  // The name is recorded before the lookup, so names without a sibling are listed too; a null name
  // is recorded and looked up as an empty one.
  Asked.push_back(name ? name : L"");
  auto found = Siblings.find(Asked.back());
  if (found == Siblings.end()) return S_FALSE;
  *inStream = new TFakeInStream(found->second);
  (*inStream)->AddRef();
  return S_OK;
}

// --- TFakeExtractCallback

void* TFakeExtractCallback::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
  if (SameGuid(iid, kIID_IArchiveExtractCallback))
    return static_cast<IArchiveExtractCallback*>(this);
  if (OfferPassword && SameGuid(iid, kIID_ICryptoGetTextPassword))
    return static_cast<ICryptoGetTextPassword*>(this);
  return TFakeObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE TFakeExtractCallback::CryptoGetTextPassword(BSTR* password) {
  // Recorded before the answer is chosen. This method does not pass through Answer, so only
  // PasswordResult makes it fail; FailCall has no effect on it.
  Calls.push_back({"CryptoGetTextPassword", 0, 0});
  *password = nullptr;
  if (PasswordResult != S_OK) return PasswordResult;
  // The explicit length keeps any null characters inside the password. With NullPassword the
  // caller gets S_OK and a null pointer.
  if (!NullPassword)
    *password = SysAllocStringLen(Password.data(), static_cast<UINT>(Password.size()));
  return S_OK;
}

// Holds one planned failure per method name: a second FailCall for the same method replaces the
// first.
void TFakeExtractCallback::FailCall(const std::string& method, int nth, HRESULT code) {
  FFailures[method] = {nth, code};
}

// Numbers the calls of each method separately, from 0. After FailCall("GetStream", 1, E_FAIL) the
// first GetStream gets S_OK, the second E_FAIL and the third S_OK again.
HRESULT TFakeExtractCallback::Answer(const std::string& method) {
  int n = FCounts[method]++;
  auto it = FFailures.find(method);
  if (it != FFailures.end() && it->second.first == n) return it->second.second;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeExtractCallback::SetTotal(UInt64 total) {
  Calls.push_back({"SetTotal", total, 0});
  return Answer("SetTotal");
}

HRESULT STDMETHODCALLTYPE TFakeExtractCallback::SetCompleted(const UInt64* completeValue) {
  Calls.push_back({"SetCompleted", completeValue ? *completeValue : ~0ull, 0});
  return Answer("SetCompleted");
}

HRESULT STDMETHODCALLTYPE TFakeExtractCallback::GetStream(UInt32 index,
                                                          ISequentialOutStream** outStream,
                                                          Int32 askExtractMode) {
  *outStream = nullptr;
  Calls.push_back({"GetStream", index, askExtractMode});
  // A failure planned with FailCall comes before StreamAnswer. Both are decided before a stream is
  // made, so an index that was refused has no entry in Streams from that call.
  HRESULT hr = Answer("GetStream");
  if (hr != S_OK) return hr;
  switch (StreamAnswer) {
    case TStreamAnswer::False: return S_FALSE;
    case TStreamAnswer::Null: return S_OK;
    case TStreamAnswer::Fail: return E_FAIL;
    case TStreamAnswer::Stream: break;
  }
  auto stream = Make<TFakeOutStream>();
  // Runs before the stream is handed out, so the first Write already meets the chosen modes.
  if (ConfigureStream) ConfigureStream(*stream.Get());
  // The map keeps its own reference, so the bytes can be read after the handler has released the
  // stream; the AddRef below is for the caller. A second GetStream for the same index replaces the
  // entry.
  Streams[index] = stream;
  stream->AddRef();
  *outStream = stream.Get();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TFakeExtractCallback::PrepareOperation(Int32 askExtractMode) {
  Calls.push_back({"PrepareOperation", static_cast<UInt64>(askExtractMode), 0});
  return Answer("PrepareOperation");
}

HRESULT STDMETHODCALLTYPE TFakeExtractCallback::SetOperationResult(Int32 opRes) {
  // A negative result is sign-extended into the 64-bit Arg, and Results narrows it back: -1 is
  // stored as all one bits and returned as -1.
  Calls.push_back({"SetOperationResult", static_cast<UInt64>(opRes), 0});
  return Answer("SetOperationResult");
}

std::vector<Int32> TFakeExtractCallback::Results() const {
  std::vector<Int32> r;
  for (const auto& c : Calls)
    if (c.Method == "SetOperationResult") r.push_back(static_cast<Int32>(c.Arg));
  return r;
}

int TFakeExtractCallback::Count(const std::string& method) const {
  int n = 0;
  for (const auto& c : Calls) n += c.Method == method;
  return n;
}

// --- TPropVariant

TPropVariant::TPropVariant() {
  // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(&FValue, 0, sizeof(FValue));
  FValue.vt = VT_EMPTY;
}

TPropVariant::~TPropVariant() { Clear(); }

void TPropVariant::Clear() {
  // Only a VT_BSTR owns memory that is freed here. Resetting the type afterwards keeps the
  // destructor from freeing the same string again after an explicit Clear.
  if (FValue.vt == VT_BSTR) SysFreeString(FValue.bstrVal);
  // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(&FValue, 0, sizeof(FValue));
  FValue.vt = VT_EMPTY;
}

std::wstring TPropVariant::Text() const {
  if (FValue.vt != VT_BSTR || !FValue.bstrVal) return std::wstring();
  // Takes the length stored with the BSTR, so text after an embedded null character is kept and
  // tests can see it.
  return std::wstring(FValue.bstrVal, SysStringLen(FValue.bstrVal));
}

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace fakehost
