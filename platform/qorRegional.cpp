/*
 * Formats dates, times and the decimal separator for display. On Windows the user's locale
 * decides, and a failing call gives an empty date or time, or "." as the separator. Elsewhere the
 * formats are fixed.
 */
#include "platform/qorRegional.h"

#include <cstdio>

#ifdef _WIN32

namespace {

// The first call, with no buffer, returns the length needed, terminating null included; the second
// fills the text, and the null is cut off again. For "9:05:07 AM" n is 11 and the text keeps 10
// characters.
std::wstring FromBuffer(int (*fill)(const SYSTEMTIME&, wchar_t*, int), const SYSTEMTIME& time) {
  int n = fill(time, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(n), L'\0');
  n = fill(time, text.data(), n);
  text.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return text;
}

}  // namespace

std::wstring RegionalDecimalSeparator() {
  // Read once, on first use.
  static const std::wstring separator = [] {
    wchar_t buf[8] = {0};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, 8) <= 0)
      return std::wstring(L".");
    return std::wstring(buf);
  }();
  return separator;
}

std::wstring FormatRegionalShortDate(const SYSTEMTIME& time) {
  return FromBuffer(
      [](const SYSTEMTIME& t, wchar_t* buf, int n) {
        return GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, buf, n);
      },
      time);
}

std::wstring FormatRegionalLongTime(const SYSTEMTIME& time) {
  return FromBuffer(
      [](const SYSTEMTIME& t, wchar_t* buf, int n) {
        // With no format string and no flags, the locale's own time format applies.
        return GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, buf, n);
      },
      time);
}

#else

// Without a Windows locale database the formats are those of a US English
// Windows, the default of the Windows host as well: M/d/yyyy and h:mm:ss tt.

std::wstring RegionalDecimalSeparator() { return L"."; }

std::wstring FormatRegionalShortDate(const SYSTEMTIME& time) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%u/%u/%04u", unsigned(time.wMonth), unsigned(time.wDay),
                unsigned(time.wYear));
  return buf;
}

std::wstring FormatRegionalLongTime(const SYSTEMTIME& time) {
  wchar_t buf[32];
  // Hours 0 and 12 both leave 0 and show as 12: 0:05 becomes 12:05 AM, while 13:05 becomes 1:05
  // PM.
  unsigned hour12 = time.wHour % 12 == 0 ? 12 : time.wHour % 12;
  std::swprintf(buf, 32, L"%u:%02u:%02u %ls", hour12, unsigned(time.wMinute),
                unsigned(time.wSecond), time.wHour < 12 ? L"AM" : L"PM");
  return buf;
}

#endif
