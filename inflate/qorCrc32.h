// TqorCrc32: the CRC-32 of ISO-HDLC (zlib's, polynomial 0xEDB88320), added
// up over pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>

class TqorCrc32 {
 public:
  void Add(const void* data, size_t size);
  uint32_t Value() const { return FValue; }
  void Reset() { FValue = 0; }

 private:
  uint32_t FValue = 0;
};
