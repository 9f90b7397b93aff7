// Extraction of CArchive entries: compressed ones are inflated, stored ones
// copied, scripts get a compiled-module header, and every item's written
// length is compared with its listed size.
#include "formats/carchive/qorCArchive.h"

#include <memory>

#include "formats/qorPycHeader.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"

// The working objects of one extraction call, made on first need and used
// for every item of the call.
struct Tqor7zCArchiveArchive::TCArchiveExtraction : TExtraction {
  using TExtraction::TExtraction;
  TqorComPtr<Tqor7zSizeSequentialOutStream> SizeStream;
  TqorComPtr<Tqor7zProgressSequentialOutStream> ProgressStream;
  TqorComPtr<TqorFlateDecodeDecoder> Decoder;
  TqorComPtr<Tqor7zLimitSequentialInStream> LimitStream;
};

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zCArchiveArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TCArchiveExtraction(callback));
}

UInt64 Tqor7zCArchiveArchive::DoGetItemExtractSize(UInt32 index) { return FFiles[index].Size; }

Int32 Tqor7zCArchiveArchive::DoExtractItem(TExtraction& base, UInt32 index,
                                           ISequentialOutStream* out) {
  TCArchiveExtraction& x = static_cast<TCArchiveExtraction&>(base);
  const Tqor7zCArchiveFile& file = FFiles[index];
  if (!x.SizeStream) x.SizeStream = new Tqor7zSizeSequentialOutStream(nullptr);
  if (!x.ProgressStream)
    x.ProgressStream = new Tqor7zProgressSequentialOutStream(&x.Progress, nullptr);
  x.SizeStream->SetStream(out);
  if (file.Size == 0) return kOK;

  // From here every byte passes the progress stream, then the counter, then
  // the host's stream.
  x.ProgressStream->SetStream(x.SizeStream.Get());
  struct TDetach {
    TCArchiveExtraction& X;
    ~TDetach() {
      X.ProgressStream->SetStream(nullptr);
      X.SizeStream->SetStream(nullptr);
      if (X.LimitStream) X.LimitStream->SetStream(nullptr, 0);
    }
  } detach{x};

  UInt32 headerSize = 0;
  if (file.IsScript) {
    WritePycHeader(x.ProgressStream.Get(), FCookie.PythonVersion);
    headerSize = PycHeaderSize(FCookie.PythonVersion);
  }

  HRESULT hr = FStream->Seek(static_cast<Int64>(FPackageStart + file.Position),
                             STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
  EnsureBuffer();

  Int32 result = kOK;
  if (file.CompressFlag == 1) {
    if (!x.Decoder) x.Decoder = new TqorFlateDecodeDecoder();
    if (!x.LimitStream) x.LimitStream = new Tqor7zLimitSequentialInStream(nullptr, 0);
    x.LimitStream->SetStream(FStream.Get(), file.PackSize);
    // The packed size as the expected length: a stream that ends there
    // costs the host no read past it.
    const UInt64 packSize = file.PackSize;
    hr = x.Decoder->Code(x.LimitStream.Get(), x.ProgressStream.Get(), &packSize, nullptr,
                         nullptr);
    // A failing host stream or a cancel ends the whole extraction; damaged
    // data is this item's fault only.
    if (hr < 0) RaiseHResult(hr);
    if (hr != S_OK) result = kDataError;
  } else {
    // The TOC's own size: the listed size less the header, in the 32 bits
    // the listed size was made in.
    UInt64 length = static_cast<UInt32>(file.Size - headerSize);
    UInt64 copied = 0;
    hr = CopyStream(FBuffer, kBufferSize, FStream.Get(), x.ProgressStream.Get(), length, &copied);
    if (hr != S_OK) RaiseHResult(hr);
    if (copied < length) result = kUnexpectedEnd;
  }

  if (result == kOK) {
    UInt64 written = 0;
    x.SizeStream->GetSize(&written);
    if (written < file.Size)
      result = kUnexpectedEnd;
    else if (written > file.Size)
      result = kDataError;
  }
  return result;
}
