// Name resolution and TCP sockets on Windows Sockets 2.
#include <atomic>

#include <string.h>

#include <new>

#include <string>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <versionhelpers.h>

#include "XOs.h"

static_assert((XOS_SOCKET)INVALID_SOCKET == XOS_INVALID_SOCKET, "socket handles keep their value");

static std::atomic<int> s_nNetStartups(0);

static SOCKET SocketOf(XOS_SOCKET nSocket)
{
    return (SOCKET)nSocket;
}

static void SetErrorFromSockets()
{
    XOsSetLastError((unsigned int)WSAGetLastError());
}

int XOsNetStartup()
{
    WSADATA Data;
    int nRetCode = WSAStartup(MAKEWORD(2, 2), &Data);
    if (nRetCode != 0)
    {
        XOsSetLastError((unsigned int)nRetCode);
        return 0;
    }
    if (Data.wVersion != MAKEWORD(2, 2))
    {
        WSACleanup();
        XOsSetLastError(WSAVERNOTSUPPORTED);
        return 0;
    }
    s_nNetStartups.fetch_add(1);
    return 1;
}

void XOsNetCleanup()
{
    // Only a start-up that succeeded is matched: the count never goes
    // below what Windows Sockets holds.
    int nCount = s_nNetStartups.load();
    while (nCount > 0 && !s_nNetStartups.compare_exchange_weak(nCount, nCount - 1))
    {
    }
    if (nCount > 0)
        WSACleanup();
}

int XOsNetStartupCount()
{
    return s_nNetStartups.load();
}

int XOsResolveAll(const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses)
{
    if (!pszHost || !pszHost[0] || !pAddresses || nMaxAddresses <= 0)
        return 0;
    if (XOsAddressParse(pszHost, pAddresses))
        return 1;
    int nUnits = MultiByteToWideChar(CP_UTF8, 0, pszHost, -1, nullptr, 0);
    if (nUnits <= 0)
        return 0;
    std::wstring strHost((size_t)nUnits, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, pszHost, -1, &strHost[0], nUnits) != nUnits)
        return 0;
    // A start-up of its own, so that a lookup on a thread that outlives the
    // caller's clean-up still has Windows Sockets (not counted: it is not
    // the caller's).
    WSADATA Data;
    if (WSAStartup(MAKEWORD(2, 2), &Data) != 0)
        return 0;
    ADDRINFOW Hints;
    memset(&Hints, 0, sizeof(Hints));
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* pResult = nullptr;
    int nCount = 0;
    if (GetAddrInfoW(strHost.c_str(), nullptr, &Hints, &pResult) != 0 || !pResult)
        SetErrorFromSockets();
    for (ADDRINFOW* p = pResult; p && nCount < nMaxAddresses; p = p->ai_next)
    {
        XOsAddress Address;
        memset(&Address, 0, sizeof(Address));
        if (!p->ai_addr)
            continue;
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in))
        {
            Address.nFamily = XOS_FAMILY_IPV4;
            memcpy(Address.byBytes, &((const struct sockaddr_in*)p->ai_addr)->sin_addr, 4);
        }
        else if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(struct sockaddr_in6))
        {
            const struct sockaddr_in6* pAddr6 = (const struct sockaddr_in6*)p->ai_addr;
            Address.nFamily = XOS_FAMILY_IPV6;
            memcpy(Address.byBytes, &pAddr6->sin6_addr, 16);
            Address.uScopeId = pAddr6->sin6_scope_id;
        }
        else
        {
            continue;
        }
        int bSeen = 0;
        for (int i = 0; i < nCount && !bSeen; ++i)
            bSeen = XOsAddressEqual(&pAddresses[i], &Address);
        if (!bSeen)
            pAddresses[nCount++] = Address;
    }
    if (pResult)
        FreeAddrInfoW(pResult);
    unsigned int uError = XOsGetLastError();
    WSACleanup();
    XOsSetLastError(uError);
    return nCount;
}

XOS_SOCKET XOsSocketCreateTcp(int nFamily)
{
    SOCKET nSocket = socket(nFamily == XOS_FAMILY_IPV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (nSocket == INVALID_SOCKET)
    {
        SetErrorFromSockets();
        return XOS_INVALID_SOCKET;
    }
    // Not inherited by child processes.
    SetHandleInformation((HANDLE)nSocket, HANDLE_FLAG_INHERIT, 0);
    if (nFamily == XOS_FAMILY_IPV6)
    {
        // Windows makes IPv6 sockets IPv6-only; IPv4-mapped addresses
        // (::ffff:a.b.c.d) reach IPv4 peers as on POSIX.
        DWORD uOff = 0;
        setsockopt(nSocket, IPPROTO_IPV6, IPV6_V6ONLY, (const char*)&uOff, sizeof(uOff));
    }
    return (XOS_SOCKET)nSocket;
}

int XOsSocketSetNonBlocking(XOS_SOCKET nSocket)
{
    u_long uOn = 1;
    if (ioctlsocket(SocketOf(nSocket), FIONBIO, &uOn) != 0)
    {
        SetErrorFromSockets();
        return 0;
    }
    return 1;
}

// From Vista on the system tunes the receive window, and an explicit
// SO_RCVBUF switches that off: the buffer is left alone there. Before, it is
// raised to the size asked, never lowered.
int XOsSocketSetRecvBufferSize(XOS_SOCKET nSocket, int nSize)
{
    static const int s_bTuned = IsWindowsVistaOrGreater() ? 1 : 0;
    if (s_bTuned)
        return 1;
    int nCurrent = 0;
    int nLength = sizeof(nCurrent);
    if (getsockopt(SocketOf(nSocket), SOL_SOCKET, SO_RCVBUF, (char*)&nCurrent, &nLength) == 0 && nCurrent >= nSize)
        return 1;
    if (setsockopt(SocketOf(nSocket), SOL_SOCKET, SO_RCVBUF, (const char*)&nSize, sizeof(nSize)) != 0)
    {
        SetErrorFromSockets();
        return 0;
    }
    return 1;
}

int XOsSocketConnectStart(XOS_SOCKET nSocket, const XOsAddress* pAddress, int nPort)
{
    if (!pAddress || nPort < 0 || nPort > 65535)
        return 0;
    struct sockaddr_storage Peer;
    int nPeerLength = 0;
    memset(&Peer, 0, sizeof(Peer));
    if (pAddress->nFamily == XOS_FAMILY_IPV4)
    {
        struct sockaddr_in* pPeer = (struct sockaddr_in*)&Peer;
        pPeer->sin_family = AF_INET;
        memcpy(&pPeer->sin_addr, pAddress->byBytes, 4);
        pPeer->sin_port = htons((u_short)nPort);
        nPeerLength = (int)sizeof(*pPeer);
    }
    else if (pAddress->nFamily == XOS_FAMILY_IPV6)
    {
        struct sockaddr_in6* pPeer = (struct sockaddr_in6*)&Peer;
        pPeer->sin6_family = AF_INET6;
        memcpy(&pPeer->sin6_addr, pAddress->byBytes, 16);
        pPeer->sin6_scope_id = pAddress->uScopeId;
        pPeer->sin6_port = htons((u_short)nPort);
        nPeerLength = (int)sizeof(*pPeer);
    }
    else
    {
        return 0;
    }

    if (connect(SocketOf(nSocket), (const struct sockaddr*)&Peer, nPeerLength) == 0)
        return 1;
    // WSAEWOULDBLOCK: the connection is under way.
    int nError = WSAGetLastError();
    XOsSetLastError((unsigned int)nError);
    return nError == WSAEWOULDBLOCK;
}

// select on one socket, repeated when interrupted, bounded in total by
// nTimeoutMs from the first call. pReadable, pWritable, pFailed: which sets
// to test, and on return whether the socket is in them.
static int SelectOne(SOCKET nSocket, int64_t nTimeoutMs, int* pReadable, int* pWritable, int* pFailed)
{
    // The real clock even when tests drive the manual one: the wait must
    // stay bounded.
    uint64_t uDeadline = GetTickCount64() + (uint64_t)nTimeoutMs;
    for (;;)
    {
        fd_set ReadSet, WriteSet, ExceptSet;
        FD_ZERO(&ReadSet);
        FD_ZERO(&WriteSet);
        FD_ZERO(&ExceptSet);
        if (pReadable)
            FD_SET(nSocket, &ReadSet);
        if (pWritable)
            FD_SET(nSocket, &WriteSet);
        if (pFailed)
            FD_SET(nSocket, &ExceptSet);

        uint64_t uNow = GetTickCount64();
        uint64_t uLeft = uNow < uDeadline ? uDeadline - uNow : 0;
        struct timeval Timeout;
        Timeout.tv_sec = (long)(uLeft / 1000u);
        Timeout.tv_usec = (long)(uLeft % 1000u) * 1000L;

        int nRetCode = select(0, pReadable ? &ReadSet : nullptr, pWritable ? &WriteSet : nullptr,
                              pFailed ? &ExceptSet : nullptr, &Timeout);
        if (nRetCode == SOCKET_ERROR)
        {
            if (WSAGetLastError() == WSAEINTR)
                continue;
            SetErrorFromSockets();
            return -1;
        }
        if (pReadable)
            *pReadable = FD_ISSET(nSocket, &ReadSet) ? 1 : 0;
        if (pWritable)
            *pWritable = FD_ISSET(nSocket, &WriteSet) ? 1 : 0;
        if (pFailed)
            *pFailed = FD_ISSET(nSocket, &ExceptSet) ? 1 : 0;
        return nRetCode;
    }
}

int XOsSocketPollConnected(XOS_SOCKET nSocket)
{
    // A refused connection shows in the exception set, not the write set.
    int bWritable = 0;
    int bFailed = 0;
    int nRetCode = SelectOne(SocketOf(nSocket), 0, nullptr, &bWritable, &bFailed);
    if (nRetCode < 0)
        return -1;
    if (nRetCode == 0)
        return 0;
    int nError = 0;
    int nLength = sizeof(nError);
    if (getsockopt(SocketOf(nSocket), SOL_SOCKET, SO_ERROR, (char*)&nError, &nLength) != 0)
    {
        SetErrorFromSockets();
        return -1;
    }
    if (nError != 0 || bFailed)
    {
        XOsSetLastError(nError ? (unsigned int)nError : (unsigned int)WSAECONNREFUSED);
        return -1;
    }
    return bWritable ? 1 : 0;
}

int XOsSocketSend(XOS_SOCKET nSocket, const void* pvData, int nLength)
{
    if (nLength < 0)
        return -1;
    for (;;)
    {
        int nSent = send(SocketOf(nSocket), (const char*)pvData, nLength, 0);
        if (nSent != SOCKET_ERROR)
            return nSent;
        if (WSAGetLastError() != WSAEINTR)
        {
            SetErrorFromSockets();
            return -1;
        }
    }
}

int XOsSocketPollReadable(XOS_SOCKET nSocket)
{
    int bReadable = 0;
    int nRetCode = SelectOne(SocketOf(nSocket), 0, &bReadable, nullptr, nullptr);
    if (nRetCode < 0)
        return -1;
    // Data, the peer's close and a pending error all show as readable: the
    // next receive tells them apart.
    return (nRetCode > 0 && bReadable) ? 1 : 0;
}

int XOsSocketRecv(XOS_SOCKET nSocket, void* pvBuffer, int nLength)
{
    if (nLength < 0)
        return -1;
    for (;;)
    {
        int nReceived = recv(SocketOf(nSocket), (char*)pvBuffer, nLength, 0);
        if (nReceived != SOCKET_ERROR)
            return nReceived;
        if (WSAGetLastError() != WSAEINTR)
        {
            SetErrorFromSockets();
            return -1;
        }
    }
}

void XOsSocketClose(XOS_SOCKET nSocket)
{
    if (nSocket == XOS_INVALID_SOCKET)
        return;
    closesocket(SocketOf(nSocket));
}

// ------------------------------------------------------- wake and wait
// An auto-reset event: a wait that sees it takes the signal.
struct XOsWake
{
    HANDLE hEvent;
};

XOS_WAKE XOsWakeCreate()
{
    XOsWake* pWake = new (std::nothrow) XOsWake;
    if (!pWake)
        return nullptr;
    pWake->hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!pWake->hEvent)
    {
        delete pWake;
        return nullptr;
    }
    return pWake;
}

void XOsWakeDestroy(XOS_WAKE hWake)
{
    if (!hWake)
        return;
    CloseHandle(hWake->hEvent);
    delete hWake;
}

void XOsWakeSignal(XOS_WAKE hWake)
{
    if (hWake)
        SetEvent(hWake->hEvent);
}

// Zero-wait select over the sockets; fills nReady. The count of ready
// sockets, or -1.
static int SelectReady(XOsWaitSocket* pSockets, int nSockets)
{
    fd_set ReadSet, WriteSet, ExceptSet;
    FD_ZERO(&ReadSet);
    FD_ZERO(&WriteSet);
    FD_ZERO(&ExceptSet);
    int nWatched = 0;
    for (int i = 0; i < nSockets; ++i)
    {
        pSockets[i].nReady = 0;
        nWatched += (pSockets[i].nEvents & (XOS_WAIT_READABLE | XOS_WAIT_WRITABLE)) != 0;
        SOCKET nSocket = SocketOf(pSockets[i].nSocket);
        if (pSockets[i].nEvents & XOS_WAIT_READABLE)
            FD_SET(nSocket, &ReadSet);
        if (pSockets[i].nEvents & XOS_WAIT_WRITABLE)
        {
            // A failed connection shows in the exception set.
            FD_SET(nSocket, &WriteSet);
            FD_SET(nSocket, &ExceptSet);
        }
    }
    // Windows' select refuses three empty sets.
    if (nWatched == 0)
        return 0;
    struct timeval Timeout = {0, 0};
    int nRetCode;
    do
        nRetCode = select(0, &ReadSet, &WriteSet, &ExceptSet, &Timeout);
    while (nRetCode == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    if (nRetCode == SOCKET_ERROR)
    {
        SetErrorFromSockets();
        return -1;
    }
    int nReady = 0;
    for (int i = 0; i < nSockets; ++i)
    {
        SOCKET nSocket = SocketOf(pSockets[i].nSocket);
        if ((pSockets[i].nEvents & XOS_WAIT_READABLE) && FD_ISSET(nSocket, &ReadSet))
            pSockets[i].nReady |= XOS_WAIT_READABLE;
        if ((pSockets[i].nEvents & XOS_WAIT_WRITABLE) && (FD_ISSET(nSocket, &WriteSet) || FD_ISSET(nSocket, &ExceptSet)))
            pSockets[i].nReady |= XOS_WAIT_WRITABLE;
        nReady += pSockets[i].nReady != 0;
    }
    return nReady;
}

// The sockets signal one event of the wait's own while it lasts; which
// socket is ready, a zero-wait select tells afterwards (select is the
// level-triggered truth, the recorded network events are not).
int XOsWait(XOS_WAKE hWake, XOsWaitSocket* pSockets, int nSockets, unsigned int uTimeoutMs, int* pbWoken)
{
    if (pbWoken)
        *pbWoken = 0;
    if (nSockets < 0 || nSockets > XOS_WAIT_MAX_SOCKETS || (nSockets > 0 && !pSockets))
        return -1;

    HANDLE hSocketEvent = nullptr;
    int nRegistered = 0;
    int nResult = -1;
    if (nSockets > 0)
    {
        hSocketEvent = WSACreateEvent();
        if (hSocketEvent == WSA_INVALID_EVENT)
        {
            SetErrorFromSockets();
            return -1;
        }
        for (; nRegistered < nSockets; ++nRegistered)
        {
            long nNetworkEvents = 0;
            if (pSockets[nRegistered].nEvents & XOS_WAIT_READABLE)
                nNetworkEvents |= FD_READ | FD_CLOSE | FD_ACCEPT;
            if (pSockets[nRegistered].nEvents & XOS_WAIT_WRITABLE)
                nNetworkEvents |= FD_WRITE | FD_CONNECT | FD_CLOSE;
            if (WSAEventSelect(SocketOf(pSockets[nRegistered].nSocket), hSocketEvent, nNetworkEvents) != 0)
            {
                SetErrorFromSockets();
                goto Exit;
            }
        }
    }

    {
        // What was ready before the events were tied on may never signal.
        int nReady = nSockets > 0 ? SelectReady(pSockets, nSockets) : 0;
        if (nReady < 0)
            goto Exit;
        if (nReady > 0)
        {
            nResult = 1;
            if (hWake && WaitForSingleObject(hWake->hEvent, 0) == WAIT_OBJECT_0 && pbWoken)
                *pbWoken = 1;
            goto Exit;
        }

        HANDLE hHandles[2];
        DWORD uHandles = 0;
        int nWakeIndex = -1;
        if (hWake)
        {
            nWakeIndex = (int)uHandles;
            hHandles[uHandles++] = hWake->hEvent;
        }
        if (hSocketEvent)
            hHandles[uHandles++] = hSocketEvent;
        DWORD uRetCode;
        if (uHandles == 0)
        {
            Sleep(uTimeoutMs);
            uRetCode = WAIT_TIMEOUT;
        }
        else
        {
            uRetCode = WaitForMultipleObjects(uHandles, hHandles, FALSE, uTimeoutMs);
        }
        if (uRetCode == WAIT_TIMEOUT)
        {
            nResult = 0;
            goto Exit;
        }
        if (uRetCode == WAIT_FAILED || uRetCode >= WAIT_OBJECT_0 + uHandles)
        {
            XOsSetLastError((unsigned int)GetLastError());
            goto Exit;
        }
        if (nWakeIndex >= 0 && uRetCode == WAIT_OBJECT_0 + (DWORD)nWakeIndex && pbWoken)
            *pbWoken = 1;
        if (nSockets > 0 && SelectReady(pSockets, nSockets) < 0)
            goto Exit;
        nResult = 1;
    }

Exit:
    // Untie the sockets again; they stay non-blocking.
    for (int i = 0; i < nRegistered; ++i)
        WSAEventSelect(SocketOf(pSockets[i].nSocket), nullptr, 0);
    if (hSocketEvent)
        WSACloseEvent(hSocketEvent);
    return nResult;
}
