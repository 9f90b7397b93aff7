/*
 * Turns PROPVARIANT values into text and empties them after use. PropValueToText picks the union
 * member by the type tag and passes it to a small formatter; dates go through SYSTEMTIME to the
 * regional format. An unknown type is reported by the result, while a date out of range raises.
 * ClearPropValue accepts fewer types: currency, date, LPSTR, LPWSTR and CLSID values can be turned
 * into text but are refused there.
 */
#include "streams/qor7zPropValue.h"

#include <cmath>
#include <cstdio>

#include "platform/qorRegional.h"

namespace {

std::wstring SignedText(int64_t v) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%lld", static_cast<long long>(v));
  return buf;
}

std::wstring UnsignedText(uint64_t v) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%llu", static_cast<unsigned long long>(v));
  return buf;
}

// Fifteen significant digits hide the binary rounding of a double, so 0.1 prints as 0.1 and not
// 0.10000000000000001. Whole numbers have no point to replace.
std::wstring FloatText(double v) {
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%.15G", v);
  std::wstring text(buf);
  size_t dot = text.find(L'.');
  if (dot != std::wstring::npos) text.replace(dot, 1, RegionalDecimalSeparator());
  return text;
}

bool IsMidnight(const SYSTEMTIME& t) {
  return t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0 && t.wMilliseconds == 0;
}

// An OLE date (days since 30 December 1899) as a calendar date.
SYSTEMTIME DateFromOleDate(double date) {
  // Written as a negation so that NaN, which fails every such comparison, is refused too. The
  // bound also keeps the cast below in range.
  if (!(std::fabs(date) < 2958466.0)) throw EConvertError(L"invalid date");
  // Day count from 1 January 1601, which is 109205 days before 30 December 1899.
  int64_t days = static_cast<int64_t>(std::floor(date)) + 109205;
  if (days < 0) throw EConvertError(L"invalid date");
  // A FILETIME counts steps of 100 ns, 864000000000 to a day. Date 1.5 gives day 109206, midnight
  // of 31 December 1899: the half day is dropped.
  uint64_t ticks = static_cast<uint64_t>(days) * 864000000000ull;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) throw EOSError(GetLastError());
  return st;
}

// The text is 38 characters long, so 40 leaves room for the terminator.
std::wstring GuidText(const GUID& g) {
  wchar_t buf[40];
  std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), unsigned(g.Data2), unsigned(g.Data3),
                unsigned(g.Data4[0]), unsigned(g.Data4[1]), unsigned(g.Data4[2]),
                unsigned(g.Data4[3]), unsigned(g.Data4[4]), unsigned(g.Data4[5]),
                unsigned(g.Data4[6]), unsigned(g.Data4[7]));
  return buf;
}

std::wstring AnsiText(const char* s) {
  if (!s || !*s) return std::wstring();
  int len = static_cast<int>(std::strlen(s));
  // The first call only measures. As the length is passed explicitly, n leaves out the terminator
  // and the text gets no trailing NUL.
  int n = MultiByteToWideChar(CP_ACP, 0, s, len, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s, len, text.data(), n);
  return text;
}

}  // namespace

HRESULT PropValueToText(const PROPVARIANT& value, std::wstring& text) {
  // Null string and GUID pointers below leave this empty text in place and still give S_OK.
  text.clear();
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: break;
    case VT_I2: text = SignedText(value.iVal); break;
    case VT_I4: text = SignedText(value.lVal); break;
    case VT_R4: text = FloatText(static_cast<double>(value.fltVal)); break;
    case VT_R8: text = FloatText(value.dblVal); break;
    // Currency is an integer in units of 1/10000: 12345 becomes 1.2345.
    case VT_CY: text = FloatText(static_cast<double>(value.cyVal.int64) / 10000.0); break;
    case VT_DATE: text = FormatRegionalShortDate(DateFromOleDate(value.date)); break;
    case VT_BSTR:
      if (value.bstrVal) text = value.bstrVal;  // up to the first NUL
      break;
    case VT_ERROR: text = SignedText(value.scode); break;
    case VT_BOOL: text = value.boolVal != 0 ? L"True" : L"False"; break;
    case VT_I1: text = SignedText(value.cVal); break;
    case VT_UI1: text = UnsignedText(value.bVal); break;
    case VT_UI2: text = UnsignedText(value.uiVal); break;
    case VT_UI4: text = UnsignedText(value.ulVal); break;
    case VT_I8: text = SignedText(value.hVal.QuadPart); break;
    case VT_UI8: text = UnsignedText(value.uhVal.QuadPart); break;
    case VT_LPSTR: text = AnsiText(value.pszVal); break;
    case VT_LPWSTR:
      if (value.pwszVal) text = value.pwszVal;
      break;
    case VT_FILETIME: {
      SYSTEMTIME st;
      if (!FileTimeToSystemTime(&value.filetime, &st)) throw EOSError(GetLastError());
      if (st.wYear > 9999) throw EConvertError(L"date beyond the year 9999");
      text = FormatRegionalShortDate(st);
      // Milliseconds count as well, so half a second past midnight still shows a time.
      if (!IsMidnight(st)) text += L" " + FormatRegionalLongTime(st);
      break;
    }
    case VT_CLSID:
      if (value.puuid) text = GuidText(*value.puuid);
      break;
    default: return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT ClearPropValue(PROPVARIANT* value) {
  switch (value->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME: break;
    case VT_BSTR:
      // The BSTR is the one accepted type that owns memory; SysFreeString takes a null pointer.
      // The other types need no more than the new tag below.
      SysFreeString(value->bstrVal);
      value->bstrVal = nullptr;
      break;
    default: return E_INVALIDARG;
  }
  value->vt = VT_EMPTY;
  return S_OK;
}
