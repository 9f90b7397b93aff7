// The key of encrypted PYZ archives: the cipher key rule, the key read out of
// key modules that real Pythons compiled (PyiKeyModules.h, from
// make_pyi_key_modules.py) and of code objects encoded here for the layouts
// of every version, refusals of whatever does not add up, and a real
// encrypted package whose modules decrypt and inflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/qor7zAes.h"
#include "formats/pyz/qorPyzFormat.h"
#include "formats/qorPycHeader.h"
#include "formats/qorPyiCryptoKey.h"
#include "tests/support/PyiKeyModules.h"
#include "tests/support/RealSamples.h"
#include "tests/support/TestBytes.h"

using namespace fakehost;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string CipherText(const TqorPyiCipherKey& key) { return std::string(key.begin(), key.end()); }

std::string KeyOf(const Bytes& data, UInt32 version) {
  return ReadPyiKeyString(data.data(), data.size(), version);
}

std::string RefusalOfKey(const Bytes& data, UInt32 version) {
  return RefusalOf([&] { KeyOf(data, version); });
}

Bytes WithHeader(const Bytes& magic, const Bytes& code, UInt32 version) {
  Bytes out = magic;
  out.resize(PycHeaderSize(version), 0);
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

Bytes MagicOf(UInt32 version) {
  TqorPycHeader header = PycHeaderForVersion(version);
  return Bytes(header.Magic, header.Magic + 4);
}

// ---------------------------------------------------------------------------
// An encoder of module code objects in the layout of each version.

constexpr uint8_t kLoadConst = 100, kStoreName = 90, kLoadName = 101, kReturnValue = 83,
                  kResume = 151, kNop = 9;

struct TInstruction {
  uint8_t Op;
  UInt32 Arg;
};

// A constant: a str, or something written as it stands (raw marshal bytes,
// with the number of flagged objects in them).
struct TConst {
  std::string Str;
  Bytes Raw;
  int Flagged;
  static TConst S(const std::string& s) { return {s, {}, 0}; }
  static TConst R(const Bytes& raw, int flagged = 0) { return {std::string(), raw, flagged}; }
};

struct TModuleLayout {
  std::vector<TConst> Consts;
  std::vector<std::string> Names;
  std::vector<TInstruction> Code;
  Bytes BytecodeRaw;  // when not empty: the bytecode instead of Code's
  Bytes NamesRaw;     // when not empty: the names tuple as it stands
};

// The module "key = <key>": LOAD_CONST 0, STORE_NAME 0, LOAD_CONST 1 (None),
// RETURN_VALUE.
TModuleLayout KeyModule(const std::string& key) {
  TModuleLayout m;
  m.Consts = {TConst::S(key), TConst::R({'N'})};
  m.Names = {"key"};
  m.Code = {{kLoadConst, 0}, {kStoreName, 0}, {kLoadConst, 1}, {kReturnValue, 0}};
  return m;
}

class TEncoder {
 public:
  explicit TEncoder(UInt32 version) : FVersion(version), FRefs(version >= 304) {}

  Bytes Module(const TModuleLayout& m) {
    Out.clear();
    FEmptyTuple = -1;
    FNextRef = 0;
    Type('c', true);  // the code object takes reference 0
    unsigned ints = FVersion < 300 ? 4 : FVersion < 308 ? 5 : FVersion < 311 ? 6 : 5;
    for (unsigned i = 0; i < ints; ++i) Int32(i + 1 == ints ? 0x40 : i + 2 == ints ? 2 : 0);
    BytesObject(m.BytecodeRaw.empty() ? Bytecode(m.Code) : m.BytecodeRaw);
    TupleHeader(m.Consts.size());
    for (const TConst& c : m.Consts) {
      if (c.Raw.empty()) {
        Str(c.Str);
      } else {
        Out.insert(Out.end(), c.Raw.begin(), c.Raw.end());
        FNextRef += c.Flagged;
      }
    }
    if (!m.NamesRaw.empty()) {
      Out.insert(Out.end(), m.NamesRaw.begin(), m.NamesRaw.end());
    } else {
      TupleHeader(m.Names.size());
      for (const std::string& n : m.Names) Str(n, true);
    }
    if (FVersion >= 311) {
      EmptyTuple();         // local names
      BytesObject({});      // local kinds
      Str("key.py", true);  // file name
      Str("<module>", true);
      Str("<module>", true);  // qualified name
      Int32(1);
      BytesObject({0x02});  // line table
      BytesObject({});      // exception table
    } else {
      EmptyTuple();  // variable names
      EmptyTuple();  // free variables
      EmptyTuple();  // cell variables
      Str("key.py", true);
      Str("<module>", true);
      Int32(1);
      BytesObject({0x06, 0x01});  // line table
    }
    return Out;
  }

  // The bytecode of the version: 3 bytes per instruction with an argument
  // before 3.6 (1 without), 2 bytes each from 3.6; EXTENDED_ARG in front of
  // arguments that do not fit.
  Bytes Bytecode(const std::vector<TInstruction>& code) const {
    Bytes b;
    bool wordcode = FVersion >= 306;
    uint8_t extended = FVersion < 300 ? 145 : 144;
    for (const TInstruction& i : code) {
      if (wordcode) {
        for (int shift = 24; shift > 0; shift -= 8)
          if (i.Arg >> shift) {
            b.push_back(extended);
            b.push_back(static_cast<uint8_t>(i.Arg >> shift));
          }
        b.push_back(i.Op);
        b.push_back(static_cast<uint8_t>(i.Arg));
      } else if (i.Op >= 90) {
        if (i.Arg > 0xFFFF) {
          b.push_back(extended);
          b.push_back(static_cast<uint8_t>(i.Arg >> 16));
          b.push_back(static_cast<uint8_t>(i.Arg >> 24));
        }
        b.push_back(i.Op);
        b.push_back(static_cast<uint8_t>(i.Arg));
        b.push_back(static_cast<uint8_t>(i.Arg >> 8));
      } else {
        b.push_back(i.Op);
      }
    }
    return b;
  }

  void Int32(UInt32 v) {
    for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Type(char t, bool flag = false) {
    bool flagged = flag && FRefs;
    Out.push_back(static_cast<uint8_t>(t | (flagged ? 0x80 : 0)));
    if (flagged) ++FNextRef;
  }
  void TupleHeader(size_t n) {
    if (FRefs && n < 256) {
      Type(')');
      Out.push_back(static_cast<uint8_t>(n));
    } else {
      Type('(');
      Int32(static_cast<UInt32>(n));
    }
  }
  // The first empty tuple is flagged, later ones refer back to it.
  void EmptyTuple() {
    if (FRefs && FEmptyTuple >= 0) {
      Out.push_back('r');
      Int32(static_cast<UInt32>(FEmptyTuple));
      return;
    }
    if (FRefs) FEmptyTuple = FNextRef;
    if (FRefs) {
      Type(')', true);
      Out.push_back(0);
    } else {
      TupleHeader(0);
    }
  }
  void BytesObject(const Bytes& data) {
    Type('s');
    Int32(static_cast<UInt32>(data.size()));
    Out.insert(Out.end(), data.begin(), data.end());
  }
  // A str in the form its Python writes: 's' for Python 2 ('t' for names),
  // 'u' for 3.3, the short ASCII forms from 3.4 ('Z' for names).
  void Str(const std::string& s, bool name = false) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (FVersion < 300) {
      Type(name ? 't' : 's');
      Int32(static_cast<UInt32>(s.size()));
    } else if (!FRefs || !ascii) {
      Type('u', name);
      Int32(static_cast<UInt32>(s.size()));
    } else if (s.size() < 256) {
      Type(name ? 'Z' : 'z', name);
      Out.push_back(static_cast<uint8_t>(s.size()));
    } else {
      Type('a');
      Int32(static_cast<UInt32>(s.size()));
    }
    Out.insert(Out.end(), s.begin(), s.end());
  }

  Bytes Out;

 private:
  UInt32 FVersion;
  bool FRefs;
  int FEmptyTuple = -1;
  int FNextRef = 0;
};

Bytes Encode(UInt32 version, const TModuleLayout& m) { return TEncoder(version).Module(m); }

// The key module with a constant of every other type before the key.
TModuleLayout ModuleWithEveryType() {
  TModuleLayout m = KeyModule("0000000000032393");
  std::vector<Bytes> raws = {
      {'i', 1, 0, 0, 0},
      {'I', 1, 0, 0, 0, 0, 0, 0, 0},
      {'l', 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0xFF, 0x7F},  // a negative long of 2 digits
      {'g', 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
      {'f', 3, '1', '.', '5'},
      {'y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {'x', 1, '0', 1, '1'},
      {'T'},
      {'F'},
      {'.'},
      {'S'},
      {'[', 2, 0, 0, 0, 'N', 'i', 7, 0, 0, 0},
      {'{', 'i', 1, 0, 0, 0, 'N', '0'},
      {'<', 1, 0, 0, 0, 'N'},
      {'>', 0, 0, 0, 0},
      {'(', 1, 0, 0, 0, 'N'},
      {'s', 2, 0, 0, 0, 'b', 'y'},
  };
  for (const Bytes& raw : raws) m.Consts.insert(m.Consts.begin(), TConst::R(raw));
  UInt32 n = static_cast<UInt32>(raws.size());
  m.Code = {{kLoadConst, n}, {kStoreName, 0}, {kLoadConst, n + 1}, {kReturnValue, 0}};
  return m;
}

const UInt32 kLayoutVersions[] = {207, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312};

}  // namespace

// ---------------------------------------------------------------------------

TEST(PyiCipherKey, TruncatesOrFillsTo16AsPyInstallerDoes) {
  struct TCase {
    const char* Key;
    const char* Cipher;  // Python: key[:16] if len(key) > 16 else key.zfill(16)
  };
  const TCase cases[] = {
      {"0000000000032393", "0000000000032393"},
      {"", "0000000000000000"},
      {"abc", "0000000000000abc"},
      {"123456789012345", "0123456789012345"},
      {"ThisKeyIsLongerThan16", "ThisKeyIsLongerT"},
      {"0123456789abcdef0", "0123456789abcdef"},
      {"-42", "-000000000000042"},
      {"+7", "+000000000000007"},
      {"-", "-000000000000000"},
      {"+-1", "+0000000000000-1"},
      {"a-1", "0000000000000a-1"},
      {"-123456789012345", "-123456789012345"},
      {"-1234567890123456", "-123456789012345"},
      {"0123456789abcdef\xc3\xa9", "0123456789abcdef"},  // cut before a non-ASCII 17th
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Cipher, CipherText(PyiCipherKey(c.Key))) << c.Key;

  // Characters beyond ASCII among the 16 make more than 16 bytes.
  for (const char* key : {"\xc3\xa9", "schl\xc3\xbcssel", "0123456789abcde\xc3\xa9x"})
    EXPECT_NE(std::string::npos, RefusalOf([&] { PyiCipherKey(key); }).find("not 16")) << key;
  // Python 2's str counts bytes: the same bytes fill to 16.
  EXPECT_EQ("000000schl\xc3\xbcssel", CipherText(PyiCipherKey("schl\xc3\xbcssel", true)));
  EXPECT_EQ("00000000000000\xc3\xa9", CipherText(PyiCipherKey("\xc3\xa9", true)));
}

TEST(PyiCipherKey, PasswordsAsTypedBecomeUtf8) {
  // Wide text as the host gives it: UTF-16 with surrogate pairs on Windows,
  // one code point per wchar_t elsewhere.
  const bool utf16 = sizeof(wchar_t) == 2;
  std::wstring astral = utf16 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDD11)}
                              : std::wstring(1, static_cast<wchar_t>(0x1F511));
  struct TCase {
    const char* What;
    std::wstring Text;
    std::string Utf8;
  };
  const TCase cases[] = {
      {"empty", L"", ""},
      {"ASCII", L"0000000000032393", "0000000000032393"},
      {"two bytes", L"schl\u00FCssel", "schl\xc3\xbcssel"},
      {"three bytes", L"\u20AC1",
       "\xe2\x82\xac"
       "1"},
      {"four bytes", L"k" + astral, "k\xf0\x9f\x94\x91"},
      {"a lone high surrogate", std::wstring{L'a', wchar_t(0xD800), L'b'},
       "a\xef\xbf\xbd"
       "b"},
      {"a lone low surrogate", std::wstring{wchar_t(0xDC00)}, "\xef\xbf\xbd"},
      {"a high surrogate at the end", std::wstring{L'a', wchar_t(0xDBFF)}, "a\xef\xbf\xbd"},
      {"a zero inside", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(c.Utf8, PasswordToUtf8(c.Text.data(), c.Text.size())) << c.What;
  // The typed key then takes PyInstaller's rule.
  const std::wstring typed = L"32393";
  EXPECT_EQ("0000000000032393",
            CipherText(PyiCipherKey(PasswordToUtf8(typed.data(), typed.size()))));
}

// Modules that the Pythons of this machine compiled, bare and behind their
// .pyc header; the key and the cipher key are what that Python made of them.
TEST(PyiKeyModule, ReadsTheKeyOfRealCompiledModules) {
  ASSERT_GT(sizeof(kPyiKeyModules) / sizeof(kPyiKeyModules[0]), 0u);
  for (const TPyiKeyModuleFixture& f : kPyiKeyModules) {
    SCOPED_TRACE(std::to_string(f.Version) + " " + f.Name);
    Bytes code = Hex(f.Code);
    Bytes magic = Hex(f.Magic);
    std::string key = Text(Hex(f.Key));
    // PyInstaller before 4.6 wrote the version as major * 10 + minor (it
    // knew no 3.10).
    UInt32 oldStyle = f.Version % 100 < 10 ? f.Version / 100 * 10 + f.Version % 100 : f.Version;
    for (const Bytes& data : {code, WithHeader(magic, code, f.Version)}) {
      EXPECT_EQ(key, KeyOf(data, f.Version));
      EXPECT_EQ(key, KeyOf(data, oldStyle));
      std::string cipher = Text(Hex(f.CipherKey));
      if (cipher.empty())
        EXPECT_NE("(accepted)",
                  RefusalOf([&] { ReadPyiCipherKey(data.data(), data.size(), f.Version); }));
      else
        EXPECT_EQ(cipher, CipherText(ReadPyiCipherKey(data.data(), data.size(), f.Version)));
    }
  }
}

// Code objects of every layout, encoded here: keys shorter than, as long as
// and longer than 16 characters, signs, a docstring before the key, names
// and tuples that refer back, arguments beyond one byte, a reassignment.
TEST(PyiKeyModule, ReadsEveryLayout) {
  struct TCase {
    const char* Name;
    std::function<TModuleLayout(UInt32 version)> Layout;
    const char* Key;
  };
  auto withDocstring = [](UInt32) {
    TModuleLayout m;
    m.Consts = {TConst::S("The key."), TConst::S("0000000000032393"), TConst::R({'N'})};
    m.Names = {"__doc__", "key"};
    m.Code = {{kLoadConst, 0}, {kStoreName, 0}, {kLoadConst, 1},
              {kStoreName, 1}, {kLoadConst, 2}, {kReturnValue, 0}};
    return m;
  };
  auto distant = [](UInt32 version) {
    // Constant 300: an argument over one byte (EXTENDED_ARG from 3.6). Name
    // 70000 for some versions: over two bytes (EXTENDED_ARG before 3.6, two
    // of them after).
    TModuleLayout m;
    for (int i = 0; i < 300; ++i) m.Consts.push_back(TConst::R({'N'}));
    m.Consts.push_back(TConst::S("far away"));
    UInt32 name = version == 207 || version == 305 || version == 310 ? 70000 : 260;
    m.Names.assign(name, "n");
    m.Names.push_back("key");
    m.Code = {{kNop, 0}, {kLoadConst, 300}, {kStoreName, name}, {kLoadConst, 0}, {kReturnValue, 0}};
    return m;
  };
  auto reassigned = [](UInt32) {
    TModuleLayout m = KeyModule("first");
    m.Consts.push_back(TConst::S("second"));
    m.Code = {{kLoadConst, 0}, {kStoreName, 0}, {kLoadConst, 2},
              {kStoreName, 0}, {kLoadConst, 1}, {kReturnValue, 0}};
    return m;
  };
  auto resumeFirst = [](UInt32) {
    TModuleLayout m = KeyModule("abc");
    m.Code.insert(m.Code.begin(), {kResume, 0});
    return m;
  };
  const TCase cases[] = {
      {"generated", [](UInt32) { return KeyModule("0000000000032393"); }, "0000000000032393"},
      {"short", [](UInt32) { return KeyModule("abc"); }, "abc"},
      {"long", [](UInt32) { return KeyModule("ThisKeyIsLongerThan16"); }, "ThisKeyIsLongerThan16"},
      {"minus", [](UInt32) { return KeyModule("-42"); }, "-42"},
      {"plus", [](UInt32) { return KeyModule("+7"); }, "+7"},
      {"empty", [](UInt32) { return KeyModule(""); }, ""},
      {"non-ASCII", [](UInt32) { return KeyModule("schl\xc3\xbcssel"); }, "schl\xc3\xbcssel"},
      {"docstring", withDocstring, "0000000000032393"},
      {"far", distant, "far away"},
      {"reassigned: the last one counts", reassigned, "second"},
      {"RESUME first", resumeFirst, "abc"},
      {"other constants", [](UInt32) { return ModuleWithEveryType(); }, "0000000000032393"},
  };
  for (UInt32 version : kLayoutVersions) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(version) + " " + c.Name);
      Bytes code = Encode(version, c.Layout(version));
      EXPECT_EQ(c.Key, KeyOf(code, version));
      EXPECT_EQ(c.Key, KeyOf(WithHeader(MagicOf(version), code, version), version));
    }
  }
}

// Names that refer back: Python 3.4 on with 'r' to a flagged str, Python 2
// with 'R' to an interned one.
TEST(PyiKeyModule, ResolvesReferences) {
  // key = 'key': the constant is flagged (reference 1 after the code
  // object), the name refers to it.
  for (UInt32 version : {304u, 310u, 312u}) {
    SCOPED_TRACE(version);
    TModuleLayout m = KeyModule("key");
    m.Consts = {TConst::R({0xDA, 3, 'k', 'e', 'y'}, 1), TConst::R({'N'}),
                TConst::R({0xE9, 7, 0, 0, 0}, 1)};
    m.NamesRaw = {')', 1, 'r', 1, 0, 0, 0};
    EXPECT_EQ("key", KeyOf(Encode(version, m), version));
    // Reference 2 is the int.
    m.NamesRaw = {')', 1, 'r', 2, 0, 0, 0};
    EXPECT_NE(std::string::npos,
              RefusalOfKey(Encode(version, m), version).find("a name of another type"));
  }
  TModuleLayout m = KeyModule("key");
  m.Consts = {TConst::R({'t', 3, 0, 0, 0, 'k', 'e', 'y'}), TConst::R({'N'})};
  m.NamesRaw = {'(', 1, 0, 0, 0, 'R', 0, 0, 0, 0};
  EXPECT_EQ("key", KeyOf(Encode(207, m), 207));
  m.NamesRaw = {'(', 1, 0, 0, 0, 'R', 1, 0, 0, 0};
  EXPECT_NE(std::string::npos, RefusalOfKey(Encode(207, m), 207).find("string reference 1"));
}

TEST(PyiKeyModule, Refusals) {
  struct TCase {
    const char* Name;
    UInt32 Version;
    std::function<Bytes()> Data;
    const char* Reason;  // a part of it
  };
  // The key module of the version with one change.
  auto layoutWith = [](std::function<void(TModuleLayout&)> change, UInt32 version = 310) {
    return [change, version] {
      TModuleLayout m = KeyModule("0000000000032393");
      change(m);
      return Encode(version, m);
    };
  };
  auto unchanged = [&layoutWith](UInt32 version) {
    return layoutWith([](TModuleLayout&) {}, version);
  };
  auto constant = [&layoutWith](size_t index, Bytes raw, UInt32 version = 310) {
    return layoutWith([index, raw](TModuleLayout& m) { m.Consts[index] = TConst::R(raw); },
                      version);
  };
  auto code = [&layoutWith](std::vector<TInstruction> instructions) {
    return layoutWith([instructions](TModuleLayout& m) { m.Code = instructions; });
  };
  auto bytecode = [&layoutWith](Bytes raw, UInt32 version) {
    return layoutWith([raw](TModuleLayout& m) { m.BytecodeRaw = raw; }, version);
  };
  auto names = [&layoutWith](Bytes raw) {
    return layoutWith([raw](TModuleLayout& m) { m.NamesRaw = raw; });
  };
  auto header = [](Bytes magic) {
    return [magic] { return WithHeader(magic, Encode(310, KeyModule("k")), 310); };
  };
  Bytes nested;
  for (int i = 0; i < 70; ++i) nested.insert(nested.end(), {')', 1});
  nested.push_back('N');
  const uint8_t ext = 144;
  const TCase cases[] = {
      {"empty", 310, [] { return Bytes(); }, "no code object at offset 0"},
      {"not code", 310, [] { return Bytes{'N'}; }, "no code object"},
      {"header alone", 310, [] { return MagicOf(310); }, "shorter than the .pyc header of 16"},
      {"header of another Python", 310, header(MagicOf(309)),
       "magic 3425 is Python 3.9's, the package's Python is 3.10"},
      {"header of an unknown magic", 310, header({0x39, 0x30, 0x0D, 0x0A}),
       "magic 12345 is of no Python"},
      {"unsupported 3.13", 313, unchanged(312), "Python 3.13 is not"},
      {"unsupported 3.2", 302, unchanged(303), "Python 3.2 is not"},
      {"unsupported 2.6", 206, unchanged(207), "Python 2.6 is not"},
      // A layout read as another's.
      {"3.8 read as 3.7", 307, unchanged(308), "unknown type code 0x40 at offset 21"},
      {"3.7 read as 3.8", 308, unchanged(307), "key module"},
      {"3.11 read as 3.10", 310, unchanged(311), "key module"},
      {"3.10 read as 3.11", 311, unchanged(310), "key module"},
      {"2.7 read as 3.3", 303, unchanged(207), "key module"},
      {"3.3 read as 2.7", 207, unchanged(303), "key module"},
      // Names and bytecode.
      {"no name key", 310, names({')', 1, 'Z', 3, 'k', 'e', 'e'}), "none of the code's 1 names"},
      {"name not a str", 310, names({')', 1, 'i', 0, 0, 0, 0}),
       "a name of another type, not a str"},
      {"names not a tuple", 310, names({'N'}), "names at offset 59 is None, not a tuple"},
      {"key never stored", 310, code({{kLoadConst, 0}, {kStoreName, 1}}),
       "assigns nothing to 'key'"},
      {"computed", 310, code({{kLoadName, 0}, {kStoreName, 0}}),
       "computed value (instruction 101)"},
      {"store first", 310, code({{kStoreName, 0}}), "computed value (instruction 0)"},
      {"constant out of range", 310, code({{kLoadConst, 5}, {kStoreName, 0}}),
       "constant 5 of 2"},
      {"key is None", 310, code({{kLoadConst, 1}, {kStoreName, 0}}),
       "constant 1, None, not a str"},
      {"odd wordcode", 310, bytecode({kLoadConst, 0, kStoreName, 0, kNop}, 310),
       "bytecode of 5 bytes is not whole 2-byte instructions"},
      {"Python 2 argument cut", 207, bytecode({kLoadConst, 0, 0, kStoreName, 0, 0, kLoadConst, 1}, 207),
       "instruction 100 at bytecode offset 6 lacks its argument"},
      {"Python 3.5 argument cut", 305, bytecode({kLoadConst, 0, 0, kStoreName, 0}, 305),
       "instruction 90 at bytecode offset 3 lacks its argument"},
      {"extended argument overflows", 310,
       code({{ext, 0xFF}, {ext, 0xFF}, {ext, 0xFF}, {ext, 0xFF}, {kLoadConst, 0}, {kStoreName, 0}}),
       "extended argument 0xFFFFFFFF at bytecode offset 6 overflows"},
      // The key's constant.
      {"key is bytes", 310, constant(0, {'s', 1, 0, 0, 0, 'x'}), "constant 0, a bytes, not a str"},
      {"key is int", 310, constant(0, {'i', 1, 0, 0, 0}), "constant 0, of another type"},
      {"key is Python 2 unicode", 207, constant(0, {'u', 1, 0, 0, 0, 'x'}, 207),
       "constant 0, a unicode, not a str"},
      // Marshal.
      {"unknown type", 310, constant(1, {'?'}), "unknown type code 0x3F at offset 58"},
      {"null outside a dict", 310, constant(1, {'0'}), "null object at offset 58"},
      {"reference out of range", 310, constant(1, {'r', 9, 0, 0, 0}),
       "reference 9 at offset 58, but 1 objects are flagged"},
      {"negative reference", 310, constant(1, {'r', 0xFF, 0xFF, 0xFF, 0xFF}), "reference -1"},
      {"reference to the code being read", 310, constant(1, {'r', 0, 0, 0, 0}),
       "reference 0 at offset 58 to an object not yet complete"},
      {"Python 2's string reference in Python 3", 310, constant(1, {'R', 0, 0, 0, 0}),
       "Python 2's string reference"},
      {"nested too deep", 310, constant(1, nested), "nest deeper than 64"},
      {"negative tuple count", 310, constant(1, {'(', 0xFF, 0xFF, 0xFF, 0xFF}),
       "tuple's count at offset 59 is negative (-1)"},
      {"huge tuple count", 310, constant(1, {'(', 0xFF, 0xFF, 0xFF, 0x7F}),
       "tuple's count 2147483647 at offset 59 exceeds"},
      {"huge string", 310, constant(1, {'u', 0, 0, 0, 0x10}), "length 268435456 at offset 59 exceeds"},
      {"long digit above 15 bits", 310, constant(1, {'l', 1, 0, 0, 0, 0, 0x80}),
       "digit 32768 above 15 bits"},
      {"long of too many digits", 310, constant(1, {'l', 0, 0, 0, 0x80}), "-2147483648 digits"},
      {"file name is bytes", 310,
       [] {
         Bytes b = Encode(310, KeyModule("0000000000032393"));
         // "key.py": the first 'Z' of length 6 after the tuples.
         for (size_t i = 0; i + 2 < b.size(); ++i)
           if ((b[i] & 0x7F) == 'Z' && b[i + 1] == 6 && b[i + 2] == 'k') {
             b[i] = 's';
             b.insert(b.begin() + static_cast<ptrdiff_t>(i) + 2, {0, 0, 0});
             break;
           }
         return b;
       },
       "file name at offset 78 is a bytes, not a str"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string reason = RefusalOfKey(c.Data(), c.Version);
    EXPECT_NE(std::string::npos, reason.find(c.Reason)) << reason;
  }
}

// Every cut of a valid module, and every byte changed, ends in the key or a
// refusal: never another exception, never a read past the data (the
// sanitizer build watches that).
TEST(PyiKeyModule, ReadsAsPyInstallersLoaderDoes) {
  // Bytes after the code object: marshal's loads leaves them, so does the
  // reader.
  const std::string key = "0000000000032393";
  for (const Bytes& tail : {Bytes{0}, Bytes(10, 0x41)}) {
    for (UInt32 header : {0u, 310u}) {
      SCOPED_TRACE(std::to_string(tail.size()) + " bytes after, header " + std::to_string(header));
      Bytes b = Encode(310, KeyModule(key));
      b.insert(b.end(), tail.begin(), tail.end());
      if (header) b = WithHeader(MagicOf(header), b, 310);
      EXPECT_EQ(key, ReadPyiKeyString(b.data(), b.size(), 310));
    }
  }
  // A key string of any length: its first 16 characters are the key, as
  // PyInstaller takes them; the string is kept by its start only.
  for (size_t length : {size_t(17), size_t(300), size_t(70000), size_t(1) << 20}) {
    SCOPED_TRACE(length);
    std::string text(length, 'k');
    for (size_t i = 0; i < length; i += 7) text[i] = static_cast<char>('a' + i % 26);
    for (UInt32 version : {207u, 310u, 312u}) {
      const Bytes b = Encode(version, KeyModule(text));
      const std::string read = ReadPyiKeyString(b.data(), b.size(), version);
      // Python 2 keeps a str constant as bytes, its bytecode too: whole.
      if (version >= 300) {
        EXPECT_LE(read.size(), 256u);
      }
      EXPECT_EQ(text.substr(0, read.size()), read) << version;
      const TqorPyiCipherKey cipher = ReadPyiCipherKey(b.data(), b.size(), version);
      EXPECT_EQ(text.substr(0, 16), std::string(cipher.begin(), cipher.end())) << version;
    }
  }
  // Characters beyond ASCII: the string's start is cut at a character's
  // start.
  std::string wide;
  while (wide.size() < 1000) wide += "\xC3\xA9";
  const Bytes b = Encode(310, KeyModule(wide));
  const std::string read = ReadPyiKeyString(b.data(), b.size(), 310);
  EXPECT_EQ(wide.substr(0, read.size()), read);
  EXPECT_EQ(0u, read.size() % 2);
}

TEST(PyiKeyModule, CutsAndDamageEndInRefusals) {
  std::vector<std::pair<Bytes, UInt32>> inputs;
  for (const TPyiKeyModuleFixture& f : kPyiKeyModules) {
    if (std::string(f.Name) == "far") continue;  // long: the others cover its forms
    Bytes code = Hex(f.Code);
    inputs.push_back({WithHeader(Hex(f.Magic), code, f.Version), f.Version});
  }
  for (UInt32 version : kLayoutVersions) {
    inputs.push_back({Encode(version, KeyModule("abc")), version});
    inputs.push_back({Encode(version, ModuleWithEveryType()), version});
  }
  size_t checked = 0;
  for (const auto& input : inputs) {
    const Bytes& data = input.first;
    UInt32 version = input.second;
    SCOPED_TRACE(version);
    ASSERT_NO_THROW(KeyOf(data, version));
    for (size_t n = 0; n < data.size(); ++n) {
      // Cut into a buffer of its own, so that a read past the cut is caught.
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n + 1]);
      std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), cut.get());
      try {
        ReadPyiKeyString(n ? cut.get() : nullptr, n, version);
        ADD_FAILURE() << "a cut of " << n << " of " << data.size() << " bytes gave a key";
      } catch (const ERefusal&) {
        ++checked;
      }
    }
    for (size_t at = 0; at < data.size(); ++at) {
      for (uint8_t change : {0x01, 0x80, 0xFF}) {
        Bytes damaged = data;
        damaged[at] ^= change;
        try {
          KeyOf(damaged, version);
        } catch (const ERefusal&) {
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// ---------------------------------------------------------------------------
// A real package built with --key (PyInstaller 5, Python 3.10): the key
// module's entry gives the key, and every module of the PYZ decrypts with
// AES-128-CTR to a zlib stream of compiled code.

namespace {

struct TTocEntry {
  UInt32 Position, PackSize, Size;
  uint8_t Compressed;
  char Type;
  std::string Name;
};

UInt32 BigEndian32(const Bytes& d, size_t at) {
  return (static_cast<UInt32>(d[at]) << 24) | (static_cast<UInt32>(d[at + 1]) << 16) |
         (static_cast<UInt32>(d[at + 2]) << 8) | d[at + 3];
}

// The package's base, Python version and TOC; the cookie is found from the end.
bool ReadPackage(const Bytes& file, size_t& base, UInt32& version, std::vector<TTocEntry>& toc) {
  const uint8_t cookie[8] = {'M', 'E', 'I', 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
  const size_t cookieSize = 88;
  if (file.size() < cookieSize) return false;
  size_t at = file.size() - cookieSize;
  if (!std::equal(cookie, cookie + 8, file.begin() + static_cast<ptrdiff_t>(at))) return false;
  UInt32 length = BigEndian32(file, at + 8), tocOffset = BigEndian32(file, at + 12),
         tocLength = BigEndian32(file, at + 16);
  version = BigEndian32(file, at + 20);
  if (length > file.size()) return false;
  base = file.size() - length;
  size_t p = base + tocOffset, end = p + tocLength;
  if (end > file.size()) return false;
  while (p < end) {
    UInt32 entryLength = BigEndian32(file, p);
    if (entryLength < 18 || entryLength > end - p) return false;
    TTocEntry e;
    e.Position = BigEndian32(file, p + 4);
    e.PackSize = BigEndian32(file, p + 8);
    e.Size = BigEndian32(file, p + 12);
    e.Compressed = file[p + 16];
    e.Type = static_cast<char>(file[p + 17]);
    e.Name = std::string(reinterpret_cast<const char*>(&file[p + 18]));
    toc.push_back(e);
    p += entryLength;
  }
  return true;
}

// Inflates one zlib stream that must end exactly at the data's end.
bool Inflate(const Bytes& in, Bytes& out) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) return false;
  out.clear();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int result = Z_OK;
  uint8_t buffer[16384];
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof(buffer) - z.avail_out));
  }
  inflateEnd(&z);
  return result == Z_STREAM_END && z.avail_in == 0;
}

Bytes Slice(const Bytes& d, size_t at, size_t length) {
  return Bytes(d.begin() + static_cast<ptrdiff_t>(at),
               d.begin() + static_cast<ptrdiff_t>(at + length));
}

}  // namespace

TEST(PyiKeyModule, RealEncryptedPackage) {
  const Bytes file = ReadRealSample("lava-py310-win-onedir-encrypted.exe");
  if (file.empty()) GTEST_SKIP() << "no real samples (../shared/fixtures/real)";
  size_t base = 0;
  UInt32 version = 0;
  std::vector<TTocEntry> toc;
  ASSERT_TRUE(ReadPackage(file, base, version, toc));
  ASSERT_EQ(310u, version);

  const TTocEntry* keyEntry = nullptr;
  const TTocEntry* pyzEntry = nullptr;
  for (const TTocEntry& e : toc) {
    if (e.Name == kPyiCryptoKeyModule) keyEntry = &e;
    if (e.Type == 'z') pyzEntry = &e;
  }
  ASSERT_NE(nullptr, keyEntry);
  ASSERT_NE(nullptr, pyzEntry);
  EXPECT_EQ('m', keyEntry->Type);
  Bytes keyData = Slice(file, base + keyEntry->Position, keyEntry->PackSize);
  if (keyEntry->Compressed) {
    Bytes inflated;
    ASSERT_TRUE(Inflate(keyData, inflated));
    keyData = inflated;
  }
  ASSERT_EQ(keyEntry->Size, keyData.size());
  EXPECT_EQ("0000000000032393", ReadPyiKeyString(keyData.data(), keyData.size(), version));
  TqorPyiCipherKey cipherKey = ReadPyiCipherKey(keyData.data(), keyData.size(), version);
  EXPECT_EQ("0000000000032393", CipherText(cipherKey));
  // Without its header the code gives the same.
  Bytes bare = Slice(keyData, 16, keyData.size() - 16);
  EXPECT_EQ("0000000000032393", KeyOf(bare, version));

  // The PYZ: "PYZ\0", the .pyc magic, the TOC's offset (big-endian).
  Bytes pyz = Slice(file, base + pyzEntry->Position, pyzEntry->PackSize);
  ASSERT_GE(pyz.size(), kPyzHeaderSize);
  UInt32 tocOffset = BigEndian32(pyz, kPyzTocOffsetOffset);
  ASSERT_LT(tocOffset, pyz.size());
  Bytes tocBytes = Slice(pyz, tocOffset, pyz.size() - tocOffset);
  TqorComPtr<TFakeInStream> stream(new TFakeInStream(tocBytes));
  uint8_t buffer[4096];
  TqorPyzByteSource source(stream.Get(), buffer, sizeof(buffer));
  std::string names;
  TqorPyzTocReader reader(source, names);
  reader.ReadHeader();

  TqorAes128 aes(cipherKey.data());
  int decrypted = 0;
  TqorPyzTocEntry entry;
  for (Int32 i = 0; reader.Next(entry); ++i) {
    SCOPED_TRACE(names.substr(entry.NameStart, entry.NameLength));
    ASSERT_GE(entry.PackSize, TqorAes128::kBlockSize);
    ASSERT_LE(entry.PackSize, pyz.size() - entry.Position);
    Bytes data = Slice(pyz, entry.Position, entry.PackSize);
    Bytes plain(data.size() - TqorAes128::kBlockSize);
    aes.DecryptCtr(data.data(), data.data() + TqorAes128::kBlockSize, plain.data(), plain.size());
    Bytes code;
    ASSERT_TRUE(Inflate(plain, code));
    // Bare compiled code: a flagged code object.
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(0xE3, code[0]);
    if (i == 0) {
      // CFB8 shares only the first byte with CTR: the stream does not inflate.
      Bytes wrong(plain.size());
      aes.DecryptCfb8(data.data(), data.data() + TqorAes128::kBlockSize, wrong.data(),
                      wrong.size());
      EXPECT_EQ(plain[0], wrong[0]);
      Bytes ignored;
      EXPECT_FALSE(Inflate(wrong, ignored));
    }
    ++decrypted;
  }
  EXPECT_EQ(308, decrypted);
}
