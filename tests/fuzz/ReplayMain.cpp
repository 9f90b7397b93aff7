// A plain main() for a fuzz target: runs LLVMFuzzerTestOneInput once on
// every file of the folders (searched recursively, in name order) and files
// given, so that the corpora run as ordinary tests on every build. A broken
// rule aborts, as under libFuzzer; the line printed before each input names
// the one that did.
//
//   tarn_fuzz_replay_<target> PATH...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...  (folders of inputs, or input files)\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    fs::path path(argv[i]);
    std::error_code error;
    if (fs::is_directory(path, error)) {
      std::vector<fs::path> found;
      for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
           it.increment(error))
        if (it->is_regular_file(error)) found.push_back(it->path());
      if (error) {
        std::fprintf(stderr, "cannot list %s\n", argv[i]);
        return 2;
      }
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(path, error)) {
      inputs.push_back(path);
    } else {
      std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& path : inputs) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> data(file ? static_cast<size_t>(file.tellg()) : 0);
    file.seekg(0);
    if (!file || !file.read(reinterpret_cast<char*>(data.data()),
                            static_cast<std::streamsize>(data.size()))) {
      std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
      return 2;
    }
    const auto before = std::chrono::steady_clock::now();
    std::printf("%s (%zu bytes)", path.string().c_str(), data.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    std::printf(": %lld ms\n", static_cast<long long>(ms.count()));
  }
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%zu inputs replayed in %lld ms\n", inputs.size(),
              static_cast<long long>(total.count()));
  return 0;
}
