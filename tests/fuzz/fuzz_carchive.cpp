// Fuzz target: any bytes as a CArchive package, through the plug-in boundary
// as the host uses it (see tests/fakehost/HostSession.h), once with whole
// reads and once with a stream that delivers at most 7 bytes per Read; then
// once more with the modules of its PYZ entries listed (-mpyz), each PYZ
// entry opened as a nested archive (with the package's key when it has one).
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TarnFuzzFormat("fuzz_carchive", fakehost::kCArchiveClassID, data, size);
  fakehost::TSessionOptions modules;
  modules.ListModules = true;
  TarnFuzzCheck("fuzz_carchive -mpyz",
                fakehost::RunHostSession(fakehost::kCArchiveClassID, data, size, modules));
  return 0;
}
