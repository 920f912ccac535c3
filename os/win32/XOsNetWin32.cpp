// Name resolution and TCP sockets on Windows Sockets 2.
#include <atomic>

#include <string.h>

#include <winsock2.h>
#include <windows.h>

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
    // Windows keeps the entry per thread, so this is thread-safe; a dotted
    // address is taken as it is.
    struct hostent* pEntry = gethostbyname(pszHost);
    if (!pEntry)
    {
        SetErrorFromSockets();
        return 0;
    }
    if (pEntry->h_addrtype != AF_INET || pEntry->h_length != 4 || !pEntry->h_addr_list || !pEntry->h_addr_list[0])
        return 0;
    memcpy(puAddress, pEntry->h_addr_list[0], 4);
    return 1;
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

int XOsSocketSetRecvBufferSize(XOS_SOCKET nSocket, int nSize)
{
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

int XOsSocketWaitConnected(XOS_SOCKET nSocket, int nTimeoutSeconds)
{
    int64_t nTimeoutMs = nTimeoutSeconds > 0 ? (int64_t)nTimeoutSeconds * 1000 : 0;

    // A refused connection shows in the exception set, not the write set.
    int bWritable = 0;
    int bFailed = 0;
    int nRetCode = SelectOne(SocketOf(nSocket), nTimeoutMs, nullptr, &bWritable, &bFailed);
    if (nRetCode != 1 || bFailed || !bWritable)
    {
        if (bFailed)
        {
            int nError = 0;
            int nLength = sizeof(nError);
            if (getsockopt(SocketOf(nSocket), SOL_SOCKET, SO_ERROR, (char*)&nError, &nLength) == 0 && nError)
                XOsSetLastError((unsigned int)nError);
        }
        else if (nRetCode == 0)
        {
            XOsSetLastError(WSAETIMEDOUT);
        }
        return 0;
    }

    int nError = 0;
    int nLength = sizeof(nError);
    if (getsockopt(SocketOf(nSocket), SOL_SOCKET, SO_ERROR, (char*)&nError, &nLength) != 0)
    {
        SetErrorFromSockets();
        return 0;
    }
    if (nError != 0)
    {
        XOsSetLastError((unsigned int)nError);
        return 0;
    }
    return 1;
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
