// What an opened archive of Python modules (a PYZ archive) offers the
// format it lies in for an update of that format: the archive rewritten
// with its modules kept, replaced, added, deleted or renamed as a plan of
// its own says, read back already, as a stream that the format around it
// writes where the archive goes (a package's PYZ entry, under -mpyz).
#pragma once

#include <string>
#include <vector>

#include "archive/qor7zArchive.h"

// The rewritten archive: a stream over the opened archive's bytes and what
// is new (valid while the opened archive is), and its size.
struct TqorRewrittenArchive {
  TqorComPtr<IInStream> Stream;
  UInt64 Size = 0;
};

// Asked for with QueryInterface(kIID_IqorModuleArchiveWriter) on the opened
// archive, which counts a reference to itself as for any interface
// (RewriteModulesOf gives it back); only Tarn's own formats answer it,
// inside the plug-in.
class IqorModuleArchiveWriter {
 public:
  // items: the plan of this archive's modules (IndexInArchive: its own
  // module indices; Path: relative to the archive, '/' between folders;
  // UpdateIndex: the host's item, whose new data update reads). keyText:
  // the key that the key module of the package around it assigns (UTF-8),
  // for modules that are encrypted; null where the package has none (the
  // host's password is asked for then). Every refusal is raised
  // (RefuseUpdate) before anything is given back.
  virtual TqorRewrittenArchive RewriteModules(Tqor7zArchive::TUpdateContext& update,
                                              const std::vector<Tqor7zArchive::TUpdateItem>& items,
                                              const std::string* keyText) = 0;

 protected:
  ~IqorModuleArchiveWriter() = default;
};

// {3C8E5B71-4A2D-4F96-B0E3-7D1A9C64E2B5}
constexpr GUID kIID_IqorModuleArchiveWriter =
    MakeGuid(0x3C8E5B71, 0x4A2D, 0x4F96, 0xB0, 0xE3, 0x7D, 0x1A, 0x9C, 0x64, 0xE2, 0xB5);

// Rewrites an opened archive's modules through its interface; false (and
// nothing done) when it offers none.
inline bool RewriteModulesOf(IUnknown* archive, Tqor7zArchive::TUpdateContext& update,
                             const std::vector<Tqor7zArchive::TUpdateItem>& items,
                             const std::string* keyText, TqorRewrittenArchive& rewritten) {
  void* found = nullptr;
  if (archive->QueryInterface(kIID_IqorModuleArchiveWriter, &found) != S_OK || !found) return false;
  struct TRelease {
    IUnknown* Archive;
    ~TRelease() { Archive->Release(); }
  } release{archive};
  rewritten = static_cast<IqorModuleArchiveWriter*>(found)->RewriteModules(update, items, keyText);
  return true;
}
