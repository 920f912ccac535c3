// What each backend gives the clock: milliseconds from the system's
// monotonic count (never the calendar, so that a wall clock set back cannot
// stall a timeout), 64 bits wide.
#ifndef XOS_CLOCK_SOURCE_H
#define XOS_CLOCK_SOURCE_H

#include <stdint.h>

uint64_t XOsMonotonicMilliseconds();

#endif
