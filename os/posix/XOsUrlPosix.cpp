// The URL splitter where WinINet is not at hand: the contract of
// InternetCrackUrlW with fixed buffers, as the downloader uses it.
#include <string.h>

#include "XOs.h"
#include "XOsPosixErrors.h"

static int IsAsciiAlpha(QZWCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int IsAsciiDigit(QZWCHAR c)
{
    return c >= '0' && c <= '9';
}

static QZWCHAR ToLowerAscii(QZWCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (QZWCHAR)(c - 'A' + 'a') : c;
}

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

// Copies uLength units and the zero; fails when that does not fit.
static int CopyComponent(QZWCHAR* pszTarget, size_t uTargetSize, const QZWCHAR* pszSource, size_t uLength)
{
    if (uLength + 1 > uTargetSize)
        return 0;
    memcpy(pszTarget, pszSource, uLength * sizeof(QZWCHAR));
    pszTarget[uLength] = 0;
    return 1;
}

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
    unsigned int uError = XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    size_t uLength = 0;
    size_t uPos = 0;
    size_t uSchemeEnd = 0;
    size_t uAuthorityBegin = 0;
    size_t uAuthorityEnd = 0;
    size_t uHostBegin = 0;
    size_t uHostEnd = 0;
    size_t uPathEnd = 0;
    int nPort = 0;

    if (!pComponents)
    {
        XOsSetLastError(XOS_ERROR_INVALID_PARAMETER);
        return 0;
    }
    memset(pComponents, 0, sizeof(*pComponents));
    if (!pszUrl)
    {
        uError = XOS_ERROR_INVALID_PARAMETER;
        goto Exit0;
    }

    // The given length, but never past a terminating zero; 0 means the URL
    // is zero-terminated.
    while ((uUrlLength == 0 || uLength < uUrlLength) && pszUrl[uLength])
        ++uLength;

    // scheme "://": a letter, then letters, digits, "+", "-" or ".".
    if (uLength == 0 || !IsAsciiAlpha(pszUrl[0]))
        goto Exit0;
    uSchemeEnd = 1;
    while (uSchemeEnd < uLength && (IsAsciiAlpha(pszUrl[uSchemeEnd]) || IsAsciiDigit(pszUrl[uSchemeEnd]) ||
                                    pszUrl[uSchemeEnd] == '+' || pszUrl[uSchemeEnd] == '-' ||
                                    pszUrl[uSchemeEnd] == '.'))
        ++uSchemeEnd;
    if (uSchemeEnd + 3 > uLength || pszUrl[uSchemeEnd] != ':' || pszUrl[uSchemeEnd + 1] != '/' ||
        pszUrl[uSchemeEnd + 2] != '/')
        goto Exit0;

    uError = XOS_ERROR_INSUFFICIENT_BUFFER;
    if (!CopyComponent(pComponents->wszScheme, XOS_URL_SCHEME_LEN, pszUrl, uSchemeEnd))
        goto Exit0;

    // Authority: up to the path, the query or the fragment.
    uAuthorityBegin = uSchemeEnd + 3;
    uAuthorityEnd = uAuthorityBegin;
    while (uAuthorityEnd < uLength && pszUrl[uAuthorityEnd] != '/' && pszUrl[uAuthorityEnd] != '?' &&
           pszUrl[uAuthorityEnd] != '#')
        ++uAuthorityEnd;

    // user:password@ is not asked for: skip it (the last "@" ends it).
    uHostBegin = uAuthorityBegin;
    for (uPos = uAuthorityBegin; uPos < uAuthorityEnd; ++uPos)
    {
        if (pszUrl[uPos] == '@')
            uHostBegin = uPos + 1;
    }

    // The port follows the last ":" that is not inside an [IPv6] literal.
    uHostEnd = uAuthorityEnd;
    nPort = DefaultPort(pszUrl, uSchemeEnd);
    for (uPos = uAuthorityEnd; uPos > uHostBegin; --uPos)
    {
        QZWCHAR c = pszUrl[uPos - 1];
        if (c == ']')
            break;
        if (c == ':')
        {
            uHostEnd = uPos - 1;
            break;
        }
    }

    uError = XOS_ERROR_INTERNET_INVALID_URL;
    if (uHostEnd == uHostBegin)
        goto Exit0;
    if (uHostEnd < uAuthorityEnd && uHostEnd + 1 < uAuthorityEnd)
    {
        // "host:" alone keeps the default port.
        long nValue = 0;
        for (uPos = uHostEnd + 1; uPos < uAuthorityEnd; ++uPos)
        {
            if (!IsAsciiDigit(pszUrl[uPos]))
                goto Exit0;
            nValue = nValue * 10 + (pszUrl[uPos] - '0');
            if (nValue > 65535)
                goto Exit0;
        }
        nPort = (int)nValue;
    }

    uError = XOS_ERROR_INSUFFICIENT_BUFFER;
    if (!CopyComponent(pComponents->wszHostName, XOS_URL_HOST_LEN, pszUrl + uHostBegin, uHostEnd - uHostBegin))
        goto Exit0;

    // The path keeps its query; the fragment never goes to a server.
    uPathEnd = uAuthorityEnd;
    while (uPathEnd < uLength && pszUrl[uPathEnd] != '#')
        ++uPathEnd;
    if (!CopyComponent(pComponents->wszUrlPath, XOS_URL_PATH_LEN, pszUrl + uAuthorityEnd, uPathEnd - uAuthorityEnd))
        goto Exit0;

    pComponents->nPort = nPort;
    return 1;

Exit0:
    memset(pComponents, 0, sizeof(*pComponents));
    XOsSetLastError(uError);
    return 0;
}
