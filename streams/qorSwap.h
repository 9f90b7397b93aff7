// Byte-order reversal of 32-bit values. Both PyInstaller formats store their
// integers most significant byte first; readers load a field as it lies in
// the file and pass it through SwapBytes32.
#pragma once

#include "plugin/qor7zUtils.h"

// 0x11223344 becomes 0x44332211.
inline UInt32 SwapBytes32(UInt32 v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
