// The clock's monotonic source, and sleeping, on Windows.
#include <windows.h>

#include "XOs.h"
#include "XOsClockSource.h"

// 64 bits, so it does not wrap like GetTickCount.
uint64_t XOsMonotonicMilliseconds()
{
    return (uint64_t)GetTickCount64();
}

void XOsSleep(unsigned int uMilliseconds)
{
    // Sleep(0) gives up the rest of the time slice, as the caller expects.
    Sleep(uMilliseconds);
}
