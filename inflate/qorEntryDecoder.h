// TqorEntryDecoder: decodes the zlib stream of one archive entry that lies
// in a seekable stream, for the handlers' extraction. An entry small enough
// is read whole and decoded in one call (TqorWholeZlibDecoder); one that is
// larger, or that does not decode exactly that way (damage, a size that
// lies, a host that fails a read), streams through zlib
// (TqorFlateDecodeDecoder) from its start again, so that the host gets what
// the streaming decoder gives. The decoder owns the caps of whole decoding,
// the re-seek, and the buffers, which grow as entries need and are kept for
// the next entry.
//
// One object serves one extraction call (it is not shared between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inflate/qor7zWholeZlib.h"
#include "inflate/qor7zZlib.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"

class TqorEntryDecoder {
 public:
  // Entries of more packed bytes than this are never read whole.
  static constexpr UInt32 kMaxWholePacked = 64u << 20;
  // The output of an entry of known size is read whole up to this size.
  static constexpr UInt32 kMaxWholeKnownSize = 64u << 20;
  // Without a known size, the output buffer starts at this many times the
  // packed bytes and doubles up to the cap the caller gives.
  static constexpr size_t kFirstGuessFactor = 4;

  // How a streamed entry ended.
  enum TResult {
    kDecoded,    // the stream ended properly, within the output cap
    kTooLong,    // it inflates to more than the output cap
    kTruncated,  // the input ended before the stream did
    kDamaged,    // bad data, a bad header, a preset dictionary
  };

  TqorEntryDecoder() = default;
  TqorEntryDecoder(const TqorEntryDecoder&) = delete;
  TqorEntryDecoder& operator=(const TqorEntryDecoder&) = delete;

  // Whole decoding of the entry whose packSize bytes begin at offset of
  // stream, where the stream stands. With exactSize, only a stream of
  // exactly that many bytes counts; without, one of at most maxSize bytes.
  // True: the output is in Output(). False: the entry is not decoded whole
  // (too large for the caps, or not exactly decodable), and the stream
  // stands at offset again when anything was read. A failing host read
  // raises its code.
  bool DecodeWhole(IInStream* stream, UInt64 offset, UInt32 packSize, const UInt32* exactSize,
                   size_t maxSize);
  const uint8_t* Output() const { return FOutput.data(); }
  size_t OutputSize() const { return FOutputSize; }
  // Writes the output of DecodeWhole to out, in writes of at most chunk
  // bytes. A failing write raises its code (E_FAIL for one that takes
  // nothing).
  void WriteOutput(ISequentialOutStream* out, UInt32 chunk);

  // Streams one zlib stream from in (at most inSize bytes of it are read,
  // and inSize is the length expected of it) to out, which gets at most
  // maxSize bytes: one more is decoded, so that a longer stream is found.
  // A failing stream or a cancel raises its code; damage is the result.
  TResult Inflate(ISequentialInStream* in, UInt64 inSize, ISequentialOutStream* out,
                  UInt64 maxSize);

 private:
  TqorWholeZlibDecoder FWhole;
  std::vector<uint8_t> FPacked;
  std::vector<uint8_t> FOutput;
  size_t FOutputSize = 0;
  TqorComPtr<TqorFlateDecodeDecoder> FDecoder;
  TqorComPtr<Tqor7zLimitSequentialInStream> FLimit;
  TqorComPtr<Tqor7zSizeSequentialOutStream> FSize;
};
