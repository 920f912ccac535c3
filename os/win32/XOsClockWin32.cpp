// The clock's monotonic source, the local calendar time, and sleeping, on
// Windows.
#include <windows.h>

#include "XOs.h"
#include "XOsClockSource.h"

// 64 bits, so it does not wrap like GetTickCount.
uint64_t XOsMonotonicMilliseconds()
{
    return (uint64_t)GetTickCount64();
}

void XOsGetLocalTime(XOsLocalTime* pTime)
{
    SYSTEMTIME Local;
    GetLocalTime(&Local);
    pTime->nYear = Local.wYear;
    pTime->nMonth = Local.wMonth;
    pTime->nDay = Local.wDay;
    pTime->nHour = Local.wHour;
    pTime->nMinute = Local.wMinute;
    pTime->nSecond = Local.wSecond;
    pTime->nMillisecond = Local.wMilliseconds;
}

void XOsSleep(unsigned int uMilliseconds)
{
    // Sleep(0) gives up the rest of the time slice, as the caller expects.
    Sleep(uMilliseconds);
}
