// The one clock of the system: the backend's monotonic milliseconds, or a
// manual value that tests move.
#include <atomic>

#include "XOs.h"
#include "XOsClockSource.h"

// Zero selects the monotonic source and nonzero the manual value, which is used only while this
// switch is set.
static std::atomic<int> s_bManual(0);
static std::atomic<uint64_t> s_uManualMilliseconds(0);

static uint64_t NowMilliseconds()
{
    if (s_bManual.load(std::memory_order_acquire))
        return s_uManualMilliseconds.load(std::memory_order_acquire);
    return XOsMonotonicMilliseconds();
}

int64_t XOsTimeSeconds()
{
    // Whole seconds, rounded down: 2500 ms gives the base plus 2.
    return XOS_TIME_BASE_SECONDS + (int64_t)(NowMilliseconds() / 1000u);
}

int64_t XOsTimeMilliseconds()
{
    return XOS_TIME_BASE_SECONDS * 1000 + (int64_t)NowMilliseconds();
}

uint32_t XOsTickCount()
{
    // Keeps the low 32 bits, so intervals must be taken by unsigned subtraction, which stays right
    // across the wrap.
    return (uint32_t)NowMilliseconds();
}

void XOsClockSetManual(uint64_t uMilliseconds)
{
    s_uManualMilliseconds.store(uMilliseconds, std::memory_order_release);
    // Set after the value: a thread that sees the switch on also sees the value stored above.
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

uint64_t XOsRealMilliseconds()
{
    return XOsMonotonicMilliseconds();
}
