// Byte order. Both PyInstaller formats store their integers most significant
// byte first; executables and marshal data least significant first. Fields
// are loaded from their bytes with the Load functions below (shifts only, so
// the result does not depend on the host's byte order).
#pragma once

#include "plugin/qor7zUtils.h"

// 0x11223344 becomes 0x44332211.
inline UInt32 SwapBytes32(UInt32 v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

inline uint16_t LoadBE16(const uint8_t* p) {
  return static_cast<uint16_t>((unsigned(p[0]) << 8) | p[1]);
}
inline UInt32 LoadBE32(const uint8_t* p) {
  return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | UInt32(p[3]);
}
inline UInt64 LoadBE64(const uint8_t* p) { return (UInt64(LoadBE32(p)) << 32) | LoadBE32(p + 4); }
inline uint16_t LoadLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (unsigned(p[1]) << 8));
}
inline UInt32 LoadLE32(const uint8_t* p) {
  return UInt32(p[0]) | (UInt32(p[1]) << 8) | (UInt32(p[2]) << 16) | (UInt32(p[3]) << 24);
}
inline UInt64 LoadLE64(const uint8_t* p) {
  return UInt64(LoadLE32(p)) | (UInt64(LoadLE32(p + 4)) << 32);
}
