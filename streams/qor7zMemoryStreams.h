// Tqor7zMemoryOutStream: an output stream that keeps the first bytes written
// to it in memory (up to a limit) and takes the rest without keeping it, so
// that a handler can look at the start of an entry, or hold a small one
// whole, whatever the entry claims.
#pragma once

#include <string>

#include "plugin/qor7zInterfaces.h"
#include "streams/qor7zLimitStreams.h"

class Tqor7zMemoryOutStream : public TqorInterfacedObject, public ISequentialOutStream {
 public:
  explicit Tqor7zMemoryOutStream(size_t limit) : FLimit(limit) {}
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override;

  // The bytes kept: the first ones written, at most the limit.
  const std::string& Data() const { return FData; }
  // Every byte written, kept or not.
  UInt64 Written() const { return FWritten; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  size_t FLimit;
  std::string FData;
  UInt64 FWritten = 0;
};

// Tqor7zMemoryInStream: an input stream over bytes held in memory (a small
// file read once, so that many small reads of it cost the host one).
class Tqor7zMemoryInStream : public Tqor7zBaseInStream {
 public:
  explicit Tqor7zMemoryInStream(std::string data) : FData(std::move(data)) { FSize = FData.size(); }
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;

 private:
  std::string FData;
};
