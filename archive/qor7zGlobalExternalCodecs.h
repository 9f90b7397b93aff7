// Holder of the codec information that the host hands every handler.
#pragma once

#include <string>

#include "plugin/qor7zInterfaces.h"

class Tqor7zCompressCodecsInfo {
 public:
  Tqor7zCompressCodecsInfo() = default;
  Tqor7zCompressCodecsInfo(const Tqor7zCompressCodecsInfo&) = delete;
  Tqor7zCompressCodecsInfo& operator=(const Tqor7zCompressCodecsInfo&) = delete;
  ~Tqor7zCompressCodecsInfo() { SetCodecsInfo(nullptr); }

  // Replaces what is held; the hashers come from the same object, when it
  // offers them.
  void SetCodecsInfo(ICompressCodecsInfo* codecs);

  ICompressCodecsInfo* Codecs() const { return FCodecs.Get(); }
  IHashers* Hashers() const { return FHashers.Get(); }

  // Read-only accessors for formats that would use external codecs.
  UInt32 GetCodecCount() const;
  UInt64 GetCodecID(Int32 AIndex) const;
  std::wstring GetCodecName(Int32 AIndex) const;
  bool GetDecoderIsAssigned(Int32 AIndex) const;
  bool GetEncoderIsAssigned(Int32 AIndex) const;
  UInt32 GetCodecInStreamCount(Int32 AIndex) const;
  UInt32 GetCodecOutStreamCount(Int32 AIndex) const;
  UInt32 GetHasherCount() const;
  UInt64 GetHasherID(Int32 AIndex) const;
  std::wstring GetHasherName(Int32 AIndex) const;

 private:
  TqorComPtr<ICompressCodecsInfo> FCodecs;
  TqorComPtr<IHashers> FHashers;
};
