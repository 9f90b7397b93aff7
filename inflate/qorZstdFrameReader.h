// TqorZstdFrameReader: the one zstd frame that lies at an offset of a
// seekable stream, decoded in pieces for whoever reads it (the formats'
// listing and extraction). The reader owns the input buffer, the output
// buffer and the decoder; it seeks before every read, so that the stream
// may be used by others between two pieces. The output is bounded: a frame
// that decodes to more than the bound given is stopped there (kTooLong),
// whatever its header claims.
//
// Memory: the buffers and the decoder's (the frame's window, at most
// kZstdMaxWindow); one object serves one frame at a time and is reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inflate/qorZstd.h"
#include "plugin/qor7zInterfaces.h"
#include "streams/qor7zStreamUtils.h"

class TqorZstdFrameReader {
 public:
  static constexpr size_t kInputSize = kStreamBlockSize;
  static constexpr size_t kOutputSize = 1 << 17;

  enum TStatus {
    kOutput,     // a piece of output (OutputSize() > 0); the frame goes on
    kEnded,      // the frame ended; the last piece may come with it
    kDamaged,    // the bytes are no frame, or the window is above the limit
    kTruncated,  // the bytes the frame may use ended before the frame did
    kTooLong,    // the output reached the bound and the frame goes on
  };

  TqorZstdFrameReader() = default;
  TqorZstdFrameReader(const TqorZstdFrameReader&) = delete;
  TqorZstdFrameReader& operator=(const TqorZstdFrameReader&) = delete;

  // The frame at offset of stream, of which at most inSize bytes are read;
  // at most maxOutput bytes of output are given.
  void Start(IInStream* stream, UInt64 offset, UInt64 inSize, UInt64 maxOutput);
  // The next piece, of at most want bytes (never past the bound). A failing
  // host read raises its code. Once the status is not kOutput, it stays.
  TStatus Next(size_t want = kOutputSize);
  // The same into the caller's buffer of at most want bytes (no copy through the
  // reader's own).
  TStatus NextInto(uint8_t* out, size_t want);
  const uint8_t* Output() const { return FOutputAt; }
  size_t OutputSize() const { return FOutputSize; }

  TStatus Status() const { return FStatus; }
  // The output given so far.
  UInt64 Produced() const { return FProduced; }
  // The frame's bytes taken by the decoder (once ended: the frame's size).
  UInt64 Consumed() const { return FRead - (FInSize - FInPos); }
  // The bytes read from the stream.
  UInt64 BytesRead() const { return FRead; }
  UInt64 Offset() const { return FOffset; }
  // Why the frame stopped short: "the zstd frame is damaged after 12
  // bytes of output: ...", "... is cut short ...", "... decodes to more
  // than ...". Empty while it goes on and once it ended.
  std::string Reason() const;

 private:
  bool Fill();

  TqorZstdDecoder FDecoder;
  std::vector<uint8_t> FInput = std::vector<uint8_t>(kInputSize);
  std::vector<uint8_t> FOutput = std::vector<uint8_t>(kOutputSize);
  IInStream* FStream = nullptr;
  UInt64 FOffset = 0;
  UInt64 FInLeft = 0;
  UInt64 FMaxOutput = 0;
  UInt64 FProduced = 0;
  UInt64 FRead = 0;
  size_t FInSize = 0, FInPos = 0;
  size_t FOutputSize = 0;
  const uint8_t* FOutputAt = nullptr;
  TStatus FStatus = kEnded;
  std::string FError;
};
