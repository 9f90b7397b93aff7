/*
 * Decodes one zstd frame in pieces, with input buffered by Fill and output bounded by the size
 * given to Start. Start resets the state, and each NextInto decodes until it has output or a final
 * status, refilling whenever the buffer is used up. Once FMaxOutput bytes are out, a one-byte
 * probe tells a frame that ends there from one that goes on.
 */
#include "inflate/qorZstdFrameReader.h"

#include "streams/qor7zStreamUtils.h"

void TqorZstdFrameReader::Start(IInStream* stream, UInt64 offset, UInt64 inSize, UInt64 maxOutput) {
  FDecoder.Reset();
  // The pointer is borrowed with no AddRef, so the stream must outlive the last Next.
  FStream = stream;
  FOffset = offset;
  FInLeft = inSize;
  FMaxOutput = maxOutput;
  FProduced = 0;
  FRead = 0;
  FInSize = FInPos = 0;
  FOutputSize = 0;
  FStatus = kOutput;
  FError.clear();
}

bool TqorZstdFrameReader::Fill() {
  if (FInLeft == 0) return false;
  const UInt32 n =
      FInLeft < FInput.size() ? static_cast<UInt32>(FInLeft) : static_cast<UInt32>(FInput.size());
  CheckHResult(FStream->Seek(static_cast<Int64>(FOffset + FRead), STREAM_SEEK_SET_, nullptr));
  UInt32 got = 0;
  CheckHResult(ReadExact(FStream, FInput.data(), n, &got));
  // A stream that ends early ends the frame's bytes there.
  FInLeft = got < n ? 0 : FInLeft - got;
  FRead += got;
  FInSize = got;
  FInPos = 0;
  return got > 0;
}

TqorZstdFrameReader::TStatus TqorZstdFrameReader::Next(size_t want) {
  return NextInto(FOutput.data(), want < FOutput.size() ? want : FOutput.size());
}

TqorZstdFrameReader::TStatus TqorZstdFrameReader::NextInto(uint8_t* out, size_t want) {
  FOutputSize = 0;
  FOutputAt = out;
  if (FStatus != kOutput) return FStatus;
  // With a bound of 10 and 8 bytes produced, a want of 100 becomes 2, and 0 on the call after.
  // FProduced never passes FMaxOutput, so the subtraction cannot wrap.
  if (want > FMaxOutput - FProduced) want = static_cast<size_t>(FMaxOutput - FProduced);
  if (want == 0) {
    // One byte more would pass the bound: the frame must end here.
    uint8_t probe = 0;
    size_t outPos = 0;
    // The frame may still have input to take, such as an empty last block or a checksum, so one
    // call may not settle it.
    for (;;) {
      if (FInPos == FInSize) Fill();
      const size_t inBefore = FInPos;
      const TqorZstdDecoder::TStatus s =
          FDecoder.Decode(FInput.data(), FInSize, &FInPos, &probe, 1, &outPos);
      if (s == TqorZstdDecoder::kError) {
        FError = FDecoder.ErrorText();
        return FStatus = kDamaged;
      }
      // The probe byte is neither counted nor handed out, so FProduced does not pass the bound.
      if (outPos > 0) return FStatus = kTooLong;
      if (s == TqorZstdDecoder::kFrameEnd) return FStatus = kEnded;
      if (FInPos == inBefore && FInPos == FInSize && FInLeft == 0) return FStatus = kTruncated;
    }
  }
  for (;;) {
    // Even when Fill finds nothing, Decode runs again, since the decoder may still hold output
    // from input it took earlier.
    if (FInPos == FInSize) Fill();
    const size_t inBefore = FInPos;
    size_t outPos = 0;
    const TqorZstdDecoder::TStatus s =
        FDecoder.Decode(FInput.data(), FInSize, &FInPos, out, want, &outPos);
    FOutputSize = outPos;
    FProduced += outPos;
    if (s == TqorZstdDecoder::kError) {
      FError = FDecoder.ErrorText();
      return FStatus = kDamaged;
    }
    if (s == TqorZstdDecoder::kFrameEnd) return FStatus = kEnded;
    if (outPos > 0) return kOutput;
    // Nothing more to read and nothing more decoded: cut short.
    if (FInPos == inBefore && FInPos == FInSize && FInLeft == 0) return FStatus = kTruncated;
  }
}

std::string TqorZstdFrameReader::Reason() const {
  const unsigned long long produced = FProduced;
  switch (FStatus) {
    case kDamaged:
      return FormatText("the zstd frame is damaged after %llu bytes of output: %s", produced,
                        FError.c_str());
    case kTruncated:
      return FormatText("the zstd frame is cut short after %llu bytes of output", produced);
    case kTooLong: return FormatText("the zstd frame decodes to more than %llu bytes", produced);
    case kOutput:
    case kEnded: break;
  }
  return std::string();
}
