// Fuzz target: any bytes as a package whose PYZ entries' modules are listed
// (-mpyz), through the plug-in boundary as the host uses it (see
// tests/fakehost/HostSession.h): the PYZ entries opened as nested archives,
// their modules listed and extracted with the package's keys; once with a
// host that offers no password, once with one that offers "fuzz" (the key of
// the seeds' encrypted PYZ entries, make_seeds.py), and once with a stream
// that delivers at most 7 bytes per Read, which must come to the same
// verdicts.
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakehost::TSessionOptions modules;
  modules.ListModules = true;
  const fakehost::TSessionReport report =
      fakehost::RunHostSession(fakehost::kCArchiveClassID, data, size, modules);
  TarnFuzzCheck("fuzz_nested", report);
  TarnFuzzCheckShortReads("fuzz_nested", fakehost::kCArchiveClassID, data, size, report, modules);
  modules.OfferPassword = true;
  modules.Password = L"fuzz";
  TarnFuzzCheck("fuzz_nested with the host's password",
                fakehost::RunHostSession(fakehost::kCArchiveClassID, data, size, modules));
  return 0;
}
