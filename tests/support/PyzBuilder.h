// Builds PYZ archives in memory for tests: the 12-byte header, each module as
// one zlib stream, then the TOC in marshal's format, written by a small
// writer that picks every form on purpose.
#pragma once

#include <string>
#include <vector>

#include "tests/support/PackageBuilder.h"

namespace fakehost {

inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

const uint8_t kPyzMagic311[4] = {0xA7, 0x0D, 0x0D, 0x0A};

struct TMarshalToc {
  Bytes B;
  TMarshalToc& Byte(uint8_t v) {
    B.push_back(v);
    return *this;
  }
  TMarshalToc& List(int32_t count, bool flag = true) {
    Byte(flag ? 0xDB : 0x5B);
    PutLE32(B, static_cast<uint32_t>(count));
    return *this;
  }
  TMarshalToc& Tuple(uint8_t count, bool flag = false) {
    return Byte(flag ? 0xA9 : 0x29).Byte(count);
  }
  TMarshalToc& Name(const std::string& s, uint8_t type = 0xDA) {
    Byte(type).Byte(static_cast<uint8_t>(s.size()));
    B.insert(B.end(), s.begin(), s.end());
    return *this;
  }
  TMarshalToc& Int(uint32_t v, bool flag = true) {
    Byte(flag ? 0xE9 : 0x69);
    PutLE32(B, v);
    return *this;
  }
  TMarshalToc& Ref(uint32_t index) {
    Byte(0x72);
    PutLE32(B, index);
    return *this;
  }
  // The forms of older marshal versions, and those of names too long for a
  // one-byte length.
  TMarshalToc& Dict(bool flag = false) { return Byte(flag ? 0xFB : 0x7B); }
  TMarshalToc& Null() { return Byte(0x30); }
  TMarshalToc& LongTuple(uint32_t count, bool flag = false) {
    Byte(flag ? 0xA8 : 0x28);
    PutLE32(B, count);
    return *this;
  }
  // A name with a 32-bit length: 'a', 'A', 'u', 't', 's', flagged or not.
  TMarshalToc& LongName(const std::string& s, uint8_t type) {
    Byte(type);
    PutLE32(B, static_cast<uint32_t>(s.size()));
    B.insert(B.end(), s.begin(), s.end());
    return *this;
  }
  // 'R': the index-th string written as 't'.
  TMarshalToc& StringRef(uint32_t index) {
    Byte(0x52);
    PutLE32(B, index);
    return *this;
  }
  TMarshalToc& Bool(bool v) { return Byte(v ? 0x54 : 0x46); }
  // 'l': a digit count whose sign is the value's, then 15-bit digits, the
  // least significant first; digits gives more than the value needs.
  TMarshalToc& Long(int64_t v, bool flag = false, int digits = -1) {
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (digits < 0)
      for (digits = 0; digits < 5 && (magnitude >> (15 * digits)) != 0; ++digits) {
      }
    Byte(flag ? 0xEC : 0x6C);
    PutLE32(B, static_cast<uint32_t>(v < 0 ? -digits : digits));
    for (int i = 0; i < digits; ++i) {
      const uint32_t digit = static_cast<uint32_t>(magnitude >> (15 * i)) & 0x7FFF;
      Byte(static_cast<uint8_t>(digit)).Byte(static_cast<uint8_t>(digit >> 8));
    }
    return *this;
  }
  // One (name, (type code, position, length)) entry in the default forms.
  TMarshalToc& Entry(const std::string& name, uint32_t typeCode, uint32_t position,
                     uint32_t length) {
    return Tuple(2).Name(name).Tuple(3).Int(typeCode).Int(position).Int(length);
  }
};

struct TPyzModule {
  std::string Name;
  int32_t TypeCode;
  Bytes Data;  // stored as one zlib stream; empty: no data (PackSize 0)
};

// The archive; with toc given, that TOC replaces the default one (flagged
// list and names, plain tuples, flagged integers). positions and sizes
// receive where each module's stream lies.
inline Bytes BuildPyz(const std::vector<TPyzModule>& modules, const uint8_t magic[4] = kPyzMagic311,
                      const TMarshalToc* toc = nullptr, std::vector<uint32_t>* positions = nullptr,
                      std::vector<uint32_t>* sizes = nullptr) {
  Bytes b = {'P', 'Y', 'Z', 0, magic[0], magic[1], magic[2], magic[3], 0, 0, 0, 0};
  TMarshalToc defaultToc;
  defaultToc.List(static_cast<int32_t>(modules.size()));
  for (const auto& m : modules) {
    Bytes z = m.Data.empty() ? Bytes() : ZlibCompress(m.Data);
    uint32_t position = static_cast<uint32_t>(b.size());
    if (positions) positions->push_back(position);
    if (sizes) sizes->push_back(static_cast<uint32_t>(z.size()));
    b.insert(b.end(), z.begin(), z.end());
    defaultToc.Entry(m.Name, static_cast<uint32_t>(m.TypeCode), position,
                     static_cast<uint32_t>(z.size()));
  }
  const uint32_t tocOffset = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(tocOffset >> (24 - 8 * i));
  const Bytes& t = toc ? toc->B : defaultToc.B;
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// An archive whose only content is the given TOC (no module data).
inline Bytes PyzWithToc(const TMarshalToc& toc, const uint8_t magic[4] = kPyzMagic311) {
  return BuildPyz({}, magic, &toc);
}

}  // namespace fakehost
