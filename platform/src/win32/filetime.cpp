// FILETIME (100 ns since 1601-01-01 UTC) <-> SYSTEMTIME in the proleptic Gregorian calendar, with
// every field checked. FILETIME values with the high bit set are invalid, as on Windows.
#include <cstdint>
#include <ctime>

#include "win32/calendar.h"
#include "win32/fail.h"
#include "win32/win32.h"

namespace {

constexpr uint64_t kTicksPerMs = 10000;
// The ull suffix keeps the product in 64 bits: a day is 864000000000 ticks, far beyond 32 bits.
constexpr uint64_t kTicksPerDay = 86400ull * 1000 * kTicksPerMs;
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;
// 1601-01-01 to 1970-01-01 in 100 ns ticks.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t value_of(const FILETIME* ft) {
    return (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

}  // namespace

extern "C" BOOL CSP_FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    return trv::guarded([&] {
        if (lpFileTime == nullptr || lpSystemTime == nullptr) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        uint64_t v = value_of(lpFileTime);
        if (v > kMaxFileTime) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        // The check above bounds this to 10675199 days, so the signed cast loses nothing and the
        // year fits a WORD.
        int64_t days = static_cast<int64_t>(v / kTicksPerDay);
        // The division drops the part below a millisecond, so converting back can give a value up
        // to 9999 ticks smaller.
        uint64_t ms = (v % kTicksPerDay) / kTicksPerMs;
        const trv::calendar::Civil date =
            trv::calendar::civil_from_days(days + trv::calendar::kFileTimeEpochDays);
        SYSTEMTIME st;
        st.wYear = static_cast<WORD>(date.year);
        st.wMonth = static_cast<WORD>(date.month);
        st.wDay = static_cast<WORD>(date.day);
        // Sunday is 0. For 1970-01-01, days is 134774 and 134775 % 7 = 4, a Thursday.
        st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
        st.wHour = static_cast<WORD>(ms / 3600000);
        st.wMinute = static_cast<WORD>(ms / 60000 % 60);
        st.wSecond = static_cast<WORD>(ms / 1000 % 60);
        st.wMilliseconds = static_cast<WORD>(ms % 1000);
        *lpSystemTime = st;
        return true;
    });
}

extern "C" BOOL CSP_SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    return trv::guarded([&] {
        if (lpSystemTime == nullptr || lpFileTime == nullptr) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        const SYSTEMTIME& st = *lpSystemTime;
        // wDayOfWeek is ignored, as on Windows.
        if (st.wYear < 1601 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
            st.wDay > trv::calendar::days_in_month(st.wYear, st.wMonth) || st.wHour > 23 ||
            st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        // The year check above keeps this difference at 0 or more, so the cast to unsigned cannot
        // wrap.
        uint64_t days =
            static_cast<uint64_t>(trv::calendar::days_from_civil(st.wYear, st.wMonth, st.wDay) -
                                  trv::calendar::kFileTimeEpochDays);
        uint64_t ms = ((st.wHour * 60ull + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
        // The latest representable time lies in year 30828; WORD years reach 65535.
        if (days > kMaxFileTime / kTicksPerDay ||
            days * kTicksPerDay > kMaxFileTime - ms * kTicksPerMs) {
            // The day test comes first so that the multiplication cannot overflow, and the time of
            // day is subtracted from the limit rather than added to the product. On the last day,
            // 10675199, times up to 02:48:05.477 still pass.
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        uint64_t v = days * kTicksPerDay + ms * kTicksPerMs;
        lpFileTime->dwLowDateTime = static_cast<DWORD>(v);
        lpFileTime->dwHighDateTime = static_cast<DWORD>(v >> 32);
        return true;
    });
}

// FILETIME values compare as unsigned 64-bit numbers. A null argument is refused with the last
// error ERROR_INVALID_PARAMETER and the result 0.
extern "C" LONG CSP_CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    // Equal times also give 0, so the result alone does not tell a refused call from a match.
    if (lpFileTime1 == nullptr || lpFileTime2 == nullptr) {
        CSP_SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint64_t a = value_of(lpFileTime1);
    uint64_t b = value_of(lpFileTime2);
    // The values are compared, not subtracted, because a 64-bit difference need not fit the result
    // or keep its sign there.
    return a < b ? -1 : a > b ? 1 : 0;
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime == nullptr) {
        CSP_SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds become 10000000 ticks each and nanoseconds are cut to whole ticks: one second after
    // 1970-01-01 gives 116444736010000000.
    uint64_t v = kUnixEpochTicks + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(v);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(v >> 32);
}
