// zstd decoding for the formats: one frame at a time, with a limit on the
// window a frame may ask for (the decoder's memory follows the window, so
// the limit bounds it whatever sizes a file claims).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The frame magic, little-endian 0xFD2FB528 as it stands in a file.
constexpr uint8_t kZstdFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The largest window accepted: 2^27 bytes (128 MiB), what level 22 uses.
constexpr unsigned kZstdMaxWindowLog = 27;
constexpr uint64_t kZstdMaxWindow = uint64_t(1) << kZstdMaxWindowLog;

bool StartsZstdFrame(const uint8_t* data, size_t size);

// A frame header's facts.
struct TqorZstdFrameHeader {
  uint64_t WindowSize = 0;
  bool HasContentSize = false;
  uint64_t ContentSize = 0;
  size_t HeaderSize = 0;
};
enum class TqorZstdHeaderResult { Ok, NeedMore, NotAFrame };
// Reads the header of the frame that starts at data.
TqorZstdHeaderResult ReadZstdFrameHeader(const uint8_t* data, size_t size,
                                         TqorZstdFrameHeader& header);

// A streaming decoder of one frame; Reset starts the next. Memory: the
// frame's window (at most kZstdMaxWindow) and the library's block buffers,
// allocated on first use and kept between frames.
class TqorZstdDecoder {
 public:
  TqorZstdDecoder();
  ~TqorZstdDecoder();
  TqorZstdDecoder(const TqorZstdDecoder&) = delete;
  TqorZstdDecoder& operator=(const TqorZstdDecoder&) = delete;

  enum TStatus { kMore, kFrameEnd, kError };
  // Decodes in[*inPos, inSize) into out[*outPos, outSize), moving both
  // positions. kFrameEnd once the frame is whole and all of it written (no
  // input after the frame's end is taken); kMore when it needs more input
  // or more room; kError for damaged data or a window above the limit
  // (ErrorText says which; the decoder needs Reset then).
  TStatus Decode(const uint8_t* in, size_t inSize, size_t* inPos, uint8_t* out, size_t outSize,
                 size_t* outPos);
  void Reset();
  const std::string& ErrorText() const { return FError; }

 private:
  void* FContext = nullptr;
  std::string FError;
};
