// Test data made in code: bytes that compress, bytes that do not, and zlib's
// own compression of them.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>

#include "tests/fakehost/FakeHost.h"

namespace fakehost {

// Bytes written as hexadecimal digits, two per byte ("0D0A").
inline Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The reason of the refusal that body raises, or "(accepted)".
inline std::string RefusalOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ERefusal& e) {
    return e.Reason;
  }
  return "(accepted)";
}

inline Bytes ZlibCompress(const Bytes& data, int level = 6) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  Bytes out(n);
  compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level);
  out.resize(n);
  return out;
}

// n bytes from a seeded linear congruential generator, each made from the
// generator's value at its step.
template <class TMake>
Bytes GeneratedBytes(size_t n, uint32_t seed, TMake make) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = make(x >> 16);
  }
  return b;
}

// Letters: compressible, not trivial.
inline Bytes PatternBytes(size_t n, uint32_t seed = 1) {
  return GeneratedBytes(n, seed, [](uint32_t v) { return static_cast<uint8_t>(v % 7 + 'a'); });
}

inline void AppendBytes(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// A pattern that begins as marshalled code does (a flagged code object):
// what a package's scripts and header-less modules hold.
inline Bytes CodeBytes(size_t n, uint32_t seed = 1) {
  Bytes b = PatternBytes(n, seed);
  if (!b.empty()) b[0] = 0xE3;
  return b;
}

// Every byte value: no short period, so that a shifted or reordered range
// shows, and nothing for zlib to squeeze.
inline Bytes NoiseBytes(size_t n, uint32_t seed = 1) {
  return GeneratedBytes(n, seed, [](uint32_t v) { return static_cast<uint8_t>(v); });
}

}  // namespace fakehost
