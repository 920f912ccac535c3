// The clock's monotonic source, the local calendar time, and sleeping, on
// POSIX.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include "XOs.h"
#include "XOsClockSource.h"

// Reads the system's clocks and sleeps out whole intervals. Elapsed time comes from the monotonic
// clock, which setting the date does not move; calendar time comes from the real-time clock.
uint64_t XOsMonotonicMilliseconds()
{
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (uint64_t)Now.tv_sec * 1000u + (uint64_t)Now.tv_nsec / 1000000u;
}

void XOsGetLocalTime(XOsLocalTime* pTime)
{
    struct timespec Now;
    struct tm Local;
    clock_gettime(CLOCK_REALTIME, &Now);
    time_t tNow = Now.tv_sec;
    if (!localtime_r(&tNow, &Local))
        memset(&Local, 0, sizeof(Local));
    // tm_year counts from 1900 and tm_mon from 0, so a failed conversion, zeroed above, yields
    // year 1900, month 1, day 0.
    pTime->nYear = Local.tm_year + 1900;
    pTime->nMonth = Local.tm_mon + 1;
    pTime->nDay = Local.tm_mday;
    pTime->nHour = Local.tm_hour;
    pTime->nMinute = Local.tm_min;
    pTime->nSecond = Local.tm_sec;
    pTime->nMillisecond = (int)(Now.tv_nsec / 1000000);
}

void XOsSleep(unsigned int uMilliseconds)
{
    // Sleep(0) gives up the rest of the time slice.
    if (uMilliseconds == 0)
    {
        sched_yield();
        return;
    }
    struct timespec Left;
    Left.tv_sec = uMilliseconds / 1000u;
    Left.tv_nsec = (long)(uMilliseconds % 1000u) * 1000000L;
    // An interrupted nanosleep stores the remaining time in Left, so the repeat sleeps only the
    // rest.
    while (nanosleep(&Left, &Left) != 0 && errno == EINTR)
    {
    }
}
