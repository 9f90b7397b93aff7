// Figure 8: hostile PYZ archives (names, flags, overlapping modules).
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

// A module name of n dots, flagged, and refs entries that refer back to it.
Bytes MakeDotsPyz(size_t n, size_t refs) {
  Bytes file = StartHostilePyz();
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back('[');
  PutLE32(file, static_cast<uint32_t>(1 + refs));
  for (size_t i = 0; i <= refs; ++i) {
    file.push_back(')');
    file.push_back(2);
    if (i == 0) {
      file.push_back(0x80 | 'a');  // flagged: reference 0
      PutLE32(file, static_cast<uint32_t>(n));
      file.insert(file.end(), n, '.');
    } else {
      file.push_back('r');
      PutLE32(file, 0);
    }
    file.push_back(')');
    file.push_back(3);
    file.push_back('T');
    file.push_back('F');
    file.push_back('F');
  }
  return file;
}

// n entries of 9 bytes whose every object is flagged: a pair, an empty
// name, a triple of booleans.
Bytes MakeFlaggedPyz(size_t n) {
  Bytes file = StartHostilePyz();
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back(0x80 | '[');
  PutLE32(file, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    file.insert(file.end(), {0x80 | ')', 2, 0x80 | 'z', 0, 0x80 | ')', 3, 'F', 'F', 'F'});
  return file;
}

// n modules over one stream of 1 MB that inflates to 1 GiB.
Bytes MakeOverlappingPyz(size_t n, const Bytes& bomb) {
  Bytes file = StartHostilePyz();
  // Room for all at once (GCC 12 otherwise sees the insert write past the
  // 12 bytes the header had: a false -Warray-bounds).
  file.reserve(file.size() + bomb.size() + 5 + 16 * n);
  const uint32_t at = static_cast<uint32_t>(file.size());
  file.insert(file.end(), bomb.begin(), bomb.end());
  SetTocOffset(file, static_cast<uint32_t>(file.size()));
  file.push_back('[');
  PutLE32(file, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const std::string name = Format("m%06zu", i);
    file.insert(file.end(), {')', 2, 'z', static_cast<uint8_t>(name.size())});
    file.insert(file.end(), name.begin(), name.end());
    file.insert(file.end(), {')', 3, 'i'});
    PutLE32(file, 0);
    file.push_back('i');
    PutLE32(file, at);
    file.push_back('i');
    PutLE32(file, static_cast<uint32_t>(bomb.size()));
  }
  return file;
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

struct TCost {
  double Seconds = 0;
  double PeakBytes = 0;  // the growth of the peak resident memory
};

// Runs work in a child process, its peak resident memory reset first.
TCost CostInChild(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const long before = StatusKiB("VmRSS:");
    TCost cost;
    const auto t0 = Clock::now();
    try {
      work();
    } catch (...) {
      _exit(3);
    }
    cost.Seconds = Seconds(t0);
    cost.PeakBytes = 1024.0 * static_cast<double>(StatusKiB("VmHWM:") - before);
    if (write(fds[1], &cost, sizeof(cost)) != static_cast<ssize_t>(sizeof(cost))) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  TCost cost;
  const ssize_t got = read(fds[0], &cost, sizeof(cost));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(cost)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("figure 8: a measuring child failed");
  return cost;
}

// Open, list every item's path, close.
void OpenListPaths(const Bytes& file) {
  TqorComPtr<IInArchive> archive = OpenArchive(kPyzID, file);
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  for (UInt32 i = 0; i < count; ++i) {
    archive->GetProperty(i, kpidPath, &value);
    ClearPropValue(&value);
  }
  archive->Close();
}

// Open and test every item, damaged ones included.
void OpenTestAll(const Bytes& file) {
  TqorComPtr<IInArchive> archive = OpenArchive(kPyzID, file);
  TqorComPtr<TExtractCallback> callback(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, callback.Get()), S_OK, "Extract");
  archive->Close();
}

}  // namespace

void Figure8(const TOptions& o) {
  Heading("8. Hostile PYZ archives: open and list (or test) at three sizes, each twice the one "
          "before: time per byte at the largest / at the smallest, peak memory per byte");
  const size_t scale = o.Tiny ? 1 : 8;
  // 1 MB of zeros' stream, 1 GiB inflated (a few KB with tiny inputs).
  const Bytes bomb = ZlibStream(Bytes(o.Tiny ? size_t(1) << 20 : size_t(1) << 30, 0));
  struct TAttack {
    const char* Name;
    std::function<Bytes(size_t)> Make;
    size_t Base;
    bool Test;
  };
  const std::vector<TAttack> attacks = {
      {"a name of n dots", [](size_t n) { return MakeDotsPyz(n, 0); }, 100000 * scale, false},
      {"n dots, 20 references to them", [](size_t n) { return MakeDotsPyz(n, 20); }, 25000 * scale,
       false},
      {"20000 dots, n references to them", [](size_t n) { return MakeDotsPyz(20000, n); },
       2000 * scale, false},
      {"n entries, every object flagged", MakeFlaggedPyz, 125000 * scale, false},
      {"n modules over one 1 GiB stream (t)",
       [&bomb](size_t n) { return MakeOverlappingPyz(n, bomb); }, 2000 * scale, true},
  };
  int k = 0;
  for (const TAttack& a : attacks) {
    ++k;
    std::vector<TCost> costs;
    std::vector<double> sizes;
    for (size_t step = 0; step < 3; ++step) {
      const Bytes file = a.Make(a.Base << step);
      sizes.push_back(static_cast<double>(file.size()));
      TCost best;
      for (int round = 0; round < (o.Tiny ? 1 : 3); ++round) {
        const TCost c = CostInChild([&] { a.Test ? OpenTestAll(file) : OpenListPaths(file); });
        if (round == 0 || c.Seconds < best.Seconds) best.Seconds = c.Seconds;
        if (round == 0 || c.PeakBytes > best.PeakBytes) best.PeakBytes = c.PeakBytes;
      }
      costs.push_back(best);
    }
    const double growth = (costs[2].Seconds / sizes[2]) / (costs[0].Seconds / sizes[0]);
    const double memory = std::max(0.0, costs[2].PeakBytes - 16.0 * (1 << 20)) / sizes[2];
    Figure(
        Format("8%c", 'a' + 2 * (k - 1)), Format("%s: time growth", a.Name), growth, "<= 1.69",
        Format("%.3f / %.3f / %.3f s for %.2f / %.2f / %.2f MB", costs[0].Seconds, costs[1].Seconds,
               costs[2].Seconds, sizes[0] / 1e6, sizes[1] / 1e6, sizes[2] / 1e6));
    Figure(Format("8%c", 'a' + 2 * (k - 1) + 1), Format("%s: memory / byte", a.Name), memory,
           "<= 4",
           Format("peak %.1f / %.1f / %.1f MB", costs[0].PeakBytes / 1e6, costs[1].PeakBytes / 1e6,
                  costs[2].PeakBytes / 1e6));
  }
}

}  // namespace bench
