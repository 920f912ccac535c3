// Zero-terminated UTF-16 strings: length and the one order of names.
#ifndef XWIDESTRING_H
#define XWIDESTRING_H

#include <stddef.h>
#include <stdint.h>

#include "QZTypes.h"

// Length of a zero-terminated wide string, in code units.
inline size_t QZWcsLen(const QZWCHAR* psz)
{
    size_t n = 0;
    while (psz[n])
        ++n;
    return n;
}

// Ordinal order of UTF-16 code units; a prefix sorts first.
struct XWideNameLess
{
    bool operator()(const QZWCHAR* pszLeft, const QZWCHAR* pszRight) const
    {
        while (*pszLeft && *pszLeft == *pszRight)
        {
            ++pszLeft;
            ++pszRight;
        }
        return (uint16_t)*pszLeft < (uint16_t)*pszRight;
    }
};

#endif
