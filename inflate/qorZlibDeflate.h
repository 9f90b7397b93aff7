// zlib's deflate (RFC 1950 streams) for the writers: what PyInstaller's
// writer produces, zlib at a given level with the default window and memory
// level, so that the same input gives the same bytes whatever pieces it
// comes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin/qor7zUtils.h"

// A zlib stream written piece by piece. Raises E_OUTOFMEMORY when zlib
// cannot start, E_FAIL when it refuses its input.
class TqorZlibDeflater {
 public:
  // Receives each piece of output as it is made.
  using TSink = std::function<void(const uint8_t* data, size_t size)>;

  explicit TqorZlibDeflater(int level);
  ~TqorZlibDeflater();
  TqorZlibDeflater(const TqorZlibDeflater&) = delete;
  TqorZlibDeflater& operator=(const TqorZlibDeflater&) = delete;

  // Compresses size bytes (finish: the last of them, the stream ends);
  // gives how many bytes of output the sink received.
  UInt64 Feed(const uint8_t* data, size_t size, bool finish, const TSink& sink);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// data compressed as Python's zlib.compress(data, level). Raises
// EOutOfMemory when zlib has no memory, E_FAIL for any other failure.
std::string ZlibCompress(const std::string& data, int level);

// Whether stream is one zlib stream that inflates to exactly expected.
bool ZlibInflatesTo(const std::string& stream, const std::string& expected);
