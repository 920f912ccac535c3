// The URL splitter on WinINet's InternetCrackUrlW. WinINet splits; the
// checks around it keep the decisions that the downloader relies on on
// every platform (see XOs.h), where WinINet is more lenient: it takes
// "http:/h", an empty host, a port of "8o" or 65536, the first "@" as the
// end of the user name, and "h:" as port 0.
#include <string.h>

#include <string>
#include <vector>

#include <windows.h>
#include <wininet.h>

#include "XOs.h"

static int IsAsciiAlpha(QZWCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int IsAsciiDigit(QZWCHAR c)
{
    return c >= '0' && c <= '9';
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

int XOsCrackUrl(const QZWCHAR* pszUrl, size_t uUrlLength, XOsUrlComponents* pComponents)
{
    unsigned int uError = ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    size_t uLength = 0;
    size_t uPos = 0;
    size_t uSchemeEnd = 0;
    size_t uAuthorityBegin = 0;
    size_t uAuthorityEnd = 0;
    size_t uHostBegin = 0;
    size_t uHostEnd = 0;
    size_t uExtraLength = 0;
    std::wstring strUrl;
    std::vector<wchar_t> Scheme, Host, Path, Extra;
    URL_COMPONENTSW Parts;

    if (!pComponents)
    {
        XOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    memset(pComponents, 0, sizeof(*pComponents));
    if (!pszUrl)
    {
        uError = ERROR_INVALID_PARAMETER;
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

    // Authority: up to the path, the query or the fragment. user:password@
    // ends at the last "@".
    uAuthorityBegin = uSchemeEnd + 3;
    uAuthorityEnd = uAuthorityBegin;
    while (uAuthorityEnd < uLength && pszUrl[uAuthorityEnd] != '/' && pszUrl[uAuthorityEnd] != '?' &&
           pszUrl[uAuthorityEnd] != '#')
        ++uAuthorityEnd;
    uHostBegin = uAuthorityBegin;
    for (uPos = uAuthorityBegin; uPos < uAuthorityEnd; ++uPos)
    {
        if (pszUrl[uPos] == '@')
            uHostBegin = uPos + 1;
    }
    // The port follows the last ":" that is not inside an [IPv6] literal.
    uHostEnd = uAuthorityEnd;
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

    uError = ERROR_INTERNET_INVALID_URL;
    if (uHostEnd == uHostBegin)
        goto Exit0;
    if (uHostEnd + 1 < uAuthorityEnd)
    {
        long nValue = 0;
        for (uPos = uHostEnd + 1; uPos < uAuthorityEnd; ++uPos)
        {
            if (!IsAsciiDigit(pszUrl[uPos]))
                goto Exit0;
            nValue = nValue * 10 + (pszUrl[uPos] - '0');
            if (nValue > 65535)
                goto Exit0;
        }
    }

    // What WinINet is given: the user name left out, and "host:" without
    // its empty port, which keeps the scheme's default.
    strUrl.assign(pszUrl, uAuthorityBegin);
    strUrl.append(pszUrl + uHostBegin, (uHostEnd + 1 < uAuthorityEnd ? uAuthorityEnd : uHostEnd) - uHostBegin);
    strUrl.append(pszUrl + uAuthorityEnd, uLength - uAuthorityEnd);

    // Buffers that hold any component, so that only the limits below decide.
    Scheme.resize(strUrl.size() + 1);
    Host.resize(strUrl.size() + 1);
    Path.resize(strUrl.size() + 1);
    Extra.resize(strUrl.size() + 1);
    memset(&Parts, 0, sizeof(Parts));
    Parts.dwStructSize = sizeof(Parts);
    Parts.lpszScheme = Scheme.data();
    Parts.dwSchemeLength = (DWORD)Scheme.size();
    Parts.lpszHostName = Host.data();
    Parts.dwHostNameLength = (DWORD)Host.size();
    Parts.lpszUrlPath = Path.data();
    Parts.dwUrlPathLength = (DWORD)Path.size();
    Parts.lpszExtraInfo = Extra.data();
    Parts.dwExtraInfoLength = (DWORD)Extra.size();
    if (!InternetCrackUrlW(strUrl.c_str(), (DWORD)strUrl.size(), 0, &Parts))
    {
        uError = (unsigned int)GetLastError();
        goto Exit0;
    }

    // The path keeps its query; the fragment never goes to a server.
    while (uExtraLength < Parts.dwExtraInfoLength && Extra[uExtraLength] != '#')
        ++uExtraLength;

    uError = ERROR_INSUFFICIENT_BUFFER;
    if (!CopyComponent(pComponents->wszScheme, XOS_URL_SCHEME_LEN, Scheme.data(), Parts.dwSchemeLength))
        goto Exit0;
    if (!CopyComponent(pComponents->wszHostName, XOS_URL_HOST_LEN, Host.data(), Parts.dwHostNameLength))
        goto Exit0;
    if (Parts.dwUrlPathLength + uExtraLength + 1 > XOS_URL_PATH_LEN)
        goto Exit0;
    memcpy(pComponents->wszUrlPath, Path.data(), Parts.dwUrlPathLength * sizeof(QZWCHAR));
    memcpy(pComponents->wszUrlPath + Parts.dwUrlPathLength, Extra.data(), uExtraLength * sizeof(QZWCHAR));
    pComponents->wszUrlPath[Parts.dwUrlPathLength + uExtraLength] = 0;
    pComponents->nPort = Parts.nPort;
    return 1;

Exit0:
    memset(pComponents, 0, sizeof(*pComponents));
    XOsSetLastError(uError);
    return 0;
}
