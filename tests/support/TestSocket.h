// The few socket calls of the loopback test servers, one form on POSIX and
// on Windows: a socket is an intptr_t, every wait is a poll bounded in time,
// and no call raises a signal. Header-only, like LoopbackFileServer.h,
// which benchmarks include too.
#ifndef TESTSOCKET_H
#define TESTSOCKET_H

#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // WSAPoll
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
typedef SOCKET XTestNativeSocket;
typedef int XTestSockLen;
const intptr_t TEST_INVALID_SOCKET = (intptr_t)INVALID_SOCKET;
#else
typedef int XTestNativeSocket;
typedef socklen_t XTestSockLen;
const intptr_t TEST_INVALID_SOCKET = -1;
#endif

inline void TestSocketClose(intptr_t nSocket)
{
    if (nSocket == TEST_INVALID_SOCKET)
        return;
#if defined(_WIN32)
    closesocket((XTestNativeSocket)nSocket);
#else
    close((XTestNativeSocket)nSocket);
#endif
}

// A TCP socket bound to an IPv4 loopback address (127.0.0.1 unless named)
// on a port (an ephemeral one for 0), not yet listening (a connection to it
// is refused); TEST_INVALID_SOCKET on failure.
inline intptr_t TestSocketBindLoopbackAt(const char* pszAddress, int nPort, int* pnPort)
{
#if defined(_WIN32)
    WSADATA Data;
    WSAStartup(MAKEWORD(2, 2), &Data);
#endif
    intptr_t nSocket = (intptr_t)socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket == TEST_INVALID_SOCKET)
        return TEST_INVALID_SOCKET;
    sockaddr_in Address;
    memset(&Address, 0, sizeof(Address));
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = pszAddress ? inet_addr(pszAddress) : htonl(INADDR_LOOPBACK);
    Address.sin_port = htons((unsigned short)nPort);
    XTestSockLen nLength = sizeof(Address);
    if (bind((XTestNativeSocket)nSocket, (sockaddr*)&Address, sizeof(Address)) != 0 ||
        getsockname((XTestNativeSocket)nSocket, (sockaddr*)&Address, &nLength) != 0)
    {
        TestSocketClose(nSocket);
        return TEST_INVALID_SOCKET;
    }
    *pnPort = ntohs(Address.sin_port);
    return nSocket;
}

// The same on 127.0.0.1 and an ephemeral port.
inline intptr_t TestSocketBindLoopback(int* pnPort)
{
    return TestSocketBindLoopbackAt(nullptr, 0, pnPort);
}

inline void TestSocketSetNonBlocking(intptr_t nSocket)
{
#if defined(_WIN32)
    u_long uOn = 1;
    ioctlsocket((XTestNativeSocket)nSocket, FIONBIO, &uOn);
#else
    fcntl((XTestNativeSocket)nSocket, F_SETFL, fcntl((XTestNativeSocket)nSocket, F_GETFL, 0) | O_NONBLOCK);
#endif
}

// A listening socket on 127.0.0.1 (or the loopback address and port
// named); TEST_INVALID_SOCKET on failure.
inline intptr_t TestSocketListenLoopback(int nBacklog, int* pnPort, const char* pszAddress = nullptr, int nPort = 0)
{
    intptr_t nSocket = TestSocketBindLoopbackAt(pszAddress, nPort, pnPort);
    if (nSocket != TEST_INVALID_SOCKET && listen((XTestNativeSocket)nSocket, nBacklog) != 0)
    {
        TestSocketClose(nSocket);
        return TEST_INVALID_SOCKET;
    }
    return nSocket;
}

// The next connection, with TCP_NODELAY (separate writes leave as separate
// segments); TEST_INVALID_SOCKET when none is waiting.
inline intptr_t TestSocketAccept(intptr_t nListen)
{
    intptr_t nSocket = (intptr_t)accept((XTestNativeSocket)nListen, nullptr, nullptr);
    if (nSocket == TEST_INVALID_SOCKET)
        return TEST_INVALID_SOCKET;
    int nOn = 1;
    setsockopt((XTestNativeSocket)nSocket, IPPROTO_TCP, TCP_NODELAY, (const char*)&nOn, sizeof(nOn));
    return nSocket;
}

// Waits at most nTimeoutMs for POLLIN or POLLOUT; > 0 when it came.
inline int TestSocketPoll(intptr_t nSocket, short nEvents, int nTimeoutMs)
{
#if defined(_WIN32)
    WSAPOLLFD Poll = {(XTestNativeSocket)nSocket, nEvents, 0};
    return WSAPoll(&Poll, 1, nTimeoutMs);
#else
    struct pollfd Poll = {(XTestNativeSocket)nSocket, nEvents, 0};
    int nRet;
    do
        nRet = poll(&Poll, 1, nTimeoutMs);
    while (nRet < 0 && errno == EINTR);
    return nRet;
#endif
}

inline int TestSocketRecv(intptr_t nSocket, char* pbyBuffer, size_t uSize)
{
    return (int)recv((XTestNativeSocket)nSocket, pbyBuffer, (int)uSize, 0);
}

// Never raises SIGPIPE on a closed peer.
inline int TestSocketSend(intptr_t nSocket, const char* pbyData, size_t uLength)
{
#if defined(_WIN32)
    return (int)send((XTestNativeSocket)nSocket, pbyData, (int)uLength, 0);
#else
    return (int)send((XTestNativeSocket)nSocket, pbyData, uLength, MSG_NOSIGNAL);
#endif
}

// The last call failed only because it would have had to wait.
inline bool TestSocketWouldBlock()
{
#if defined(_WIN32)
    return WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

#endif
