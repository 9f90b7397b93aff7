// The writing half of the handler base: IOutArchive for every format that
// writes, the update plan collected from the host, the output stream of an
// update, and the refusals that are the same for every format (see the
// header's "writing" section).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "archive/qor7zArchive.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zPropValue.h"
#include "streams/qor7zStreamUtils.h"

namespace {

// A PROPVARIANT cleared when it goes out of scope.
struct TProp {
  PROPVARIANT V;
  TProp() {
    // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
    // cppcheck-suppress memsetClassFloat
    std::memset(&V, 0, sizeof(V));
    V.vt = VT_EMPTY;
  }
  ~TProp() { ClearPropValue(&V); }
  TProp(const TProp&) = delete;
  TProp& operator=(const TProp&) = delete;
};

// A path the host gives, as a plan holds it: UTF-8 with '/' between folders
// ("\\" is the Windows host's separator; a Linux name holds none that
// PyInstaller wrote either).
std::string PlanPath(const PROPVARIANT& value) {
  if (value.vt != VT_BSTR || !value.bstrVal) return std::string();
  return PlanPathOf(value.bstrVal, SysStringLen(value.bstrVal));
}

// Holds the handler's lock for a scope.
class TLockGuardUpdate {
 public:
  explicit TLockGuardUpdate(CRITICAL_SECTION& lock) : FLock(lock) { EnterCriticalSection(&FLock); }
  ~TLockGuardUpdate() { LeaveCriticalSection(&FLock); }
  TLockGuardUpdate(const TLockGuardUpdate&) = delete;
  TLockGuardUpdate& operator=(const TLockGuardUpdate&) = delete;

 private:
  CRITICAL_SECTION& FLock;
};

// The limit on the items of one update: the host's list is read into memory
// before anything is written, so its length is bounded too.
constexpr UInt32 kMaxUpdateItems = 0x4000000u;  // 64 Mi

}  // namespace

std::string PlanPathOf(const wchar_t* path, size_t length) {
  std::string out = WideToUtf8(path, length);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

[[noreturn]] void RefuseUpdate(HRESULT code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string reason = FormatTextV(format, args);
  va_end(args);
  throw EUpdateRefusal(code, std::move(reason));
}

// ---------------------------------------------------------------------------
// IOutArchive

HRESULT STDMETHODCALLTYPE Tqor7zArchive::UpdateItems(ISequentialOutStream* outStream,
                                                     UInt32 numItems,
                                                     IArchiveUpdateCallback* updateCallback) {
  FUpdateRefusal.clear();
  HRESULT hr = S_OK;
  try {
    RequirePointer(outStream);
    RequirePointer(updateCallback);
    RunUpdate(outStream, numItems, updateCallback);
  } catch (const ERefusal& refusal) {
    hr = refusal.ErrorCode == S_FALSE || refusal.ErrorCode >= 0 ? E_FAIL : refusal.ErrorCode;
    try {
      FUpdateRefusal = refusal.Reason;
      std::fprintf(stderr, "Tarn: %ls: not updated: %s\n", GetClass().GetFormatName().c_str(),
                   FUpdateRefusal.c_str());
    } catch (...) {
    }
  } catch (...) {
    hr = HResultFromCurrentException();
    if (hr >= 0) hr = E_FAIL;
    try {
      FUpdateRefusal = FormatText("the update failed with 0x%08X", static_cast<unsigned>(hr));
    } catch (...) {
    }
  }
  return hr;
}

HRESULT STDMETHODCALLTYPE Tqor7zArchive::GetFileTimeType(UInt32* type) {
  return Guard([&] {
    RequirePointer(type);
    *type = kFileTimeUnix;
    DoGetFileTimeType(type);
    return S_OK;
  });
}

void Tqor7zArchive::DoGetFileTimeType(UInt32*) {}

void Tqor7zArchive::DoUpdate(TUpdateContext&) { RaiseHResult(E_NOTIMPL); }

std::string Tqor7zArchive::DoReadOnlyReason() { return std::string(); }

bool Tqor7zArchive::OpenedAsFile() const {
  if (!FStream) return false;
  IInStream* stream = FStream.Get();
  // An item's stream that a handler of Tarn gave the host (GetStream: a
  // package's stored PYZ entry). Only the file manager opens an archive on
  // it (Enter on the item), as an archive of its own: its update goes to the
  // file manager's temporary copy of the item, which it puts back into the
  // outer archive only when asked to. (The console opens an item's stream
  // only where the outer handler names a main item, and Tarn's name none.)
  TqorComPtr<Iqor7zLimitInStream> own;
  if (stream->QueryInterface(kIID_Iqor7zLimitInStream, reinterpret_cast<void**>(own.Receive())) ==
          S_OK &&
      own)
    return true;
  if (!FOpenedSizeKnown) return false;
  UInt64 size = 0;
  TqorComPtr<IStreamGetSize> getSize;
  if (stream->QueryInterface(kIID_IStreamGetSize, reinterpret_cast<void**>(getSize.Receive())) ==
          S_OK &&
      getSize && getSize->GetSize(&size) == S_OK)
    return size == FOpenedSize;
  UInt64 at = 0;
  if (stream->Seek(0, STREAM_SEEK_CUR_, &at) != S_OK) return false;
  const bool ok = stream->Seek(0, STREAM_SEEK_END_, &size) == S_OK;
  stream->Seek(static_cast<Int64>(at), STREAM_SEEK_SET_, nullptr);
  return ok && size == FOpenedSize;
}

void Tqor7zArchive::RunUpdate(ISequentialOutStream* outStream, UInt32 count,
                              IArchiveUpdateCallback* callback) {
  TLockGuardUpdate lock(FLock);
  const std::wstring wideName = GetClass().GetFormatName();
  const std::string format = WideToUtf8(wideName.data(), wideName.size());
  if (!IsOpen())
    RefuseUpdate(E_NOTIMPL,
                 "Tarn makes no new %s archives: it rewrites what PyInstaller wrote, it does "
                 "not freeze programs (open an existing one and change it)",
                 format.c_str());
  // The format's own reason first: it knows why (a package read from the
  // file next to the one opened is not the file either).
  const std::string readOnly = DoReadOnlyReason();
  if (!readOnly.empty()) RefuseUpdate(E_NOTIMPL, "%s", readOnly.c_str());
  if (!OpenedAsFile())
    RefuseUpdate(E_NOTIMPL,
                 "the %s archive was opened as an item of another archive, not as the file: "
                 "an update would write it alone over the whole file (name the format, "
                 "e.g. -t%s, so that 7-Zip opens the file itself)",
                 format.c_str(), format.c_str());
  if (count > kMaxUpdateItems)
    RefuseUpdate(E_FAIL, "the update lists %u items, more than %u", count, kMaxUpdateItems);

  TqorComPtr<Tqor7zUpdateOutStream> out(new Tqor7zUpdateOutStream(outStream));
  TUpdateContext update(*this, callback, out.Get());
  CollectPlan(update, count);
  DoUpdate(update);
  update.FlushProgress();
  if (!update.Verified())
    RefuseUpdate(E_FAIL, "the %s archive written was not read back", format.c_str());
}

void Tqor7zArchive::CollectPlan(TUpdateContext& update, UInt32 count) {
  TUpdatePlan& plan = update.Plan;
  UInt32 entries = 0;
  DoGetNumberOfItems(&entries);
  plan.EntriesInArchive = entries;
  plan.ItemOfEntry.assign(entries, -1);
  plan.Items.reserve(count);
  IArchiveUpdateCallback* callback = update.Callback();
  for (UInt32 i = 0; i < count; ++i) {
    TUpdateItem item;
    item.UpdateIndex = i;
    Int32 newData = 0, newProps = 0;
    UInt32 index = kNoIndexInArchive;
    CheckHResult(callback->GetUpdateItemInfo(i, &newData, &newProps, &index));
    item.NewData = newData != 0;
    item.NewProps = newProps != 0;
    item.IndexInArchive = index;
    if (index != kNoIndexInArchive) {
      if (index >= entries)
        RefuseUpdate(E_INVALIDARG, "update item %u names entry %u of an archive of %u", i, index,
                     entries);
      if (plan.ItemOfEntry[index] >= 0)
        RefuseUpdate(E_INVALIDARG, "update items %d and %u both name entry %u",
                     plan.ItemOfEntry[index], i, index);
      plan.ItemOfEntry[index] = static_cast<Int32>(i);
    } else if (!item.NewData || !item.NewProps) {
      // Kept bytes or kept properties need an entry to keep them from.
      RefuseUpdate(E_INVALIDARG, "update item %u keeps %s of no entry", i,
                   item.NewData ? "the properties" : "the data");
    }
    if (item.NewProps) {
      TProp path;
      CheckHResult(callback->GetProperty(i, kpidPath, &path.V));
      item.Path = PlanPath(path.V);
      TProp isDir;
      CheckHResult(callback->GetProperty(i, kpidIsDir, &isDir.V));
      item.IsDir = isDir.V.vt == VT_BOOL && isDir.V.boolVal != VARIANT_FALSE;
    }
    if (item.NewData) {
      TProp size;
      CheckHResult(callback->GetProperty(i, kpidSize, &size.V));
      if (size.V.vt == VT_UI8) {
        item.HasSize = true;
        item.Size = size.V.uhVal.QuadPart;
      }
    }
    plan.Items.push_back(std::move(item));
  }
}

UInt32 Tqor7zArchive::TUpdatePlan::Deleted() const {
  UInt32 n = 0;
  for (Int32 item : ItemOfEntry) n += item < 0;
  return n;
}

TqorComPtr<IInArchive> Tqor7zArchive::OpenWritten(IInStream* stream, const wchar_t* const* names,
                                                  const PROPVARIANT* values, UInt32 count) {
  TqorComPtr<IInArchive> archive(
      static_cast<IInArchive*>(static_cast<Tqor7zArchive*>(GetClass().Create())));
  Tqor7zArchive& reader = *static_cast<Tqor7zArchive*>(archive.Get());
  if (count) CheckHResult(reader.SetProperties(names, values, count));
  const HRESULT hr = archive->Open(stream, nullptr, nullptr);
  if (hr == S_FALSE)
    Refuse("read back: the archive written does not open: %s", reader.Refusal().c_str());
  CheckHResult(hr);
  return archive;
}

// ---------------------------------------------------------------------------
// The context of one update

Tqor7zArchive::TUpdateContext::TUpdateContext(Tqor7zArchive& owner,
                                              IArchiveUpdateCallback* callback,
                                              Tqor7zUpdateOutStream* out)
    : FOwner(owner), FCallback(callback), FOut(out), FProgress(new Tqor7zProgress(callback)) {}

Tqor7zArchive::TUpdateContext::~TUpdateContext() = default;

void Tqor7zArchive::TUpdateContext::SetTotal(UInt64 total) {
  CheckHResult(FProgress->SetTotal(total));
}

void Tqor7zArchive::TUpdateContext::FlushProgress() {
  const HRESULT hr = FProgress->Flush();
  if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_ABORT);
}

void Tqor7zArchive::TUpdateContext::AddCompleted(UInt64 bytes) {
  const HRESULT hr = FProgress->AddCompleted(bytes);
  if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_ABORT);
}

bool Tqor7zArchive::TUpdateContext::OpenNewData(size_t i, TqorComPtr<ISequentialInStream>& stream) {
  RequireArgument(i < Plan.Items.size());
  return OpenNewData(Plan.Items[i], stream);
}

bool Tqor7zArchive::TUpdateContext::OpenNewData(const TUpdateItem& item,
                                                TqorComPtr<ISequentialInStream>& stream) {
  stream.Reset();
  RequireArgument(item.NewData);
  const HRESULT hr = FCallback->GetStream(item.UpdateIndex, stream.Receive());
  if (hr == S_FALSE) {
    stream.Reset();
    return false;
  }
  CheckHResult(hr);
  if (!stream)
    RefuseUpdate(
        E_FAIL, "%s: the host gave no data",
        item.NewProps ? item.Path.c_str() : ("item " + std::to_string(item.UpdateIndex)).c_str());
  return true;
}

void Tqor7zArchive::TUpdateContext::FinishNewData(Int32 result) {
  CheckHResult(FCallback->SetOperationResult(result));
}

bool Tqor7zArchive::TUpdateContext::ReadNewData(size_t i, std::string& bytes, UInt64 limit) {
  RequireArgument(i < Plan.Items.size());
  return ReadNewData(Plan.Items[i], bytes, limit);
}

bool Tqor7zArchive::TUpdateContext::ReadNewData(const TUpdateItem& item, std::string& bytes,
                                                UInt64 limit) {
  bytes.clear();
  TqorComPtr<ISequentialInStream> stream;
  if (!OpenNewData(item, stream)) return false;
  const std::string name = item.NewProps ? item.Path : "item " + std::to_string(item.UpdateIndex);
  char buffer[65536];
  for (;;) {
    UInt32 got = 0;
    const HRESULT hr = stream->Read(buffer, sizeof(buffer), &got);
    CheckHResult(hr);
    if (got > sizeof(buffer)) RaiseHResult(E_FAIL);
    if (got == 0) break;
    if (got > limit - bytes.size())
      RefuseUpdate(E_FAIL, "%s: more than %llu bytes", name.c_str(),
                   static_cast<unsigned long long>(limit));
    bytes.append(buffer, got);
    AddCompleted(got);
  }
  stream.Reset();
  FinishNewData(kOK);
  return true;
}

bool Tqor7zArchive::TUpdateContext::Password(std::wstring& password) {
  if (!FPasswordAsked) {
    FPasswordAsked = true;
    BSTR text = nullptr;
    struct TFree {
      BSTR& Text;
      ~TFree() {
        if (Text) SysFreeString(Text);
      }
    } free{text};
    TqorComPtr<ICryptoGetTextPassword> ask;
    TqorComPtr<ICryptoGetTextPassword2> given;
    if (FCallback->QueryInterface(kIID_ICryptoGetTextPassword,
                                  reinterpret_cast<void**>(ask.Receive())) == S_OK &&
        ask) {
      const HRESULT hr = ask->CryptoGetTextPassword(&text);
      if (hr < 0) RaiseHResult(hr);
      FHasPassword = hr == S_OK;
    } else if (FCallback->QueryInterface(kIID_ICryptoGetTextPassword2,
                                         reinterpret_cast<void**>(given.Receive())) == S_OK &&
               given) {
      Int32 defined = 0;
      const HRESULT hr = given->CryptoGetTextPassword2(&defined, &text);
      if (hr < 0) RaiseHResult(hr);
      FHasPassword = hr == S_OK && defined != 0;
    }
    if (FHasPassword && text) FPassword.assign(text, SysStringLen(text));
  }
  password = FPassword;
  return FHasPassword;
}

std::string Tqor7zArchive::TUpdateContext::ItemName(size_t i) const {
  if (i >= Plan.Items.size()) return std::string();
  const TUpdateItem& item = Plan.Items[i];
  if (item.NewProps) return item.Path;
  TProp path;
  if (item.IndexInArchive != kNoIndexInArchive)
    FOwner.DoGetProperty(item.IndexInArchive, kpidPath, &path.V);
  std::string name = PlanPath(path.V);
  return name.empty() ? "item " + std::to_string(item.UpdateIndex) : name;
}

// ---------------------------------------------------------------------------
// The output stream of an update

Tqor7zUpdateOutStream::Tqor7zUpdateOutStream(ISequentialOutStream* target) : FTarget(target) {
  RequirePointer(target);
  TqorComPtr<IOutStream> seekable;
  if (target->QueryInterface(kIID_IOutStream, reinterpret_cast<void**>(seekable.Receive())) ==
          S_OK &&
      seekable) {
    UInt64 at = 0;
    if (seekable->Seek(0, STREAM_SEEK_CUR_, &at) == S_OK) {
      FSeekable = seekable;
      FBase = at;
    }
  }
}

void* Tqor7zUpdateOutStream::FindInterface(REFIID iid) {
  if (SameGuid(iid, kIID_ISequentialOutStream)) return static_cast<ISequentialOutStream*>(this);
  return TqorInterfacedObject::FindInterface(iid);
}

HRESULT STDMETHODCALLTYPE Tqor7zUpdateOutStream::Write(const void* data, UInt32 size,
                                                       UInt32* processedSize) {
  if (processedSize) *processedSize = 0;
  return Guard([&] {
    WriteAll(data, size);
    if (processedSize) *processedSize = size;
    return S_OK;
  });
}

void Tqor7zUpdateOutStream::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const UInt32 now = size > 0x40000000u ? 0x40000000u : static_cast<UInt32>(size);
    UInt32 done = 0;
    const HRESULT hr = WriteExact(FTarget.Get(), p, now, &done);
    if (hr != S_OK) RaiseHResult(hr < 0 ? hr : E_FAIL);
    p += now;
    size -= now;
    FPosition += now;
    if (FPosition > FSize) FSize = FPosition;
  }
}

void Tqor7zUpdateOutStream::SeekTo(UInt64 position) {
  if (!FSeekable) RaiseHResult(E_NOTIMPL);
  RequireArgument(position <= FSize);
  UInt64 now = 0;
  CheckHResult(FSeekable->Seek(static_cast<Int64>(FBase + position), STREAM_SEEK_SET_, &now));
  if (now != FBase + position) RaiseHResult(E_FAIL);
  FPosition = position;
}

void Tqor7zUpdateOutStream::Truncate(UInt64 size) {
  if (!FSeekable) RaiseHResult(E_NOTIMPL);
  RequireArgument(size <= FSize);
  CheckHResult(FSeekable->SetSize(FBase + size));
  FSize = size;
  if (FPosition > size) SeekTo(size);
}
