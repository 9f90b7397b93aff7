/*
 * Serves byte ranges of a stream from two buffers: FHead, kept from the first successful read at
 * offset 0, and FBuffer, which other reads overwrite. Get reads only what Held cannot supply. A
 * pointer into FBuffer therefore holds only until the next read, while one into FHead outlasts it.
 */
#include "formats/executable/qorHeaderReader.h"

#include <algorithm>
#include <cstdarg>

#include "plugin/qor7zUtils.h"
#include "streams/qor7zStreamUtils.h"

bool ReadRange(IInStream* stream, UInt64 offset, UInt32 size, std::vector<uint8_t>& buffer) {
  buffer.resize(size);
  CheckHResult(stream->Seek(static_cast<Int64>(offset), STREAM_SEEK_SET_, nullptr));
  return CheckHResult(ReadExact(stream, buffer.data(), size)) == S_OK;
}

const uint8_t* TqorHeaderReader::Held(UInt64 offset, UInt32 size) const {
  // Subtracting keeps offset + size from wrapping: under a limit of 100, 8 bytes fit at 92, not at
  // 93.
  if (size > FLimit || offset > FLimit - size) return nullptr;
  if (offset >= FStart && offset - FStart <= FFilled && size <= FFilled - (offset - FStart))
    return FBuffer.data() + (offset - FStart);
  if (offset <= FHead.size() && size <= FHead.size() - offset) return FHead.data() + offset;
  return nullptr;
}

const uint8_t* TqorHeaderReader::Get(UInt64 offset, UInt32 size) {
  if (const uint8_t* held = Held(offset, size)) return held;
  if (size > FLimit || offset > FLimit - size) return nullptr;
  UInt64 left = FLimit - offset;
  UInt32 n = left < FWindow ? static_cast<UInt32>(left) : FWindow;
  if (n < size) n = size;  // size <= left, checked above
  // Emptied first because ReadRange overwrites FBuffer and may raise; Held must not match the old
  // range afterwards.
  FFilled = 0;
  // Affects the next read, as n is already taken: 4096, 8192, then 10000 if that is the largest.
  if (FWindow < FLargestWindow) FWindow = std::min(FLargestWindow, FWindow * 2);
  if (offset == 0 && FHead.empty()) {
    // The file's start: kept apart from the window that moves.
    if (!ReadRange(FStream, 0, n, FHead)) {
      FHead.clear();
      return nullptr;
    }
    return FHead.data();
  }
  if (!ReadRange(FStream, offset, n, FBuffer)) return nullptr;
  FStart = offset;
  FFilled = n;
  return FBuffer.data();
}

const uint8_t* TqorHeaderReader::GetOr(std::string* reason, UInt64 offset, UInt32 size,
                                       const char* format, ...) {
  const uint8_t* bytes = Get(offset, size);
  if (!bytes && reason) {
    va_list args;
    va_start(args, format);
    *reason = FormatTextV(format, args);
    va_end(args);
  }
  return bytes;
}
