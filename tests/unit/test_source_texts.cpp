// Every text Tarn composes is ASCII, so that both hosts print the same bytes
// whatever their console's code page: no string or character literal of the
// plug-in's sources holds a byte beyond ASCII or an escape that makes one
// (\u, \U, \x80 and up, octal \200 and up). What Tarn quotes from a file is
// the file's, and comes from no literal.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The literals' faults in one source text: "line N: <what>".
std::vector<std::string> NonAsciiLiterals(const std::string& text) {
  std::vector<std::string> faults;
  size_t line = 1;
  auto fault = [&](const std::string& what) {
    faults.push_back("line " + std::to_string(line) + ": " + what);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      for (i += 2; i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/'); ++i)
        if (text[i] == '\n') ++line;
      ++i;
    } else if (c == '"' ||
               (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // A literal up to its closing quote (a quote after a hex digit is a
      // digit separator).
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) fault("a byte beyond ASCII in a literal");
        if (text[i] != '\\' || i + 1 >= text.size()) continue;
        const char e = text[++i];
        if (e == 'u' || e == 'U') fault(std::string("the escape \\") + e);
        if (e == 'x' && i + 1 < text.size() && std::strchr("89abcdefABCDEF", text[i + 1]) &&
            i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])))
          fault("an escape \\x80 or above");
        if (e >= '2' && e <= '3' && i + 2 < text.size() && std::isdigit(text[i + 1]) &&
            std::isdigit(text[i + 2]))
          fault("an octal escape of 128 or above");
      }
    }
  }
  return faults;
}

}  // namespace

TEST(SourceTexts, TheCheckFindsWhatItLooksFor) {
  const struct {
    const char* Text;
    size_t Faults;
  } cases[] = {
      {"x = L\"3.0 - 3.6\";", 0},
      {"x = L\"3.0 \\u2013 3.6\";", 1},
      {"x = \"caf\xC3\xA9\";", 2},
      {"x = \"\\x7F\\x80\";", 1},
      {"x = \"\\xe2\\x80\\x93\";", 3},
      {"x = \"\\200\";", 1},
      {"x = \"\\177\\0\";", 0},
      {"x = '\\u2013';", 1},
      {"// a comment \xE2\x80\x93 \\u2013\nx = 1'000;", 0},
      {"/* \"\\u2013\" */ x = \"a\";", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Faults, NonAsciiLiterals(c.Text).size()) << c.Text;
}

TEST(SourceTexts, EveryLiteralOfThePlugInIsAscii) {
  namespace fs = std::filesystem;
  size_t files = 0;
  for (const char* folder :
       {"platform", "plugin", "streams", "inflate", "archive", "crypto", "formats", "library"}) {
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      ++files;
      for (const std::string& fault : NonAsciiLiterals(text.str()))
        ADD_FAILURE() << entry.path().generic_string() << " " << fault;
    }
  }
  if (files == 0) GTEST_SKIP() << "the sources are not in the working folder";
}
