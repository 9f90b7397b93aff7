/*
 * Folds each piece into the running CRC with zlib's crc32, so that pieces added in order give
 * their concatenation's CRC.
 */
#include "inflate/qorCrc32.h"

#include <zlib.h>

void TqorCrc32::Add(const void* data, size_t size) {
  const Bytef* p = static_cast<const Bytef*>(data);
  unsigned long value = FValue;
  // zlib takes lengths of an unsigned int.
  while (size > 0) {
    const uInt n = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    value = crc32(value, p, n);
    p += n;
    size -= n;
  }
  FValue = static_cast<uint32_t>(value);
}
