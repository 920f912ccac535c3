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
#include "XOsUrl.h"

int XOsSplitUrl(const QZWCHAR* pszUrl, const XOsUrlSpans* pSpans, XOsUrlComponents* pComponents, unsigned int* puError)
{
    size_t uExtraLength = 0;
    std::wstring strUrl;
    std::vector<wchar_t> Scheme, Host, Path, Extra;
    URL_COMPONENTSW Parts;

    // What WinINet is given: the user name left out, and "host:" without
    // its empty port, which keeps the scheme's default. A bracketed IPv6
    // host is taken from the spans and WinINet sees a plain one in its
    // place: not every WinINet reads the brackets (Wine's takes the first
    // ":" inside them for the port's).
    int bBracketed = pSpans->uHostEnd > pSpans->uHostBegin && pszUrl[pSpans->uHostBegin] == '[';
    strUrl.assign(pszUrl, pSpans->uAuthorityBegin);
    if (bBracketed)
    {
        strUrl.append(L"h");
        strUrl.append(pszUrl + pSpans->uHostEnd, (pSpans->bPort ? pSpans->uAuthorityEnd : pSpans->uHostEnd) -
                                                     pSpans->uHostEnd);
    }
    else
    {
        strUrl.append(pszUrl + pSpans->uHostBegin,
                      (pSpans->bPort ? pSpans->uAuthorityEnd : pSpans->uHostEnd) - pSpans->uHostBegin);
    }
    strUrl.append(pszUrl + pSpans->uAuthorityEnd, pSpans->uLength - pSpans->uAuthorityEnd);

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
        *puError = (unsigned int)GetLastError();
        return 0;
    }

    // The path keeps its query; the fragment never goes to a server.
    while (uExtraLength < Parts.dwExtraInfoLength && Extra[uExtraLength] != '#')
        ++uExtraLength;

    *puError = ERROR_INSUFFICIENT_BUFFER;
    if (!XOsCopyUrlComponent(pComponents->wszScheme, XOS_URL_SCHEME_LEN, Scheme.data(), Parts.dwSchemeLength))
        return 0;
    if (bBracketed ? !XOsCopyUrlComponent(pComponents->wszHostName, XOS_URL_HOST_LEN, pszUrl + pSpans->uHostBegin,
                                          pSpans->uHostEnd - pSpans->uHostBegin)
                   : !XOsCopyUrlComponent(pComponents->wszHostName, XOS_URL_HOST_LEN, Host.data(),
                                          Parts.dwHostNameLength))
        return 0;
    if (Parts.dwUrlPathLength + uExtraLength + 1 > XOS_URL_PATH_LEN)
        return 0;
    memcpy(pComponents->wszUrlPath, Path.data(), Parts.dwUrlPathLength * sizeof(QZWCHAR));
    memcpy(pComponents->wszUrlPath + Parts.dwUrlPathLength, Extra.data(), uExtraLength * sizeof(QZWCHAR));
    pComponents->wszUrlPath[Parts.dwUrlPathLength + uExtraLength] = 0;
    pComponents->nPort = Parts.nPort;
    *puError = 0;
    return 1;
}
