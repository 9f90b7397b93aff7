// Extraction of PYZ modules: each module's zlib stream is inflated behind
// the compiled-module header of the archive's Python, so that every file is
// an ordinary .pyc. Progress moves with the compressed bytes read.
#include <memory>

#include "formats/pyz/qorZlibArchive.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"

struct Tqor7zZlibArchiveArchive::TPyzExtraction : TExtraction {
  using TExtraction::TExtraction;
  TqorComPtr<TqorFlateDecodeDecoder> Decoder;
  TqorComPtr<Tqor7zLimitSequentialInStream> Limit;
};

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zZlibArchiveArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TPyzExtraction(callback));
}

UInt64 Tqor7zZlibArchiveArchive::DoGetItemExtractSize(UInt32 index) {
  return FFiles[index].PackSize;
}

Int32 Tqor7zZlibArchiveArchive::DoExtractItem(TExtraction& base, UInt32 index,
                                              ISequentialOutStream* out) {
  TPyzExtraction& x = static_cast<TPyzExtraction&>(base);
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  // A namespace package is a folder; an empty module an empty file, without
  // a header.
  if (file.TypeCode == kPyzNamespacePackage || file.PackSize == 0) return kOK;
  WritePycHeader(out, FPycHeader);
  HRESULT hr = FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
  TqorComPtr<Tqor7zProgressInStream> progressIn(
      new Tqor7zProgressInStream(FStream.Get(), &x.Progress));
  // The module's input ends where its TOC entry says: PyInstaller writes
  // the exact length, and a stream that would go on reads no neighbour.
  if (!x.Limit) x.Limit = new Tqor7zLimitSequentialInStream(nullptr, 0);
  x.Limit->SetStream(progressIn.Get(), file.PackSize);
  struct TDetach {
    Tqor7zLimitSequentialInStream* Limit;
    ~TDetach() { Limit->SetStream(nullptr, 0); }
  } detach{x.Limit.Get()};
  if (!x.Decoder) x.Decoder = new TqorFlateDecodeDecoder();
  const UInt64 packSize = file.PackSize;
  hr = x.Decoder->Code(x.Limit.Get(), out, &packSize, nullptr, nullptr);
  // A failing host stream or a cancel ends the extraction; damaged data is
  // this module's fault only.
  if (hr < 0) RaiseHResult(hr);
  if (hr == S_OK) return kOK;
  return x.Decoder->InputEnded() ? kUnexpectedEnd : kDataError;
}
