// A TLS client session through the system's own TLS (OpenSSL on POSIX,
// Schannel on Windows) over a connected non-blocking socket. Nothing here
// waits: the handshake goes on step by step in the caller's passes, and a
// send or receive that cannot go on now says so. TLS 1.2 and newer only;
// the host is sent as SNI (a name, not an address literal) and the server's
// certificate must chain to a root the system trusts and name the host. The
// check cannot be turned off.
#ifndef XOS_TLS_H
#define XOS_TLS_H

#include "XOs.h"

typedef struct XOsTls* XOS_TLS;

// Why a session failed (XOsTlsFailure).
#define XOS_TLS_FAILURE_NONE 0
#define XOS_TLS_FAILURE_UNTRUSTED 1  // the chain ends in no trusted root
#define XOS_TLS_FAILURE_NAME 2       // the certificate names another host
#define XOS_TLS_FAILURE_EXPIRED 3    // a certificate is outside its validity
#define XOS_TLS_FAILURE_HANDSHAKE 4  // no common version or cipher, an alert
#define XOS_TLS_FAILURE_CUT 5        // the connection ended without TLS's close

// A receive or send that cannot go on before the socket is ready.
#define XOS_TLS_WOULD_BLOCK (-2)

// A session over nSocket for pszHost (a name or an address literal, an IPv6
// one with or without its brackets); the socket stays the caller's. Null
// when the system's TLS cannot be had.
XOS_TLS XOsTlsCreate(XOS_SOCKET nSocket, const char* pszHost);
// Ends the session: TLS's close goes out when the socket takes it at once.
void XOsTlsDestroy(XOS_TLS hTls);

// One step of the handshake: 1 when it is done and the certificate passed,
// 0 while it goes on (XOsTlsWaitEvents tells what for), -1 when it failed
// (XOsTlsFailure tells why).
int XOsTlsHandshake(XOS_TLS hTls);
// XOS_WAIT_READABLE or XOS_WAIT_WRITABLE: what the last step waits for.
int XOsTlsWaitEvents(XOS_TLS hTls);
int XOsTlsFailure(XOS_TLS hTls);
// "untrusted root", "wrong name", "expired", "handshake failure",
// "connection cut"; "" for none.
const char* XOsTlsFailureText(int nFailure);

// Bytes sent (all of them, or fewer), XOS_TLS_WOULD_BLOCK, or -1 on error.
// After XOS_TLS_WOULD_BLOCK the same data must be sent again.
int XOsTlsSend(XOS_TLS hTls, const void* pvData, int nLength);
// Decrypted bytes (at most nLength), 0 when the server closed with TLS's
// close, XOS_TLS_WOULD_BLOCK when nothing is there yet, -1 on error or on an
// end without TLS's close (XOsTlsFailure: XOS_TLS_FAILURE_CUT).
int XOsTlsRecv(XOS_TLS hTls, void* pvBuffer, int nLength);
// Decrypted bytes held inside the session, which the socket no longer shows.
int XOsTlsPending(XOS_TLS hTls);

#endif
