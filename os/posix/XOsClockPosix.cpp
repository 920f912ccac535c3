// The one clock of the system, and sleeping, on POSIX.
#include <atomic>

#include <errno.h>
#include <sched.h>
#include <time.h>

#include "XOs.h"

static std::atomic<int> s_bManual(0);
static std::atomic<uint64_t> s_uManualMilliseconds(0);

// The monotonic clock, never the calendar: a wall clock set back would
// otherwise stall every timeout.
static uint64_t NowMilliseconds()
{
    if (s_bManual.load(std::memory_order_acquire))
        return s_uManualMilliseconds.load(std::memory_order_acquire);

    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (uint64_t)Now.tv_sec * 1000u + (uint64_t)Now.tv_nsec / 1000000u;
}

int64_t XOsTimeSeconds()
{
    return XOS_TIME_BASE_SECONDS + (int64_t)(NowMilliseconds() / 1000u);
}

uint32_t XOsTickCount()
{
    return (uint32_t)NowMilliseconds();
}

void XOsClockSetManual(uint64_t uMilliseconds)
{
    s_uManualMilliseconds.store(uMilliseconds, std::memory_order_release);
    s_bManual.store(1, std::memory_order_release);
}

void XOsClockAdvance(uint64_t uMilliseconds)
{
    s_uManualMilliseconds.fetch_add(uMilliseconds, std::memory_order_acq_rel);
}

void XOsClockSetReal()
{
    s_bManual.store(0, std::memory_order_release);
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
