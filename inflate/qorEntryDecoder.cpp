#include "inflate/qorEntryDecoder.h"

#include "streams/qor7zStreamUtils.h"

bool TqorEntryDecoder::DecodeWhole(IInStream* stream, UInt64 offset, UInt32 packSize,
                                   const UInt32* exactSize, size_t maxSize) {
  FOutputSize = 0;
  if (packSize > kMaxWholePacked) return false;
  if (exactSize && (*exactSize > kMaxWholeKnownSize || *exactSize > maxSize)) return false;
  // Only what decodes exactly: one whole stream inside the packed bytes (of
  // the size given, when there is one). Everything else goes through the
  // streaming decoder, which gives the host what it always has.
  if (FPacked.size() < packSize) FPacked.resize(packSize);
  UInt32 got = 0;
  const HRESULT hr = ReadExact(stream, FPacked.data(), packSize, &got);
  // A failing host ends the extraction, as it does while streaming.
  if (hr < 0) RaiseHResult(hr);
  bool decoded = false;
  if (hr == S_OK && got == packSize) {
    // With a known size, one byte of room more: longer data is no success.
    size_t room = exactSize ? size_t(*exactSize) + 1 : FOutput.size();
    if (!exactSize) {
      const size_t guess = size_t(packSize) * kFirstGuessFactor;
      if (room < guess) room = guess < maxSize ? guess : maxSize;
    }
    for (;;) {
      if (FOutput.size() < room) FOutput.resize(room);
      size_t written = 0, consumed = 0;
      const TqorWholeZlibDecoder::TResult result =
          FWhole.Decode(FPacked.data(), packSize, FOutput.data(), room, &written, &consumed);
      if (result == TqorWholeZlibDecoder::kDecoded) {
        decoded = !exactSize || written == *exactSize;
        if (decoded) FOutputSize = written;
        break;
      }
      if (exactSize || result != TqorWholeZlibDecoder::kShortSpace || room >= maxSize) break;
      room = room * 2 < maxSize ? room * 2 : maxSize;
    }
  }
  // The stream from the entry's start, as if nothing had been read.
  if (!decoded) CheckHResult(stream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  return decoded;
}

void TqorEntryDecoder::WriteOutput(ISequentialOutStream* out, UInt32 chunk) {
  for (size_t at = 0; at < FOutputSize;) {
    const size_t left = FOutputSize - at;
    const UInt32 n = left < chunk ? static_cast<UInt32>(left) : chunk;
    const HRESULT hr = WriteExact(out, FOutput.data() + at, n);
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
    at += n;
  }
}

TqorEntryDecoder::TResult TqorEntryDecoder::Inflate(ISequentialInStream* in, UInt64 inSize,
                                                    ISequentialOutStream* out, UInt64 maxSize) {
  if (!FDecoder) FDecoder = new TqorFlateDecodeDecoder();
  if (!FLimit) FLimit = new Tqor7zLimitSequentialInStream(nullptr, 0);
  if (!FSize) FSize = new Tqor7zSizeSequentialOutStream(nullptr);
  FLimit->SetStream(in, inSize);
  FSize->SetStream(out);
  FSize->SetLimit(maxSize);
  // The host's streams are let go whatever happens.
  struct TDetach {
    TqorEntryDecoder& D;
    ~TDetach() {
      D.FLimit->SetStream(nullptr, 0);
      D.FSize->SetStream(nullptr);
    }
  } detach{*this};
  // The packed size as the expected length: a stream that ends there costs
  // the host no read past it.
  const UInt64 outSize = maxSize + 1;
  const HRESULT hr = FDecoder->Code(FLimit.Get(), FSize.Get(), &inSize, &outSize, nullptr);
  // A failing host stream or a cancel ends the extraction; damaged data is
  // this entry's fault only.
  if (hr < 0) RaiseHResult(hr);
  UInt64 written = 0;
  FSize->GetSize(&written);
  if (written > maxSize) return kTooLong;
  if (hr == S_OK) return kDecoded;
  return FDecoder->InputEnded() ? kTruncated : kDamaged;
}
