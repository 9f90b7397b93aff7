/*
 * Counts the bytes that pass through streams, either towards a progress callback or into a plain
 * total. A progress stream hands each call to its target or source, has an impossible count voided
 * by TakeOverReport, fills in the caller's processedSize and then adds the bytes to its
 * Tqor7zProgress, whose result becomes that of the call. The progress object holds the total, the
 * running count and the tick of the last report, so streams given the same object add to one
 * count. The size stream keeps its own count and can cut off what its target receives.
 */
#include "streams/qor7zProgress.h"

namespace {

// Gives GetTickCount the plain calling convention of TqorTickSource, which a WINAPI function does
// not have on 32-bit x86.
DWORD SystemTick() { return GetTickCount(); }

// A stream that claims to have moved more bytes than it was given: nothing
// of the call is trusted or counted, and the call fails (with the stream's
// own failure, if it reported one).
void TakeOverReport(UInt32& done, HRESULT& hr) {
  done = 0;
  if (hr >= 0) hr = E_FAIL;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tqor7zProgress

Tqor7zProgress::Tqor7zProgress(IProgress* callback, TqorTickSource tick)
    : FCallback(callback), FTick(tick ? tick : &SystemTick), FLastTick(FTick()) {}

HRESULT Tqor7zProgress::SetTotal(UInt64 total) {
  // Stored even when the host is not told: Report caps the count at FTotal, and the all-ones value
  // makes that cap harmless. Before the first call FTotal is 0, so reports carry 0.
  FTotal = total;
  if (FCallback && total != ~static_cast<UInt64>(0)) return FCallback->SetTotal(total);
  return S_OK;
}

HRESULT Tqor7zProgress::AddCompleted(UInt64 bytes) {
  // Claimed sizes may be anything: the count stops at the top, never wraps.
  FCompleted =
      bytes > ~static_cast<UInt64>(0) - FCompleted ? ~static_cast<UInt64>(0) : FCompleted + bytes;
  return Report(false);
}

HRESULT Tqor7zProgress::Flush() { return Report(true); }

HRESULT Tqor7zProgress::Report(bool force) {
  // With FLastTick 0xFFFFFFF0 and now 0x00000060 the difference below is 0x70, or 112 ms, and the
  // report goes out.
  DWORD now = FTick();
  // Unsigned 32-bit difference: the wrap of the counter does no harm.
  if (!force && static_cast<DWORD>(now - FLastTick) < ReportInterval) return S_OK;
  FLastTick = now;
  UInt64 value = FCompleted < FTotal ? FCompleted : FTotal;
  if (!FCallback) return S_OK;
  return FCallback->SetCompleted(value != 0 ? &value : nullptr);
}

// ---------------------------------------------------------------------------
// Tqor7zProgressSequentialOutStream

Tqor7zProgressSequentialOutStream::Tqor7zProgressSequentialOutStream(Tqor7zProgress* progress,
                                                                     ISequentialOutStream* stream)
    : FStream(stream), FProgress(progress) {}

// The casts matter: with several bases each interface sits at its own address in the object, and
// the void pointer must hold exactly that address.
void* Tqor7zProgressSequentialOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  if (SameGuid(iid, kIID_Iqor7zProgressSequentialOutStream))
    return static_cast<Iqor7zProgressSequentialOutStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

void STDMETHODCALLTYPE Tqor7zProgressSequentialOutStream::SetStream(ISequentialOutStream* stream) {
  FStream = stream;
}

HRESULT STDMETHODCALLTYPE Tqor7zProgressSequentialOutStream::Write(const void* data, UInt32 size,
                                                                   UInt32* processedSize) {
  UInt32 done = 0;
  HRESULT hr = S_OK;
  if (FStream) {
    hr = FStream->Write(data, size, &done);
    if (done > size) TakeOverReport(done, hr);
  } else {
    done = size;
  }
  // Set before the result is checked, so the caller learns the count even when the target fails or
  // the progress callback cancels after the bytes were written.
  if (processedSize) *processedSize = done;
  if (hr != S_OK || !FProgress) return hr;
  return FProgress->AddCompleted(done);
}

// ---------------------------------------------------------------------------
// Tqor7zProgressInStream

Tqor7zProgressInStream::Tqor7zProgressInStream(ISequentialInStream* stream,
                                               Tqor7zProgress* progress)
    : FStream(stream), FProgress(progress) {}

void* Tqor7zProgressInStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialInStream)) return static_cast<ISequentialInStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE Tqor7zProgressInStream::Read(void* data, UInt32 size,
                                                       UInt32* processedSize) {
  UInt32 done = 0;
  HRESULT hr = S_OK;
  if (FStream) {
    hr = FStream->Read(data, size, &done);
    if (done > size) TakeOverReport(done, hr);
  }
  if (processedSize) *processedSize = done;
  if (hr != S_OK || !FProgress) return hr;
  // Also called with 0 bytes at the end of the source, so a due report still goes out and may
  // cancel.
  return FProgress->AddCompleted(done);
}

// ---------------------------------------------------------------------------
// Tqor7zSizeSequentialStream and Tqor7zSizeSequentialOutStream

void* Tqor7zSizeSequentialStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_IStreamGetSize)) return static_cast<IStreamGetSize*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE Tqor7zSizeSequentialStream::GetSize(UInt64* size) {
  if (size) *size = FProcessed;
  return S_OK;
}

Tqor7zSizeSequentialOutStream::Tqor7zSizeSequentialOutStream(ISequentialOutStream* stream)
    : FStream(stream) {}

void* Tqor7zSizeSequentialOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  if (SameGuid(iid, kIID_Iqor7zSizeSequentialOutStream))
    return static_cast<Iqor7zSizeSequentialOutStream*>(this);
  return Tqor7zSizeSequentialStream::FindInterface(iid);
}

// Call SetLimit after this, not before, because the limit is reset here along with the count.
void STDMETHODCALLTYPE Tqor7zSizeSequentialOutStream::SetStream(ISequentialOutStream* stream) {
  FStream = stream;
  FProcessed = 0;
  FLimit = ~0ull;
}

HRESULT STDMETHODCALLTYPE Tqor7zSizeSequentialOutStream::Write(const void* data, UInt32 size,
                                                               UInt32* processedSize) {
  UInt32 done = 0;
  HRESULT hr = S_OK;
  // The part of this write that lies within the limit goes to the target.
  const UInt64 room = FProcessed < FLimit ? FLimit - FProcessed : 0;
  // With FLimit 100, FProcessed 90 and size 30, room is 10 and only 10 bytes go to the target.
  const UInt32 passed = room < size ? static_cast<UInt32>(room) : size;
  if (FStream && passed != 0) {
    hr = FStream->Write(data, passed, &done);
    if (done > passed) TakeOverReport(done, hr);
    // Once the target took its whole part, the cut-off rest counts as taken too: 30 in that
    // example, not 10. If it took only 4, done stays 4 and the caller can offer the rest again.
    if (hr == S_OK && done == passed) done = size;
  } else {
    done = size;
  }
  if (processedSize) *processedSize = done;
  if (hr == S_OK) FProcessed += done;
  return hr;
}
