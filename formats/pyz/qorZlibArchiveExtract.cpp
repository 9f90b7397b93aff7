// Extraction of PYZ modules: each module's zlib stream is inflated behind
// the compiled-module header of the archive's Python, so that every file is
// an ordinary .pyc. Progress moves with the compressed bytes read.
#include <memory>

#include "formats/qorPycHeader.h"
#include "formats/pyz/qorZlibArchive.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zProgress.h"

struct Tqor7zZlibArchiveArchive::TExtraction {
  std::unique_ptr<Tqor7zProgress> Progress;
  TqorComPtr<TqorFlateDecodeDecoder> Decoder;
  TqorPycHeader Header;
};

void Tqor7zZlibArchiveArchive::DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                                         IArchiveExtractCallback* callback) {
  TExtraction x;
  x.Progress.reset(new Tqor7zProgress(callback));
  uint8_t magic[4] = {static_cast<uint8_t>(FHeader.BytecodeMagic),
                      static_cast<uint8_t>(FHeader.BytecodeMagic >> 8),
                      static_cast<uint8_t>(FHeader.BytecodeMagic >> 16),
                      static_cast<uint8_t>(FHeader.BytecodeMagic >> 24)};
  x.Header = PycHeaderForMagic(magic);
  RunExtraction(
      indices, count, testMode, callback, static_cast<UInt32>(FFileCount), *x.Progress,
      [&](UInt32 index) { return UInt64(FFiles[index].PackSize); },
      [&](UInt32 index, ISequentialOutStream* out) { return ExtractData(x, FFiles[index], out); });
}

Int32 Tqor7zZlibArchiveArchive::ExtractData(TExtraction& x, const Tqor7zZlibArchiveFile& file,
                                            ISequentialOutStream* out) {
  if (file.PackSize == 0) return kOK;  // an empty file, without a header
  WritePycHeader(out, x.Header);
  HRESULT hr = FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
  TqorComPtr<Tqor7zProgressInStream> in(new Tqor7zProgressInStream(FStream.Get(), x.Progress.get()));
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
