// Extraction of PYZ modules: each module's zlib stream is inflated behind
// the compiled-module header of the archive's Python, so that every file is
// an ordinary .pyc. Progress moves with the compressed bytes read.
#include <memory>

#include "formats/pyz/qorZlibArchive.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zProgress.h"

struct Tqor7zZlibArchiveArchive::TPyzExtraction : TExtraction {
  using TExtraction::TExtraction;
  TqorComPtr<TqorFlateDecodeDecoder> Decoder;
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
  if (file.PackSize == 0) return kOK;  // an empty file, without a header
  WritePycHeader(out, FPycHeader);
  HRESULT hr = FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
  TqorComPtr<Tqor7zProgressInStream> in(new Tqor7zProgressInStream(FStream.Get(), &x.Progress));
  if (!x.Decoder) x.Decoder = new TqorFlateDecodeDecoder();
  // The packed size is what is read first; more only while the zlib stream
  // has not ended, so that a stream longer than its TOC entry says is still
  // inflated to its end.
  const UInt64 packSize = file.PackSize;
  hr = x.Decoder->Code(in.Get(), out, &packSize, nullptr, nullptr);
  // A failing host stream or a cancel ends the extraction; damaged data is
  // this module's fault only.
  if (hr < 0) RaiseHResult(hr);
  return hr == S_OK ? kOK : kDataError;
}
