// Extraction of a Nuitka payload's files. Stored files are copied; in
// archive mode each file is its own zstd frame, decoded alone; in stream
// mode the one frame holds the whole list, so the files come out of it in
// order: the decoder goes on from one file to the next within a call, and
// starts again from the frame's start only when asked for a file it has
// passed. Nothing before a file is kept: memory is the frame's window and
// the buffers, whatever the sizes. Stored CRCs are checked.
#include <zlib.h>

#include <memory>
#include <vector>

#include "formats/nuitka/qorNuitka.h"
#include "inflate/qorZstd.h"
#include "streams/qor7zStreamUtils.h"

namespace {

constexpr size_t kOutputSize = 1 << 17;

class TCrc {
 public:
  void Add(const uint8_t* p, size_t n) { FValue = crc32(FValue, p, static_cast<uInt>(n)); }
  // Nuitka stores a CRC of 0 as 1.
  bool Matches(UInt32 stored) const {
    const UInt32 v = static_cast<UInt32>(FValue);
    return v == stored || (v == 0 && stored == 1);
  }

 private:
  unsigned long FValue = crc32(0L, Z_NULL, 0);
};

}  // namespace

struct Tqor7zNuitkaArchive::TNuitkaExtraction : TExtraction {
  explicit TNuitkaExtraction(IArchiveExtractCallback* callback) : TExtraction(callback) {}
  TqorZstdDecoder Decoder;
  std::vector<uint8_t> In = std::vector<uint8_t>(kBufferSize);
  std::vector<uint8_t> Out = std::vector<uint8_t>(kOutputSize);
  // Stream mode: where the decoder stands.
  bool Started = false;
  size_t InSize = 0, InPos = 0;
  UInt64 InLeft = 0;      // the frame's bytes not yet read from the file
  UInt64 Produced = 0;    // output so far
  Int32 Broken = kOK;     // what stopped the frame, at output BrokenAt
  UInt64 BrokenAt = 0;
};

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zNuitkaArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  return std::unique_ptr<TExtraction>(new TNuitkaExtraction(callback));
}

UInt64 Tqor7zNuitkaArchive::DoGetItemExtractSize(UInt32 index) {
  const TqorNuitkaEntry& e = FEntries[index];
  return e.Flags & kNuitkaFlagSymLink ? e.TargetBytes : e.Size;
}

namespace {

void Write(ISequentialOutStream* out, const uint8_t* data, size_t size) {
  while (size > 0) {
    const UInt32 n = size > 0x40000000u ? 0x40000000u : static_cast<UInt32>(size);
    const HRESULT hr = WriteExact(out, data, n);
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
    data += n;
    size -= n;
  }
}

void Progress(Tqor7zProgress& progress, UInt64 bytes) {
  const HRESULT hr = progress.AddCompleted(bytes);
  if (hr != S_OK) RaiseHResult(hr);
}

}  // namespace

Int32 Tqor7zNuitkaArchive::DoExtractItem(TExtraction& base, UInt32 index, ISequentialOutStream* out) {
  TNuitkaExtraction& x = static_cast<TNuitkaExtraction&>(base);
  const TqorNuitkaEntry& e = FEntries[index];
  if (e.Flags & kNuitkaFlagSymLink) {
    // A link's data are its target, as the host makes links of them.
    Write(out, reinterpret_cast<const uint8_t*>(FNames.data() + e.NameStart + e.NameBytes), e.TargetBytes);
    Progress(x.Progress, e.TargetBytes);
    return kOK;
  }
  switch (FMode) {
    case TqorNuitkaMode::Stored: return ExtractStored(x, e, out);
    case TqorNuitkaMode::PerFile: return ExtractFrame(x, e, out);
    case TqorNuitkaMode::Stream: return ExtractFromStream(x, index, out);
  }
  return kDataError;
}

Int32 Tqor7zNuitkaArchive::ExtractStored(TNuitkaExtraction& x, const TqorNuitkaEntry& e,
                                         ISequentialOutStream* out) {
  const UInt64 room = e.DataOffset < FRegion.End ? FRegion.End - e.DataOffset : 0;
  UInt64 left = e.Size < room ? e.Size : room;
  CheckHResult(FStream->Seek(static_cast<Int64>(e.DataOffset), STREAM_SEEK_SET_, nullptr));
  TCrc crc;
  while (left > 0) {
    const UInt32 n = left < x.In.size() ? static_cast<UInt32>(left) : static_cast<UInt32>(x.In.size());
    UInt32 got = 0;
    CheckHResult(ReadExact(FStream.Get(), x.In.data(), n, &got));
    Write(out, x.In.data(), got);
    crc.Add(x.In.data(), got);
    Progress(x.Progress, got);
    left -= got;
    if (got < n) return kUnexpectedEnd;
  }
  if (e.Size > room) return kUnexpectedEnd;
  if (e.HasCrc && !crc.Matches(e.Crc)) return kCRCError;
  return kOK;
}

Int32 Tqor7zNuitkaArchive::ExtractFrame(TNuitkaExtraction& x, const TqorNuitkaEntry& e,
                                        ISequentialOutStream* out) {
  if (e.PackSize == 0) return e.Size == 0 ? kOK : kDataError;
  const UInt64 room = e.DataOffset < FRegion.End ? FRegion.End - e.DataOffset : 0;
  UInt64 left = e.PackSize < room ? e.PackSize : room;
  CheckHResult(FStream->Seek(static_cast<Int64>(e.DataOffset), STREAM_SEEK_SET_, nullptr));
  x.Decoder.Reset();
  TCrc crc;
  UInt64 produced = 0;
  size_t inSize = 0, inPos = 0;
  for (;;) {
    if (inPos == inSize && left > 0) {
      const UInt32 n = left < x.In.size() ? static_cast<UInt32>(left) : static_cast<UInt32>(x.In.size());
      UInt32 got = 0;
      CheckHResult(ReadExact(FStream.Get(), x.In.data(), n, &got));
      left = got < n ? 0 : left - got;
      inSize = got;
      inPos = 0;
    }
    const size_t inBefore = inPos;
    size_t outPos = 0;
    const TqorZstdDecoder::TStatus status =
        x.Decoder.Decode(x.In.data(), inSize, &inPos, x.Out.data(), x.Out.size(), &outPos);
    // Never more than the listed size.
    if (outPos > e.Size - produced) return kDataError;
    Write(out, x.Out.data(), outPos);
    crc.Add(x.Out.data(), outPos);
    produced += outPos;
    Progress(x.Progress, outPos);
    if (status == TqorZstdDecoder::kError) return kDataError;
    if (status == TqorZstdDecoder::kFrameEnd) {
      // The frame fills its Z bytes exactly and gives the listed size.
      if (produced != e.Size || inPos != inSize || left != 0) return kDataError;
      break;
    }
    // The Z bytes are used up and the frame goes on.
    if (outPos == 0 && inPos == inBefore && inPos == inSize && left == 0)
      return e.PackSize > room ? kUnexpectedEnd : kDataError;
  }
  if (e.HasCrc && !crc.Matches(e.Crc)) return kCRCError;
  return kOK;
}

Int32 Tqor7zNuitkaArchive::ExtractFromStream(TNuitkaExtraction& x, UInt32 index,
                                             ISequentialOutStream* out) {
  const TqorNuitkaEntry& e = FEntries[index];
  const UInt64 end = e.DataOffset + e.Size;
  // Passed, or stopped by damage before this file's end: from the start.
  if (!x.Started || x.Produced > e.DataOffset || (x.Broken != kOK && end <= x.BrokenAt)) {
    x.Started = true;
    x.Decoder.Reset();
    x.InSize = x.InPos = 0;
    x.InLeft = FRegion.End - FFrameStart;
    x.Produced = 0;
    x.Broken = kOK;
    CheckHResult(FStream->Seek(static_cast<Int64>(FFrameStart), STREAM_SEEK_SET_, nullptr));
  }
  if (x.Broken != kOK) return x.Broken;
  TCrc crc;
  while (x.Produced < end) {
    if (x.InPos == x.InSize && x.InLeft > 0) {
      const UInt32 n = x.InLeft < x.In.size() ? static_cast<UInt32>(x.InLeft) : static_cast<UInt32>(x.In.size());
      UInt32 got = 0;
      CheckHResult(ReadExact(FStream.Get(), x.In.data(), n, &got));
      x.InLeft = got < n ? 0 : x.InLeft - got;
      x.InSize = got;
      x.InPos = 0;
    }
    // Up to this file's end, never past it: the next file starts there.
    const UInt64 want = end - x.Produced;
    const size_t room = want < x.Out.size() ? static_cast<size_t>(want) : x.Out.size();
    const size_t inBefore = x.InPos;
    size_t outPos = 0;
    const TqorZstdDecoder::TStatus status =
        x.Decoder.Decode(x.In.data(), x.InSize, &x.InPos, x.Out.data(), room, &outPos);
    if (x.Produced + outPos > e.DataOffset) {
      const size_t skip = x.Produced < e.DataOffset ? static_cast<size_t>(e.DataOffset - x.Produced) : 0;
      Write(out, x.Out.data() + skip, outPos - skip);
      crc.Add(x.Out.data() + skip, outPos - skip);
      Progress(x.Progress, outPos - skip);
    }
    x.Produced += outPos;
    if (status == TqorZstdDecoder::kError) {
      x.Broken = kDataError;
      break;
    }
    if (status == TqorZstdDecoder::kFrameEnd && x.Produced < end) {
      x.Broken = kUnexpectedEnd;
      break;
    }
    // Nothing more to read and nothing more decoded: the frame is cut short.
    if (outPos == 0 && x.InPos == inBefore && x.InPos == x.InSize && x.InLeft == 0) {
      x.Broken = kUnexpectedEnd;
      break;
    }
  }
  if (x.Broken != kOK) {
    x.BrokenAt = x.Produced;
    return x.Broken;
  }
  if (e.HasCrc && !crc.Matches(e.Crc)) return kCRCError;
  return kOK;
}
