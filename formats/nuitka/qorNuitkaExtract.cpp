// Extraction of a Nuitka payload's files. Stored files are copied; in
// archive mode each file is its own zstd frame, decoded alone; in stream
// mode the one frame holds the whole list, so the files come out of it in
// order: what the open kept of the frame's output serves them without a
// decode, and past that the reader goes on from one file to the next
// within a call, and starts again from the frame's start only when asked
// for a file it has passed. Every byte passes the progress stream, then
// the counter, which passes no more than the listed size on to the host.
// Stored CRCs are checked.
#include <memory>

#include "formats/nuitka/qorNuitka.h"
#include "inflate/qorCrc32.h"
#include "inflate/qorZstdFrameReader.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"

struct Tqor7zNuitkaArchive::TNuitkaExtraction : TExtraction {
  explicit TNuitkaExtraction(IArchiveExtractCallback* callback) : TExtraction(callback) {}
  TqorZstdFrameReader Reader;
  // Stream mode: whether the reader stands in the frame, and where the
  // damage that stopped it was.
  bool Started = false;
  Int32 Broken = kOK;
  TqorComPtr<Tqor7zSizeSequentialOutStream> SizeStream;
  TqorComPtr<Tqor7zProgressSequentialOutStream> ProgressStream;
  ISequentialOutStream* Out() const { return ProgressStream.Get(); }
};

// For one item: the host's stream behind the counter and the progress.
class Tqor7zNuitkaArchive::TEntryOutput {
 public:
  TEntryOutput(TNuitkaExtraction& x, ISequentialOutStream* out, UInt64 size) : X(x) {
    if (!X.SizeStream) X.SizeStream = new Tqor7zSizeSequentialOutStream(nullptr);
    if (!X.ProgressStream)
      X.ProgressStream = new Tqor7zProgressSequentialOutStream(&X.Progress, nullptr);
    X.SizeStream->SetStream(out);
    X.SizeStream->SetLimit(size);
    X.ProgressStream->SetStream(X.SizeStream.Get());
  }
  ~TEntryOutput() {
    X.ProgressStream->SetStream(nullptr);
    X.SizeStream->SetStream(nullptr);
  }
  TEntryOutput(const TEntryOutput&) = delete;
  TEntryOutput& operator=(const TEntryOutput&) = delete;

 private:
  TNuitkaExtraction& X;
};

namespace {

void Write(ISequentialOutStream* out, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const UInt32 n = size > TqorZstdFrameReader::kOutputSize
                         ? static_cast<UInt32>(TqorZstdFrameReader::kOutputSize)
                         : static_cast<UInt32>(size);
    const HRESULT hr = WriteExact(out, p, n);
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
    p += n;
    size -= n;
  }
}

// The CRC of the bytes written, against the one stored (if any).
struct TCheck {
  const TqorNuitkaEntry* Entry;
  TqorCrc32 Crc;
  void Add(const void* data, size_t size) {
    if (Entry && Entry->HasCrc) Crc.Add(data, size);
  }
  bool Fails() const {
    return Entry && Entry->HasCrc && !NuitkaCrcMatches(Crc.Value(), Entry->Crc);
  }
};

}  // namespace

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zNuitkaArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TNuitkaExtraction(callback));
}

UInt64 Tqor7zNuitkaArchive::DoGetItemExtractSize(UInt32 index) {
  if (const TqorNuitkaUnaccounted* u = Unaccounted(index)) return u->Length;
  const TqorNuitkaEntry* e = Entry(index);
  if (!e) return 0;
  return e->Flags & kNuitkaFlagSymLink ? LinkTargetBytes(index).size() : e->Size;
}

Int32 Tqor7zNuitkaArchive::DoExtractItem(TExtraction& base, UInt32 index,
                                         ISequentialOutStream* out) {
  TNuitkaExtraction& x = static_cast<TNuitkaExtraction&>(base);
  TEntryOutput output(x, out, DoGetItemExtractSize(index));
  if (const TqorNuitkaUnaccounted* u = Unaccounted(index))
    return u->InFrame ? ExtractFromStream(x, u->Offset, u->Length, nullptr)
                      : ExtractStored(x, u->Offset, u->Length, nullptr);
  const TqorNuitkaEntry* e = Entry(index);
  if (!e) return kDataError;
  if (e->Flags & kNuitkaFlagSymLink) {
    const std::string target = LinkTargetBytes(index);
    Write(x.Out(), target.data(), target.size());
    return kOK;
  }
  switch (FOpened.Mode) {
    case TqorNuitkaMode::Stored: return ExtractStored(x, e->DataOffset, e->Size, e);
    case TqorNuitkaMode::PerFile: return ExtractFrame(x, *e);
    case TqorNuitkaMode::Stream: return ExtractFromStream(x, e->DataOffset, e->Size, e);
  }
  return kDataError;
}

Int32 Tqor7zNuitkaArchive::ExtractStored(TNuitkaExtraction& x, UInt64 offset, UInt64 size,
                                         const TqorNuitkaEntry* e) {
  // Never past the region: a file cut short there is cut short.
  const UInt64 end = FOpened.Region.End;
  const UInt64 room = offset < end ? end - offset : 0;
  UInt64 left = size < room ? size : room;
  EnsureBuffer();
  CheckHResult(FStream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  TCheck check{e, {}};
  while (left > 0) {
    const UInt32 n = left < kBufferSize ? static_cast<UInt32>(left) : kBufferSize;
    UInt32 got = 0;
    CheckHResult(ReadExact(FStream.Get(), FBuffer, n, &got));
    Write(x.Out(), FBuffer, got);
    check.Add(FBuffer, got);
    left -= got;
    if (got < n) return kUnexpectedEnd;
  }
  if (size > room) return kUnexpectedEnd;
  return check.Fails() ? kCRCError : kOK;
}

Int32 Tqor7zNuitkaArchive::ExtractFrame(TNuitkaExtraction& x, const TqorNuitkaEntry& e) {
  if (e.Packed == 0) return e.Size == 0 ? kOK : kDataError;
  const UInt64 end = FOpened.Region.End;
  const UInt64 room = e.DataOffset < end ? end - e.DataOffset : 0;
  const UInt64 packed = e.Packed < room ? e.Packed : room;
  // The frame fills its Z bytes exactly and gives the listed size, never
  // more.
  x.Reader.Start(FStream.Get(), e.DataOffset, packed, e.Size);
  x.Started = false;
  TCheck check{&e, {}};
  TqorZstdFrameReader::TStatus status;
  do {
    status = x.Reader.Next();
    Write(x.Out(), x.Reader.Output(), x.Reader.OutputSize());
    check.Add(x.Reader.Output(), x.Reader.OutputSize());
  } while (status == TqorZstdFrameReader::kOutput);
  switch (status) {
    case TqorZstdFrameReader::kEnded:
      if (x.Reader.Produced() != e.Size || x.Reader.Consumed() != e.Packed) return kDataError;
      break;
    case TqorZstdFrameReader::kTruncated: return e.Packed > room ? kUnexpectedEnd : kDataError;
    default: return kDataError;
  }
  return check.Fails() ? kCRCError : kOK;
}

Int32 Tqor7zNuitkaArchive::ExtractFromStream(TNuitkaExtraction& x, UInt64 offset, UInt64 size,
                                             const TqorNuitkaEntry* e) {
  TCheck check{e, {}};
  const UInt64 end = offset + size;
  // Decoded once: the open kept it.
  if (end <= FOpened.Kept.Size()) {
    const uint8_t* data = FOpened.Kept.Data() + offset;
    Write(x.Out(), data, static_cast<size_t>(size));
    check.Add(data, static_cast<size_t>(size));
    return check.Fails() ? kCRCError : kOK;
  }
  TqorZstdFrameReader& reader = x.Reader;
  // Passed, or stopped by damage before this file's end: from the start.
  if (!x.Started || reader.Produced() > offset || (x.Broken != kOK && end <= reader.Produced())) {
    x.Started = true;
    x.Broken = kOK;
    reader.Start(FStream.Get(), FOpened.FrameStart, FOpened.FrameEnd - FOpened.FrameStart,
                 FOpened.FrameBound);
  }
  if (x.Broken != kOK) return x.Broken;
  while (reader.Produced() < end) {
    // Up to this file's end, never past it: the next file starts there.
    const UInt64 want = end - reader.Produced();
    const UInt64 before = reader.Produced();
    const TqorZstdFrameReader::TStatus status =
        reader.Next(want < TqorZstdFrameReader::kOutputSize ? static_cast<size_t>(want)
                                                            : TqorZstdFrameReader::kOutputSize);
    const size_t n = reader.OutputSize();
    if (before + n > offset) {
      const size_t skip = before < offset ? static_cast<size_t>(offset - before) : 0;
      Write(x.Out(), reader.Output() + skip, n - skip);
      check.Add(reader.Output() + skip, n - skip);
    }
    if (status == TqorZstdFrameReader::kOutput) continue;
    if (status == TqorZstdFrameReader::kEnded && reader.Produced() >= end) break;
    x.Broken = status == TqorZstdFrameReader::kDamaged || status == TqorZstdFrameReader::kTooLong
                   ? kDataError
                   : kUnexpectedEnd;
    return x.Broken;
  }
  return check.Fails() ? kCRCError : kOK;
}
