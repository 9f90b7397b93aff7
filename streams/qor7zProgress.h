// Progress and byte counting during extraction:
//
// - Tqor7zProgress: accumulates completed bytes and tells the host's progress
//   callback, at most once every 100 ms unless told to report now.
// - Tqor7zProgressSequentialOutStream / Tqor7zProgressInStream: pass writes
//   or reads on and add the bytes to a Tqor7zProgress.
// - Tqor7zSizeSequentialOutStream: passes writes on (or swallows them when it
//   has no target) and counts the bytes written.
#pragma once

#include "plugin/qor7zInterfaces.h"

// A millisecond tick counter that may wrap (GetTickCount by default).
typedef DWORD (*TqorTickSource)();

// Not reference counted: whoever creates it frees it.
class Tqor7zProgress {
 public:
  static constexpr DWORD ReportInterval = 100;  // ms

  // callback may be null; tick null selects GetTickCount. The first
  // rate-limited report comes no earlier than ReportInterval after
  // construction.
  explicit Tqor7zProgress(IProgress* callback, TqorTickSource tick = nullptr);
  Tqor7zProgress(const Tqor7zProgress&) = delete;
  Tqor7zProgress& operator=(const Tqor7zProgress&) = delete;

  // Stores the total and passes it to the host, unless it is the all-ones
  // value of an undetermined size.
  HRESULT SetTotal(UInt64 total);
  // Adds bytes and reports if ReportInterval has passed since the last
  // report.
  HRESULT AddCompleted(UInt64 bytes);
  // Reports now.
  HRESULT Flush();

  UInt64 GetTotal() const { return FTotal; }
  UInt64 GetCompleted() const { return FCompleted; }

 private:
  // Calls the host's SetCompleted with the completed bytes, at most the
  // total (a null pointer for 0), and returns its result.
  HRESULT Report(bool force);

  TqorComPtr<IProgress> FCallback;
  TqorTickSource FTick;
  DWORD FLastTick;
  UInt64 FTotal = 0;
  UInt64 FCompleted = 0;
};

// ---------------------------------------------------------------------------

// {5D0B81A7-E646-4ED3-8DFB-47C695C8ACEB}
constexpr GUID kIID_Iqor7zProgressSequentialOutStream =
    MakeGuid(0x5D0B81A7, 0xE646, 0x4ED3, 0x8D, 0xFB, 0x47, 0xC6, 0x95, 0xC8, 0xAC, 0xEB);

class Iqor7zProgressSequentialOutStream : public ISequentialOutStream {
 public:
  virtual void STDMETHODCALLTYPE SetStream(ISequentialOutStream* stream) = 0;
};

// Writes go to the target; what it took is added to the progress, whose
// result (a cancel, say) the Write returns. A failed Write is not counted.
// Without a target the bytes are taken and counted as written.
//
// All three streams here fail a call whose stream claims to have moved more
// bytes than it was given (E_FAIL unless that stream failed itself), with a
// count of 0 and nothing counted.
class Tqor7zProgressSequentialOutStream : public TqorInterfacedObject,
                                          public Iqor7zProgressSequentialOutStream {
 public:
  // progress is not owned and must outlive the stream; stream may be null.
  Tqor7zProgressSequentialOutStream(Tqor7zProgress* progress, ISequentialOutStream* stream);
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE Write(const void* data, UInt32 size, UInt32* processedSize) override;
  void STDMETHODCALLTYPE SetStream(ISequentialOutStream* stream) override;

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  TqorComPtr<ISequentialOutStream> FStream;
  Tqor7zProgress* FProgress;
};

// Reads come from the source; what arrived is added to the progress (when
// there is one), whose result the Read returns. Without a source the stream
// is empty.
class Tqor7zProgressInStream : public TqorInterfacedObject, public ISequentialInStream {
 public:
  // progress is not owned and may be null.
  Tqor7zProgressInStream(ISequentialInStream* stream, Tqor7zProgress* progress);
  QOR_IUNKNOWN_FORWARD

  HRESULT STDMETHODCALLTYPE Read(void* data, UInt32 size, UInt32* processedSize) override;

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  TqorComPtr<ISequentialInStream> FStream;
  Tqor7zProgress* FProgress;
};

// ---------------------------------------------------------------------------

// The counted bytes, answered through IStreamGetSize.
class Tqor7zSizeSequentialStream : public TqorInterfacedObject, public IStreamGetSize {
 public:
  QOR_IUNKNOWN_FORWARD
  HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) override;

 protected:
  void* FindInterface(REFIID iid) override;

  UInt64 FProcessed = 0;
};

// {5D3BAA92-D56D-46F3-9EE6-8F12143EDC04}
constexpr GUID kIID_Iqor7zSizeSequentialOutStream =
    MakeGuid(0x5D3BAA92, 0xD56D, 0x46F3, 0x9E, 0xE6, 0x8F, 0x12, 0x14, 0x3E, 0xDC, 0x04);

class Iqor7zSizeSequentialOutStream : public ISequentialOutStream {
 public:
  virtual void STDMETHODCALLTYPE SetStream(ISequentialOutStream* stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) = 0;
};

// Counts what the target took (a failed Write is not counted). Without a
// target every Write is taken whole.
class Tqor7zSizeSequentialOutStream : public Tqor7zSizeSequentialStream,
                                      public Iqor7zSizeSequentialOutStream {
 public:
  explicit Tqor7zSizeSequentialOutStream(ISequentialOutStream* stream);
  // The parent forwards to the same base: nothing is bypassed.
  QOR_IUNKNOWN_FORWARD  // NOLINT(bugprone-parent-virtual-call)

      HRESULT STDMETHODCALLTYPE
      Write(const void* data, UInt32 size, UInt32* processedSize) override;
  // Replaces the target and sets the count to 0 (and lifts any limit).
  void STDMETHODCALLTYPE SetStream(ISequentialOutStream* stream) override;
  HRESULT STDMETHODCALLTYPE GetSize(UInt64* size) override {
    return Tqor7zSizeSequentialStream::GetSize(size);
  }
  // Passes at most limit bytes on to the target; what comes after them is
  // counted and taken, but goes nowhere.
  void SetLimit(UInt64 limit) { FLimit = limit; }

 protected:
  void* FindInterface(REFIID iid) override;

 private:
  TqorComPtr<ISequentialOutStream> FStream;
  UInt64 FLimit = ~0ull;
};
