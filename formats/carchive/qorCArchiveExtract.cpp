// Extraction of CArchive entries: compressed ones are inflated, stored ones
// copied, scripts get a compiled-module header, and every item's written
// length is compared with its listed size.
#include "formats/carchive/qorCArchive.h"

#include <memory>

#include "formats/qorPycHeader.h"
#include "inflate/qor7zZlib.h"
#include "inflate/qorEntryDecoder.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"

// The working objects of one extraction call, made on first need and used
// for every item of the call.
struct Tqor7zCArchiveArchive::TCArchiveExtraction : TExtraction {
  explicit TCArchiveExtraction(IArchiveExtractCallback* callback)
      : TExtraction(callback), Callback(callback) {}
  IArchiveExtractCallback* Callback;
  // The modules of PYZ entries: the package's key being tried, or whether
  // the host's password is asked for instead.
  TqorNestedPyzArchives::TKeyState Keys;
  TqorComPtr<Tqor7zSizeSequentialOutStream> SizeStream;
  TqorComPtr<Tqor7zProgressSequentialOutStream> ProgressStream;
  TqorEntryDecoder Entry;
};

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zCArchiveArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TCArchiveExtraction(callback));
}

UInt64 Tqor7zCArchiveArchive::DoGetItemExtractSize(UInt32 index) {
  if (index < FFiles.Count()) return ItemSize(FFiles[index]);
  // A module counts its packed bytes, as in the PYZ handler.
  return FModules.PackSize(index);
}

Int32 Tqor7zCArchiveArchive::DoExtractItem(TExtraction& base, UInt32 index,
                                           ISequentialOutStream* out) {
  TCArchiveExtraction& x = static_cast<TCArchiveExtraction&>(base);
  if (index >= FFiles.Count()) return ExtractNestedModule(x, index, out);
  const Tqor7zCArchiveFile& file = FFiles[index];
  if (ItemSize(file) == 0 && file.PackSize == 0) return kOK;
  if (file.Damage & kDamageOverlap) return PassOverOverlapping(x, file);
  TEntryOutput output(x, out, ItemSize(file));
  if (file.Form == kFormHeaderAdded) WritePycHeader(x.ProgressStream.Get(), FPycHeader);
  SeekToEntry(file);
  const Int32 result = file.CompressFlag == 1 ? InflateEntry(x, file) : CopyStoredEntry(x, file);
  return result == kOK ? CheckWrittenSize(x, file) : result;
}

Int32 Tqor7zCArchiveArchive::PassOverOverlapping(TCArchiveExtraction& x,
                                                 const Tqor7zCArchiveFile& file) {
  // Bytes that belong to another entry are not this one's: nothing is
  // written.
  const HRESULT hr = x.Progress.AddCompleted(ItemSize(file));
  if (hr != S_OK) RaiseHResult(hr);
  return kDataError;
}

// From its making to its end, every byte of an entry passes the progress
// stream, then the counter, which passes no more than the listed size on to
// the host's stream.
Tqor7zCArchiveArchive::TEntryOutput::TEntryOutput(TCArchiveExtraction& x, ISequentialOutStream* out,
                                                  UInt64 size)
    : X(x) {
  if (!X.SizeStream) X.SizeStream = new Tqor7zSizeSequentialOutStream(nullptr);
  if (!X.ProgressStream)
    X.ProgressStream = new Tqor7zProgressSequentialOutStream(&X.Progress, nullptr);
  X.SizeStream->SetStream(out);
  X.SizeStream->SetLimit(size);
  X.ProgressStream->SetStream(X.SizeStream.Get());
}

Tqor7zCArchiveArchive::TEntryOutput::~TEntryOutput() {
  X.ProgressStream->SetStream(nullptr);
  X.SizeStream->SetStream(nullptr);
}

UInt64 Tqor7zCArchiveArchive::AvailableBytes(const Tqor7zCArchiveFile& file) const {
  // The entry's bytes that lie where entries' data may: before the TOC. An
  // entry that runs into the TOC, the cookie or past the package gets its
  // bytes up to there, and is damaged.
  const UInt64 end = UInt64(file.Position) + file.PackSize;
  return file.Position < FDataEnd ? (end < FDataEnd ? end : FDataEnd) - file.Position : 0;
}

bool Tqor7zCArchiveArchive::RunsOutside(const Tqor7zCArchiveFile& file) const {
  return UInt64(file.Position) + file.PackSize > FDataEnd;
}

void Tqor7zCArchiveArchive::SeekToEntry(const Tqor7zCArchiveFile& file) {
  const HRESULT hr =
      FStream->Seek(static_cast<Int64>(FPackageStart + file.Position), STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
}

Int32 Tqor7zCArchiveArchive::InflateEntry(TCArchiveExtraction& x, const Tqor7zCArchiveFile& file) {
  // Whole when it decodes exactly to the listed size; the host gets the
  // bytes in writes as large as the streaming decoder's, so that it sees
  // the same writes.
  const UInt32 size = file.DataSize;
  if (!RunsOutside(file) &&
      x.Entry.DecodeWhole(FStream.Get(), FPackageStart + file.Position, file.PackSize, &size,
                          TqorEntryDecoder::kMaxWholeKnownSize)) {
    x.Entry.WriteOutput(x.ProgressStream.Get(), TqorFlateDecodeDecoder::kBufferSize);
    return kOK;
  }
  // Streamed: what the packed bytes inflate to, up to the listed size (a
  // longer stream is found at once).
  const TqorEntryDecoder::TResult result =
      x.Entry.Inflate(FStream.Get(), AvailableBytes(file), x.ProgressStream.Get(), size);
  return result == TqorEntryDecoder::kDecoded ? kOK : kDataError;
}

Int32 Tqor7zCArchiveArchive::CopyStoredEntry(TCArchiveExtraction& x,
                                             const Tqor7zCArchiveFile& file) {
  // At most the packed bytes, and never more than the listing promises.
  const UInt64 available = AvailableBytes(file);
  const UInt64 wanted = available < file.DataSize ? available : file.DataSize;
  EnsureBuffer();
  UInt64 copied = 0;
  const HRESULT hr =
      CopyStream(FBuffer, kBufferSize, FStream.Get(), x.ProgressStream.Get(), wanted, &copied);
  if (hr != S_OK) RaiseHResult(hr);
  return copied < wanted ? kUnexpectedEnd : kOK;
}

Int32 Tqor7zCArchiveArchive::CheckWrittenSize(TCArchiveExtraction& x,
                                              const Tqor7zCArchiveFile& file) {
  UInt64 written = 0;
  x.SizeStream->GetSize(&written);
  const UInt64 size = ItemSize(file);
  if (written < size) return kUnexpectedEnd;
  if (written > size || RunsOutside(file) ||
      (file.CompressFlag == 0 && file.PackSize != file.DataSize) ||
      (file.Damage & kDamageModulesUnlisted))
    return kDataError;
  return kOK;
}

Int32 Tqor7zCArchiveArchive::ExtractNestedModule(TCArchiveExtraction& x, UInt32 index,
                                                 ISequentialOutStream* out) {
  if (!FModules.Holds(index)) return kDataError;
  const Int32 result = FModules.Extract(index, FKeyTexts, x.Keys, x.Callback, out);
  const HRESULT hr = x.Progress.AddCompleted(DoGetItemExtractSize(index));
  if (hr != S_OK) RaiseHResult(hr);
  return result;
}
