// printf-style formatting of wide text into a fixed buffer, with
// fits-or-fails semantics: the result either fits the buffer with its
// terminating zero, or the call fails. Its parser of a conversion spec
// serves narrow formats too (the log's, duziroro/Log.cpp).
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

// The one parser of a conversion spec, for wide formats (XWFormat) and
// narrow ones (the log): what stands between a '%' and its conversion
// character.
struct XFormatSpec
{
    int bLeft;       // "-", or a negative "*" width
    int bZero;
    int bPlus;
    int bSpace;
    int bAlternate;  // "#"
    int nWidth;      // -1: none
    int nPrecision;  // -1: none (or a negative "*" precision)
};

// The size prefix, as written: each formatter reads the argument by it.
enum XFormatSize
{
    XFORMAT_SIZE_DEFAULT,      // none, or I32
    XFORMAT_SIZE_CHAR,         // hh
    XFORMAT_SIZE_SHORT,        // h
    XFORMAT_SIZE_LONG,         // l
    XFORMAT_SIZE_LONG_LONG,    // ll, I64
    XFORMAT_SIZE_SIZE_T,       // z, I
    XFORMAT_SIZE_INTMAX,       // j
    XFORMAT_SIZE_PTRDIFF,      // t
    XFORMAT_SIZE_LONG_DOUBLE,  // L
    XFORMAT_SIZE_WIDE,         // w (MSVC's %wc and %ws)
};

// Reads one spec behind its '%' (p just past it): flags, width, precision
// and size prefix, taking "*" values from ap. Leaves p on the conversion
// character; 0 for a width or precision past INT_MAX (p then stands on
// the digit behind the one that overflowed).
int XParseFormatSpec(const QZWCHAR*& p, va_list& ap, XFormatSpec* pSpec, XFormatSize* peSize);
int XParseFormatSpec(const char*& p, va_list& ap, XFormatSpec* pSpec, XFormatSize* peSize);

#endif
