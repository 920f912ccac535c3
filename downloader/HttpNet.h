// What every HTTP client of a run shares: the worker's wake event, the name
// resolver, and the connections kept alive after a complete response. The
// file manager holds a reference for its life, each client for its own; the
// last release closes the kept connections and ends the rest.
#ifndef HTTPNET_H
#define HTTPNET_H

#include <stdint.h>

#include <string>

#include "XOs.h"
#include "XOsTls.h"

int HttpNetAcquire();
void HttpNetRelease();
// Null while nothing holds the shared part.
XOS_WAKE HttpNetWake();
// Ends the worker's wait (work handed in, tear-down).
void HttpNetSignal();
// XOS_RESOLVE_... of XOsResolverLookup; FAILED while nothing holds it.
int HttpNetLookup(const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses, int* pnCount);
void HttpNetForget(const char* pszHost);
// A connection to an address of the host failed: it goes behind the others.
void HttpNetMarkFailed(const char* pszHost, const XOsAddress* pAddress);
// A connection to an address of the host stands: it is the host's last.
void HttpNetMarkConnected(const char* pszHost, const XOsAddress* pAddress);
// 1 with the address of the host's last connection that stood.
int HttpNetLastConnected(const char* pszHost, XOsAddress* pAddress);

// A kept connection to host and port that still looks usable (nothing to
// read: a close or stray bytes would show), or XOS_INVALID_SOCKET. Kept
// apart by scheme: with bTls, only a connection whose TLS session comes
// with it (*phTls), without it only a plain one.
XOS_SOCKET HttpNetTakePooled(const std::string& strHost, int nPort, int bTls, XOS_TLS* phTls);
// 1 when the pool took the socket of a complete response, and its TLS
// session (null for plain http).
int HttpNetPoolSocket(const std::string& strHost, int nPort, XOS_SOCKET nSocket, XOS_TLS hTls);
// Connections kept for host and port, of either scheme.
int HttpNetPooledCount(const char* pszHost, int nPort);
// Closes the kept connections past their idle limit; each pass asks.
void HttpNetExpirePool();

// A non-blocking socket whose connection to the address has started, or
// XOS_INVALID_SOCKET.
XOS_SOCKET ConnectServer(const XOsAddress* pAddress, int nPort);

#endif
