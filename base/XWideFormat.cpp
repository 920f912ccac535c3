// printf-style formatting of UTF-16 text into a fixed buffer, and the
// parser of a conversion spec that the log's formatting shares. Portable:
// no calls into the OS or the C library's locale.
#include "XWideFormat.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "XUtf.h"

namespace
{

// Collects output; remembers an overflow instead of writing past the end.
struct XWideWriter
{
    // Borrowed from the caller. The writer stores no terminating zero itself; XWFormatV adds it
    // once the whole text has fitted.
    QZWCHAR* pszBuffer;
    size_t uCount;
    size_t uPos;
    // Stays set once raised: the loops here and in XWFormatV stop on it, and the call then fails
    // as a whole.
    int bOverflow;

    void Put(QZWCHAR c)
    {
        // One slot stays free for the terminating zero.
        if (uPos + 1 >= uCount)
        {
            // With uCount 4, three units are stored; the fourth finds uPos at 3, and 3 + 1 >= 4
            // refuses it.
            bOverflow = 1;
            return;
        }
        pszBuffer[uPos++] = c;
    }

    void Repeat(QZWCHAR c, size_t uTimes)
    {
        // Testing the overflow on each turn keeps a huge width from spinning: "%2000000000d" ends
        // as soon as the buffer is full.
        for (size_t i = 0; i < uTimes && !bOverflow; ++i)
            Put(c);
    }
};

// Pads text of uLength units to the field width.
void PutPadded(XWideWriter& Out, const XFormatSpec& Spec, const QZWCHAR* pszText, size_t uLength)
{
    // The test for a positive width comes before the cast, since -1 (no width) would turn into an
    // enormous size_t. Width 5 with 3 units of text gives a pad of 2; text longer than the width
    // is never cut.
    size_t uPad = (Spec.nWidth > 0 && (size_t)Spec.nWidth > uLength) ? (size_t)Spec.nWidth - uLength : 0;
    if (!Spec.bLeft)
        Out.Repeat(Spec.bZero ? QZWCHAR('0') : QZWCHAR(' '), uPad);
    for (size_t i = 0; i < uLength && !Out.bOverflow; ++i)
        Out.Put(pszText[i]);
    if (Spec.bLeft)
        Out.Repeat(QZWCHAR(' '), uPad);
}

void PutWideString(XWideWriter& Out, const XFormatSpec& Spec, const QZWCHAR* pszText)
{
    static const QZWCHAR s_wszNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!pszText)
        pszText = s_wszNull;
    size_t uLength = 0;
    // A precision caps the length, so "%.3s" prints "hel" from "hello"; a negative one lets the
    // text run to its zero.
    while (pszText[uLength] && (Spec.nPrecision < 0 || uLength < (size_t)Spec.nPrecision))
        ++uLength;
    // Never cut a surrogate pair in half.
    if (uLength > 0 && pszText[uLength] && pszText[uLength - 1] >= 0xD800 && pszText[uLength - 1] <= 0xDBFF)
        --uLength;
    // Works on a copy of the spec, because the 0 flag must not reach text: "%05s" with "abc" gives
    // two spaces, not two zeros.
    XFormatSpec Text = Spec;
    Text.bZero = 0;
    PutPadded(Out, Text, pszText, uLength);
}

void PutNarrowString(XWideWriter& Out, const XFormatSpec& Spec, const char* pszText)
{
    if (!pszText)
        pszText = "(null)";
    // Decode first, so that width and precision count UTF-16 units.
    XWString strWide;
    // Not the raw form, so ill-formed bytes show up as U+FFFD. A two-byte sequence such as that of
    // U+00E9 counts as one unit of width.
    XUtf8ToWide(strWide, pszText, strlen(pszText), 0);
    PutWideString(Out, Spec, strWide.c_str());
}

// Lays a number out as pad, prefix, zeros and digits, with each part's length worked out before
// anything is written. "%+06d" with 42 has 2 digits and a 1-unit prefix, so 3 units are missing;
// the 0 flag turns them into zeros and the result is "+00042".
void PutInteger(XWideWriter& Out, const XFormatSpec& Spec, uint64_t uMagnitude, int bNegative, int bSigned,
                unsigned int uBase, int bUpper)
{
    const char* pszDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Base 8 is the longest case: 64 bits take 22 octal digits, so 32 slots hold any value.
    QZWCHAR wszDigits[32];
    size_t uDigits = 0;
    // Digits come out lowest first and are written backwards at the end. Zero yields none here;
    // its "0" comes from the least digit count below.
    while (uMagnitude)
    {
        wszDigits[uDigits++] = (QZWCHAR)pszDigits[uMagnitude % uBase];
        uMagnitude /= uBase;
    }

    // The C rules: precision is the least number of digits, and a zero with
    // precision 0 prints no digits at all.
    size_t uMinDigits = Spec.nPrecision >= 0 ? (size_t)Spec.nPrecision : 1;
    // "%.5d" with 42 gets 3 zeros. "%d" with 0 gets 1 zero and no digits, which prints "0".
    size_t uZeros = uMinDigits > uDigits ? uMinDigits - uDigits : 0;

    QZWCHAR wszPrefix[2];
    size_t uPrefix = 0;
    if (bSigned)
    {
        // The minus sign wins over the + flag, and + wins over the space flag.
        if (bNegative)
            wszPrefix[uPrefix++] = '-';
        else if (Spec.bPlus)
            wszPrefix[uPrefix++] = '+';
        else if (Spec.bSpace)
            wszPrefix[uPrefix++] = ' ';
    }
    else if (Spec.bAlternate && uBase == 16 && uDigits > 0)
    {
        // A zero value gets no prefix: "%#x" prints "0" for 0 and "0xff" for 255.
        wszPrefix[uPrefix++] = '0';
        wszPrefix[uPrefix++] = bUpper ? 'X' : 'x';
    }
    else if (Spec.bAlternate && uBase == 8 && uZeros == 0)
    {
        // The # flag asks octal for one leading zero, so it is added only if the precision has not
        // already supplied one: "%#o" prints "010" for 8 but a single "0" for 0.
        uZeros = 1;
    }

    size_t uLength = uPrefix + uZeros + uDigits;
    size_t uPad = (Spec.nWidth > 0 && (size_t)Spec.nWidth > uLength) ? (size_t)Spec.nWidth - uLength : 0;
    // The 0 flag pads with zeros between sign and digits, unless a
    // precision or the - flag is given.
    if (Spec.bZero && !Spec.bLeft && Spec.nPrecision < 0)
    {
        // The padding moves over to the zeros; clearing uPad keeps it from being written a second
        // time as spaces.
        uZeros += uPad;
        uPad = 0;
    }

    if (!Spec.bLeft)
        Out.Repeat(' ', uPad);
    for (size_t i = 0; i < uPrefix; ++i)
        Out.Put(wszPrefix[i]);
    Out.Repeat('0', uZeros);
    while (uDigits > 0 && !Out.bOverflow)
        Out.Put(wszDigits[--uDigits]);
    if (Spec.bLeft)
        Out.Repeat(' ', uPad);
}

template <class TChar>
int IsDigit(TChar c)
{
    return c >= '0' && c <= '9';
}

// Reads a decimal number; a value that does not fit in an int fails.
template <class TChar>
int ReadNumber(const TChar*& p, int* pnValue)
{
    // The value is at most INT_MAX before each step, so ten times it plus a digit cannot overflow
    // 64 bits. With no digit at all the result is 0 and a success, which is what makes "%.d" mean
    // precision 0.
    int64_t nValue = 0;
    while (IsDigit(*p))
    {
        nValue = nValue * 10 + (*p++ - '0');
        if (nValue > INT_MAX)
            return 0;
    }
    *pnValue = (int)nValue;
    return 1;
}

// XParseFormatSpec, for either character type.
template <class TChar>
int ParseSpec(const TChar*& p, va_list& ap, XFormatSpec* pSpec, XFormatSize* peSize)
{
    // Filled locally and copied out only at the end, so a failed parse leaves the caller's
    // structures untouched.
    XFormatSpec Spec = {0, 0, 0, 0, 0, -1, -1};
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "05" means
    // zero padding and width 5.
    for (;; ++p)
    {
        if (*p == '-')
            Spec.bLeft = 1;
        else if (*p == '0')
            Spec.bZero = 1;
        else if (*p == '+')
            Spec.bPlus = 1;
        else if (*p == ' ')
            Spec.bSpace = 1;
        else if (*p == '#')
            Spec.bAlternate = 1;
        else
            break;
    }

    if (*p == '*')
    {
        ++p;
        // Arguments are taken in the order of the spec: width, then precision, then the value
        // itself. As ap is a reference, the caller goes on from where this stops.
        int nWidth = va_arg(ap, int);
        if (nWidth < 0)
        {
            Spec.bLeft = 1;
            // -5 becomes left alignment with width 5. INT_MIN has no positive counterpart in an
            // int, so it is clamped.
            nWidth = nWidth == INT_MIN ? INT_MAX : -nWidth;
        }
        Spec.nWidth = nWidth;
    }
    else if (IsDigit(*p) && !ReadNumber(p, &Spec.nWidth))
    {
        return 0;
    }

    if (*p == '.')
    {
        ++p;
        if (*p == '*')
        {
            ++p;
            int nPrecision = va_arg(ap, int);
            Spec.nPrecision = nPrecision < 0 ? -1 : nPrecision;
        }
        else
        {
            Spec.nPrecision = 0;
            if (!ReadNumber(p, &Spec.nPrecision))
                return 0;
        }
    }

    XFormatSize eSize = XFORMAT_SIZE_DEFAULT;
    if (*p == 'h')
    {
        ++p;
        eSize = XFORMAT_SIZE_SHORT;
        if (*p == 'h')
        {
            ++p;
            eSize = XFORMAT_SIZE_CHAR;
        }
    }
    else if (*p == 'l')
    {
        ++p;
        eSize = XFORMAT_SIZE_LONG;
        if (*p == 'l')
        {
            ++p;
            eSize = XFORMAT_SIZE_LONG_LONG;
        }
    }
    else if (*p == 'w')
    {
        ++p;
        eSize = XFORMAT_SIZE_WIDE;
    }
    else if (*p == 'z')
    {
        ++p;
        eSize = XFORMAT_SIZE_SIZE_T;
    }
    else if (*p == 'j')
    {
        ++p;
        eSize = XFORMAT_SIZE_INTMAX;
    }
    else if (*p == 't')
    {
        ++p;
        eSize = XFORMAT_SIZE_PTRDIFF;
    }
    else if (*p == 'L')
    {
        ++p;
        eSize = XFORMAT_SIZE_LONG_DOUBLE;
    }
    else if (*p == 'I')
    {
        if (p[1] == '6' && p[2] == '4')
        {
            p += 3;
            eSize = XFORMAT_SIZE_LONG_LONG;
        }
        else if (p[1] == '3' && p[2] == '2')
        {
            p += 3;
            eSize = XFORMAT_SIZE_DEFAULT;
        }
        else
        {
            ++p;
            eSize = XFORMAT_SIZE_SIZE_T;
        }
    }
    *pSpec = Spec;
    *peSize = eSize;
    return 1;
}

// Writes one conversion with its argument; 0 for an unknown conversion (or
// the end of a format that ends in '%').
int PutConversion(XWideWriter& Out, QZWCHAR cConversion, const XFormatSpec& Spec, XFormatSize eSize, va_list& ap)
{
    // j, t and L are the log's alone: here they fail as an unknown
    // conversion; hh is still read as an int, printed as h gives it.
    if (eSize == XFORMAT_SIZE_INTMAX || eSize == XFORMAT_SIZE_PTRDIFF || eSize == XFORMAT_SIZE_LONG_DOUBLE)
        return 0;
    if (eSize == XFORMAT_SIZE_CHAR)
        eSize = XFORMAT_SIZE_SHORT;
    switch (cConversion)
    {
    case '%':
        // Takes no argument, and flags and width have no effect on it.
        Out.Put('%');
        return 1;

    case 's':
        if (eSize == XFORMAT_SIZE_SHORT)
            PutNarrowString(Out, Spec, va_arg(ap, const char*));
        else
            PutWideString(Out, Spec, va_arg(ap, const QZWCHAR*));
        return 1;

    case 'S':  // the opposite width, as Windows reads it
        if (eSize == XFORMAT_SIZE_LONG || eSize == XFORMAT_SIZE_WIDE)
            PutWideString(Out, Spec, va_arg(ap, const QZWCHAR*));
        else
            PutNarrowString(Out, Spec, va_arg(ap, const char*));
        return 1;

    case 'c':
    case 'C':
    {
        // Both widths travel as int.
        int nChar = va_arg(ap, int);
        QZWCHAR wszChar[2];
        if (eSize == XFORMAT_SIZE_SHORT ||
            (cConversion == 'C' && eSize != XFORMAT_SIZE_LONG && eSize != XFORMAT_SIZE_WIDE))
            wszChar[0] = (QZWCHAR)(unsigned char)nChar;
        else
            wszChar[0] = (QZWCHAR)nChar;
        wszChar[1] = 0;
        XFormatSpec Char = Spec;
        Char.bZero = 0;
        PutPadded(Out, Char, wszChar, 1);
        return 1;
    }

    case 'd':
    case 'i':
    {
        // Arguments shorter than int arrive promoted to int, so the h form reads an int and
        // narrows it: 70000 with "%hd" prints 4464. The type read must match the one passed, or
        // later arguments would be misread.
        int64_t nValue;
        if (eSize == XFORMAT_SIZE_LONG_LONG)
            nValue = va_arg(ap, long long);
        else if (eSize == XFORMAT_SIZE_LONG)
            nValue = va_arg(ap, long);
        else if (eSize == XFORMAT_SIZE_SIZE_T)
            nValue = (int64_t)va_arg(ap, ptrdiff_t);
        else if (eSize == XFORMAT_SIZE_SHORT)
            nValue = (short)va_arg(ap, int);
        else
            nValue = va_arg(ap, int);
        // Negating as unsigned gives the right magnitude even for the lowest 64-bit value, whose
        // signed negation would overflow.
        uint64_t uMagnitude = nValue < 0 ? (uint64_t)0 - (uint64_t)nValue : (uint64_t)nValue;
        PutInteger(Out, Spec, uMagnitude, nValue < 0, 1, 10, 0);
        return 1;
    }

    case 'u':
    case 'x':
    case 'X':
    case 'o':
    {
        uint64_t uValue;
        if (eSize == XFORMAT_SIZE_LONG_LONG)
            uValue = va_arg(ap, unsigned long long);
        else if (eSize == XFORMAT_SIZE_LONG)
            uValue = va_arg(ap, unsigned long);
        else if (eSize == XFORMAT_SIZE_SIZE_T)
            uValue = va_arg(ap, size_t);
        else if (eSize == XFORMAT_SIZE_SHORT)
            uValue = (unsigned short)va_arg(ap, unsigned int);
        else
            uValue = va_arg(ap, unsigned int);
        unsigned int uBase = cConversion == 'u' ? 10 : cConversion == 'o' ? 8 : 16;
        PutInteger(Out, Spec, uValue, 0, 0, uBase, cConversion == 'X');
        return 1;
    }

    default:
        // Also reached with a zero character, when the format ends inside a spec; XWFormatV then
        // fails the whole call.
        return 0;
    }
}

}  // namespace

int XParseFormatSpec(const QZWCHAR*& p, va_list& ap, XFormatSpec* pSpec, XFormatSize* peSize)
{
    return ParseSpec(p, ap, pSpec, peSize);
}

int XParseFormatSpec(const char*& p, va_list& ap, XFormatSpec* pSpec, XFormatSize* peSize)
{
    return ParseSpec(p, ap, pSpec, peSize);
}

int XWFormatV(QZWCHAR* pszBuffer, size_t uCount, const QZWCHAR* pszFormat, va_list args)
{
    // Without room for even one unit, no empty string can be left behind.
    if (!pszBuffer || uCount == 0)
        return -1;
    if (!pszFormat)
    {
        pszBuffer[0] = 0;
        return -1;
    }

    XWideWriter Out = {pszBuffer, uCount, 0, 0};
    va_list ap;
    // Parsing advances the copy, not the caller's list. The copy is also a true va_list object:
    // where that type is an array, the parameter is only a pointer and would not bind to va_list&.
    va_copy(ap, args);

    int bBad = 0;
    const QZWCHAR* p = pszFormat;
    while (*p && !Out.bOverflow && !bBad)
    {
        if (*p != '%')
        {
            Out.Put(*p++);
            continue;
        }
        ++p;

        XFormatSpec Spec;
        XFormatSize eSize;
        if (!XParseFormatSpec(p, ap, &Spec, &eSize))
        {
            bBad = 1;
            break;
        }
        QZWCHAR cConversion = *p;
        // The terminating zero is not stepped over, or the loop would read on behind the end of
        // the format.
        if (cConversion)
            ++p;
        bBad = !PutConversion(Out, cConversion, Spec, eSize, ap);
    }
    va_end(ap);

    if (Out.bOverflow || bBad || Out.uPos > (size_t)INT_MAX)
    {
        // Drops the partial text, so the caller never sees a truncated result.
        pszBuffer[0] = 0;
        return -1;
    }
    // In range, because Put always leaves one slot free.
    pszBuffer[Out.uPos] = 0;
    return (int)Out.uPos;
}

int XWFormat(QZWCHAR* pszBuffer, size_t uCount, const QZWCHAR* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    int nRetCode = XWFormatV(pszBuffer, uCount, pszFormat, args);
    va_end(args);
    return nRetCode;
}
