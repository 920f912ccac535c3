// The URL splitter's checks that every backend shares; the split itself is
// the backend's XOsSplitUrl.
#include "XOsUrl.h"

#include <string.h>

#include "XOs.h"

// The ranges are spelled out because isalpha and isdigit follow the locale and are defined only
// for unsigned char values and EOF, while these units are wider.
static int IsAsciiAlpha(QZWCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int IsAsciiDigit(QZWCHAR c)
{
    return c >= '0' && c <= '9';
}

int XOsCopyUrlComponent(QZWCHAR* pszTarget, size_t uTargetSize, const QZWCHAR* pszSource, size_t uLength)
{
    // The size counts units with the zero: 5 units need a target of 6. On failure the target stays
    // as it was.
    if (uLength + 1 > uTargetSize)
        return 0;
    memcpy(pszTarget, pszSource, uLength * sizeof(QZWCHAR));
    pszTarget[uLength] = 0;
    return 1;
}

int XOsScanUrl(const QZWCHAR* pszUrl, size_t uUrlLength, XOsUrlSpans* pSpans, unsigned int* puError)
{
    XOsUrlSpans Spans;
    size_t uPos = 0;

    memset(&Spans, 0, sizeof(Spans));
    *puError = XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME;

    // The bound is tested before the unit is read, so a counted URL needs no zero behind it.
    while ((uUrlLength == 0 || Spans.uLength < uUrlLength) && pszUrl[Spans.uLength])
        ++Spans.uLength;

    // scheme "://": a letter, then letters, digits, "+", "-" or ".".
    if (Spans.uLength == 0 || !IsAsciiAlpha(pszUrl[0]))
        return 0;
    Spans.uSchemeEnd = 1;
    while (Spans.uSchemeEnd < Spans.uLength &&
           (IsAsciiAlpha(pszUrl[Spans.uSchemeEnd]) || IsAsciiDigit(pszUrl[Spans.uSchemeEnd]) ||
            pszUrl[Spans.uSchemeEnd] == '+' || pszUrl[Spans.uSchemeEnd] == '-' || pszUrl[Spans.uSchemeEnd] == '.'))
        ++Spans.uSchemeEnd;
    // The length test comes first and keeps the three reads inside the URL.
    if (Spans.uSchemeEnd + 3 > Spans.uLength || pszUrl[Spans.uSchemeEnd] != ':' ||
        pszUrl[Spans.uSchemeEnd + 1] != '/' || pszUrl[Spans.uSchemeEnd + 2] != '/')
        return 0;

    // Authority: up to the path, the query or the fragment. user:password@
    // ends at the last "@".
    Spans.uAuthorityBegin = Spans.uSchemeEnd + 3;
    Spans.uAuthorityEnd = Spans.uAuthorityBegin;
    while (Spans.uAuthorityEnd < Spans.uLength && pszUrl[Spans.uAuthorityEnd] != '/' &&
           pszUrl[Spans.uAuthorityEnd] != '?' && pszUrl[Spans.uAuthorityEnd] != '#')
        ++Spans.uAuthorityEnd;
    Spans.uHostBegin = Spans.uAuthorityBegin;
    // Only the authority is searched, so an "@" in the path or query does not move the host.
    for (uPos = Spans.uAuthorityBegin; uPos < Spans.uAuthorityEnd; ++uPos)
    {
        if (pszUrl[uPos] == '@')
            Spans.uHostBegin = uPos + 1;
    }

    // The port follows the last ":" that is not inside an [IPv6] literal.
    Spans.uHostEnd = Spans.uAuthorityEnd;
    // Going backwards, "[::1]:80" meets the port's colon first, while "[::1]" stops at the bracket
    // and keeps its colons in the host.
    for (uPos = Spans.uAuthorityEnd; uPos > Spans.uHostBegin; --uPos)
    {
        QZWCHAR c = pszUrl[uPos - 1];
        if (c == ']')
            break;
        if (c == ':')
        {
            Spans.uHostEnd = uPos - 1;
            break;
        }
    }

    *puError = XOS_ERROR_INTERNET_INVALID_URL;
    if (Spans.uHostEnd == Spans.uHostBegin)
        return 0;
    // "host:" alone keeps the scheme's default port.
    if (Spans.uHostEnd + 1 < Spans.uAuthorityEnd)
    {
        long nValue = 0;
        for (uPos = Spans.uHostEnd + 1; uPos < Spans.uAuthorityEnd; ++uPos)
        {
            if (!IsAsciiDigit(pszUrl[uPos]))
                return 0;
            nValue = nValue * 10 + (pszUrl[uPos] - '0');
            // Tested after each digit, so that nValue never exceeds 655359 and a long row of
            // digits cannot overflow it.
            if (nValue > 65535)
                return 0;
        }
        Spans.bPort = 1;
        Spans.nPort = (int)nValue;
    }

    *puError = 0;
    *pSpans = Spans;
    return 1;
}

// Success leaves the last error alone; a failure sets it and leaves the components zeroed.
int XOsCrackUrl(const QZWCHAR* pszUrl, size_t uUrlLength, XOsUrlComponents* pComponents)
{
    unsigned int uError = XOS_ERROR_INVALID_PARAMETER;
    XOsUrlSpans Spans;

    // Returns here because Exit0 writes through pComponents.
    if (!pComponents)
    {
        XOsSetLastError(XOS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    memset(pComponents, 0, sizeof(*pComponents));
    if (!pszUrl)
        goto Exit0;
    if (!XOsScanUrl(pszUrl, uUrlLength, &Spans, &uError))
        goto Exit0;
    if (!XOsSplitUrl(pszUrl, &Spans, pComponents, &uError))
        goto Exit0;
    return 1;

Exit0:
    // The split may have filled some components before it failed.
    memset(pComponents, 0, sizeof(*pComponents));
    XOsSetLastError(uError);
    return 0;
}
