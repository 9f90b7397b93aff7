// Extraction of CArchive entries: compressed ones are inflated, stored ones
// copied, scripts get a compiled-module header, and every item's written
// length is compared with its listed size.
#include "formats/carchive/qorCArchive.h"

#include <cstring>
#include <memory>
#include <vector>

#include "formats/qorPycHeader.h"
#include "inflate/qor7zWholeZlib.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zPropValue.h"
#include "streams/qor7zStreamUtils.h"

// The working objects of one extraction call, made on first need and used
// for every item of the call.
struct Tqor7zCArchiveArchive::TCArchiveExtraction : TExtraction {
  explicit TCArchiveExtraction(IArchiveExtractCallback* callback)
      : TExtraction(callback), Callback(callback) {}
  IArchiveExtractCallback* Callback;
  // The modules of PYZ entries: whether the package's own key failed them,
  // so that the host's password is asked for instead.
  bool PackageKeyFailed = false;
  size_t Key = 0;  // the package's key being tried
  TqorComPtr<Tqor7zSizeSequentialOutStream> SizeStream;
  TqorComPtr<Tqor7zProgressSequentialOutStream> ProgressStream;
  TqorComPtr<TqorFlateDecodeDecoder> Decoder;
  TqorComPtr<Tqor7zLimitSequentialInStream> LimitStream;
  // Whole-entry decoding: the packed and the unpacked bytes of one entry.
  TqorWholeZlibDecoder Whole;
  std::vector<uint8_t> Packed;
  std::vector<uint8_t> Unpacked;
};

namespace {

// The host's extract callback as one module's extraction by the nested
// archive sees it: its output goes to the stream the package's extraction
// was given for that item, its result is kept, and its password is the
// package's key (or the host's).
class TqorModuleCallback : public TqorInterfacedObject,
                           public IArchiveExtractCallback,
                           public ICryptoGetTextPassword {
 public:
  TqorModuleCallback(ISequentialOutStream* out, IArchiveExtractCallback* host,
                     const std::string* key)
      : FOut(out), FHost(host), FKey(key) {}
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE SetTotal(UInt64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UInt64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetStream(UInt32, ISequentialOutStream** stream, Int32) override {
    if (!stream) return E_POINTER;
    *stream = FOut.Get();
    if (*stream) (*stream)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PrepareOperation(Int32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOperationResult(Int32 result) override {
    Result = result;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) override {
    if (!password) return E_POINTER;
    *password = nullptr;
    if (FKey) {
      UsedPackageKey = true;
      return Guard([&] {
        *password = AllocBstr(DecodeText(CP_UTF8, FKey->data(), FKey->size()));
        return S_OK;
      });
    }
    TqorComPtr<ICryptoGetTextPassword> host;
    if (FHost->QueryInterface(kIID_ICryptoGetTextPassword,
                              reinterpret_cast<void**>(host.Receive())) != S_OK ||
        !host)
      return E_NOINTERFACE;
    return host->CryptoGetTextPassword(password);
  }

  Int32 Result = kOK;
  bool UsedPackageKey = false;

 protected:
  void* FindInterface(REFIID iid) override {
    if (SameGuid(iid, kIID_IProgress)) return static_cast<IProgress*>(this);
    if (SameGuid(iid, kIID_IArchiveExtractCallback))
      return static_cast<IArchiveExtractCallback*>(this);
    // A password is offered only where there is one to give: the package's
    // key, or the host's prompt. Without either, the PYZ handler sees no
    // password at all, as it would from the host itself.
    if (SameGuid(iid, kIID_ICryptoGetTextPassword) && (FKey || HostOffersPassword()))
      return static_cast<ICryptoGetTextPassword*>(this);
    return TqorInterfacedObject::FindInterface(iid);
  }

 private:
  bool HostOffersPassword() const {
    TqorComPtr<ICryptoGetTextPassword> host;
    return FHost->QueryInterface(kIID_ICryptoGetTextPassword,
                                 reinterpret_cast<void**>(host.Receive())) == S_OK &&
           host;
  }

  TqorComPtr<ISequentialOutStream> FOut;
  IArchiveExtractCallback* FHost;
  const std::string* FKey;
};

// Compressed entries whose packed and unpacked sizes are at most this are
// read whole and decoded in one call; larger ones stream through zlib.
constexpr UInt32 kWholeDecodeCap = 64u << 20;
// The writes of a whole decoded entry to the host: as large as the
// streaming decoder's, so that the host sees the same writes.
constexpr UInt32 kWholeWriteChunk = TqorFlateDecodeDecoder::kBufferSize;

}  // namespace

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zCArchiveArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TCArchiveExtraction(callback));
}

UInt64 Tqor7zCArchiveArchive::DoGetItemExtractSize(UInt32 index) {
  if (index < FFiles.Count()) return ItemSize(FFiles[index]);
  // A module counts its packed bytes, as in the PYZ handler.
  UInt32 inner = 0;
  const TNestedPyz* nested = NestedOf(index, &inner);
  if (!nested) return 0;
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  CheckHResult(nested->Archive->GetProperty(inner, kpidPackSize, &value));
  const UInt64 size = value.vt == VT_UI8 ? value.uhVal.QuadPart : 0;
  ClearPropValue(&value);
  return size;
}

Int32 Tqor7zCArchiveArchive::DoExtractItem(TExtraction& base, UInt32 index,
                                           ISequentialOutStream* out) {
  TCArchiveExtraction& x = static_cast<TCArchiveExtraction&>(base);
  if (index >= FFiles.Count()) {
    UInt32 inner = 0;
    const TNestedPyz* nested = NestedOf(index, &inner);
    return nested ? ExtractModule(x, *nested, inner, out) : kDataError;
  }
  const Tqor7zCArchiveFile& file = FFiles[index];
  const UInt64 size = ItemSize(file);
  if (!x.SizeStream) x.SizeStream = new Tqor7zSizeSequentialOutStream(nullptr);
  if (!x.ProgressStream)
    x.ProgressStream = new Tqor7zProgressSequentialOutStream(&x.Progress, nullptr);
  if (size == 0 && file.PackSize == 0) return kOK;
  // Bytes that belong to another entry are not this one's: nothing is
  // written.
  if (file.Damage & kDamageOverlap) {
    const HRESULT hr = x.Progress.AddCompleted(size);
    if (hr != S_OK) RaiseHResult(hr);
    return kDataError;
  }

  // The entry's bytes that lie where entries' data may: before the TOC. An
  // entry that runs into the TOC, the cookie or past the package gets its
  // bytes up to there, and is damaged.
  const UInt64 end = UInt64(file.Position) + file.PackSize;
  const UInt64 available =
      file.Position < FDataEnd ? (end < FDataEnd ? end : FDataEnd) - file.Position : 0;
  const bool outside = end > FDataEnd;

  // From here every byte passes the progress stream, then the counter, which
  // passes no more than the listed size on to the host's stream.
  x.SizeStream->SetStream(out);
  x.SizeStream->SetLimit(size);
  x.ProgressStream->SetStream(x.SizeStream.Get());
  struct TDetach {
    TCArchiveExtraction& X;
    ~TDetach() {
      X.ProgressStream->SetStream(nullptr);
      X.SizeStream->SetStream(nullptr);
      if (X.LimitStream) X.LimitStream->SetStream(nullptr, 0);
    }
  } detach{x};

  if (file.Form == kFormHeaderAdded) WritePycHeader(x.ProgressStream.Get(), FPycHeader);

  HRESULT hr = FStream->Seek(static_cast<Int64>(FPackageStart + file.Position),
                             STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);

  Int32 result = kOK;
  bool decoded = false;
  if (file.CompressFlag == 1 && !outside && file.PackSize <= kWholeDecodeCap &&
      file.DataSize <= kWholeDecodeCap) {
    decoded = DecodeWhole(x, file);
    if (!decoded) {
      // The stream from the entry's start, as if nothing had been read.
      hr = FStream->Seek(static_cast<Int64>(FPackageStart + file.Position), STREAM_SEEK_SET_,
                         nullptr);
      if (hr != S_OK) RaiseHResult(hr);
    }
  }
  if (decoded) {
    // The host gets the bytes in large writes, through the progress stream.
    for (size_t at = 0; at < x.Unpacked.size();) {
      const size_t left = x.Unpacked.size() - at;
      const UInt32 n = left < kWholeWriteChunk ? static_cast<UInt32>(left) : kWholeWriteChunk;
      hr = WriteExact(x.ProgressStream.Get(), x.Unpacked.data() + at, n);
      if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
      at += n;
    }
  } else if (file.CompressFlag == 1) {
    if (!x.Decoder) x.Decoder = new TqorFlateDecodeDecoder();
    if (!x.LimitStream) x.LimitStream = new Tqor7zLimitSequentialInStream(nullptr, 0);
    x.LimitStream->SetStream(FStream.Get(), available);
    // The packed size as the expected length: a stream that ends there
    // costs the host no read past it. One byte more than the listed size
    // is decoded, so that data longer than the listing says is found at
    // once.
    const UInt64 packSize = available;
    const UInt64 outSize = UInt64(file.DataSize) + 1;
    hr = x.Decoder->Code(x.LimitStream.Get(), x.ProgressStream.Get(), &packSize, &outSize,
                         nullptr);
    // A failing host stream or a cancel ends the whole extraction; damaged
    // data is this item's fault only.
    if (hr < 0) RaiseHResult(hr);
    if (hr != S_OK) result = kDataError;
  } else {
    // At most the packed bytes, and never more than the listing promises.
    const UInt64 wanted = available < file.DataSize ? available : file.DataSize;
    EnsureBuffer();
    UInt64 copied = 0;
    hr = CopyStream(FBuffer, kBufferSize, FStream.Get(), x.ProgressStream.Get(), wanted, &copied);
    if (hr != S_OK) RaiseHResult(hr);
    if (copied < wanted) result = kUnexpectedEnd;
  }

  if (result == kOK) {
    UInt64 written = 0;
    x.SizeStream->GetSize(&written);
    if (written < size)
      result = kUnexpectedEnd;
    else if (written > size || outside ||
             (file.CompressFlag == 0 && file.PackSize != file.DataSize) ||
             (file.Damage & kDamageModulesUnlisted))
      result = kDataError;
  }
  return result;
}

bool Tqor7zCArchiveArchive::DecodeWhole(TCArchiveExtraction& x, const Tqor7zCArchiveFile& file) {
  // Only what decodes exactly: the whole stream, to exactly the listed
  // size. Everything else (damage, a size that lies, a host that fails)
  // goes through the streaming decoder, which gives the host what it always
  // has.
  x.Packed.resize(file.PackSize);
  UInt32 got = 0;
  HRESULT hr = ReadExact(FStream.Get(), x.Packed.data(), file.PackSize, &got);
  // A failing host ends the extraction, as it does while streaming.
  if (hr < 0) RaiseHResult(hr);
  if (hr != S_OK || got != file.PackSize) return false;
  size_t written = 0, consumed = 0;
  // One byte of room more than the listed size: longer data is no success.
  x.Unpacked.resize(size_t(file.DataSize) + 1);
  const TqorWholeZlibDecoder::TResult result = x.Whole.Decode(
      x.Packed.data(), x.Packed.size(), x.Unpacked.data(), x.Unpacked.size(), &written, &consumed);
  if (result != TqorWholeZlibDecoder::kDecoded || written != file.DataSize) return false;
  x.Unpacked.resize(written);
  return true;
}

Int32 Tqor7zCArchiveArchive::ExtractModule(TCArchiveExtraction& x, const TNestedPyz& nested,
                                           UInt32 inner, ISequentialOutStream* out) {
  // The package's keys in their order, from the one that last opened
  // modules; where none fits anything, the host's password.
  HRESULT hr = S_OK;
  Int32 result = kWrongPassword;
  bool extracted = false;
  while (!x.PackageKeyFailed && x.Key < FKeyTexts.size()) {
    TqorComPtr<TqorModuleCallback> callback(
        new TqorModuleCallback(out, x.Callback, &FKeyTexts[x.Key]));
    hr = nested.Archive->Extract(&inner, 1, 0, callback.Get());
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
    result = callback->Result;
    // A key that opens no module writes nothing: the next one.
    extracted = !(result == kWrongPassword && callback->UsedPackageKey);
    if (extracted) break;
    if (++x.Key == FKeyTexts.size()) x.PackageKeyFailed = true;
  }
  if (!extracted) {
    TqorComPtr<TqorModuleCallback> callback(new TqorModuleCallback(out, x.Callback, nullptr));
    hr = nested.Archive->Extract(&inner, 1, 0, callback.Get());
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
    result = callback->Result;
  }
  hr = x.Progress.AddCompleted(DoGetItemExtractSize(nested.First + inner));
  if (hr != S_OK) RaiseHResult(hr);
  return result;
}
