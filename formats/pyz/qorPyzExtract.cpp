// Extraction of PYZ modules: each module's zlib stream is inflated behind
// the compiled-module header of the archive's Python, so that every file is
// an ordinary .pyc. Progress moves with the compressed bytes read.
//
// The modules of an encrypted archive are decrypted on the way: the key is
// one the input stream carries (a package's), else the host's password
// (asked for when the first encrypted module comes, and kept while the
// archive is open once it has opened a module), the mode the one whose
// output inflates. Nothing is written
// for a module until the start of its stream has shown that the key fits.
#include <memory>
#include <utility>
#include <vector>

#include "formats/pyz/qorPyz.h"
#include "formats/qorPyiCryptoKey.h"
#include "inflate/qor7zZlib.h"
#include "inflate/qorEntryDecoder.h"
#include "streams/qor7zLimitStreams.h"
#include "streams/qor7zProgress.h"
#include "streams/qor7zStreamUtils.h"

// The decoder of modules, with its buffers that grow as modules need and
// never shrink.
struct Tqor7zZlibArchiveArchive::TPyzWholeState {
  TqorEntryDecoder Entry;
};

struct Tqor7zZlibArchiveArchive::TPyzExtraction : TExtraction {
  explicit TPyzExtraction(IArchiveExtractCallback* callback)
      : TExtraction(callback), Callback(callback) {}
  TqorComPtr<Tqor7zLimitSequentialInStream> Limit;
  // Encrypted modules: the host's callback, the key of this call, whether
  // the password was asked for, and the buffers of a module's start.
  IArchiveExtractCallback* Callback;
  TqorAes128 Aes;
  TqorPyiCipherKey Key{};  // when Aes has one
  bool PasswordAsked = false;
  // Where the key came from, and the next carried key to try.
  enum class TKeySource : uint8_t { None, Carried, Remembered, Host };
  TKeySource KeySource = TKeySource::None;
  size_t NextCarried = 0;
  void UseKey(const TqorPyiCipherKey& key, TKeySource source) {
    Aes.SetKey(key.data());
    Key = key;
    KeySource = source;
  }
  std::vector<uint8_t> Head;
  std::vector<uint8_t> Plain;
  // The module decoder, lent by the handler for the call (so that many
  // calls of a module each reuse one decompressor and its buffers).
  std::unique_ptr<TPyzWholeState> Whole;
  Tqor7zZlibArchiveArchive* Owner = nullptr;
  ~TPyzExtraction() {
    if (Owner && Whole) Owner->ReturnWholeState(std::move(Whole));
  }
};

std::atomic<Tqor7zZlibArchiveArchive::TPyzWholeState*>& Tqor7zZlibArchiveArchive::SpareWhole() {
  struct TSlot {
    std::atomic<TPyzWholeState*> State{nullptr};
    ~TSlot() { delete State.exchange(nullptr); }
  };
  static TSlot slot;
  return slot.State;
}

void Tqor7zZlibArchiveArchive::ReturnWholeState(std::unique_ptr<TPyzWholeState> state) {
  TPyzWholeState* expected = nullptr;
  TPyzWholeState* raw = state.release();
  // Kept for the next call unless another call has given one back first.
  if (!SpareWhole().compare_exchange_strong(expected, raw)) delete raw;
}

Tqor7zZlibArchiveArchive::~Tqor7zZlibArchiveArchive() = default;

namespace {

// The code of a module decoded whole takes at most this (PyInstaller's
// modules are far smaller): a stream that inflates to more streams, so that
// memory stays bounded whatever the stream inflates to.
constexpr size_t kWholeCodeCap = 8u << 20;

}  // namespace

std::unique_ptr<Tqor7zArchive::TExtraction> Tqor7zZlibArchiveArchive::DoBeginExtraction(
    IArchiveExtractCallback* callback) {
  std::unique_ptr<TPyzExtraction> x(new TPyzExtraction(callback));
  x->Owner = this;
  x->Whole.reset(SpareWhole().exchange(nullptr));
  if (!x->Whole) x->Whole.reset(new TPyzWholeState());
  return std::unique_ptr<TExtraction>(x.release());
}

UInt64 Tqor7zZlibArchiveArchive::DoGetItemExtractSize(UInt32 index) {
  return FFiles[index].PackSize;
}

namespace {

// Detaches the limit stream from the host's stream when a module is done.
struct TDetach {
  Tqor7zLimitSequentialInStream* Limit;
  ~TDetach() { Limit->SetStream(nullptr, 0); }
};

}  // namespace

Int32 Tqor7zZlibArchiveArchive::DoExtractItem(TExtraction& base, UInt32 index,
                                              ISequentialOutStream* out) {
  TPyzExtraction& x = static_cast<TPyzExtraction&>(base);
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  // A namespace package without bytes is a folder; an empty module an
  // empty file, without a header.
  if (file.PackSize == 0) return kOK;
  // Bytes that another module has: damaged, nothing is written.
  if (file.Overlaps) return FinishUnread(x, file.PackSize, kDataError);
  if (IsItemEncrypted(file)) return ExtractEncrypted(x, index, out);
  return ExtractPlain(x, file, out);
}

Int32 Tqor7zZlibArchiveArchive::ExtractPlain(TPyzExtraction& x, const Tqor7zZlibArchiveFile& file,
                                             ISequentialOutStream* out) {
  const HRESULT hr = FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
  TqorEntryDecoder& decoder = x.Whole->Entry;
  if (decoder.DecodeWhole(FStream.Get(), file.Position, file.PackSize, nullptr, kWholeCodeCap)) {
    WritePycHeader(out, FPycHeader);
    decoder.WriteOutput(out, ~UInt32(0));
    return FinishUnread(x, file.PackSize, kOK);
  }
  WritePycHeader(out, FPycHeader);
  // The module's input ends where its TOC entry says: PyInstaller writes
  // the exact length, and a stream that would go on reads no neighbour.
  TqorComPtr<Tqor7zProgressInStream> progressIn(
      new Tqor7zProgressInStream(FStream.Get(), &x.Progress));
  return Inflate(x, progressIn.Get(), file.PackSize, out);
}

Int32 Tqor7zZlibArchiveArchive::Inflate(TPyzExtraction& x, ISequentialInStream* in, UInt64 inSize,
                                        ISequentialOutStream* out) {
  switch (x.Whole->Entry.Inflate(in, inSize, out, kPyzMaxModuleSize)) {
    case TqorEntryDecoder::kDecoded: return kOK;
    case TqorEntryDecoder::kTruncated: return kUnexpectedEnd;
    default: return kDataError;
  }
}

void Tqor7zZlibArchiveArchive::AskPassword(TPyzExtraction& x) {
  TqorComPtr<ICryptoGetTextPassword> getPassword;
  if (x.Callback->QueryInterface(kIID_ICryptoGetTextPassword,
                                 reinterpret_cast<void**>(getPassword.Receive())) != S_OK ||
      !getPassword)
    return;
  BSTR password = nullptr;
  struct TFree {
    BSTR& Text;
    ~TFree() {
      if (Text) SysFreeString(Text);
    }
  } free{password};
  // A cancelled prompt (E_ABORT) or any other failure ends the extraction
  // with the host's code; S_FALSE is no password. A null text is empty.
  const HRESULT hr = getPassword->CryptoGetTextPassword(&password);
  if (hr < 0) RaiseHResult(hr);
  if (hr != S_OK) return;
  const std::string text = PasswordToUtf8(password, password ? SysStringLen(password) : 0);
  TqorPyiCipherKey key;
  try {
    // Python 2's key string counts bytes.
    key = PyiCipherKey(text, PycMagicIsPython2(FHeader.BytecodeMagic));
  } catch (const ERefusal&) {
    return;  // no AES-128 key: characters beyond ASCII among the first 16
  }
  x.UseKey(key, TPyzExtraction::TKeySource::Host);
}

bool Tqor7zZlibArchiveArchive::NextKey(TPyzExtraction& x) {
  while (x.NextCarried < FCarriedKeys.size()) {
    const TqorPyiCipherKey& key = FCarriedKeys[x.NextCarried++];
    if (KeyVerdict(key) == TKeyVerdict::OpensNone) continue;
    x.UseKey(key, TPyzExtraction::TKeySource::Carried);
    return true;
  }
  bool remembered = false;
  TqorPyiCipherKey key{};
  while (FKeyLock.test_and_set(std::memory_order_acquire)) {
  }
  if (FHasRememberedKey) {
    remembered = true;
    key = FRememberedKey;
  }
  FKeyLock.clear(std::memory_order_release);
  if (remembered && x.KeySource != TPyzExtraction::TKeySource::Remembered) {
    x.UseKey(key, TPyzExtraction::TKeySource::Remembered);
    return true;
  }
  if (x.PasswordAsked) return false;
  x.PasswordAsked = true;
  AskPassword(x);
  return x.KeySource == TPyzExtraction::TKeySource::Host;
}

Int32 Tqor7zZlibArchiveArchive::FinishUnread(TPyzExtraction& x, UInt64 unread, Int32 result) {
  const HRESULT hr = x.Progress.AddCompleted(unread);
  if (hr != S_OK) RaiseHResult(hr);
  return result;
}

Tqor7zZlibArchiveArchive::TKeyVerdict Tqor7zZlibArchiveArchive::KeyVerdict(
    const TqorPyiCipherKey& key) {
  TKeyVerdict verdict = TKeyVerdict::Unknown;
  while (FKeyLock.test_and_set(std::memory_order_acquire)) {
  }
  for (const auto& known : FKeyVerdicts)
    if (known.first == key) verdict = known.second;
  FKeyLock.clear(std::memory_order_release);
  return verdict;
}

void Tqor7zZlibArchiveArchive::SetKeyVerdict(const TqorPyiCipherKey& key, TKeyVerdict verdict) {
  while (FKeyLock.test_and_set(std::memory_order_acquire)) {
  }
  bool known = false;
  for (auto& k : FKeyVerdicts)
    if (k.first == key) {
      // A key seen to open a module stays one that opens.
      if (k.second != TKeyVerdict::Opens) k.second = verdict;
      known = true;
    }
  if (!known) FKeyVerdicts.emplace_back(key, verdict);
  FKeyLock.clear(std::memory_order_release);
}

bool Tqor7zZlibArchiveArchive::KeyOpensStart(TPyzExtraction& x, const Tqor7zZlibArchiveFile& file) {
  return ModeThatOpensStart(x.Aes, file) != TqorPyzCipherMode::Unknown;
}

TqorPyzCipherMode Tqor7zZlibArchiveArchive::ModeThatOpensStart(TqorAes128& aes,
                                                               const Tqor7zZlibArchiveFile& file) {
  uint8_t head[kPyzIvSize + kPyzDetectBytes];
  uint8_t plain[kPyzDetectBytes];
  const UInt32 want = file.PackSize < UInt32(sizeof(head)) ? file.PackSize : UInt32(sizeof(head));
  if (want <= kPyzIvSize + kZlibHeaderSize) return TqorPyzCipherMode::Unknown;
  CheckHResult(FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr));
  UInt32 got = 0;
  CheckHResult(ReadExact(FStream.Get(), head, want, &got));
  if (got != want) return TqorPyzCipherMode::Unknown;
  // A plain module tells nothing of the key.
  if (ZlibStreamBegins(head, got)) return TqorPyzCipherMode::Unknown;
  const size_t length = got - kPyzIvSize;
  for (TqorPyzCipherMode mode : {TqorPyzCipherMode::Ctr, TqorPyzCipherMode::Cfb8}) {
    TqorPyzModuleDecryptor decryptor(aes, mode, head);
    decryptor.Decrypt(head + kPyzIvSize, plain, length);
    if (ZlibStreamBegins(plain, length)) return mode;
  }
  return TqorPyzCipherMode::Unknown;
}

TqorModuleCipher Tqor7zZlibArchiveArchive::FindModuleCipher(const std::string& key) {
  TqorPyiCipherKey cipherKey;
  try {
    cipherKey = PyiCipherKey(key);
  } catch (const ERefusal&) {
    return TqorModuleCipher::Unknown;
  }
  TqorAes128 aes(cipherKey.data());
  // The starts of the first modules that could be encrypted, as many as a
  // key is tried on when it fails.
  UInt32 tried = 0;
  for (UInt32 i = 0; i < FFiles.Count() && tried < kPyzKeyProbeModules; ++i) {
    const Tqor7zZlibArchiveFile& file = FFiles[i];
    if (file.PackSize <= kPyzIvSize || file.Overlaps) continue;
    ++tried;
    switch (ModeThatOpensStart(aes, file)) {
      case TqorPyzCipherMode::Ctr: return TqorModuleCipher::AesCtr;
      case TqorPyzCipherMode::Cfb8: return TqorModuleCipher::AesCfb8;
      default: break;
    }
  }
  return TqorModuleCipher::Unknown;
}

Int32 Tqor7zZlibArchiveArchive::KeyFailed(TPyzExtraction& x, UInt32 index) {
  TKeyVerdict verdict = KeyVerdict(x.Key);
  if (verdict == TKeyVerdict::Unknown) {
    // The starts of the next modules that could be encrypted, as many as
    // kPyzKeyProbeModules: once per key.
    verdict = TKeyVerdict::OpensNone;
    UInt32 tried = 0;
    const UInt32 count = FFiles.Count();
    for (UInt32 k = 1; k < count && tried < kPyzKeyProbeModules; ++k) {
      const Tqor7zZlibArchiveFile& other = FFiles[(index + k) % count];
      if (other.PackSize <= kPyzIvSize || other.Overlaps) continue;
      ++tried;
      if (KeyOpensStart(x, other)) {
        verdict = TKeyVerdict::Opens;
        break;
      }
    }
    SetKeyVerdict(x.Key, verdict);
  }
  return verdict == TKeyVerdict::Opens ? kDataError : kWrongPassword;
}

Int32 Tqor7zZlibArchiveArchive::ExtractEncrypted(TPyzExtraction& x, UInt32 index,
                                                 ISequentialOutStream* out) {
  const Tqor7zZlibArchiveFile& file = FFiles[index];
  HRESULT hr = FStream->Seek(file.Position, STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);
  // The IV and the start of the encrypted stream, or the start of a plain
  // one.
  const UInt32 want = file.PackSize <= kPyzIvSize + kPyzKeyProbeBytes
                          ? file.PackSize
                          : kPyzIvSize + kPyzKeyProbeBytes;
  x.Head.resize(want);
  UInt32 got = 0;
  hr = ReadExact(FStream.Get(), x.Head.data(), want, &got);
  if (hr < 0) RaiseHResult(hr);
  // A module that begins as a zlib stream is plain, whatever the others are.
  if (ZlibStreamBegins(x.Head.data(), got)) return ExtractPlain(x, file, out);
  if (got != want) return FinishUnread(x, file.PackSize, kUnexpectedEnd);

  if (!x.Aes.HasKey() && !NextKey(x)) return FinishUnread(x, file.PackSize, kWrongPassword);
  // No room for an IV and a byte of data: not a module PyInstaller wrote.
  if (file.PackSize <= kPyzIvSize) return FinishUnread(x, file.PackSize, kDataError);

  const uint8_t* iv = x.Head.data();
  const uint8_t* cipher = iv + kPyzIvSize;
  const size_t length = want - kPyzIvSize;
  x.Plain.resize(length);

  // Each mode in turn, the one found for the archive first, else counter
  // mode (the builds of PyInstaller 4 and 5). The archive has no check value
  // of the key: a start that inflates in neither mode is this module's
  // failure; the key stays in force for the others. A carried key that
  // opens no module gives way to the next key.
  std::unique_ptr<TqorPyzModuleDecryptor> decryptor;
  for (;;) {
    TqorPyzCipherMode modes[] = {TqorPyzCipherMode::Ctr, TqorPyzCipherMode::Cfb8};
    if (FCipherMode.load() == TqorPyzCipherMode::Cfb8) std::swap(modes[0], modes[1]);
    for (TqorPyzCipherMode mode : modes) {
      std::unique_ptr<TqorPyzModuleDecryptor> candidate(
          new TqorPyzModuleDecryptor(x.Aes, mode, iv));
      // A few bytes first: a wrong key or mode fails in them nearly always
      // (a start that fails, fails whatever follows).
      const size_t first = length < kPyzDetectBytes ? length : kPyzDetectBytes;
      candidate->Decrypt(cipher, x.Plain.data(), first);
      if (!ZlibStreamBegins(x.Plain.data(), first)) continue;
      candidate->Decrypt(cipher + first, x.Plain.data() + first, length - first);
      if (ZlibStreamBegins(x.Plain.data(), length)) {
        decryptor = std::move(candidate);
        break;
      }
    }
    if (decryptor) break;
    const Int32 failed = KeyFailed(x, index);
    if (failed == kWrongPassword && x.KeySource != TPyzExtraction::TKeySource::Host && NextKey(x))
      continue;
    return FinishUnread(x, file.PackSize, failed);
  }
  FCipherMode = decryptor->Mode();
  SetKeyVerdict(x.Key, TKeyVerdict::Opens);
  if (x.KeySource == TPyzExtraction::TKeySource::Host) {
    while (FKeyLock.test_and_set(std::memory_order_acquire)) {
    }
    FRememberedKey = x.Key;
    FHasRememberedKey = true;
    FKeyLock.clear(std::memory_order_release);
  }
  // Trying other keys read elsewhere: the rest of the module follows its
  // start.
  hr = FStream->Seek(static_cast<Int64>(UInt64(file.Position) + want), STREAM_SEEK_SET_, nullptr);
  if (hr != S_OK) RaiseHResult(hr);

  // The rest of the module after its start, counted as it is read.
  hr = x.Progress.AddCompleted(got);
  if (hr != S_OK) RaiseHResult(hr);
  TqorComPtr<Tqor7zProgressInStream> progressIn(
      new Tqor7zProgressInStream(FStream.Get(), &x.Progress));
  if (!x.Limit) x.Limit = new Tqor7zLimitSequentialInStream(nullptr, 0);
  x.Limit->SetStream(progressIn.Get(), file.PackSize - got);
  TDetach detach{x.Limit.Get()};

  WritePycHeader(out, FPycHeader);
  TqorComPtr<TqorPyzDecryptingInStream> plainIn(
      new TqorPyzDecryptingInStream(x.Limit.Get(), decryptor.get(), x.Plain.data(), length));
  return Inflate(x, plainIn.Get(), file.PackSize - kPyzIvSize, out);
}
