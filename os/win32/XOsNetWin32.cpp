// Name resolution and TCP sockets on Windows Sockets 2.
#include <atomic>

#include <string.h>

#include <new>

#include <winsock2.h>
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

int XOsResolveIPv4(const char* pszHost, uint32_t* puAddress)
{
    if (!pszHost || !pszHost[0] || !puAddress)
        return 0;
    // A start-up of its own, so that a lookup on a thread that outlives the
    // caller's clean-up still has Windows Sockets (not counted: it is not
    // the caller's).
    WSADATA Data;
    if (WSAStartup(MAKEWORD(2, 2), &Data) != 0)
        return 0;
    // Windows keeps the entry per thread, so this is thread-safe; a dotted
    // address is taken as it is.
    int bFound = 0;
    struct hostent* pEntry = gethostbyname(pszHost);
    if (!pEntry)
        SetErrorFromSockets();
    else if (pEntry->h_addrtype == AF_INET && pEntry->h_length == 4 && pEntry->h_addr_list && pEntry->h_addr_list[0])
    {
        memcpy(puAddress, pEntry->h_addr_list[0], 4);
        bFound = 1;
    }
    unsigned int uError = XOsGetLastError();
    WSACleanup();
    XOsSetLastError(uError);
    return bFound;
}

void XOsIPv4ToText(uint32_t uAddress, char* pszBuffer, size_t uBufferSize)
{
    if (!pszBuffer || uBufferSize == 0)
        return;
    struct in_addr Address;
    Address.s_addr = uAddress;
    // A buffer of this thread's own, valid until its next call.
    const char* pszText = inet_ntoa(Address);
    size_t uLength = pszText ? strlen(pszText) : 0;
    if (!pszText || uLength >= uBufferSize)
    {
        pszBuffer[0] = '\0';
        return;
    }
    memcpy(pszBuffer, pszText, uLength + 1);
}

XOS_SOCKET XOsSocketCreateTcp()
{
    SOCKET nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket == INVALID_SOCKET)
    {
        SetErrorFromSockets();
        return XOS_INVALID_SOCKET;
    }
    // Not inherited by child processes.
    SetHandleInformation((HANDLE)nSocket, HANDLE_FLAG_INHERIT, 0);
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

int XOsSocketConnectStart(XOS_SOCKET nSocket, uint32_t uAddress, int nPort)
{
    if (nPort < 0 || nPort > 65535)
        return 0;
    struct sockaddr_in Peer;
    memset(&Peer, 0, sizeof(Peer));
    Peer.sin_family = AF_INET;
    Peer.sin_addr.s_addr = uAddress;
    Peer.sin_port = htons((u_short)nPort);

    if (connect(SocketOf(nSocket), (const struct sockaddr*)&Peer, sizeof(Peer)) == 0)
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
