// Name resolution and TCP sockets on POSIX.
#include <atomic>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "XOs.h"
#include "XOsPosixErrors.h"

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0
#endif

static std::atomic<int> s_nNetStartups(0);

int XOsNetStartup()
{
    s_nNetStartups.fetch_add(1);
    return 1;
}

void XOsNetCleanup()
{
    s_nNetStartups.fetch_sub(1);
}

int XOsNetStartupCount()
{
    return s_nNetStartups.load();
}

// The address of a socket address of either family; 0 for another family.
static int FromSockAddr(const struct sockaddr* pAddr, socklen_t uLength, XOsAddress* pAddress)
{
    memset(pAddress, 0, sizeof(*pAddress));
    if (pAddr->sa_family == AF_INET && uLength >= sizeof(struct sockaddr_in))
    {
        pAddress->nFamily = XOS_FAMILY_IPV4;
        memcpy(pAddress->byBytes, &((const struct sockaddr_in*)pAddr)->sin_addr, 4);
        return 1;
    }
    if (pAddr->sa_family == AF_INET6 && uLength >= sizeof(struct sockaddr_in6))
    {
        const struct sockaddr_in6* pAddr6 = (const struct sockaddr_in6*)pAddr;
        pAddress->nFamily = XOS_FAMILY_IPV6;
        memcpy(pAddress->byBytes, &pAddr6->sin6_addr, 16);
        pAddress->uScopeId = pAddr6->sin6_scope_id;
        return 1;
    }
    return 0;
}

int XOsResolveAll(const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses)
{
    if (!pszHost || !pszHost[0] || !pAddresses || nMaxAddresses <= 0)
        return 0;
    if (XOsAddressParse(pszHost, pAddresses))
        return 1;

    struct addrinfo Hints;
    memset(&Hints, 0, sizeof(Hints));
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it counts no loopback address, so a machine (or a
    // namespace) with loopback alone would resolve nothing. An address of a
    // family without a route fails its connect at once, and the next one
    // starts.
    struct addrinfo* pResult = nullptr;
    int nRetCode = getaddrinfo(pszHost, nullptr, &Hints, &pResult);
    if (nRetCode != 0 || !pResult)
        return 0;

    int nCount = 0;
    for (struct addrinfo* p = pResult; p && nCount < nMaxAddresses; p = p->ai_next)
    {
        XOsAddress Address;
        if (!p->ai_addr || !FromSockAddr(p->ai_addr, p->ai_addrlen, &Address))
            continue;
        int bSeen = 0;
        for (int i = 0; i < nCount && !bSeen; ++i)
            bSeen = XOsAddressEqual(&pAddresses[i], &Address);
        if (!bSeen)
            pAddresses[nCount++] = Address;
    }
    freeaddrinfo(pResult);
    return nCount;
}

static int SocketOf(XOS_SOCKET nSocket)
{
    return (int)nSocket;
}

XOS_SOCKET XOsSocketCreateTcp(int nFamily)
{
    int nDomain = nFamily == XOS_FAMILY_IPV6 ? AF_INET6 : AF_INET;
#if defined(SOCK_CLOEXEC)
    int nSocket = socket(nDomain, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int nSocket = socket(nDomain, SOCK_STREAM, 0);
    if (nSocket != -1)
        fcntl(nSocket, F_SETFD, FD_CLOEXEC);
#endif
    if (nSocket == -1)
    {
        XOsSetLastError(XOsWindowsErrorFromErrno(errno));
        return XOS_INVALID_SOCKET;
    }
    if (nDomain == AF_INET6)
    {
        // IPv4-mapped addresses (::ffff:a.b.c.d) reach IPv4 peers too.
        int nOff = 0;
        setsockopt(nSocket, IPPROTO_IPV6, IPV6_V6ONLY, &nOff, sizeof(nOff));
    }
#if defined(SO_NOSIGPIPE)
    int nOn = 1;
    setsockopt(nSocket, SOL_SOCKET, SO_NOSIGPIPE, &nOn, sizeof(nOn));
#endif
    return (XOS_SOCKET)nSocket;
}

int XOsSocketSetNonBlocking(XOS_SOCKET nSocket)
{
    int nFlags = fcntl(SocketOf(nSocket), F_GETFL, 0);
    if (nFlags == -1)
        return 0;
    return fcntl(SocketOf(nSocket), F_SETFL, nFlags | O_NONBLOCK) == 0;
}

// The request is "at least this much". On Linux an explicit SO_RCVBUF turns
// off the kernel's automatic sizing, which already starts above 64 KiB and
// grows far beyond it as the window needs: the buffer is left alone there.
int XOsSocketSetRecvBufferSize(XOS_SOCKET nSocket, int nSize)
{
#if defined(__linux__)
    return 1;
#else
    int nCurrent = 0;
    socklen_t uLength = sizeof(nCurrent);
    if (getsockopt(SocketOf(nSocket), SOL_SOCKET, SO_RCVBUF, &nCurrent, &uLength) == 0 && nCurrent >= nSize)
        return 1;
    return setsockopt(SocketOf(nSocket), SOL_SOCKET, SO_RCVBUF, &nSize, sizeof(nSize)) == 0;
#endif
}

int XOsSocketConnectStart(XOS_SOCKET nSocket, const XOsAddress* pAddress, int nPort)
{
    if (!pAddress || nPort < 0 || nPort > 65535)
        return 0;
    struct sockaddr_storage Peer;
    socklen_t uPeerLength = 0;
    memset(&Peer, 0, sizeof(Peer));
    if (pAddress->nFamily == XOS_FAMILY_IPV4)
    {
        struct sockaddr_in* pPeer = (struct sockaddr_in*)&Peer;
        pPeer->sin_family = AF_INET;
        memcpy(&pPeer->sin_addr, pAddress->byBytes, 4);
        pPeer->sin_port = htons((uint16_t)nPort);
        uPeerLength = sizeof(*pPeer);
    }
    else if (pAddress->nFamily == XOS_FAMILY_IPV6)
    {
        struct sockaddr_in6* pPeer = (struct sockaddr_in6*)&Peer;
        pPeer->sin6_family = AF_INET6;
        memcpy(&pPeer->sin6_addr, pAddress->byBytes, 16);
        pPeer->sin6_scope_id = pAddress->uScopeId;
        pPeer->sin6_port = htons((uint16_t)nPort);
        uPeerLength = sizeof(*pPeer);
    }
    else
    {
        return 0;
    }

    if (connect(SocketOf(nSocket), (const struct sockaddr*)&Peer, uPeerLength) == 0)
        return 1;
    // EINPROGRESS is what Windows calls WSAEWOULDBLOCK: under way. An
    // interrupted connect goes on in the background, so it is under way too.
    return errno == EINPROGRESS || errno == EINTR;
}

static int64_t MonotonicMilliseconds()
{
    // The real clock even when tests drive the manual one: the wait must
    // stay bounded.
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (int64_t)Now.tv_sec * 1000 + Now.tv_nsec / 1000000;
}

// poll on one descriptor, repeated when interrupted, bounded in total by
// nTimeoutMs from the first call.
static int PollOne(int nSocket, short nEvents, int64_t nTimeoutMs, short* pnRevents)
{
    int64_t nDeadline = MonotonicMilliseconds() + nTimeoutMs;
    for (;;)
    {
        struct pollfd Poll;
        Poll.fd = nSocket;
        Poll.events = nEvents;
        Poll.revents = 0;
        int64_t nLeft = nDeadline - MonotonicMilliseconds();
        if (nLeft < 0)
            nLeft = 0;
        int nRetCode = poll(&Poll, 1, (int)nLeft);
        if (nRetCode == -1 && errno == EINTR)
            continue;
        *pnRevents = Poll.revents;
        return nRetCode;
    }
}

// The error state of a socket whose connection failed, as a Windows number
// in the last error; 1 when there is none.
static int CheckSocketError(int nSocket)
{
    int nError = 0;
    socklen_t uLength = sizeof(nError);
    if (getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &uLength) != 0)
    {
        XOsSetLastError(XOsWindowsErrorFromErrno(errno));
        return 0;
    }
    if (nError != 0)
    {
        XOsSetLastError(XOsWindowsErrorFromErrno(nError));
        return 0;
    }
    return 1;
}

int XOsSocketPollConnected(XOS_SOCKET nSocket)
{
    short nRevents = 0;
    int nRetCode = PollOne(SocketOf(nSocket), POLLOUT, 0, &nRevents);
    if (nRetCode < 0 || (nRevents & POLLNVAL))
    {
        XOsSetLastError(XOsWindowsErrorFromErrno(nRetCode < 0 ? errno : EBADF));
        return -1;
    }
    if (nRetCode == 0)
        return 0;
    // Writable or failed: the error state tells which. It is read only
    // once, so a hang-up without it is a failure too (asked again after the
    // error was taken).
    if (!CheckSocketError(SocketOf(nSocket)))
        return -1;
    if (nRevents & (POLLERR | POLLHUP))
    {
        XOsSetLastError(XOsWindowsErrorFromErrno(ENOTCONN));
        return -1;
    }
    return (nRevents & POLLOUT) ? 1 : 0;
}

int XOsSocketSend(XOS_SOCKET nSocket, const void* pvData, int nLength)
{
    if (nLength < 0)
        return -1;
    for (;;)
    {
        ssize_t nSent = send(SocketOf(nSocket), pvData, (size_t)nLength, MSG_NOSIGNAL);
        if (nSent >= 0)
            return (int)nSent;
        if (errno != EINTR)
            return -1;
    }
}

int XOsSocketPollReadable(XOS_SOCKET nSocket)
{
    short nRevents = 0;
    int nRetCode = PollOne(SocketOf(nSocket), POLLIN, 0, &nRevents);
    if (nRetCode < 0 || (nRevents & POLLNVAL))
        return -1;
    if (nRetCode == 0)
        return 0;
    // A pending error or hang-up is "readable" as select sees it: the next
    // receive reports it.
    return (nRevents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

int XOsSocketRecv(XOS_SOCKET nSocket, void* pvBuffer, int nLength)
{
    if (nLength < 0)
        return -1;
    for (;;)
    {
        ssize_t nReceived = recv(SocketOf(nSocket), pvBuffer, (size_t)nLength, 0);
        if (nReceived >= 0)
            return (int)nReceived;
        if (errno != EINTR)
            return -1;
    }
}

void XOsSocketClose(XOS_SOCKET nSocket)
{
    if (nSocket == XOS_INVALID_SOCKET)
        return;
    close(SocketOf(nSocket));
}

// ------------------------------------------------------- wake and wait
// A pipe that holds one byte while signalled; the flag keeps repeated
// signals from filling it.
struct XOsWake
{
    int nReadEnd;
    int nWriteEnd;
    std::atomic<int> bSignalled;
};

static int SetNonBlockingCloseOnExec(int nDescriptor)
{
    int nFlags = fcntl(nDescriptor, F_GETFL, 0);
    if (nFlags == -1 || fcntl(nDescriptor, F_SETFL, nFlags | O_NONBLOCK) != 0)
        return 0;
    return fcntl(nDescriptor, F_SETFD, FD_CLOEXEC) == 0;
}

XOS_WAKE XOsWakeCreate()
{
    XOsWake* pWake = new (std::nothrow) XOsWake;
    if (!pWake)
        return nullptr;
    int nEnds[2];
    if (pipe(nEnds) != 0)
    {
        delete pWake;
        return nullptr;
    }
    if (!SetNonBlockingCloseOnExec(nEnds[0]) || !SetNonBlockingCloseOnExec(nEnds[1]))
    {
        close(nEnds[0]);
        close(nEnds[1]);
        delete pWake;
        return nullptr;
    }
    pWake->nReadEnd = nEnds[0];
    pWake->nWriteEnd = nEnds[1];
    pWake->bSignalled.store(0);
    return pWake;
}

void XOsWakeDestroy(XOS_WAKE hWake)
{
    if (!hWake)
        return;
    close(hWake->nReadEnd);
    close(hWake->nWriteEnd);
    delete hWake;
}

void XOsWakeSignal(XOS_WAKE hWake)
{
    if (!hWake || hWake->bSignalled.exchange(1))
        return;
    char byByte = 1;
    while (write(hWake->nWriteEnd, &byByte, 1) == -1 && errno == EINTR)
    {
    }
}

// Takes the signal. The pipe is drained before the flag is cleared: a
// signal that finds the flag still set comes before the waiter looks at
// what it was woken for, so it is not lost.
static void ConsumeWake(XOS_WAKE hWake)
{
    char byBuffer[16];
    while (read(hWake->nReadEnd, byBuffer, sizeof(byBuffer)) > 0)
    {
    }
    hWake->bSignalled.store(0);
}

int XOsWait(XOS_WAKE hWake, XOsWaitSocket* pSockets, int nSockets, unsigned int uTimeoutMs, int* pbWoken)
{
    if (pbWoken)
        *pbWoken = 0;
    if (nSockets < 0 || nSockets > XOS_WAIT_MAX_SOCKETS || (nSockets > 0 && !pSockets))
        return -1;

    struct pollfd Polls[XOS_WAIT_MAX_SOCKETS + 1];
    int nPolls = 0;
    for (int i = 0; i < nSockets; ++i)
    {
        pSockets[i].nReady = 0;
        Polls[nPolls].fd = SocketOf(pSockets[i].nSocket);
        Polls[nPolls].events = (short)(((pSockets[i].nEvents & XOS_WAIT_READABLE) ? POLLIN : 0) |
                                       ((pSockets[i].nEvents & XOS_WAIT_WRITABLE) ? POLLOUT : 0));
        Polls[nPolls].revents = 0;
        ++nPolls;
    }
    int nWakeIndex = -1;
    if (hWake)
    {
        nWakeIndex = nPolls;
        Polls[nPolls].fd = hWake->nReadEnd;
        Polls[nPolls].events = POLLIN;
        Polls[nPolls].revents = 0;
        ++nPolls;
    }

    int64_t nDeadline = MonotonicMilliseconds() + uTimeoutMs;
    int nRetCode = 0;
    for (;;)
    {
        int64_t nLeft = nDeadline - MonotonicMilliseconds();
        if (nLeft < 0)
            nLeft = 0;
        nRetCode = poll(Polls, (nfds_t)nPolls, (int)nLeft);
        if (nRetCode == -1 && errno == EINTR)
            continue;
        break;
    }
    if (nRetCode < 0)
    {
        XOsSetLastError(XOsWindowsErrorFromErrno(errno));
        return -1;
    }
    if (nRetCode == 0)
        return 0;

    int nResult = 0;
    for (int i = 0; i < nSockets; ++i)
    {
        short nRevents = Polls[i].revents;
        if (nRevents & POLLNVAL)
        {
            XOsSetLastError(XOsWindowsErrorFromErrno(EBADF));
            nResult = -1;
            continue;
        }
        // An error or hang-up shows in whatever was asked: the next receive
        // or the connection test reports it.
        int bTrouble = (nRevents & (POLLERR | POLLHUP)) != 0;
        if ((pSockets[i].nEvents & XOS_WAIT_READABLE) && ((nRevents & POLLIN) || bTrouble))
            pSockets[i].nReady |= XOS_WAIT_READABLE;
        if ((pSockets[i].nEvents & XOS_WAIT_WRITABLE) && ((nRevents & POLLOUT) || bTrouble))
            pSockets[i].nReady |= XOS_WAIT_WRITABLE;
    }
    if (nWakeIndex >= 0 && Polls[nWakeIndex].revents)
    {
        ConsumeWake(hWake);
        if (pbWoken)
            *pbWoken = 1;
    }
    return nResult < 0 ? -1 : 1;
}
