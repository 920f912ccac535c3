// The URL splitter where WinINet is not at hand: the contract of
// InternetCrackUrlW with fixed buffers, as the downloader uses it.
#include <string.h>

#include "XOs.h"
#include "XOsUrl.h"

static QZWCHAR ToLowerAscii(QZWCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (QZWCHAR)(c - 'A' + 'a') : c;
}

// The length is compared first, so pszText needs no terminator and "http" does not match "https".
// Only pszText is folded, so pszWord must be lower case.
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

static int DefaultPort(const QZWCHAR* pszScheme, size_t uLength)
{
    if (EqualsNoCase(pszScheme, uLength, "http"))
        return 80;
    if (EqualsNoCase(pszScheme, uLength, "https"))
        return 443;
    if (EqualsNoCase(pszScheme, uLength, "ftp"))
        return 21;
    // 0 stands for a scheme without a known default.
    return 0;
}

// The spans are offsets into pszUrl. Each end must not lie before its begin, or the unsigned
// length wraps. On failure the components already copied stay, and nPort is not set.
int XOsSplitUrl(const QZWCHAR* pszUrl, const XOsUrlSpans* pSpans, XOsUrlComponents* pComponents, unsigned int* puError)
{
    size_t uPathEnd = 0;

    *puError = XOS_ERROR_INSUFFICIENT_BUFFER;
    if (!XOsCopyUrlComponent(pComponents->wszScheme, XOS_URL_SCHEME_LEN, pszUrl, pSpans->uSchemeEnd))
        return 0;
    if (!XOsCopyUrlComponent(pComponents->wszHostName, XOS_URL_HOST_LEN, pszUrl + pSpans->uHostBegin,
                             pSpans->uHostEnd - pSpans->uHostBegin))
        return 0;

    // The path keeps its query; the fragment never goes to a server.
    uPathEnd = pSpans->uAuthorityEnd;
    while (uPathEnd < pSpans->uLength && pszUrl[uPathEnd] != '#')
        ++uPathEnd;
    if (!XOsCopyUrlComponent(pComponents->wszUrlPath, XOS_URL_PATH_LEN, pszUrl + pSpans->uAuthorityEnd,
                             uPathEnd - pSpans->uAuthorityEnd))
        return 0;

    // bPort decides, not the number, so an explicit port 0 is kept.
    pComponents->nPort = pSpans->bPort ? pSpans->nPort : DefaultPort(pszUrl, pSpans->uSchemeEnd);
    *puError = 0;
    return 1;
}
