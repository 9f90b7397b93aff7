// Helpers around the host's stream interfaces: exact reads and writes and
// the copy of a byte range from one stream to another.
//
// They hold no state, take no ownership of the streams or buffers passed in,
// and do not restore stream positions. Only ReadAt raises.
#pragma once

#include "plugin/qor7zInterfaces.h"

// The block a stream is read or written in where nothing asks for another
// size (64 KiB): the buffers of streams and decoders, the searches for a
// cookie, the header reader's tables.
constexpr UInt32 kStreamBlockSize = 65536;

// Reads exactly size bytes. S_OK when all arrived (also for size 0, without
// calling the stream). A call that delivers 0 bytes ends with S_FALSE (the
// stream ended early; *processed tells how much arrived). Any result of the
// stream other than S_OK, S_FALSE included, is returned at once and the bytes
// of that call are not counted. A call that claims more than it was asked
// for gives E_FAIL.
HRESULT ReadExact(ISequentialInStream* stream, void* data, UInt32 size,
                  UInt32* processed = nullptr);

// The same for writing: a Write that takes 0 bytes ends with S_FALSE.
HRESULT WriteExact(ISequentialOutStream* stream, const void* data, UInt32 size,
                   UInt32* processed = nullptr);

// Copies up to count bytes from in to out through the caller's buffer, one
// Read of at most bufferSize bytes at a time. The end of the input is not an
// error: the copy stops with S_OK and *copied tells how much was moved. A
// result of either stream other than S_OK is returned unchanged; a Read or
// Write that claims more than it was given, or a Write that takes 0 bytes,
// gives E_FAIL.
HRESULT CopyStream(void* buffer, UInt32 bufferSize, ISequentialInStream* in,
                   ISequentialOutStream* out, UInt64 count, UInt64* copied = nullptr);

// Reads size bytes at offset into data: true when all arrived, false when
// the stream ended before. A failing seek or read raises its code.
bool ReadAt(IInStream* stream, UInt64 offset, void* data, UInt32 size);
