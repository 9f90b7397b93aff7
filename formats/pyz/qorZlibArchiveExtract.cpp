// Extraction of PYZ modules: each module's zlib stream is inflated behind
// the compiled-module header of the archive's Python, so that every file is
// an ordinary .pyc. Progress moves with the compressed bytes read.
#include <memory>

#include "formats/carchive/qorPycHeader.h"
#include "formats/pyz/qorZlibArchive.h"
#include "inflate/qor7zZLib.h"
#include "streams/qor7zProgress.h"

struct Tqor7zZlibArchiveArchive::TExtraction {
  IArchiveExtractCallback* Callback = nullptr;
  std::unique_ptr<Tqor7zProgress> Progress;
  TqorComPtr<TqorFlateDecodeDecoder> Decoder;
  TqorPycHeader Header;
};

void Tqor7zZlibArchiveArchive::DoExtract(const UInt32* indices, UInt32 count, bool testMode,
                                         IArchiveExtractCallback* callback) {
  const bool all = count == 0xFFFFFFFF;
  const UInt32 n = all ? static_cast<UInt32>(FFileCount) : count;

  TExtraction x;
  x.Callback = callback;
  x.Progress.reset(new Tqor7zProgress(callback));
  uint8_t magic[4] = {static_cast<uint8_t>(FHeader.BytecodeMagic),
                      static_cast<uint8_t>(FHeader.BytecodeMagic >> 8),
                      static_cast<uint8_t>(FHeader.BytecodeMagic >> 16),
                      static_cast<uint8_t>(FHeader.BytecodeMagic >> 24)};
  x.Header = PycHeaderForMagic(magic);

  UInt64 total = 0;
  for (UInt32 i = 0; i < n; ++i) {
    UInt32 index = all ? i : indices[i];
    if (index >= static_cast<UInt32>(FFileCount)) RaiseHResult(E_INVALIDARG);
    total += FFiles[index].PackSize;
  }
  HRESULT hr = x.Progress->SetTotal(total);
  if (hr != S_OK) RaiseHResult(hr);

  for (UInt32 i = 0; i < n; ++i) ExtractItem(x, all ? i : indices[i], testMode);

  x.Decoder.Reset();
  hr = x.Progress->Flush();
  if (hr != S_OK) RaiseHResult(hr);
}

void Tqor7zZlibArchiveArchive::ExtractItem(TExtraction& x, UInt32 index, bool testMode) {
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  Int32 askMode = testMode ? kTest : kExtract;
  TqorComPtr<ISequentialOutStream> out;
  HRESULT hr = x.Callback->GetStream(index, out.Receive(), askMode);
  if (hr < 0) RaiseHResult(hr);
  if (hr != S_OK) {
    out.Reset();
    askMode = kSkip;
  } else if (testMode) {
    out = new Tqor7zTestSequentialOutStream();
  } else if (!out) {
    askMode = kSkip;
  }

  hr = x.Callback->PrepareOperation(askMode);
  if (hr != S_OK) RaiseHResult(hr);

  Int32 result = kOK;
  if (out) {
    result = ExtractData(x, file, out.Get());
  } else {
    hr = x.Progress->AddCompleted(file.PackSize);
    if (hr != S_OK) RaiseHResult(hr);
  }
  out.Reset();

  hr = x.Callback->SetOperationResult(result);
  if (hr != S_OK) RaiseHResult(hr);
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
