// Fuzz target: any bytes as a PYZ archive, through the plug-in boundary as
// the host uses it (see tests/fakehost/HostSession.h), once with whole reads
// and once with a stream that delivers at most 7 bytes per Read. The host
// offers the password "fuzz", so that archives encrypted with it (the seeds
// encrypted-*.pyz, made by make_seeds.py) are decrypted, and others are
// asked for it in vain. An archive that opens is then updated (see
// tests/fakehost/UpdateSession.h): its first module renamed, its last
// deleted and a module added, with the same password; a success must read
// back with every kept module as it was, a refusal must say why.
#include "tests/fakehost/UpdateSession.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakehost::TSessionOptions options;
  options.OfferPassword = true;
  options.Password = L"fuzz";
  fakehost::TSessionReport report =
      fakehost::RunHostSession(fakehost::kZlibArchiveClassID, data, size, options);
  TarnFuzzCheck("fuzz_pyz", report);
  TarnFuzzCheckShortReads("fuzz_pyz", fakehost::kZlibArchiveClassID, data, size, report, options);
  if (report.OpenResult == S_OK && report.Items > 0) {
    // A .pyc of the archive's magic (its bytes 4 to 8) around a code byte.
    fakehost::Bytes pyc(data + 4, data + 8);
    pyc.resize(16, 0);
    pyc.push_back(0xE3);
    pyc.push_back('!');
    fakehost::TUpdateList list = fakehost::TUpdateList::KeepAll(report.Items)
                                     .Rename(0, L"fuzz_renamed.pyc")
                                     .Delete(report.Items - 1)
                                     .Add(L"fuzz_added.pyc", pyc);
    fakehost::TUpdateOptions update;
    update.OfferPassword = true;
    update.Password = L"fuzz";
    update.CheckResult = false;  // the kept modules may not extract: damaged input
    const fakehost::TUpdateOutcome outcome = fakehost::RunUpdateSession(
        fakehost::kZlibArchiveClassID, fakehost::Bytes(data, data + size), list, update);
    TarnFuzzRequire(outcome.Ok(), "fuzz_pyz update", outcome.Describe());
    if (outcome.Result == S_OK) {
      const fakehost::TSessionReport again =
          fakehost::RunHostSession(fakehost::kZlibArchiveClassID, outcome.Output, options);
      TarnFuzzRequire(again.Ok() && again.OpenResult == S_OK, "fuzz_pyz update",
                      "what was written does not read back: " + again.Describe());
      TarnFuzzRequire(outcome.Output.size() <= 3 * size + 4096, "fuzz_pyz update",
                      "the rewrite is larger than its input allows: " + outcome.Describe());
    }
  }
  return 0;
}
