// printf-style formatting of wide text into a fixed buffer, with
// fits-or-fails semantics: the result either fits the buffer with its
// terminating zero, or the call fails.
#ifndef XWIDEFORMAT_H
#define XWIDEFORMAT_H

#include <stdarg.h>
#include <stddef.h>

#include "QZTypes.h"

// Conversions: %s and %ls and %ws take a wide (QZWCHAR) string, %hs a narrow
// one; %d %i %u %x %X with the l, ll and I64 size prefixes; %c (wide); %%.
// Flags "-", "0", a width and a precision are understood.
// Returns the number of code units written without the terminating zero,
// or -1 when the result (with its zero) does not fit in uCount code units.
// On failure the buffer holds an empty string when uCount > 0.
int XWFormat(QZWCHAR* pszBuffer, size_t uCount, const QZWCHAR* pszFormat, ...);
int XWFormatV(QZWCHAR* pszBuffer, size_t uCount, const QZWCHAR* pszFormat, va_list args);

#endif
