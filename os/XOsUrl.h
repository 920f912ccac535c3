// The part of the URL splitter that every backend shares: XOsCrackUrl's
// argument checks, the checks of a URL's form and where its components lie.
// The backends split with these spans (POSIX) or hand the checked URL to the
// system's splitter (WinINet).
#ifndef XOS_URL_H
#define XOS_URL_H

#include <stddef.h>

#include "QZTypes.h"
#include "XOs.h"

struct XOsUrlSpans
{
    size_t uLength;          // of the URL, never past a terminating zero
    size_t uSchemeEnd;       // the scheme is [0, uSchemeEnd)
    size_t uAuthorityBegin;  // behind "://"
    size_t uAuthorityEnd;    // where the path, query or fragment begins
    size_t uHostBegin;       // behind a user:password@
    size_t uHostEnd;         // before ":port"
    int bPort;               // a port is written (not "host:" alone)
    int nPort;               // that port, 0..65535
};

// 1 when the URL has the form "scheme://[user@]host[:port][rest]" with a
// host and, when written, a decimal port of 0..65535; else 0 with the
// Windows error code (12006 for no scheme, 12005 for a bad host or port).
// A length of 0 means the URL is zero-terminated.
int XOsScanUrl(const QZWCHAR* pszUrl, size_t uUrlLength, XOsUrlSpans* pSpans, unsigned int* puError);

// Copies uLength units and the zero; 0 when that does not fit.
int XOsCopyUrlComponent(QZWCHAR* pszTarget, size_t uTargetSize, const QZWCHAR* pszSource, size_t uLength);

// What each backend gives XOsCrackUrl: the components of a URL whose form
// XOsScanUrl has accepted, into components cleared beforehand. 0 with the
// Windows error code when a component does not fit or the system refuses
// the URL; XOsCrackUrl then clears them again.
int XOsSplitUrl(const QZWCHAR* pszUrl, const XOsUrlSpans* pSpans, XOsUrlComponents* pComponents, unsigned int* puError);

#endif
