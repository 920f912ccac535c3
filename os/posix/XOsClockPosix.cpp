// The clock's monotonic source, and sleeping, on POSIX.
#include <errno.h>
#include <sched.h>
#include <time.h>

#include "XOs.h"
#include "XOsClockSource.h"

uint64_t XOsMonotonicMilliseconds()
{
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (uint64_t)Now.tv_sec * 1000u + (uint64_t)Now.tv_nsec / 1000000u;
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
    while (nanosleep(&Left, &Left) != 0 && errno == EINTR)
    {
    }
}
