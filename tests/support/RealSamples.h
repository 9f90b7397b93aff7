// The real PyInstaller samples that the machine keeps beside the project
// (../shared/fixtures/real, from the project root). Tests that use them skip
// when they are not there; nothing of them is copied into the project.
#pragma once

#include <fstream>
#include <string>

#include "tests/fakehost/FakeHost.h"

namespace fakehost {

// The folder with a trailing separator, or empty when there is none. Looked
// for from the working folder (the project root, where test.sh runs), then
// from this file's folder.
inline std::string RealSamplesDir() {
  std::string source = __FILE__;
  size_t slash = source.find_last_of("/\\");
  std::string here = slash == std::string::npos ? std::string(".") : source.substr(0, slash);
  for (const std::string& dir :
       {std::string("../shared/fixtures/real/"), here + "/../../../shared/fixtures/real/"}) {
    std::ifstream manifest(dir + "MANIFEST.tsv", std::ios::binary);
    if (manifest) return dir;
  }
  return std::string();
}

// A sample's bytes; empty when it cannot be read.
inline Bytes ReadRealSample(const std::string& name) {
  std::string dir = RealSamplesDir();
  if (dir.empty()) return Bytes();
  std::ifstream file(dir + name, std::ios::binary | std::ios::ate);
  if (!file) return Bytes();
  Bytes data(static_cast<size_t>(file.tellg()));
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
    return Bytes();
  return data;
}

}  // namespace fakehost
