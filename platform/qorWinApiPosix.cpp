// Our own implementation of the Windows API slice of qorWinApi.h, for hosts
// that are not Windows.
#ifndef _WIN32

#include "platform/qorWinApi.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

// Kept per thread, so a failure in one thread cannot overwrite the code another is about to read.
// The calls here that succeed do not clear it, so it means something only straight after a
// reported failure.
thread_local DWORD gLastError = 0;

// The mutex lives inside the caller's CRITICAL_SECTION, which therefore must stay at one address
// from initialisation to deletion.
pthread_mutex_t* MutexOf(CRITICAL_SECTION* cs) {
  // Stops the build where the host's mutex is larger than Storage; initialising it would otherwise
  // write past the structure.
  static_assert(sizeof(pthread_mutex_t) <= sizeof(cs->Storage), "lock storage");
  return reinterpret_cast<pthread_mutex_t*>(cs->Storage);
}

const uint16_t kCp1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
    0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB,
    0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
    0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

const uint16_t kCp866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B,
    0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433,
    0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
    0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

const wchar_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence starting at src[i]. Returns the character and
// advances i past it; an ill-formed sequence yields U+FFFD and advances past
// its maximal valid prefix (at least one byte).
wchar_t DecodeUtf8(const unsigned char* src, size_t len, size_t& i) {
  // Reads without a check: the caller guarantees i < len.
  unsigned char b = src[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t need;
  uint32_t cp;
  // The range allowed for the next continuation byte. Some lead bytes narrow it, for the second
  // byte only.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a character below U+0800.
    if (b == 0xE0) lo = 0xA0;
    // Keeps out the surrogates, U+D800 to U+DFFF.
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    // F0 followed by less than 90 would be an overlong form of a character below U+10000.
    if (b == 0xF0) lo = 0x90;
    // Anything higher would exceed U+10FFFF, the last code point.
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  // The lead byte is consumed before any check can fail, so the loop in Decode advances even on
  // bad input.
  ++i;
  for (size_t k = 0; k < need; ++k) {
    if (i >= len) return kReplacement;
    unsigned char c = src[i];
    // The offending byte is not consumed and starts the next sequence: E2 82 41 gives one U+FFFD
    // and then 'A'.
    if (c < lo || c > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC builds 0x02, then 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return static_cast<wchar_t>(cp);
}

// Decodes into out (when not null, up to cap characters); returns the full
// length of the result.
size_t Decode(UINT codePage, const unsigned char* src, size_t len, wchar_t* out, size_t cap) {
  size_t n = 0;
  size_t i = 0;
  while (i < len) {
    wchar_t ch;
    if (codePage == CP_UTF8) {
      ch = DecodeUtf8(src, len, i);
    } else {
      unsigned char b = src[i++];
      if (b < 0x80 || codePage == 28591)
        ch = b;
      else if (codePage == 866)
        ch = kCp866High[b - 0x80];
      else
        ch = kCp1252High[b - 0x80];
    }
    if (out && n < cap) out[n] = ch;
    ++n;
  }
  return n;
}

// Maps one character to one character, so text keeps its length. Covers Latin up to U+017F, basic
// Greek and Cyrillic; the rest comes back unchanged.
wchar_t LowerChar(wchar_t c) {
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t, not a char: each value is a code unit
  uint32_t u = static_cast<uint32_t>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<wchar_t>(u + 32);
  if (u < 0xC0) return c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (u <= 0xDE) return u == 0xD7 ? c : static_cast<wchar_t>(u + 32);
  if (u >= 0x100 && u <= 0x17F) {
    if (u == 0x130) return L'i';
    if (u == 0x178) return static_cast<wchar_t>(0xFF);
    // Capitals and small letters alternate in this block, but which of them is odd changes along
    // the way: 0x139 pairs with 0x13A, while 0x14A pairs with 0x14B.
    bool oddRange = (u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E);
    bool evenRange = (u <= 0x137 && u != 0x130) || (u >= 0x14A && u <= 0x177);
    if (oddRange && (u & 1)) return static_cast<wchar_t>(u + 1);
    if (evenRange && !(u & 1)) return static_cast<wchar_t>(u + 1);
    return c;
  }
  if (u >= 0x391 && u <= 0x3AB && u != 0x3A2) return static_cast<wchar_t>(u + 32);
  if (u == 0x386) return static_cast<wchar_t>(0x3AC);
  if (u >= 0x388 && u <= 0x38A) return static_cast<wchar_t>(u + 37);
  if (u == 0x38C) return static_cast<wchar_t>(0x3CC);
  if (u == 0x38E || u == 0x38F) return static_cast<wchar_t>(u + 63);
  if (u >= 0x410 && u <= 0x42F) return static_cast<wchar_t>(u + 32);
  if (u >= 0x400 && u <= 0x40F) return static_cast<wchar_t>(u + 80);
  return c;
}

struct BstrHeader {
  uint32_t ByteLength;
};

// Lays out a 4-byte length, the text and a zero wchar_t in one block, and returns the address of
// the text. Null bytes give zeroed text of the asked length.
BSTR AllocBstr(const void* bytes, size_t byteLength) {
  // Keeps the length within the 32-bit prefix.
  if (byteLength > 0xFFFFFFF0u) return nullptr;
  size_t total = sizeof(BstrHeader) + byteLength + sizeof(wchar_t);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  uint32_t len32 = static_cast<uint32_t>(byteLength);
  std::memcpy(block, &len32, sizeof(len32));
  unsigned char* text = block + sizeof(BstrHeader);
  if (bytes)
    std::memcpy(text, bytes, byteLength);
  else
    std::memset(text, 0, byteLength);
  // The terminator is not counted in the prefix, and is written even for an empty string.
  std::memset(text + byteLength, 0, sizeof(wchar_t));
  return reinterpret_cast<BSTR>(text);
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A CRITICAL_SECTION may be entered again by the thread that holds it; a default mutex could
  // deadlock there. Each entry needs its own leave.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(MutexOf(cs), &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(MutexOf(cs)); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_trylock(MutexOf(cs)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(MutexOf(cs)); }

void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(MutexOf(cs)); }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dest,
                        int destLen) {
  (void)flags;
  if (codePage == CP_ACP) codePage = 1252;
  if (codePage != CP_UTF8 && codePage != 1252 && codePage != 866 && codePage != 28591) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!src || srcLen == 0 || srcLen < -1 || destLen < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  const auto* bytes = reinterpret_cast<const unsigned char*>(src);
  size_t need = Decode(codePage, bytes, len, nullptr, 0);
  if (need > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (destLen == 0) return static_cast<int>(need);
  if (!dest || static_cast<size_t>(destLen) < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  Decode(codePage, bytes, len, dest, need);
  return static_cast<int>(need);
}

DWORD CharLowerBuffW(LPWSTR text, DWORD length) {
  if (!text) return 0;
  // Works in place on exactly length characters and does not stop at a zero.
  for (DWORD i = 0; i < length; ++i) text[i] = LowerChar(text[i]);
  return length;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return AllocBstr(text, std::wcslen(text) * sizeof(wchar_t));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  return AllocBstr(text, static_cast<size_t>(length) * sizeof(wchar_t));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocBstr(bytes, length); }

void SysFreeString(BSTR s) {
  // The allocation starts at the prefix, so the pointer must step back to it; only strings made by
  // AllocBstr fit.
  if (s) std::free(reinterpret_cast<unsigned char*>(s) - sizeof(BstrHeader));
}

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t len;
  std::memcpy(&len, reinterpret_cast<unsigned char*>(s) - sizeof(BstrHeader), sizeof(len));
  return len;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(wchar_t); }

DWORD GetTickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

DWORD GetLastError() { return gLastError; }

void SetLastError(DWORD code) { gLastError = code; }

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* st) {
  if (!fileTime || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t t = (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  if (t > 0x7FFFFFFFFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ms = t / 10000u;
  uint64_t days = ms / 86400000u;
  uint64_t msOfDay = ms % 86400000u;
  // 1 January 1601 was a Monday.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  // Civil date from a day count, with days counted from 1 March of year 0
  // of a 400-year cycle that starts in 1600.
  int64_t z = static_cast<int64_t>(days) + 306;  // 1601-01-01 is day 306 after 1600-03-01
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400 + 1600;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wHour = static_cast<WORD>(msOfDay / 3600000u);
  st->wMinute = static_cast<WORD>(msOfDay / 60000u % 60u);
  st->wSecond = static_cast<WORD>(msOfDay / 1000u % 60u);
  st->wMilliseconds = static_cast<WORD>(msOfDay % 1000u);
  return TRUE;
}

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect) {
  if (address || !(type & MEM_COMMIT) || protect != PAGE_READWRITE || size == 0) {
    gLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // A page before the block holds its length, for VirtualFree.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) {
    gLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  const size_t length = size + page;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    gLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  // Large pages where the system offers them: a buffer filled once from
  // start to end costs one fault per 2 MiB, not per 4 KiB.
  madvise(p, length, MADV_HUGEPAGE);
#endif
  *static_cast<size_t*>(p) = length;
  return static_cast<char*>(p) + page;
}

BOOL VirtualFree(void* address, size_t size, DWORD type) {
  if (!address || size != 0 || type != MEM_RELEASE) {
    gLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* start = static_cast<char*>(address) - page;
  return munmap(start, *reinterpret_cast<size_t*>(start)) == 0 ? TRUE : FALSE;
}

#endif  // !_WIN32
