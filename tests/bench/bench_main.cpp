// Tarn's benchmark: every figure is a ratio of two measurements taken side
// by side in the same run (the plug-in against the physical limit: zlib
// inflating from memory, plain reads of the same bytes, the real 7-Zip's own
// zip support), with its goal and whether it is met. Absolute times on a
// shared machine drift; ratios of runs taken in turn hold.
//
//   tarn_bench [--tiny] [--rounds N] [--round-seconds S] [--only 1,2,...]
//              [--root REPO] [--work DIR]
//
// The figures:
//   1  test-mode extraction of a package of compressed entries (about 200 MB
//      inflated) through CreateObject/Open/Extract / zlib inflating the same
//      streams from memory (goal >= 1.6), and (b) against libdeflate decoding
//      each stream whole from memory, the limit of whole-entry decoding
//      (goal >= 0.9)
//   2  stored entries, extracted (a) and read through item streams (b) /
//      the same bytes read straight from the stream (goal >= 0.8)
//   3  test-mode extraction of a PYZ archive of 20000 modules / zlib on the
//      same streams (goal >= 1.4); (b) the bytes it asks of the host per
//      packed byte
//   4  open and list of 1000, 10000 and 100000 entries, both formats: time
//      per entry at 100000 / at 1000 (goal <= 1.3), and the heap the open
//      archive holds: per entry besides its name's bytes (goal <= 48), and
//      per byte of the file (goal <= 4), also for a PYZ whose names are all
//      back-references to one long name
//   5  refusing 10000 foreign inputs as CArchive and as PYZ: bytes and reads
//      against what the cookie and executable headers (CArchive) or the
//      12-byte header (PYZ) need (goal <= 1, every read inside them), and
//      the time per refusal; (g) the host reads of refusing an ELF file of
//      100000 sections without "pydata" as CArchive (goal <= 8: its headers,
//      not one read per section); (h) refusing executables without a package
//      that have bytes after their image (a PE overlay, data appended to an
//      ELF file, a Mach-O __LINKEDIT, a fat file), which the search for a
//      cookie looks through: bytes against the cookie, the headers and the
//      search window (the bytes after the image, the last MiB at most; goal
//      <= 1, every read inside them)
//   6  `7z t` in the real 7-Zip (Windows under wine; Linux when
//      build/linux/Tarn.64.so exists) of the package of figure 1 / of a zip
//      of the same files that 7-Zip made itself (goal <= 0.55 under wine,
//      <= 0.5 on Linux)
//   7  `7z x -mpyz` in the real Linux 7-Zip of a package with a PYZ of 20000
//      modules / `7z x` of the package and `7z x` of its extracted PYZ
//      (goal <= 1.1: one pass over the file, no copy of the PYZ, as fast)
//   8  hostile PYZ archives (a name of dots, references to it, a TOC whose
//      every object is flagged, modules over one stream that inflates to
//      1 GiB), each at three sizes twice apart: open and list (test for the
//      last) time per byte at the largest / at the smallest (goal <= 1.69,
//      1.3 per doubling), peak memory per byte of the file beyond 16 MiB
//      (goal <= 4)
//   9  packages laid out to exhaust a host, each at three sizes (n, 2n, 4n
//      of its repeated part), a host's pass over each (open, every property
//      of every item, a test of every item) in a process of its own: the
//      time per byte of the file at 4n against that at n, per doubling
//      (goal <= 1.3), and the most memory the pass took / 4x the file and 16
//      MiB (goal <= 1). The layouts: 'z' entries that all name one PYZ
//      archive (with -mpyz), 'n' links that all name one 4 KiB target, one
//      name of megabytes, a PE overlay whose 200 cookies all name one TOC
//      that fails at its last entry, a fat Mach-O whose 32 slices all name
//      one image of many load commands
//  10  test-mode extraction of an opened stream-mode Nuitka payload (one zstd
//      frame with a 128 MiB window over about 256 MB of files) / the zstd tool
//      decoding the same frame to /dev/null (goal >= 0.9); (c) opening it,
//      which decodes the frame once for the names in it (no goal); (b) the peak heap
//      during the extraction / the frame's window and 1 MiB of buffers
//      (goal <= 1: memory is the window, whatever the files' sizes)
//  11  the triage's cost (it runs at every open): packages whose PYZ module
//      names all refer back to one name of 64 KiB, of many separate PYZ
//      entries (with -mpyz), of many empty entries, each at three sizes, a
//      host's pass over each as in figure 9: time per byte at 4n / at n, per
//      doubling (goal <= 1.3), and the most memory / 4x the file and 16 MiB
//      (goal <= 1)
//  12  opening a stream-mode Nuitka payload (about 30 MB of frame, 100 MB of
//      files) and extracting it to files / the zstd tool decoding the same
//      frame to one file (goal <= 1.2: the open's decode is kept, the
//      extraction does not decode again)
//  13  Nuitka payloads laid out to exhaust a host (a stream list of tiny
//      entries, RLE blocks that expand 32768 times, 16 nested blobs over one
//      run of RLE blocks, an image of plausible "KA" hits past the 64 KiB
//      read-once line, stored lists and tables of contents of empty files),
//      each at three sizes in figure 9's form: time per byte per doubling
//      (goal <= 1.3), memory / (4x the file, the zstd window and 16 MiB)
//      and host bytes read / (2x the file and 1 MiB) (goals <= 1)
//  14  rewriting one module of the PYZ archive of figure 3 (open, then
//      UpdateItems into a discarding stream: every other module copied, the
//      TOC written, the whole read back) / reading it (open, then test mode)
//      (goal <= 1: a rewrite costs no more than a read); (b) the update alone
//      / copying the file's bytes in memory and compressing the new module
//      (goal <= 4: a copy, and per module the plan, the TOC and the
//      read-back's open)
//  15  a rewrite of the package of figure 2 (about 200 MB of stored entries)
//      with one entry replaced by 4 KiB, through the CArchive writer, its
//      output discarded / copying the file's bytes from the same stream to a
//      discarding one in 64 KiB pieces (goal <= 1.5: kept entries are
//      streamed, never held; the recompression of the small entry is noise)
//
// Each comparison runs its sides once (warm-up), then N rounds (default 7);
// in a round every side runs as often in a row as makes about S seconds
// (default 1), the order reversed every other round. A figure is the median
// of the rounds' ratios; the spread of the rounds is printed beside it.
//
// --tiny runs every figure once on tiny inputs (it checks the results, never
// the times). --root names the repository, whose run.sh and host scripts
// the end-to-end figure (6) runs; without it that figure is skipped. --work
// is where figure 6 keeps its files (default REPO/build/bench/e2e; about
// 250 MB for the full size).
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/bench/BenchCommon.h"

using namespace bench;

namespace {

std::string CpuName() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

void Usage() {
  std::fprintf(stderr,
               "usage: tarn_bench [--tiny] [--rounds N] [--round-seconds S] [--only 1,2,...] "
               "[--root REPO] [--work DIR]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--tiny") {
      o.Tiny = true;
    } else if (a == "--rounds") {
      o.Rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--round-seconds") {
      o.RoundSeconds = std::atof(value().c_str());
    } else if (a == "--only") {
      std::stringstream s(value());
      std::string item;
      while (std::getline(s, item, ',')) o.Only.insert(std::atoi(item.c_str()));
    } else if (a == "--root") {
      o.Root = value();
    } else if (a == "--work") {
      o.Work = value();
    } else {
      Usage();
    }
  }
  if (o.Tiny) {
    o.Rounds = 1;
    o.RoundSeconds = 0;
  }
  gTiny = o.Tiny;

  std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("Tarn benchmark%s, %s\n",
              o.Tiny ? " (tiny inputs: results checked, times not judged)" : "", date);
  std::printf("machine: %s, %u cores, %.0f GiB; %s, zlib %s, libdeflate %s; %d rounds of about "
              "%.1f s a side\n",
              CpuName().c_str(), std::thread::hardware_concurrency(),
              static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1 << 30),
#ifdef __OPTIMIZE__
              "optimised build",
#else
              "UNOPTIMISED build",
#endif
              zlibVersion(), LIBDEFLATE_VERSION_STRING, o.Rounds, o.RoundSeconds);
  std::printf("ratios: plug-in throughput / the limit's (>=), or the plug-in's cost / the "
              "limit's (<=); met: yes, NO, - (no goal or not judged)\n");
  std::printf("\n%-4s %-50s %8s  %-8s %-4s %s\n", "fig", "what", "ratio", "goal", "met", "detail");

  try {
    TCompressedPackage compressed;
    if (o.Wanted(1) || o.Wanted(6)) compressed = MakeCompressedPackage(o.Tiny);
    if (o.Wanted(1)) Figure1(o, compressed);
    if (o.Wanted(2)) Figure2(o);
    if (o.Wanted(3)) Figure3(o);
    if (o.Wanted(4)) Figure4(o);
    if (o.Wanted(5)) Figure5(o);
    if (o.Wanted(6)) Figure6(o, compressed);
    if (o.Wanted(7)) Figure7(o);
    if (o.Wanted(8)) Figure8(o);
    if (o.Wanted(9)) Figure9(o);
    if (o.Wanted(10)) Figure10(o);
    if (o.Wanted(11)) Figure11(o);
    if (o.Wanted(12)) Figure12(o);
    if (o.Wanted(13)) Figure13(o);
    if (o.Wanted(14)) Figure14(o);
    if (o.Wanted(15)) Figure15(o);
  } catch (const std::exception& e) {
    std::printf("\nbenchmark FAILED: %s\n", e.what());
    return 1;
  }

  int met = 0, judged = 0;
  for (const auto& l : gLines)
    if (l.Verdict != TVerdict::NotJudged) {
      ++judged;
      if (l.Verdict == TVerdict::Met) ++met;
    }
  std::printf("\nsummary: %zu figures", gLines.size());
  if (o.Tiny)
    std::printf(", tiny inputs: every result checked, no time judged\n");
  else
    std::printf(", goals met: %d of %d\n", met, judged);
  for (const auto& l : gLines)
    if (l.Verdict == TVerdict::Missed)
      std::printf("  missed: %s %s (%.3f, goal %s)\n", l.Figure.c_str(), l.What.c_str(), l.Ratio,
                  l.Goal.c_str());
  return 0;
}
