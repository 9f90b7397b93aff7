// Streams that present a part of another stream as a stream of their own:
//
// - Tqor7zBaseInStream: the base of seekable input streams; keeps a virtual
//   position and size and implements Seek and GetSize once.
// - Tqor7zLimitInStream: a seekable stream made of segments (byte ranges of
//   other seekable streams) laid end to end.
// - Tqor7zLimitSequentialInStream: a forward-only stream that lets at most a
//   given number of bytes through from another stream.
//
// All hold counted references to the streams they read from and return
// HRESULT values from their stream methods; only the segment-list methods of
// Iqor7zLimitInStream, which the library alone calls, raise.
#pragma once

#include <vector>

#include "plugin/qor7zInterfaces.h"

// ---------------------------------------------------------------------------
// Segments and the segment-list interface of Tqor7zLimitInStream

struct TqorLimitInStreamSegment {
  TqorComPtr<IInStream> Stream;  // where the bytes come from
  UInt64 Start = 0;              // offset of the segment inside Stream
  UInt64 Length = 0;             // bytes in the segment
};
typedef TqorLimitInStreamSegment* PqorLimitInStreamSegment;

// {C53A0F51-B4CF-4100-9982-DC3F4DF803F0}
constexpr GUID kIID_Iqor7zLimitInStream =
    MakeGuid(0xC53A0F51, 0xB4CF, 0x4100, 0x99, 0x82, 0xDC, 0x3F, 0x4D, 0xF8, 0x03, 0xF0);

// The segment list of a Tqor7zLimitInStream. Failures are raised.
class Iqor7zLimitInStream : public IInStream {
 public:
  // Appends a byte range of stream. A length of 0 changes nothing; a range
  // that continues the last segment of the same stream object lengthens it.
  // A null stream (with a length) raises EInvalidPointer.
  virtual void STDMETHODCALLTYPE AddSegment(IInStream* stream, UInt64 start, UInt64 length) = 0;
  // Appends the whole stream, whose length a seek to its end tells (the
  // stream is left there). A failing seek raises EOleSysError with its code.
  virtual void STDMETHODCALLTYPE AddStream(IInStream* stream) = 0;
  // Drops every segment; position and size become 0.
  virtual void STDMETHODCALLTYPE Clear() = 0;
  // Where a virtual position lies in its segment's stream; 0 at or beyond
  // the end.
  virtual UInt64 STDMETHODCALLTYPE GetSourceOffset(UInt64 position) = 0;
  virtual Int32 STDMETHODCALLTYPE GetCount() = 0;
  // Start and length of segment AIndex (0 <= AIndex < GetCount(), unchecked).
  virtual void STDMETHODCALLTYPE GetSegment(Int32 AIndex, UInt64* start, UInt64* length) = 0;
};

// ---------------------------------------------------------------------------
// Tqor7zBaseInStream

// The base of seekable input streams, over the interface that a class offers
// (IInStream, or an interface that extends it), so that every stream has one
// IInStream and converts to it without ambiguity. It answers IStreamGetSize,
// IInStream and ISequentialInStream.
template <class TInStreamInterface>
class Tqor7zBaseInStreamT : public TqorInterfacedObject,
                            public IStreamGetSize,
                            public TInStreamInterface {
 public:
  QOR_IUNKNOWN_FORWARD

  // Delivers nothing: sets *processedSize to 0 and returns S_OK. Derived
  // classes read.
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;
  // Moves the virtual position. A seek before the start fails with
  // 0x80070083 and leaves the position at 0; an unknown origin fails with
  // 0x80070001 and leaves it unchanged. Positions beyond the end are allowed.
  // *newPosition, when given, receives the position after the call in every
  // case.
  HRESULT STDMETHODCALLTYPE Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition) override;
  // Writes the size to *size (when given); S_OK.
  HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) override;

  UInt64 GetPosition() const { return FPosition; }

 protected:
  void* FindInterface(REFIID iid) override;

  UInt64 FPosition = 0;
  UInt64 FSize = 0;
};

class Tqor7zBaseInStream : public Tqor7zBaseInStreamT<IInStream> {};

// ---------------------------------------------------------------------------
// Tqor7zLimitInStream

// Created empty (no segments, position 0, size 0); the size is the sum of
// the segment lengths.
class Tqor7zLimitInStream : public Tqor7zBaseInStreamT<Iqor7zLimitInStream> {
 public:
  Tqor7zLimitInStream() = default;
  // The parent forwards to the same base: nothing is bypassed.
  QOR_IUNKNOWN_FORWARD  // NOLINT(bugprone-parent-virtual-call)

      // Fills the request from the segments as long as segment data lasts. Each
      // segment's stream is positioned explicitly before it is read. A source
      // that ends early ends the read with S_OK; a source read that delivered
      // bytes counts as successful; any other result of the source is returned.
      HRESULT STDMETHODCALLTYPE
      Read(void* data, UInt32 size, UInt32* processedSize) override;

  void STDMETHODCALLTYPE AddSegment(IInStream* stream, UInt64 start, UInt64 length) override;
  void STDMETHODCALLTYPE AddStream(IInStream* stream) override;
  void STDMETHODCALLTYPE Clear() override;
  UInt64 STDMETHODCALLTYPE GetSourceOffset(UInt64 position) override;
  Int32 STDMETHODCALLTYPE GetCount() override { return FCount; }
  void STDMETHODCALLTYPE GetSegment(Int32 AIndex, UInt64* start, UInt64* length) override;

  // The record at AIndex (no range test).
  PqorLimitInStreamSegment GetItem(Int32 AIndex) { return &FItems[static_cast<size_t>(AIndex)]; }
  PqorLimitInStreamSegment Items(Int32 AIndex) { return GetItem(AIndex); }
  // Allocated segment slots (grow by 4 up to 8, by 16 up to 64, then by a
  // quarter).
  Int32 GetCapacity() const { return FCapacity; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  std::vector<TqorLimitInStreamSegment> FItems;  // FCapacity records
  Int32 FCount = 0;
  Int32 FCapacity = 0;
};

// ---------------------------------------------------------------------------
// Tqor7zLimitSequentialInStream

// {06F4E3CB-A078-4274-B23F-511D5A366FAC}
constexpr GUID kIID_Iqor7zLimitSequentialInStream =
    MakeGuid(0x06F4E3CB, 0xA078, 0x4274, 0xB2, 0x3F, 0x51, 0x1D, 0x5A, 0x36, 0x6F, 0xAC);

class Iqor7zLimitSequentialInStream : public ISequentialInStream {
 public:
  // Replaces the source and the number of bytes still allowed through.
  virtual void STDMETHODCALLTYPE SetStream(ISequentialInStream* stream, UInt64 limit) = 0;
};

class Tqor7zLimitSequentialInStream : public TqorInterfacedObject,
                                      public Iqor7zLimitSequentialInStream {
 public:
  // The stream may be null (set it later with SetStream).
  Tqor7zLimitSequentialInStream(ISequentialInStream* stream, UInt64 limit);
  QOR_IUNKNOWN_FORWARD

  // Passes one Read to the source, lowered to the bytes still allowed, and
  // returns the source's result and count. The source is never asked for a
  // byte beyond the limit. Without a source nothing is delivered (S_OK). A
  // source that claims more than it was asked for makes the Read fail
  // (E_FAIL unless the source failed itself) with a count of 0.
  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;
  void STDMETHODCALLTYPE SetStream(ISequentialInStream* stream, UInt64 limit) override;

  UInt64 GetLimit() const { return FLimit; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  TqorComPtr<ISequentialInStream> FStream;
  UInt64 FLimit;
};
