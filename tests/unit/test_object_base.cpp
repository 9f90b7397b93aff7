// The object base, the error mapping and the property-value conversion.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "archive/qor7zArchive.h"
#include "platform/qorRegional.h"
#include "streams/qor7zPropValue.h"
#include "tests/fakehost/Harness.h"

using namespace fakehost;

namespace {

// The destructor counts into an int that the caller owns, so a test can still read the result once
// the object is gone. The int must outlive the object.
class TCounted : public TqorInterfacedObject {
 public:
  explicit TCounted(int* destroyed) : FDestroyed(destroyed) {}
  ~TCounted() override { ++*FDestroyed; }

 private:
  int* FDestroyed;
};

// Throws a copy of the exception inside Guard and returns the HRESULT that Guard makes of it. E is
// deduced from the argument, so a derived exception is thrown as its own type and not cut down to
// its parent.
template <class E>
HRESULT MappedCode(E exception) {
  return Guard([&]() -> HRESULT { throw exception; });
}

}  // namespace

TEST(ObjectBase, ReferenceCountAndIUnknown) {
  int destroyed = 0;
  auto* object = new TCounted(&destroyed);
  // A new object starts with no reference. The first AddRef makes it 1, and the Release that
  // brings it back to 0 destroys it.
  EXPECT_EQ(0, object->RefCount());
  EXPECT_EQ(1u, object->AddRef());

  IUnknown* unknown = nullptr;
  // A successful QueryInterface adds a reference of its own, so the count goes to 2 and needs its
  // own Release.
  EXPECT_EQ(S_OK, object->QueryInterface(kIID_IUnknown, reinterpret_cast<void**>(&unknown)));
  EXPECT_EQ(static_cast<IUnknown*>(object), unknown);
  EXPECT_EQ(2, object->RefCount());
  EXPECT_EQ(1u, unknown->Release());

  // Starts as a non-null value, so the null seen afterwards shows that a refused interface clears
  // the caller's pointer. The count must stay at 1.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(static_cast<HRESULT>(0x80004002), object->QueryInterface(kIID_IInArchive, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(1, object->RefCount());

  EXPECT_EQ(0, destroyed);
  // From here on the object must not be touched; only the counter outside it may be read.
  EXPECT_EQ(0u, object->Release());
  EXPECT_EQ(1, destroyed);
}

TEST(ErrorConvention, CheckHResultRaisesOnlyFailures) {
  EXPECT_EQ(S_OK, CheckHResult(S_OK));
  // S_FALSE is a success code, as its top bit is clear, so it is returned and not thrown.
  EXPECT_EQ(S_FALSE, CheckHResult(S_FALSE));
  EXPECT_EQ(E_FAIL, Guard([] { return CheckHResult(E_FAIL); }));
  try {
    // This is E_FAIL again, but caught by hand: Guard would give back only the code and hide the
    // exception's fields.
    CheckHResult(static_cast<HRESULT>(0x80004005));
    FAIL() << "no exception";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(static_cast<HRESULT>(0x80004005), e.ErrorCode);
    EXPECT_TRUE(e.Message().empty());
  }
}

TEST(ErrorConvention, Mapping) {
  // An EAbort gives the Win32 "cancelled" code, 1223 or 0x4C7, in HRESULT form. It differs from
  // the E_ABORT that an EOleSysError carries through unchanged two lines below.
  EXPECT_EQ(static_cast<HRESULT>(0x800704C7), MappedCode(EAbort()));
  EXPECT_EQ(S_FALSE, MappedCode(EOleSysError(S_FALSE)));
  EXPECT_EQ(static_cast<HRESULT>(0x80004004), MappedCode(EOleSysError(E_ABORT)));
  EXPECT_EQ(E_OUTOFMEMORY, MappedCode(EOutOfMemory()));
  EXPECT_EQ(E_OUTOFMEMORY, MappedCode(std::bad_alloc()));
  // An error of 0 stays S_OK. Other numbers keep their low 16 bits under 0x8007: 5 gives
  // 0x80070005, and 0x12345 loses its leading 1 and gives 0x80072345.
  EXPECT_EQ(S_OK, MappedCode(EOSError(0)));
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), MappedCode(EOSError(5)));
  EXPECT_EQ(static_cast<HRESULT>(0x80072345), MappedCode(EOSError(0x12345)));
  EXPECT_EQ(E_INVALIDARG, MappedCode(EArgumentException()));
  EXPECT_EQ(E_POINTER, MappedCode(EInvalidPointer()));
  EXPECT_EQ(E_UNEXPECTED, MappedCode(EHeapException()));
  EXPECT_EQ(E_UNEXPECTED, MappedCode(EConvertError()));
  EXPECT_EQ(E_UNEXPECTED, MappedCode(Exception(L"other")));
  // Exceptions from outside the library's hierarchy.
  EXPECT_EQ(E_UNEXPECTED, MappedCode(std::runtime_error("x")));
  // A thrown int has no base class, so only a catch-all handler can stop it at the boundary.
  EXPECT_EQ(E_UNEXPECTED, MappedCode(42));
  EXPECT_EQ(E_POINTER, Guard([] {
              RequirePointer(nullptr);
              return S_OK;
            }));
  EXPECT_EQ(E_INVALIDARG, Guard([] {
              RequireArgument(false);
              return S_OK;
            }));
  EXPECT_EQ(S_OK, Guard([] {
              RequireArgument(true);
              // An empty string is still a non-null pointer and passes.
              RequirePointer("");
              return S_OK;
            }));
}

TEST(ErrorConvention, DerivedClassesMatchTheirParent) {
  class EMyAbort : public EAbort {};
  class EMyOle : public EOleSysError {
   public:
    EMyOle() : EOleSysError(E_NOTIMPL) {}
  };
  EXPECT_EQ(static_cast<HRESULT>(0x800704C7), MappedCode(EMyAbort()));
  EXPECT_EQ(E_NOTIMPL, MappedCode(EMyOle()));
}

TEST(TestOutStream, DiscardsAndCounts) {
  auto stream = Make<Tqor7zTestSequentialOutStream>();
  char data[1000] = {0};
  // A non-zero start shows that Write stores the count itself. The count may also be left out, and
  // a write of 0 bytes must reset it to 0.
  UInt32 processed = 7;
  EXPECT_EQ(S_OK, stream->Write(data, 1000, &processed));
  EXPECT_EQ(1000u, processed);
  EXPECT_EQ(S_OK, stream->Write(data, 1000, nullptr));
  EXPECT_EQ(S_OK, stream->Write(data, 0, &processed));
  EXPECT_EQ(0u, processed);
  void* out = nullptr;
  EXPECT_EQ(S_OK, stream->QueryInterface(kIID_ISequentialOutStream, &out));
  // Gives back the reference that QueryInterface added; the smart pointer still holds its own.
  static_cast<ISequentialOutStream*>(out)->Release();
}

// --- property values

namespace {

std::wstring TextOf(const PROPVARIANT& v, HRESULT expect = S_OK) {
  // Filled beforehand, so an expected empty text proves that PropValueToText replaced the old
  // content, even when it returns an error.
  std::wstring text = L"junk";
  EXPECT_EQ(expect, PropValueToText(v, text));
  return text;
}

PROPVARIANT Var(VARTYPE vt) {
  PROPVARIANT v;
  // A C struct of the Windows API, zeroed as Windows does; all-zero bits are 0.0 everywhere:
  // cppcheck-suppress memsetClassFloat
  std::memset(&v, 0, sizeof(v));
  v.vt = vt;
  return v;
}

}  // namespace

TEST(PropValue, NumbersAndFlags) {
  PROPVARIANT v = Var(VT_BOOL);
  // Any non-zero value counts as true: both 1 and VARIANT_TRUE, which is -1.
  v.boolVal = 1;
  EXPECT_EQ(L"True", TextOf(v));
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(L"True", TextOf(v));
  v.boolVal = 0;
  EXPECT_EQ(L"False", TextOf(v));

  v = Var(VT_UI8);
  // All 64 bits set: read as signed, this would show as -1.
  v.uhVal.QuadPart = ~0ull;
  EXPECT_EQ(L"18446744073709551615", TextOf(v));
  v = Var(VT_I8);
  v.hVal.QuadPart = -1;
  EXPECT_EQ(L"-1", TextOf(v));
  v = Var(VT_I2);
  v.iVal = -32768;
  EXPECT_EQ(L"-32768", TextOf(v));
  v = Var(VT_UI2);
  v.uiVal = 65535;
  EXPECT_EQ(L"65535", TextOf(v));
  v = Var(VT_I1);
  v.cVal = -5;
  EXPECT_EQ(L"-5", TextOf(v));
  v = Var(VT_UI1);
  v.bVal = 200;
  EXPECT_EQ(L"200", TextOf(v));
  v = Var(VT_I4);
  v.lVal = -123456;
  EXPECT_EQ(L"-123456", TextOf(v));
  v = Var(VT_UI4);
  v.ulVal = 4000000000u;
  EXPECT_EQ(L"4000000000", TextOf(v));
  v = Var(VT_ERROR);
  // Shown as a signed 32-bit number: 0x80004005 is 2147500037, less 4294967296 gives -2147467259.
  v.scode = E_FAIL;
  EXPECT_EQ(L"-2147467259", TextOf(v));
  EXPECT_EQ(L"", TextOf(Var(VT_EMPTY)));
  EXPECT_EQ(L"", TextOf(Var(VT_NULL)));
}

TEST(PropValue, FloatsUseTheRegionalSeparator) {
  std::wstring sep = RegionalDecimalSeparator();
  PROPVARIANT v = Var(VT_R4);
  // 0.1f widened to double is 0.10000000149011612; the expected text keeps 15 significant digits
  // of it.
  v.fltVal = 0.1f;
  EXPECT_EQ(L"0" + sep + L"100000001490116", TextOf(v));
  v = Var(VT_R8);
  v.dblVal = 2.5;
  EXPECT_EQ(L"2" + sep + L"5", TextOf(v));
  v = Var(VT_CY);
  v.cyVal.int64 = 123450000;  // 12345.0000
  EXPECT_EQ(L"12345", TextOf(v));
}

TEST(PropValue, TextsAndGuid) {
  PROPVARIANT v = Var(VT_BSTR);
  const wchar_t withNul[] = {L'a', L'b', 0, L'c', 0};
  // The length 4 takes in the inner zero and the "c" after it, yet the text ends at that zero.
  v.bstrVal = SysAllocStringLen(withNul, 4);
  EXPECT_EQ(L"ab", TextOf(v));
  EXPECT_EQ(S_OK, ClearPropValue(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  EXPECT_EQ(nullptr, v.bstrVal);

  v = Var(VT_LPWSTR);
  wchar_t wide[] = L"wide";
  // This pointer and the two below refer to local variables, so these values must not be given to
  // anything that frees them.
  v.pwszVal = wide;
  EXPECT_EQ(L"wide", TextOf(v));
  v = Var(VT_LPSTR);
  char ansi[] = "caf\xE9";  // e acute in the ANSI code page (1252)
  v.pszVal = ansi;
  EXPECT_EQ(std::wstring(L"caf") + wchar_t(0xE9), TextOf(v));

  GUID g = kCArchiveClassID;
  v = Var(VT_CLSID);
  v.puuid = &g;
  EXPECT_EQ(L"{85EA5C9F-ED3A-4812-BA2A-CB4E6D6D34C7}", TextOf(v));
}

TEST(PropValue, FileTimes) {
  // The fourth field is the day and the third the weekday. A zero FILETIME is this midnight, and
  // the expected text is then the date alone.
  SYSTEMTIME epoch = {1601, 1, 1, 1, 0, 0, 0, 0};
  PROPVARIANT v = Var(VT_FILETIME);
  EXPECT_EQ(FormatRegionalShortDate(epoch), TextOf(v));

  // 2024-02-29 13:45:30 UTC
  uint64_t t = 133536879300000000ull;
  // A FILETIME is a 64-bit count of 100 ns steps since 1601, split into two halves.
  v.filetime.dwLowDateTime = static_cast<DWORD>(t);
  v.filetime.dwHighDateTime = static_cast<DWORD>(t >> 32);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&v.filetime, &st));
  EXPECT_EQ(2024, st.wYear);
  EXPECT_EQ(2, st.wMonth);
  EXPECT_EQ(29, st.wDay);
  EXPECT_EQ(13, st.wHour);
  EXPECT_EQ(45, st.wMinute);
  EXPECT_EQ(30, st.wSecond);
  EXPECT_EQ(FormatRegionalShortDate(st) + L" " + FormatRegionalLongTime(st), TextOf(v));

  // Beyond what the platform converts: a failure, mapped at the boundary.
  v.filetime.dwHighDateTime = 0xFFFFFFFF;
  HRESULT hr = Guard([&] {
    std::wstring text;
    return PropValueToText(v, text);
  });
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
}

TEST(PropValue, UnsupportedTypes) {
  EXPECT_EQ(L"", TextOf(Var(VT_UNKNOWN), E_INVALIDARG));
  // Converting and clearing accept different types: VT_CY and VT_LPWSTR have a text but cannot be
  // cleared. A refused value keeps its type.
  for (VARTYPE vt : {VARTYPE(VT_CY), VARTYPE(VT_DATE), VARTYPE(VT_LPSTR), VARTYPE(VT_LPWSTR),
                     VARTYPE(VT_CLSID), VARTYPE(VT_UNKNOWN)}) {
    PROPVARIANT v = Var(vt);
    EXPECT_EQ(E_INVALIDARG, ClearPropValue(&v)) << vt;
    EXPECT_EQ(vt, v.vt);
  }
  for (VARTYPE vt : {VARTYPE(VT_EMPTY), VARTYPE(VT_I4), VARTYPE(VT_R8), VARTYPE(VT_BOOL),
                     VARTYPE(VT_UI8), VARTYPE(VT_FILETIME)}) {
    PROPVARIANT v = Var(vt);
    EXPECT_EQ(S_OK, ClearPropValue(&v)) << vt;
    EXPECT_EQ(VT_EMPTY, v.vt);
  }
}

TEST(Platform, MultiByteToWideCharCodePages) {
  struct Case {
    UINT codePage;
    std::string bytes;
    std::wstring text;
  };
  // The second literal is split after \xFF because a "b" right behind it would be read as part of
  // the hex escape. That byte is invalid UTF-8 and becomes U+FFFD.
  const Case cases[] = {
      {65001, "\xC3\xA4", std::wstring(1, wchar_t(0xE4))},
      {65001,
       "a\xFF"
       "b",
       std::wstring(L"a") + wchar_t(0xFFFD) + L"b"},
      {1252, "\x80\xE4", std::wstring(1, wchar_t(0x20AC)) + wchar_t(0xE4)},
      {866, "\x80\xE0", std::wstring(1, wchar_t(0x410)) + wchar_t(0x440)},
  };
  for (const auto& c : cases) {
    wchar_t buf[16];
    int n = MultiByteToWideChar(c.codePage, 0, c.bytes.data(), int(c.bytes.size()), buf, 16);
    // A failed call returns 0, which gives an empty string here and leaves the unset buffer
    // unread.
    EXPECT_EQ(c.text, std::wstring(buf, n > 0 ? size_t(n) : 0)) << c.codePage;
  }
  wchar_t buf[4];
  // Both an unknown code page and an input length of 0 are failures that return 0.
  EXPECT_EQ(0, MultiByteToWideChar(12345, 0, "x", 1, buf, 4));
  EXPECT_EQ(0, MultiByteToWideChar(65001, 0, "x", 0, buf, 4));
}

TEST(Platform, BstrHoldsItsByteLength) {
  BSTR s = SysAllocString(L"abc");
  ASSERT_NE(nullptr, s);
  // The byte length leaves out the terminator, which is still there at s[3].
  EXPECT_EQ(3 * sizeof(wchar_t), SysStringByteLen(s));
  EXPECT_EQ(3u, SysStringLen(s));
  EXPECT_EQ(0, s[3]);
  SysFreeString(s);
  // Five bytes with a zero among them: the length comes from the stored count, not from a search
  // for a terminator.
  BSTR raw = SysAllocStringByteLen("\x01\x02\x00\x04\x05", 5);
  ASSERT_NE(nullptr, raw);
  EXPECT_EQ(5u, SysStringByteLen(raw));
  EXPECT_EQ(0, std::memcmp(raw, "\x01\x02\x00\x04\x05", 5));
  SysFreeString(raw);
}

TEST(Platform, LowerCaseBeyondAscii) {
  std::wstring s = std::wstring(L"AZ.PYZ") + wchar_t(0xC4) + wchar_t(0x410);
  // Works in place on a count of characters. The dots stay, while U+00C4 becomes U+00E4 and U+0410
  // becomes U+0430.
  CharLowerBuffW(s.data(), DWORD(s.size()));
  EXPECT_EQ(std::wstring(L"az.pyz") + wchar_t(0xE4) + wchar_t(0x430), s);
}
