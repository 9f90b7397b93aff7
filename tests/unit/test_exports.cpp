// The exported entry points and the registries, as the host sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "archive/qor7zArchive.h"
#include "library/qor7zExports.h"
#include "library/qor7zVersion.h"
#include "tests/fakehost/Harness.h"
#include "tests/support/NuitkaBuilder.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/PyzBuilder.h"

using namespace fakehost;

namespace {

// Copies by byte length, not by characters or up to a terminator, because the binary properties
// carry raw bytes in a BSTR and may hold zeros. The caller must have checked for VT_BSTR first,
// since bstrVal means nothing for other variant types.
std::vector<uint8_t> BstrBytes(const PROPVARIANT& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.bstrVal);
  return std::vector<uint8_t>(p, p + SysStringByteLen(v.bstrVal));
}

}  // namespace

// The position of a format is its index in every indexed export, so the other tests rely on 0, 1
// and 2 meaning the formats named here.
TEST(Exports, ThreeFormatsInRegistrationOrder) {
  UInt32 n = 0;
  EXPECT_EQ(S_OK, GetNumberOfFormats(&n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(E_POINTER, GetNumberOfFormats(nullptr));

  TPropVariant name0, name1;
  EXPECT_EQ(S_OK, GetHandlerProperty2(0, kHandlerName, &name0));
  EXPECT_EQ(VT_BSTR, name0->vt);
  EXPECT_EQ(L"CArchive", name0.Text());
  EXPECT_EQ(S_OK, GetHandlerProperty2(1, kHandlerName, &name1));
  EXPECT_EQ(L"ZlibArchive", name1.Text());
  TPropVariant name2;
  EXPECT_EQ(S_OK, GetHandlerProperty2(2, kHandlerName, &name2));
  EXPECT_EQ(L"Nuitka", name2.Text());
}

TEST(Exports, HandlerPropertiesOfBothFormats) {
  struct Case {
    UInt32 format;
    PROPID prop;
    VARTYPE vt;
    std::wstring text;
    UInt32 number;
  };
  const Case cases[] = {
      {0, kHandlerExtension, VT_BSTR, L"pydata", 0},
      {1, kHandlerExtension, VT_BSTR, L"pyz", 0},
      // Nuitka: no signature (executables carry the payload anywhere) and an
      // extension of its own, so that no other file type is claimed.
      {2, kHandlerExtension, VT_BSTR, L"nuitka", 0},
      {2, kHandlerSignature, VT_EMPTY, L"", 0},
      {2, kHandlerMultiSignature, VT_EMPTY, L"", 0},
      {2, kHandlerFlags, VT_UI4, L"", 0},
      {0, kHandlerAddExtension, VT_EMPTY, L"", 0},
      {0, kHandlerSignature, VT_EMPTY, L"", 0},
      {0, kHandlerFlags, VT_UI4, L"", 0},
      {1, kHandlerFlags, VT_UI4, L"", 0},
      // CArchive rewrites packages (number 1: the flag is set); Nuitka
      // payloads are read only.
      {0, kHandlerUpdate, VT_BOOL, L"", 1},
      {2, kHandlerUpdate, VT_BOOL, L"", 0},
      {0, kHandlerKeepName, VT_BOOL, L"", 0},
      {0, kHandlerAltStreams, VT_BOOL, L"", 0},
      {0, kHandlerNtSecure, VT_BOOL, L"", 0},
      {0, kHandlerSignatureOffset, VT_UI4, L"", 0},
      {0, kHandlerMultiSignature, VT_EMPTY, L"", 0},
      {0, 12, VT_EMPTY, L"", 0},
      {1, 0xFFFF, VT_EMPTY, L"", 0},
  };
  for (const auto& c : cases) {
    TPropVariant v;
    EXPECT_EQ(S_OK, GetHandlerProperty2(c.format, c.prop, &v)) << c.format << "/" << c.prop;
    EXPECT_EQ(c.vt, v->vt) << c.format << "/" << c.prop;
    if (c.vt == VT_BSTR) {
      EXPECT_EQ(c.text, v.Text());
    } else if (c.vt == VT_UI4) {
      EXPECT_EQ(c.number, v->ulVal);
    } else if (c.vt == VT_BOOL) {
      EXPECT_EQ(c.number ? VARIANT_TRUE : VARIANT_FALSE, v->boolVal) << c.format << "/" << c.prop;
    }
  }
}

TEST(Exports, ClassIDAndSignatureAreRawBytes) {
  // The class IDs as the GUID structure lies in memory: the first three
  // fields little-endian. The tests name the formats by these IDs, so they
  // are written out here once.
  const std::vector<uint8_t> ids[] = {
      {0x9F, 0x5C, 0xEA, 0x85, 0x3A, 0xED, 0x12, 0x48, 0xBA, 0x2A, 0xCB, 0x4E, 0x6D, 0x6D, 0x34,
       0xC7},  // {85EA5C9F-ED3A-4812-BA2A-CB4E6D6D34C7}, CArchive
      {0x27, 0x0C, 0xDE, 0x2D, 0xE5, 0xF4, 0x1A, 0x47, 0xAA, 0xFF, 0x16, 0xAB, 0x6E, 0xD8, 0xEC,
       0xFE},  // {2DDE0C27-F4E5-471A-AAFF-16AB6ED8ECFE}, ZlibArchive
  };
  // The bound must match the number of entries in ids, which is indexed by format.
  for (UInt32 format = 0; format < 2; ++format) {
    TPropVariant id;
    ASSERT_EQ(S_OK, GetHandlerProperty2(format, kHandlerClassID, &id));
    // Fatal on mismatch, because BstrBytes would otherwise read bstrVal from a variant that holds
    // no string.
    ASSERT_EQ(VT_BSTR, id->vt);
    EXPECT_EQ(ids[format], BstrBytes(*id)) << format;
  }
  TPropVariant sig;
  ASSERT_EQ(S_OK, GetHandlerProperty2(1, kHandlerSignature, &sig));
  ASSERT_EQ(VT_BSTR, sig->vt);
  EXPECT_EQ((std::vector<uint8_t>{0x50, 0x59, 0x5A, 0x00}), BstrBytes(*sig));
}

TEST(Exports, FormatIndexOutOfRange) {
  // 3 is the first index past the end; 0xFFFFFFFF would become -1 if the index were turned into a
  // signed int, and so slip past a check of the upper bound alone.
  for (UInt32 index : {3u, 0xFFFFFFFFu}) {
    PROPVARIANT v;
    // Starts as a non-empty type, so that VT_EMPTY below proves the failing call reset the
    // variant.
    v.vt = VT_UI4;
    EXPECT_EQ(E_INVALIDARG, GetHandlerProperty2(index, kHandlerName, &v));
    EXPECT_EQ(VT_EMPTY, v.vt);
    // A non-null marker that is never called; it shows that the export itself writes the null.
    Func_IsArc f = reinterpret_cast<Func_IsArc>(1);
    EXPECT_EQ(E_INVALIDARG, GetIsArc(index, &f));
    EXPECT_EQ(nullptr, f);
  }
  EXPECT_EQ(E_POINTER, GetHandlerProperty2(0, kHandlerName, nullptr));
}

TEST(Exports, IsArcFunctions) {
  Func_IsArc f = reinterpret_cast<Func_IsArc>(1);
  // A valid format without a detection function gives S_OK and null, unlike a bad index, which
  // gives E_INVALIDARG.
  EXPECT_EQ(S_OK, GetIsArc(0, &f));
  EXPECT_EQ(nullptr, f);
  f = reinterpret_cast<Func_IsArc>(1);
  EXPECT_EQ(S_OK, GetIsArc(2, &f));
  EXPECT_EQ(nullptr, f);
  ASSERT_EQ(S_OK, GetIsArc(1, &f));
  ASSERT_NE(nullptr, f);
  const BYTE pyz[] = {'P', 'Y', 'Z', 0, 1, 2};
  const BYTE other[] = {'P', 'Y', 'Z', 1};
  // Fewer than four bytes cannot settle the match, so 0 and 3 bytes ask for more. At four bytes
  // the answer is final: the bytes after the signature are ignored, and a different fourth byte
  // gives NO.
  EXPECT_EQ(k_IsArc_Res_NEED_MORE, f(pyz, 0));
  EXPECT_EQ(k_IsArc_Res_NEED_MORE, f(pyz, 3));
  EXPECT_EQ(k_IsArc_Res_YES, f(pyz, 4));
  EXPECT_EQ(k_IsArc_Res_YES, f(pyz, sizeof(pyz)));
  EXPECT_EQ(k_IsArc_Res_NO, f(other, 4));
}

TEST(Exports, CreateObjectHandsOverTheOnlyReference) {
  IInArchive* archive = nullptr;
  ASSERT_EQ(S_OK, CreateObject(&kZlibArchiveClassID, &kIID_IInArchive,
                               reinterpret_cast<void**>(&archive)));
  ASSERT_NE(nullptr, archive);
  // Release returns the count that remains, so raising it to 2 first lets the next line read the
  // original count without destroying the object. After the last Release the pointer must not be
  // used.
  archive->AddRef();
  EXPECT_EQ(1u, archive->Release());  // the count was 1
  EXPECT_EQ(0u, archive->Release());
}

TEST(Exports, CreateObjectRefusals) {
  void* out = reinterpret_cast<void*>(1);
  // A format that does not write refuses IOutArchive: the object is gone.
  EXPECT_EQ(E_NOINTERFACE, CreateObject(&kNuitkaClassID, &kIID_IOutArchive, &out));
  EXPECT_EQ(nullptr, out);
  // An unknown class ID.
  const GUID unknown = MakeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(static_cast<HRESULT>(0x80004002), CreateObject(&unknown, &kIID_IInArchive, &out));
  EXPECT_EQ(nullptr, out);
  // Null pointers.
  EXPECT_EQ(E_POINTER, CreateObject(&kCArchiveClassID, &kIID_IInArchive, nullptr));
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_POINTER, CreateObject(nullptr, &kIID_IInArchive, &out));
  EXPECT_EQ(nullptr, out);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_POINTER, CreateObject(&kCArchiveClassID, nullptr, &out));
  EXPECT_EQ(nullptr, out);
}

TEST(Registry, GrowthSteps) {
  struct Case {
    int registered;
    int capacity;
  };
  // The capacities fit growth on a full list by 4 up to capacity 8, by 16 up to 64, and by a
  // quarter, rounded down, above that: 4, 8, 12, 28, 44, 60, 76, 95, 118. So item 61 moves 60 to
  // 76, item 77 adds 76 / 4 = 19, and item 96 adds 95 / 4 = 23.
  for (Case c : {Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{9, 12}, Case{13, 28}, Case{29, 44},
                 Case{61, 76}, Case{65, 76}, Case{77, 95}, Case{96, 118}}) {
    TqorClassList<int> list;
    for (int i = 0; i < c.registered; ++i) list.Append(i);
    EXPECT_EQ(c.capacity, list.Capacity()) << c.registered;
    EXPECT_EQ(c.registered, list.Count());
    // The last item must survive each reallocation with its value and place.
    EXPECT_EQ(c.registered - 1, list[c.registered - 1]);
  }
}

TEST(Registry, BothRegistriesHoldEveryClassInOrder) {
  const auto& objects = ObjectRegistry();
  const auto& formats = FormatRegistry();
  ASSERT_EQ(3, objects.Count());
  ASSERT_EQ(3, formats.Count());
  EXPECT_TRUE(SameGuid(kCArchiveClassID, formats[0]->GetFormatClassID()));
  EXPECT_TRUE(SameGuid(kZlibArchiveClassID, formats[1]->GetFormatClassID()));
  EXPECT_TRUE(SameGuid(kNuitkaClassID, formats[2]->GetFormatClassID()));
  // Compares addresses after converting to the base class: both registries must point to the same
  // class object, in the same order.
  EXPECT_EQ(static_cast<const Tqor7zObjectClass*>(formats[0]), objects[0]);
  EXPECT_EQ(static_cast<const Tqor7zObjectClass*>(formats[1]), objects[1]);
  EXPECT_EQ(static_cast<const Tqor7zObjectClass*>(formats[2]), objects[2]);
}

#ifndef _WIN32
TEST(Exports, ModulePropertiesForTheLinuxHost) {
  TPropVariant type, version, other;
  EXPECT_EQ(S_OK, GetModuleProp(0, &type));
  EXPECT_EQ(VT_UI4, type->vt);
  EXPECT_EQ(0u, type->ulVal);
  EXPECT_EQ(S_OK, GetModuleProp(1, &version));
  EXPECT_EQ(VT_UI4, version->vt);
  // The major number high, minor * 10 + patch low: what `7z i` shows as
  // "major.NN" for the version the text names.
  unsigned major = 0, minor = 0, patch = 0;
  // All three numbers must parse, or the expected value below would be built from zeros.
  ASSERT_EQ(3, std::sscanf(TARN_VERSION_TEXT, "%u.%u.%u", &major, &minor, &patch));
  // For example, 1.2.3 gives (1 << 16) | 23 = 65559.
  EXPECT_EQ((major << 16) | (minor * 10 + patch), version->ulVal);
  // An unknown module property succeeds with an empty variant, as with the handler properties.
  EXPECT_EQ(S_OK, GetModuleProp(2, &other));
  EXPECT_EQ(VT_EMPTY, other->vt);
  EXPECT_EQ(E_POINTER, GetModuleProp(0, nullptr));
}
#endif

namespace {

// Sets the switches (name, value text; a null text is a switch without a
// value) on the harness's handler; gives SetProperties' answer.
HRESULT SetSwitches(THarness& h, const std::vector<std::pair<const wchar_t*, const wchar_t*>>& on) {
  TqorComPtr<ISetProperties> props;
  EXPECT_EQ(S_OK, h.Archive.QueryTo(kIID_ISetProperties, props));
  std::vector<const wchar_t*> names;
  std::vector<PROPVARIANT> values(on.size());
  for (size_t i = 0; i < on.size(); ++i) {
    names.push_back(on[i].first);
    values[i].vt = VT_EMPTY;
    if (on[i].second) {
      values[i].vt = VT_BSTR;
      values[i].bstrVal = SysAllocString(on[i].second);
    }
  }
  const HRESULT hr = props->SetProperties(names.data(), values.data(), UInt32(names.size()));
  for (PROPVARIANT& v : values)
    if (v.vt == VT_BSTR) SysFreeString(v.bstrVal);
  return hr;
}

// What a listing shows: every item's path and packed size, the archive's
// type-specific properties left aside.
std::vector<std::pair<std::wstring, UInt64>> Listing(THarness& h) {
  std::vector<std::pair<std::wstring, UInt64>> rows;
  for (UInt32 i = 0; i < h.Count(); ++i) rows.emplace_back(h.Path(i), h.Number(i, kpidPackSize));
  return rows;
}

}  // namespace

TEST(Switches, EveryFormatTakesEveryTarnSwitch) {
  // A pipeline passes the same switches to every file it meets: each format
  // takes each of Tarn's switches, in each of 7-Zip's forms, and one that
  // means nothing to it changes nothing. A value that is neither on nor off,
  // and a name that is no switch, are refused by every format alike.
  const Bytes pyz = BuildPyz({{"a", 0, PatternBytes(50, 1)}, {"pkg.b", 0, PatternBytes(60, 2)}});
  // A package that begins with its PYZ entry: it begins "PYZ\0".
  const Bytes package = BuildPackage(
      TPackageLayout({{"PYZ-00.pyz", pyz, 'z'}, {"main", PatternBytes(40, 3), 's', true}}));
  const std::vector<nuitka_test::TFile> files = {{"app.bin", PatternBytes(500, 4), 1, ""},
                                                 {"lib/x.so", PatternBytes(90, 5), 0, ""}};
  const Bytes payload = nuitka_test::NuitkaPayload(
      nuitka_test::NuitkaBody(files, "F Q", false, nuitka_test::TMode::Stored), false);
  struct Format {
    const char* What;
    GUID ClassID;
    Bytes File;
    const wchar_t* Meaningful;  // the switch that changes this format's listing
  };
  const Format formats[] = {{"CArchive", kCArchiveClassID, package, kModulesSwitch},
                            {"ZlibArchive", kZlibArchiveClassID, pyz, nullptr},
                            {"Nuitka", kNuitkaClassID, payload, nullptr}};
  ASSERT_EQ(0, std::memcmp(package.data(), "PYZ\0", 4));
  for (const Format& f : formats) {
    SCOPED_TRACE(f.What);
    THarness plain(f.ClassID);
    ASSERT_EQ(S_OK, plain.Open(f.File));
    const auto want = Listing(plain);
    for (const wchar_t* name : kTarnSwitches) {
      // cert takes drop or keep, which change no listing; the others are
      // on or off.
      const bool cert = std::wstring(name) == kCertificateSwitch;
      const std::vector<const wchar_t*> values =
          cert ? std::vector<const wchar_t*>{L"drop", L"DROP", L"keep"}
               : std::vector<const wchar_t*>{nullptr, L"on", L"ON", L"+", L"off", L"-", L""};
      for (const wchar_t* value : values) {
        THarness h(f.ClassID);
        ASSERT_EQ(S_OK, SetSwitches(h, {{name, value}})) << Narrow(name);
        ASSERT_EQ(S_OK, h.Open(f.File)) << Narrow(name);
        const bool on =
            !cert && (!value || std::wstring(value) == L"on" || std::wstring(value) == L"ON" ||
                      std::wstring(value) == L"+" || std::wstring(value).empty());
        if (f.Meaningful && std::wstring(name) == f.Meaningful && on) {
          EXPECT_GT(h.Count(), want.size()) << Narrow(name);
        } else {
          EXPECT_EQ(want, Listing(h)) << Narrow(name) << " " << (value ? Narrow(value) : "");
        }
      }
      THarness bad(f.ClassID);
      EXPECT_EQ(E_INVALIDARG, SetSwitches(bad, {{name, L"maybe"}})) << Narrow(name);
    }
    // All of them at once, in capitals as the host may pass them.
    THarness all(f.ClassID);
    EXPECT_EQ(S_OK, SetSwitches(all, {{L"PYZ", L"off"}, {L"Encrypted", nullptr}}));
    ASSERT_EQ(S_OK, all.Open(f.File));
    EXPECT_EQ(want, Listing(all));
    THarness unknown(f.ClassID);
    EXPECT_EQ(E_INVALIDARG, SetSwitches(unknown, {{L"nosuch", nullptr}}));
  }
  // The package that begins "PYZ\0" is tried as a PYZ archive by its
  // signature first: with -mpyz, that format refuses the file as it does
  // without, and the package's own format opens it.
  THarness first(kZlibArchiveClassID);
  ASSERT_EQ(S_OK, SetSwitches(first, {{kModulesSwitch, nullptr}}));
  EXPECT_EQ(S_FALSE, first.Open(package));
}
