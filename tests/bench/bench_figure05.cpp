// Figure 5: refusing foreign inputs.
// bench_main.cpp lists every figure with its goal.

#include "tests/bench/BenchCommon.h"

namespace bench {

namespace {

typedef std::vector<std::pair<UInt64, UInt64>> TReads;

// The reads that refusing an input may take: CArchive the two cookies and
// the executable headers, PYZ the 12-byte header.
// The last MiB of a PE file is searched for a cookie even where the image
// covers it: a last section may be stretched over a package.
constexpr UInt64 kPeSearchWindow = 1u << 20;

TReads Budget(const TForeignInput& in, bool carchive) {
  const UInt64 n = in.Data.size();
  TReads reads;
  if (carchive) {
    if (n >= 88) reads.emplace_back(n - 88, 88);
    if (n >= 24) reads.emplace_back(n - 24, 24);
    reads.insert(reads.end(), in.HeaderReads.begin(), in.HeaderReads.end());
    if (in.Kind.compare(0, 2, "PE") == 0) {
      const UInt64 from = n > kPeSearchWindow ? n - kPeSearchWindow : 0;
      reads.emplace_back(from, n - from);
    }
  } else {
    reads.emplace_back(0, std::min<UInt64>(12, n));
    if (n < 12) reads.emplace_back(n, 0);  // the read that finds the end
  }
  return reads;
}

// Opens the input with the format, which must refuse it; the reads it took.
TReads Refuse(const GUID& classID, const TForeignInput& in, TReads* log) {
  TqorComPtr<IInArchive> archive = CreateArchive(classID);
  TqorComPtr<TMemoryInStream> stream(new TMemoryInStream(in.Data.data(), in.Data.size()));
  stream->Log = log;
  Check(archive->Open(stream.Get(), nullptr, nullptr), S_FALSE, ("Open of " + in.Kind).c_str());
  return log ? *log : TReads();
}

// Makes the reads directly, as the shortest way to the same answer.
void ReadSame(const TForeignInput& in, const TReads& reads) {
  static uint8_t buffer[8192];
  TqorComPtr<TMemoryInStream> stream(new TMemoryInStream(in.Data.data(), in.Data.size()));
  IInStream* s = stream.Get();
  UInt64 length = 0;
  s->Seek(0, STREAM_SEEK_END_, &length);
  for (const auto& r : reads) {
    s->Seek(static_cast<Int64>(r.first), STREAM_SEEK_SET_, nullptr);
    UInt32 got = 0;
    s->Read(buffer, static_cast<UInt32>(std::min<UInt64>(r.second, sizeof(buffer))), &got);
  }
}

std::string Family(const std::string& kind) {
  for (const char* f : {"random", "PE", "ELF", "Mach-O", "zip"})
    if (kind.compare(0, std::strlen(f), f) == 0) return f;
  return kind;
}

}  // namespace

void Figure5(const TOptions& o) {
  const std::vector<TForeignInput> inputs = MakeForeignInputs(7, o.Tiny);
  // The inputs in turn by family: random bytes, PE, ELF, Mach-O, zip.
  std::map<std::string, std::vector<const TForeignInput*>> families;
  std::vector<std::string> order;
  for (const auto& in : inputs) {
    std::string f = Family(in.Kind);
    if (!families.count(f)) order.push_back(f);
    families[f].push_back(&in);
  }
  const size_t count = o.Tiny ? 200 : 10000;
  std::vector<const TForeignInput*> schedule;
  for (size_t i = 0; i < count; ++i) {
    const auto& members = families[order[i % order.size()]];
    schedule.push_back(members[(i / order.size()) % members.size()]);
  }
  Heading(Format("5. Refusing %zu foreign inputs (%zu distinct: random bytes, PE32/PE32+, "
                 "ELF 32/64 of both byte orders, Mach-O 32/64, zip) as CArchive and as PYZ",
                 count, inputs.size()));

  struct TFormat {
    const char* Name;
    const GUID* ID;
    bool CArchive;
    const char* Budget;
  };
  const TFormat formats[] = {{"CArchive", &kCArchiveID, true, "cookie+header reads"},
                             {"PYZ", &kPyzID, false, "12-byte header read"}};
  int letter = 0;
  for (const TFormat& f : formats) {
    // The reads of every distinct input, against its budget.
    std::map<const TForeignInput*, TReads> taken;
    std::map<std::string, std::pair<UInt64, UInt64>> byKind;  // reads, bytes
    bool within = true;
    UInt64 reads = 0, bytes = 0, budgetReads = 0, budgetBytes = 0;
    for (const auto& in : inputs) {
      TReads log;
      Refuse(*f.ID, in, &log);
      taken[&in] = log;
      TReads budget = Budget(in, f.CArchive);
      if (log.size() > budget.size()) within = false;
      for (const auto& r : log) {
        bool inside = r.second == 0;
        for (const auto& b : budget)
          if (r.first >= b.first && r.first + r.second <= b.first + b.second) inside = true;
        if (!inside) within = false;
      }
    }
    for (const TForeignInput* in : schedule) {
      const TReads& log = taken[in];
      TReads budget = Budget(*in, f.CArchive);
      reads += log.size();
      budgetReads += budget.size();
      for (const auto& r : log) bytes += r.second;
      for (const auto& b : budget) budgetBytes += b.second;
      auto& k = byKind[Family(in->Kind)];
      k.first += log.size();
      for (const auto& r : log) k.second += r.second;
    }
    std::string kinds;
    for (const auto& name : order) {
      const auto& k = byKind[name];
      double per = static_cast<double>(count) / order.size();
      kinds += Format("%s%s %.1f reads/%.0f B", kinds.empty() ? "" : ", ", name.c_str(),
                      k.first / per, k.second / per);
    }

    auto rounds = SideBySide({[&] {
                                for (const TForeignInput* in : schedule)
                                  Refuse(*f.ID, *in, nullptr);
                              },
                              [&] {
                                for (const TForeignInput* in : schedule) ReadSame(*in, taken[in]);
                              }},
                             o);
    const char l = static_cast<char>('a' + letter);
    letter += 3;
    Figure(Format("5%c", l), Format("%s refusal: bytes read / %s", f.Name, f.Budget),
           budgetBytes ? static_cast<double>(bytes) / budgetBytes : 0.0, "<= 1.00",
           Format("%.1f reads, %.0f bytes per refusal; %s", static_cast<double>(reads) / count,
                  static_cast<double>(bytes) / count, kinds.c_str()),
           within);
    Figure(Format("5%c", l + 1), Format("%s refusal: host reads / %s", f.Name, f.Budget),
           budgetReads ? static_cast<double>(reads) / budgetReads : 0.0, "<= 1.00",
           within ? "every read inside the budget" : "a read outside the budget (goal missed)",
           within);
    Figure(Format("5%c", l + 2), Format("%s refusal: time of its reads / refusal", f.Name),
           RatioOf(rounds, [](const std::vector<double>& t) { return t[1] / t[0]; }), "-",
           Format("%.2f us per refusal (CreateObject, Open, Release), %.2f us for the reads alone",
                  MedianColumn(rounds, 0) / count * 1e6, MedianColumn(rounds, 1) / count * 1e6));
  }

  // An ELF file of 100000 sections, none named "pydata": the cookie at the
  // end, the file header, the section table's ends and the section names.
  const TForeignInput many = MakeElf(true, false, 11, 0x3000, 100000 - 8);
  TReads log;
  Refuse(kCArchiveID, many, &log);
  UInt64 manyBytes = 0;
  for (const auto& r : log) manyBytes += r.second;
  Figure(Format("5%c", 'a' + letter), "ELF with 100000 sections: reads",
         static_cast<double>(log.size()), "<= 8",
         Format("%.0f bytes read of %zu (%zu in the section headers)",
                static_cast<double>(manyBytes), many.Data.size(), size_t(100000) * 64));
  ++letter;

  // Executables without a package that have bytes after their image: the
  // cookie at the end, the headers (and the cookie before each end they
  // give), and the search back from the end over the bytes after the image,
  // the last MiB at most.
  const std::vector<TForeignInput> trailing = MakeTrailingExecutables(13, o.Tiny);
  bool within = true;
  UInt64 bytes = 0, budgetBytes = 0, searched = 0;
  size_t reads = 0;
  std::string kinds;
  for (const TForeignInput& in : trailing) {
    TReads taken;
    Refuse(kCArchiveID, in, &taken);
    TReads budget = Budget(in, true);
    budget.emplace_back(in.SearchFrom, in.Data.size() - in.SearchFrom);
    UInt64 inBytes = 0;
    for (const auto& r : taken) {
      inBytes += r.second;
      bool inside = r.second == 0;
      for (const auto& b : budget)
        if (r.first >= b.first && r.first + r.second <= b.first + b.second) inside = true;
      if (!inside) within = false;
    }
    UInt64 inBudget = 0;
    for (const auto& b : budget) inBudget += b.second;
    bytes += inBytes;
    budgetBytes += inBudget;
    reads += taken.size();
    searched += in.Data.size() - in.SearchFrom;
    kinds += Format("%s%s %zu reads/%.0f KB of %.0f KB", kinds.empty() ? "" : ", ", in.Kind.c_str(),
                    taken.size(), inBytes / 1024.0, in.Data.size() / 1024.0);
  }
  Figure(Format("5%c", 'a' + letter), "CArchive, bytes after the image: read / budget",
         budgetBytes ? static_cast<double>(bytes) / budgetBytes : 0.0, "<= 1.00",
         Format("%s; %.1f reads, %.0f KB per refusal, %.0f KB of them searched; %s",
                within ? "every read inside the budget" : "a read outside the budget",
                static_cast<double>(reads) / trailing.size(), bytes / 1024.0 / trailing.size(),
                searched / 1024.0 / trailing.size(), kinds.c_str()),
         within);
}

}  // namespace bench
