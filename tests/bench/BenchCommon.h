// What every figure of the benchmark shares: the options, the table of
// figures and how a line is judged, timing side by side, the plug-in as a
// host drives it, zlib from memory, and the measurements that more than
// one figure takes (files and processes of the end-to-end figures, a host's
// pass in a child process). Each figure is a file of its own,
// bench_figureNN.cpp; bench_main.cpp reads the options and runs them.
#pragma once

#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "formats/carchive/qorCArchive.h"
#include "formats/nuitka/qorNuitka.h"
#include "formats/pyz/qorPyz.h"
#include "inflate/qorZstd.h"
#include "library/qor7zExports.h"
#include "streams/qor7zPropValue.h"
#include "tests/bench/BenchHost.h"
#include "tests/bench/BenchInputs.h"
#include "tests/support/ExecutableBuilder.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline const GUID kCArchiveID = Tqor7zCArchiveArchive::GetFormatClassID();

inline const GUID kPyzID = Tqor7zZlibArchiveArchive::GetFormatClassID();

constexpr size_t KiB = 1024;

constexpr size_t MiB = 1024 * 1024;

struct TOptions {
  bool Tiny = false;
  int Rounds = 7;
  double RoundSeconds = 1.0;
  std::string Root;
  std::string Work;
  std::set<int> Only;
  bool Wanted(int figure) const { return Only.empty() || Only.count(figure) != 0; }
};

[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

inline void Check(HRESULT hr, HRESULT expected, const char* what) {
  if (hr != expected) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s returned 0x%08X, expected 0x%08X", what,
                  static_cast<unsigned>(hr), static_cast<unsigned>(expected));
    Fail(text);
  }
}

// ---------------------------------------------------------------------------
// The table of figures

enum class TVerdict { Met, Missed, NotJudged };

struct TLine {
  std::string Figure;
  std::string What;
  double Ratio;
  std::string Goal;
  TVerdict Verdict;
};

inline std::vector<TLine> gLines;

inline bool gTiny = false;

// goal: ">= x" or "<= x"; the verdict follows from the ratio and, when
// given, a condition that the goal needs besides (not judged with tiny
// inputs, where only the results count).
inline void Figure(const std::string& figure, const std::string& what, double ratio,
                   const std::string& goal, const std::string& detail, bool alsoNeeded = true) {
  TVerdict verdict = TVerdict::NotJudged;
  if (!gTiny && goal.size() > 3) {
    double bound = std::atof(goal.c_str() + 3);
    bool met = alsoNeeded && (goal[0] == '>' ? ratio >= bound : ratio <= bound);
    verdict = met ? TVerdict::Met : TVerdict::Missed;
  }
  const char* verdictText = verdict == TVerdict::Met      ? "yes"
                            : verdict == TVerdict::Missed ? "NO"
                                                          : "-";
  std::printf("%-4s %-50s %8.3f  %-8s %-4s %s\n", figure.c_str(), what.c_str(), ratio, goal.c_str(),
              verdictText, detail.c_str());
  std::fflush(stdout);
  gLines.push_back({figure, what, ratio, goal, verdict});
}

// A ratio measured in rounds: the median is judged, the spread is shown.
inline void Figure(const std::string& figure, const std::string& what, const struct TRatio& ratio,
                   const std::string& goal, const std::string& detail);

inline void Note(const std::string& text) {
  std::printf("     %s\n", text.c_str());
  std::fflush(stdout);
}

inline void Heading(const std::string& text) {
  std::printf("\n%s\n", text.c_str());
  std::fflush(stdout);
}

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// ---------------------------------------------------------------------------
// Timing side by side

inline double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs every side once (warm-up, and to size the rounds), then the rounds:
// in each, every side runs as often in a row as brings it to about
// RoundSeconds, the order of the sides reversed every other round so that a
// drift of the machine's speed hits all alike. Returns, per round, the
// seconds of one run of each side.
inline std::vector<std::vector<double>> SideBySide(const std::vector<std::function<void()>>& sides,
                                                   const TOptions& o) {
  const size_t n = sides.size();
  std::vector<int> repeat(n, 1);
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    sides[i]();
    double t = Seconds(t0);
    if (o.RoundSeconds > 0 && t > 0)
      repeat[i] = std::max(1, static_cast<int>(std::lround(o.RoundSeconds / t)));
  }
  std::vector<std::vector<double>> rounds;
  for (int r = 0; r < o.Rounds; ++r) {
    std::vector<double> times(n);
    for (size_t j = 0; j < n; ++j) {
      size_t i = r % 2 == 0 ? j : n - 1 - j;
      auto t0 = Clock::now();
      for (int k = 0; k < repeat[i]; ++k) sides[i]();
      times[i] = Seconds(t0) / repeat[i];
    }
    rounds.push_back(times);
  }
  return rounds;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median over the rounds of f(one round's times).
inline double MedianOf(const std::vector<std::vector<double>>& rounds,
                       const std::function<double(const std::vector<double>&)>& f) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(f(r));
  return Median(v);
}

inline double MedianColumn(const std::vector<std::vector<double>>& rounds, size_t i) {
  return MedianOf(rounds, [i](const std::vector<double>& r) { return r[i]; });
}

// A ratio taken in every round: its median and its spread.
struct TRatio {
  double Median;
  double Low;
  double High;
};

inline TRatio RatioOf(const std::vector<std::vector<double>>& rounds,
                      const std::function<double(const std::vector<double>&)>& f) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(f(r));
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

inline std::string Rate(double bytes, double seconds) {
  return Format("%.0f MB/s", bytes / seconds / 1e6);
}

inline void Figure(const std::string& figure, const std::string& what, const TRatio& ratio,
                   const std::string& goal, const std::string& detail) {
  std::string spread = gTiny ? std::string() : Format("rounds %.3f-%.3f; ", ratio.Low, ratio.High);
  Figure(figure, what, ratio.Median, goal, spread + detail);
}

// ---------------------------------------------------------------------------
// The plug-in, as a host drives it

inline TqorComPtr<IInArchive> CreateArchive(const GUID& classID) {
  void* object = nullptr;
  Check(CreateObject(&classID, &kIID_IInArchive, &object), S_OK, "CreateObject");
  TqorComPtr<IInArchive> archive;
  archive.Attach(static_cast<IInArchive*>(object));
  return archive;
}

inline TqorComPtr<IInArchive> OpenArchive(const GUID& classID, const Bytes& file) {
  TqorComPtr<IInArchive> archive = CreateArchive(classID);
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TOpenCallback> callback(new TOpenCallback());
  Check(archive->Open(in.Get(), nullptr, callback.Get()), S_OK, "Open");
  return archive;
}

// Extracts every item (test mode or into discarding streams); returns the
// bytes the host's streams took (0 in test mode).
inline UInt64 ExtractAll(const GUID& classID, const Bytes& file, bool testMode, UInt64 items) {
  TqorComPtr<IInArchive> archive = OpenArchive(classID, file);
  TqorComPtr<TExtractCallback> callback(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, testMode ? 1 : 0, callback.Get()), S_OK, "Extract");
  if (callback->Items != items || callback->Failures != 0)
    Fail(Format("extraction: %llu items, %llu failed; expected %llu items",
                static_cast<unsigned long long>(callback->Items),
                static_cast<unsigned long long>(callback->Failures),
                static_cast<unsigned long long>(items)));
  archive->Close();
  return callback->Out->Bytes;
}

// ---------------------------------------------------------------------------
// zlib alone: the streams inflated from memory in a tight loop

struct TStreamRef {
  UInt64 Position;
  UInt32 PackSize;
  UInt32 Size;
};

inline UInt64 InflateFromMemory(const Bytes& file, const std::vector<TStreamRef>& streams) {
  static uint8_t out[65536];
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) Fail("inflateInit");
  UInt64 total = 0;
  for (const TStreamRef& s : streams) {
    inflateReset(&z);
    z.next_in = const_cast<uint8_t*>(file.data() + s.Position);
    z.avail_in = s.PackSize;
    int result;
    do {
      z.next_out = out;
      z.avail_out = sizeof(out);
      result = inflate(&z, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END) Fail("inflate");
      total += sizeof(out) - z.avail_out;
    } while (result != Z_STREAM_END);
  }
  inflateEnd(&z);
  return total;
}

// A package of compressed entries of mixed sizes (binaries and data),
// drawn from a pool of distinct contents: every entry has its own copy of
// its stream in the package.
struct TCompressedPackage {
  Bytes File;
  std::vector<TStreamRef> Streams;
  UInt64 Inflated = 0;
  std::vector<std::string> Names;
  std::vector<size_t> PoolIndex;
  std::vector<Bytes> Pool;
};

inline size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline void MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty()) mkdir(part.c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) Fail("cannot write " + path);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the command in the folder, its output into the log file; the exit
// code.
inline int Run(const std::vector<std::string>& argv, const std::string& folder,
               const std::string& log) {
  pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void RunOk(const std::vector<std::string>& argv, const std::string& folder,
                  const std::string& log) {
  // (A Windows run that wine failed to start is run again by host-win.sh.)
  const int code = Run(argv, folder, log);
  if (code != 0) {
    std::string text = ReadText(log);
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    std::string command;
    for (const auto& a : argv) command += " " + a;
    Fail(Format("exit %d:", code) + command + "\n" + text);
  }
}

// The resident bytes of this process now.
inline size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A host's pass: open (with -mpyz when asked), every property of every
// item, a test of every item; gives the items. An open that refuses ends
// the pass (some layouts are refused, at a cost).
inline UInt64 HostPass(const Bytes& file, bool listModules) {
  TqorComPtr<IInArchive> archive = CreateArchive(kCArchiveID);
  if (listModules) {
    TqorComPtr<ISetProperties> props;
    Check(archive->QueryInterface(kIID_ISetProperties, reinterpret_cast<void**>(props.Receive())),
          S_OK, "ISetProperties");
    const wchar_t* name = L"pyz";
    PROPVARIANT on;
    std::memset(&on, 0, sizeof(on));
    Check(props->SetProperties(&name, &on, 1), S_OK, "SetProperties");
  }
  TqorComPtr<TMemoryInStream> in(new TMemoryInStream(file.data(), file.size()));
  TqorComPtr<TOpenCallback> callback(new TOpenCallback());
  if (archive->Open(in.Get(), nullptr, callback.Get()) != S_OK) return 0;
  UInt32 count = 0;
  archive->GetNumberOfItems(&count);
  PROPVARIANT value;
  std::memset(&value, 0, sizeof(value));
  for (UInt32 i = 0; i < count; ++i)
    for (PROPID id : {kpidPath, kpidIsDir, kpidSize, kpidPackSize, kpidType, kpidMethod,
                      kpidSymLink, kpidPosixAttrib}) {
      archive->GetProperty(i, id, &value);
      ClearPropValue(&value);
    }
  TqorComPtr<TExtractCallback> test(new TExtractCallback());
  Check(archive->Extract(nullptr, 0xFFFFFFFF, 1, test.Get()), S_OK, "Extract");
  archive->Close();
  return count;
}

struct TPassCost {
  double Seconds = 0;
  size_t Memory = 0;  // the most resident bytes the pass added
  UInt64 Items = 0;
};

// A pass in a child process: its time (the best of runs), and the peak of
// its resident memory above what it started with; the rest of the cost as
// the last run gives it. TCost has Seconds and Memory; pass() gives a TCost.
template <class TCost, class F>
inline TCost MeasureInChild(F pass, int runs) {
  int channel[2];
  if (pipe(channel) != 0) Fail("pipe");
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    close(channel[0]);
    TCost cost;
    const size_t base = ResidentBytes();
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      cost = pass();
      best = std::min(best, Seconds(t0));
    }
    cost.Seconds = best;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const size_t peak = static_cast<size_t>(usage.ru_maxrss) * 1024;
    cost.Memory = peak > base ? peak - base : 0;
    if (write(channel[1], &cost, sizeof(cost)) != static_cast<ssize_t>(sizeof(cost))) _exit(1);
    _exit(0);
  }
  close(channel[1]);
  TCost cost;
  const ssize_t got = read(channel[0], &cost, sizeof(cost));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(cost)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("the measuring process failed");
  return cost;
}

inline TPassCost MeasurePass(const Bytes& file, bool listModules, int runs) {
  return MeasureInChild<TPassCost>(
      [&] {
        TPassCost cost;
        cost.Items = HostPass(file, listModules);
        return cost;
      },
      runs);
}

// A host's passes over one layout at three sizes, as figures 9 and 11 judge
// them: time per byte per doubling (goal <= 1.3), and the most memory taken
// against 4x the file and 16 MiB (goal <= 1).
inline void FigureGrowthAndMemory(int figure, char& letter, const char* name,
                                  const std::vector<TPassCost>& costs,
                                  const std::vector<size_t>& fileSizes) {
  const double perByte0 = costs[0].Seconds / fileSizes[0];
  const double perByte2 = costs[2].Seconds / fileSizes[2];
  const double doublings = std::log2(static_cast<double>(fileSizes[2]) / fileSizes[0]);
  const double growth = std::pow(perByte2 / perByte0, 1.0 / doublings);
  double memory = 0;
  for (size_t i = 0; i < costs.size(); ++i)
    memory =
        std::max(memory, static_cast<double>(costs[i].Memory) / (4.0 * fileSizes[i] + 16.0 * MiB));
  Figure(
      Format("%d%c", figure, letter++), Format("%s: time per byte, per doubling", name), growth,
      "<= 1.30",
      Format("%.3f s, %.3f s, %.3f s for %.1f, %.1f, %.1f MB", costs[0].Seconds, costs[1].Seconds,
             costs[2].Seconds, fileSizes[0] / 1e6, fileSizes[1] / 1e6, fileSizes[2] / 1e6));
  Figure(Format("%d%c", figure, letter++), Format("%s: memory / (4x file + 16 MiB)", name), memory,
         "<= 1",
         Format("%.1f, %.1f, %.1f MB taken", costs[0].Memory / 1e6, costs[1].Memory / 1e6,
                costs[2].Memory / 1e6));
}

//
// Each attack at three sizes, each size twice the one before: the time of
// open and list (or test) and the growth of the peak resident memory, in a
// child process of its own. The figures: time per byte of the file at the
// largest size against that at the smallest (goal <= 1.3 per doubling, so
// <= 1.69 over two), and the peak memory per byte of the file at the largest
// size less 16 MiB (goal <= 4).

// Where the attack's file starts: a PYZ header of Python 3.11 whose TOC
// offset is filled in by FinishHostilePyz.
inline Bytes StartHostilePyz() { return {'P', 'Y', 'Z', 0, 0xA7, 0x0D, 0x0D, 0x0A, 0, 0, 0, 0}; }

inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void SetTocOffset(Bytes& file, uint32_t toc) {
  for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<uint8_t>(toc >> (24 - 8 * i));
}

// A stream-mode Nuitka payload of one zstd frame: "KAY", the frame, and
// the trailer that holds the length before it (figures 10 and 12).
inline Bytes StreamModePayload(const Bytes& frame) {
  const UInt64 bodySize = 3 + frame.size();
  Bytes payload(bodySize + 8);
  payload[0] = 'K';
  payload[1] = 'A';
  payload[2] = 'Y';
  if (!frame.empty()) std::memcpy(payload.data() + 3, frame.data(), frame.size());
  for (int i = 0; i < 8; ++i) payload[bodySize + i] = static_cast<uint8_t>(bodySize >> (8 * i));
  return payload;
}

// The figures, one file each (bench_figureNN.cpp). Figure 6 runs the package
// of figure 1 in the real 7-Zip.
TCompressedPackage MakeCompressedPackage(bool tiny);
// The inputs that later figures share: figure 2's package of stored
// entries, figure 3's PYZ archive.
struct TStoredPackage {
  Bytes File;
  std::vector<TStreamRef> Entries;
  UInt64 Total = 0;
};
TStoredPackage MakeStoredPackage(bool tiny);
struct TPyzArchive {
  Bytes File;
  std::vector<TStreamRef> Streams;
  UInt64 Inflated = 0;
};
TPyzArchive MakePyz(size_t modules, bool tiny);

void Figure1(const TOptions& o, const TCompressedPackage& p);
void Figure2(const TOptions& o);
void Figure3(const TOptions& o);
void Figure4(const TOptions& o);
void Figure5(const TOptions& o);
void Figure6(const TOptions& o, const TCompressedPackage& p);
void Figure7(const TOptions& o);
void Figure8(const TOptions& o);
void Figure9(const TOptions& o);
void Figure10(const TOptions& o);
void Figure11(const TOptions& o);
void Figure12(const TOptions& o);
void Figure13(const TOptions& o);
void Figure14(const TOptions& o);
void Figure15(const TOptions& o);

}  // namespace bench
