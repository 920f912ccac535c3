// The URL splitter where WinINet is not at hand: the contract of
// InternetCrackUrlW with fixed buffers, as the downloader uses it.
#include <string.h>

#include "XOs.h"
#include "XOsPosixErrors.h"
#include "XOsUrl.h"

// Folds A to Z only, whatever the locale; other UTF-16 units pass unchanged.
static QZWCHAR ToLowerAscii(QZWCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (QZWCHAR)(c - 'A' + 'a') : c;
}

// Only pszText is folded, so pszWord must be lower case. Comparing lengths first keeps "http" from
// matching "https", and pszText needs no terminator.
static int EqualsNoCase(const QZWCHAR* pszText, size_t uLength, const char* pszWord)
{
    size_t uWord = strlen(pszWord);
    if (uLength != uWord)
        return 0;
    for (size_t i = 0; i < uLength; ++i)
    {
        if (ToLowerAscii(pszText[i]) != (QZWCHAR)pszWord[i])
            return 0;
    }
    return 1;
}

// An unknown scheme gives 0, which XOsCrackUrl stores as the port while still succeeding.
static int DefaultPort(const QZWCHAR* pszScheme, size_t uLength)
{
    if (EqualsNoCase(pszScheme, uLength, "http"))
        return 80;
    if (EqualsNoCase(pszScheme, uLength, "https"))
        return 443;
    if (EqualsNoCase(pszScheme, uLength, "ftp"))
        return 21;
    return 0;
}

int XOsCrackUrl(const QZWCHAR* pszUrl, size_t uUrlLength, XOsUrlComponents* pComponents)
{
    // Declared ahead of the first goto, because C++ allows no jump past an initialisation.
    unsigned int uError = XOS_ERROR_INVALID_PARAMETER;
    size_t uPathEnd = 0;
    XOsUrlSpans Spans;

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

    // Reported by whichever of the three copies below fails.
    uError = XOS_ERROR_INSUFFICIENT_BUFFER;
    if (!XOsCopyUrlComponent(pComponents->wszScheme, XOS_URL_SCHEME_LEN, pszUrl, Spans.uSchemeEnd))
        goto Exit0;
    if (!XOsCopyUrlComponent(pComponents->wszHostName, XOS_URL_HOST_LEN, pszUrl + Spans.uHostBegin,
                             Spans.uHostEnd - Spans.uHostBegin))
        goto Exit0;

    // The path keeps its query; the fragment never goes to a server.
    uPathEnd = Spans.uAuthorityEnd;
    while (uPathEnd < Spans.uLength && pszUrl[uPathEnd] != '#')
        ++uPathEnd;
    if (!XOsCopyUrlComponent(pComponents->wszUrlPath, XOS_URL_PATH_LEN, pszUrl + Spans.uAuthorityEnd,
                             uPathEnd - Spans.uAuthorityEnd))
        goto Exit0;

    pComponents->nPort = Spans.bPort ? Spans.nPort : DefaultPort(pszUrl, Spans.uSchemeEnd);
    return 1;

Exit0:
    // Clears components copied before the failure, so the caller never sees a half-filled result.
    memset(pComponents, 0, sizeof(*pComponents));
    XOsSetLastError(uError);
    return 0;
}
