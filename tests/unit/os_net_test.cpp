// Name resolution and the non-blocking TCP sockets of the OS layer, on
// loopback only.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSocket.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#endif

#include "XOs.h"

namespace
{

XOsAddress LoopbackAddress()
{
    XOsAddress Address;
    memset(&Address, 0, sizeof(Address));
    Address.nFamily = XOS_FAMILY_IPV4;
    uint32_t uLoopback = htonl(INADDR_LOOPBACK);
    memcpy(Address.byBytes, &uLoopback, 4);
    return Address;
}
const XOsAddress kLoopbackAddress = LoopbackAddress();
const XOsAddress* const kLoopback = &kLoopbackAddress;

// The test's own side of a connection goes through the test servers'
// socket calls (TestSocket.h), not through the layer under test.
typedef intptr_t XTestSocket;
const XTestSocket kNoSocket = TEST_INVALID_SOCKET;

// Whether a child process would inherit the socket.
bool IsInherited(XOS_SOCKET nSocket)
{
#if defined(_WIN32)
    DWORD uFlags = 0;
    return !GetHandleInformation((HANDLE)nSocket, &uFlags) || (uFlags & HANDLE_FLAG_INHERIT);
#else
    int nFlags = fcntl((int)nSocket, F_GETFD);
    return nFlags == -1 || !(nFlags & FD_CLOEXEC);
#endif
}

// Windows Sockets must be started before any socket call; a no-op
// elsewhere.
class XNetScope
{
public:
    XNetScope() : m_bStarted(XOsNetStartup()) {}
    ~XNetScope()
    {
        if (m_bStarted)
            XOsNetCleanup();
    }
    int m_bStarted;
};

// Waits at most nTimeoutSeconds of real time until a connect started by
// XOsSocketConnectStart is established, as the worker does: a wait for the
// socket to turn writable, then the poll. 1 only when connected (a refused
// connection fails).
int WaitConnected(XOS_SOCKET nSocket, int nTimeoutSeconds)
{
    const uint64_t uDeadline = XOsRealMilliseconds() + (uint64_t)nTimeoutSeconds * 1000u;
    for (;;)
    {
        int nState = XOsSocketPollConnected(nSocket);
        if (nState != 0)
            return nState == 1;
        uint64_t uNow = XOsRealMilliseconds();
        if (uNow >= uDeadline)
            return 0;
        XOsWaitSocket Wait = {nSocket, XOS_WAIT_WRITABLE, 0};
        if (XOsWait(nullptr, &Wait, 1, (unsigned int)(uDeadline - uNow), nullptr) == -1)
            return 0;
    }
}

// A loopback socket on a free port; listening or only bound (then every
// connection to it is refused).
class XLoopbackPort
{
public:
    explicit XLoopbackPort(int bListen, int nBacklog = 4)
    {
        int nPort = 0;
        m_nSocket = bListen ? TestSocketListenLoopback(nBacklog, &nPort) : TestSocketBindLoopback(&nPort);
        if (m_nSocket != kNoSocket)
            m_nPort = nPort;
    }

    ~XLoopbackPort() { TestSocketClose(m_nSocket); }

    // The next connection, waiting at most 5 s; kNoSocket when none came.
    XTestSocket Accept()
    {
        if (!WaitForData(m_nSocket))
            return kNoSocket;
        return TestSocketAccept(m_nSocket);
    }

    // Waits at most 5 s until the socket has data (or a connection, or the
    // peer's close) to take.
    static int WaitForData(XTestSocket nSocket)
    {
        return TestSocketPoll(nSocket, POLLIN, 5000) > 0;
    }

    XNetScope m_Net;
    XTestSocket m_nSocket = kNoSocket;
    int m_nPort = 0;
};

// A client connected to a fresh listener, and the server's end of it.
class OsSocketTest : public ::testing::Test
{
protected:
    void Connect()
    {
        ASSERT_NE(m_Listener.m_nPort, 0);
        m_nClient = XOsSocketCreateTcp();
        ASSERT_NE(m_nClient, XOS_INVALID_SOCKET);
        ASSERT_EQ(XOsSocketSetNonBlocking(m_nClient), 1);
        ASSERT_EQ(XOsSocketSetRecvBufferSize(m_nClient, 65536), 1);
        ASSERT_EQ(XOsSocketConnectStart(m_nClient, kLoopback, m_Listener.m_nPort), 1);
        ASSERT_EQ(WaitConnected(m_nClient, 5), 1);
        m_nServer = m_Listener.Accept();
        ASSERT_NE(m_nServer, kNoSocket);
    }

    // A socket that was open and is closed now; on POSIX a closed copy of
    // the connected client, so it needs Connect() first.
    void MakeClosedSocket(XOS_SOCKET* pnClosed)
    {
#if defined(_WIN32)
        XOS_SOCKET nSocket = XOsSocketCreateTcp();
        ASSERT_NE(nSocket, XOS_INVALID_SOCKET);
        XOsSocketClose(nSocket);
        *pnClosed = nSocket;
#else
        int nCopy = dup((int)m_nClient);
        ASSERT_NE(nCopy, -1);
        close(nCopy);
        *pnClosed = (XOS_SOCKET)nCopy;
#endif
    }

    void TearDown() override
    {
        if (m_nClient != XOS_INVALID_SOCKET)
            XOsSocketClose(m_nClient);
        if (m_nServer != kNoSocket)
            TestSocketClose(m_nServer);
    }

    XLoopbackPort m_Listener{1};
    XOS_SOCKET m_nClient = XOS_INVALID_SOCKET;
    XTestSocket m_nServer = kNoSocket;
};

TEST_F(OsSocketTest, RefusedConnectionFailsInTheWait)
{
    XLoopbackPort Closed(0);
    ASSERT_NE(Closed.m_nPort, 0);
    m_nClient = XOsSocketCreateTcp();
    ASSERT_NE(m_nClient, XOS_INVALID_SOCKET);
    ASSERT_EQ(XOsSocketSetNonBlocking(m_nClient), 1);

    // The refusal may come at once or while waiting; it must never pass.
    if (XOsSocketConnectStart(m_nClient, kLoopback, Closed.m_nPort))
    {
        EXPECT_EQ(WaitConnected(m_nClient, 5), 0);
    }
}

TEST_F(OsSocketTest, AcceptedConnectionSucceedsAndIsNotInherited)
{
    Connect();
    EXPECT_FALSE(IsInherited(m_nClient));
    EXPECT_EQ(XOsSocketSend(m_nClient, "GET", 3), 3);
    char szData[8] = {0};
    ASSERT_TRUE(XLoopbackPort::WaitForData(m_nServer));
    EXPECT_EQ(TestSocketRecv(m_nServer, szData, sizeof(szData)), 3);
    EXPECT_STREQ(szData, "GET");
}

TEST_F(OsSocketTest, PollAndRecvSeeDataThenThePeersClose)
{
    Connect();
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 0) << "nothing sent yet";

    ASSERT_EQ(TestSocketSend(m_nServer, "hello", 5), 5);
    ASSERT_TRUE(XLoopbackPort::WaitForData((XTestSocket)m_nClient));
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 1);
    char szData[16] = {0};
    EXPECT_EQ(XOsSocketRecv(m_nClient, szData, sizeof(szData)), 5);
    EXPECT_STREQ(szData, "hello");
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 0) << "drained";

    TestSocketClose(m_nServer);
    m_nServer = kNoSocket;
    ASSERT_TRUE(XLoopbackPort::WaitForData((XTestSocket)m_nClient));
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 1) << "the close reads as ready";
    EXPECT_EQ(XOsSocketRecv(m_nClient, szData, sizeof(szData)), 0);
}

TEST_F(OsSocketTest, PollReportsAClosedSocketAsAnError)
{
    Connect();
    XOS_SOCKET nClosed = XOS_INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(MakeClosedSocket(&nClosed));
    EXPECT_EQ(XOsSocketPollReadable(nClosed), -1);
}

TEST_F(OsSocketTest, SendToAClosedPeerFailsWithoutSigpipe)
{
    Connect();
    // Reset the connection at once rather than closing it gracefully.
    struct linger Linger = {1, 0};
    ASSERT_EQ(setsockopt((XTestNativeSocket)m_nServer, SOL_SOCKET, SO_LINGER, (const char*)&Linger, sizeof(Linger)), 0);
    TestSocketClose(m_nServer);
    m_nServer = kNoSocket;
    ASSERT_TRUE(XLoopbackPort::WaitForData((XTestSocket)m_nClient));

#if defined(_WIN32)
    // Windows has no SIGPIPE: the sends only fail.
    int nFailures = 0;
    for (int i = 0; i < 10; ++i)
        nFailures += XOsSocketSend(m_nClient, "data", 4) == -1;
    EXPECT_EQ(nFailures, 10);
#else
    EXPECT_EXIT(
        {
            // The default action of SIGPIPE ends the process.
            signal(SIGPIPE, SIG_DFL);
            int nFailures = 0;
            for (int i = 0; i < 10; ++i)
                nFailures += XOsSocketSend(m_nClient, "data", 4) == -1;
            _exit(nFailures == 10 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// A connect that never completes: the listener's accept queue is full and
// loopback drops further handshakes. Fills the queue with connections that
// complete, then returns a client whose connect stays under way.
class XHungPeer
{
public:
    XHungPeer() : m_Listener(1, 0) {}
    ~XHungPeer()
    {
        for (XOS_SOCKET nSocket : m_Filled)
            XOsSocketClose(nSocket);
    }

    XOS_SOCKET StartHungConnect()
    {
        for (int i = 0; i < 16 && m_Listener.m_nPort; ++i)
        {
            XOS_SOCKET nSocket = XOsSocketCreateTcp();
            if (nSocket == XOS_INVALID_SOCKET || !XOsSocketSetNonBlocking(nSocket) ||
                !XOsSocketConnectStart(nSocket, kLoopback, m_Listener.m_nPort))
            {
                XOsSocketClose(nSocket);
                return XOS_INVALID_SOCKET;
            }
            XOsWaitSocket Wait = {nSocket, XOS_WAIT_WRITABLE, 0};
            XOsWait(nullptr, &Wait, 1, 300, nullptr);
            if (XOsSocketPollConnected(nSocket) == 0)
                return nSocket;
            m_Filled.push_back(nSocket);
        }
        return XOS_INVALID_SOCKET;
    }

    XLoopbackPort m_Listener;
    std::vector<XOS_SOCKET> m_Filled;
};

TEST_F(OsSocketTest, ConnectStateIsToldWithoutWaiting)
{
    // Connected: the test answers 1 once the wait has seen it writable.
    m_nClient = XOsSocketCreateTcp();
    ASSERT_NE(m_nClient, XOS_INVALID_SOCKET);
    ASSERT_EQ(XOsSocketSetNonBlocking(m_nClient), 1);
    ASSERT_EQ(XOsSocketConnectStart(m_nClient, kLoopback, m_Listener.m_nPort), 1);
    XOsWaitSocket Wait = {m_nClient, XOS_WAIT_WRITABLE | XOS_WAIT_READABLE, 0};
    ASSERT_EQ(XOsWait(nullptr, &Wait, 1, 5000, nullptr), 1);
    EXPECT_EQ(Wait.nReady, XOS_WAIT_WRITABLE) << "connected, nothing to read";
    EXPECT_EQ(XOsSocketPollConnected(m_nClient), 1);
    EXPECT_EQ(XOsSocketPollConnected(m_nClient), 1) << "asking again changes nothing";

    // Refused: a failure, also when asked again.
    XLoopbackPort Closed(0);
    ASSERT_NE(Closed.m_nPort, 0);
    XOS_SOCKET nRefused = XOsSocketCreateTcp();
    ASSERT_NE(nRefused, XOS_INVALID_SOCKET);
    ASSERT_EQ(XOsSocketSetNonBlocking(nRefused), 1);
    if (XOsSocketConnectStart(nRefused, kLoopback, Closed.m_nPort))
    {
        XOsWaitSocket Refused = {nRefused, XOS_WAIT_WRITABLE, 0};
        EXPECT_EQ(XOsWait(nullptr, &Refused, 1, 5000, nullptr), 1);
        EXPECT_EQ(Refused.nReady, XOS_WAIT_WRITABLE) << "a failed connect ends the wait too";
        EXPECT_EQ(XOsSocketPollConnected(nRefused), -1);
        EXPECT_EQ(XOsSocketPollConnected(nRefused), -1);
    }
    XOsSocketClose(nRefused);
}

TEST(OsHungConnectTest, AConnectThatNeverCompletesStaysUnderWayAndClosesAtOnce)
{
    XHungPeer Peer;
    ASSERT_NE(Peer.m_Listener.m_nPort, 0);
    XOS_SOCKET nSocket = Peer.StartHungConnect();
    ASSERT_NE(nSocket, XOS_INVALID_SOCKET) << "no connect stayed under way";

    // Neither the test nor a wait on it ends the connect; the caller's own
    // deadline does, by closing it.
    for (int i = 0; i < 3; ++i)
    {
        XOsWaitSocket Wait = {nSocket, XOS_WAIT_WRITABLE | XOS_WAIT_READABLE, 0};
        EXPECT_EQ(XOsWait(nullptr, &Wait, 1, 100, nullptr), 0);
        EXPECT_EQ(Wait.nReady, 0);
        EXPECT_EQ(XOsSocketPollConnected(nSocket), 0);
    }
    XOsSocketClose(nSocket);
}

// The receive buffer is never made smaller than the system's own, whatever
// is asked.
TEST_F(OsSocketTest, ReceiveBufferIsNeverLowered)
{
    const int Sizes[] = {1024, 65536, 1 << 20};
    for (int nSize : Sizes)
    {
        XOS_SOCKET nSocket = XOsSocketCreateTcp();
        ASSERT_NE(nSocket, XOS_INVALID_SOCKET);
        int nBefore = 0;
        XTestSockLen uLength = sizeof(nBefore);
        ASSERT_EQ(getsockopt((XTestSocket)nSocket, SOL_SOCKET, SO_RCVBUF, (char*)&nBefore, &uLength), 0);
        EXPECT_EQ(XOsSocketSetRecvBufferSize(nSocket, nSize), 1);
        int nAfter = 0;
        uLength = sizeof(nAfter);
        ASSERT_EQ(getsockopt((XTestSocket)nSocket, SOL_SOCKET, SO_RCVBUF, (char*)&nAfter, &uLength), 0);
        EXPECT_GE(nAfter, nBefore) << nSize;
#if defined(_WIN32) || defined(__linux__)
        // The system tunes the window: the buffer is left as it was.
        EXPECT_EQ(nAfter, nBefore) << nSize;
#else
        if (nSize <= nBefore)
        {
            EXPECT_EQ(nAfter, nBefore) << "an explicit size would stop the kernel's own sizing";
        }
#endif
        XOsSocketClose(nSocket);
    }
}

TEST_F(OsSocketTest, WaitEndsWhenASocketTurnsReadable)
{
    Connect();
    XLoopbackPort Other(1);
    ASSERT_NE(Other.m_nPort, 0);
    // Two idle connections: nothing to read, the wait runs out.
    XOS_SOCKET nIdle = XOsSocketCreateTcp();
    ASSERT_NE(nIdle, XOS_INVALID_SOCKET);
    ASSERT_EQ(XOsSocketSetNonBlocking(nIdle), 1);
    ASSERT_EQ(XOsSocketConnectStart(nIdle, kLoopback, Other.m_nPort), 1);
    ASSERT_EQ(WaitConnected(nIdle, 5), 1);

    XOsWaitSocket Waits[2] = {{nIdle, XOS_WAIT_READABLE, 0}, {m_nClient, XOS_WAIT_READABLE, 0}};
    EXPECT_EQ(XOsWait(nullptr, Waits, 2, 20, nullptr), 0);
    EXPECT_EQ(Waits[0].nReady | Waits[1].nReady, 0);

    // Data on one of them: only that one is ready.
    ASSERT_EQ(send(m_nServer, "x", 1, 0), 1);
    int bWoken = 1;
    EXPECT_EQ(XOsWait(nullptr, Waits, 2, 5000, &bWoken), 1);
    EXPECT_EQ(bWoken, 0);
    EXPECT_EQ(Waits[0].nReady, 0);
    EXPECT_EQ(Waits[1].nReady, XOS_WAIT_READABLE);
    // A socket watched for nothing never ends the wait.
    XOsWaitSocket Unwatched = {m_nClient, 0, 1};
    EXPECT_EQ(XOsWait(nullptr, &Unwatched, 1, 20, nullptr), 0);
    EXPECT_EQ(Unwatched.nReady, 0);
    char byData = 0;
    EXPECT_EQ(XOsSocketRecv(m_nClient, &byData, 1), 1);

    // Drained: quiet again. Then the peer's close reads as ready.
    EXPECT_EQ(XOsWait(nullptr, Waits, 2, 20, nullptr), 0);
    TestSocketClose(m_nServer);
    m_nServer = kNoSocket;
    EXPECT_EQ(XOsWait(nullptr, Waits, 2, 5000, nullptr), 1);
    EXPECT_EQ(Waits[1].nReady, XOS_WAIT_READABLE);
    EXPECT_EQ(XOsSocketRecv(m_nClient, &byData, 1), 0);
    XOsSocketClose(nIdle);
}

TEST_F(OsSocketTest, WaitEndsOnTheWakeAndTakesTheSignal)
{
    Connect();
    XOS_WAKE hWake = XOsWakeCreate();
    ASSERT_NE(hWake, nullptr);
    XOsWaitSocket Wait = {m_nClient, XOS_WAIT_READABLE, 0};

    int bWoken = 1;
    EXPECT_EQ(XOsWait(hWake, &Wait, 1, 20, &bWoken), 0) << "not signalled";
    EXPECT_EQ(bWoken, 0);

    // Signals before the wait are kept, several count once.
    XOsWakeSignal(hWake);
    XOsWakeSignal(hWake);
    XOsWakeSignal(hWake);
    EXPECT_EQ(XOsWait(hWake, &Wait, 1, 5000, &bWoken), 1);
    EXPECT_EQ(bWoken, 1);
    EXPECT_EQ(Wait.nReady, 0);
    EXPECT_EQ(XOsWait(hWake, &Wait, 1, 20, &bWoken), 0) << "the signal was taken";
    EXPECT_EQ(XOsWait(hWake, nullptr, 0, 20, &bWoken), 0);

    XOsWakeSignal(hWake);
    EXPECT_EQ(XOsWait(hWake, nullptr, 0, 5000, &bWoken), 1);
    EXPECT_EQ(bWoken, 1);
    XOsWakeDestroy(hWake);
}

TEST(OsWaitTest, WaitsOutItsTimeAndRefusesBadArguments)
{
    XNetScope Net;
    // Without a socket or a wake it is a plain sleep.
    // The fine clock: the system's tick may step by 16 ms.
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    EXPECT_EQ(XOsWait(nullptr, nullptr, 0, 30, nullptr), 0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count(), 25);

    XOsWaitSocket Wait = {XOS_INVALID_SOCKET, XOS_WAIT_READABLE, 0};
    EXPECT_EQ(XOsWait(nullptr, &Wait, -1, 10, nullptr), -1);
    EXPECT_EQ(XOsWait(nullptr, nullptr, 1, 10, nullptr), -1);
    EXPECT_EQ(XOsWait(nullptr, &Wait, XOS_WAIT_MAX_SOCKETS + 1, 10, nullptr), -1);
}

TEST_F(OsSocketTest, WaitFailsOnAClosedSocket)
{
    Connect();
    XOS_SOCKET nClosed = XOS_INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(MakeClosedSocket(&nClosed));
    XOsWaitSocket Wait = {nClosed, XOS_WAIT_READABLE, 0};
    uint32_t uStart = XOsTickCount();
    EXPECT_EQ(XOsWait(nullptr, &Wait, 1, 2000, nullptr), -1);
    EXPECT_LT((uint32_t)(XOsTickCount() - uStart), 1000u) << "a failed wait does not sleep";
}

uint32_t IPv4Of(const XOsAddress& Address)
{
    uint32_t uAddress = 0;
    EXPECT_EQ(Address.nFamily, XOS_FAMILY_IPV4);
    memcpy(&uAddress, Address.byBytes, 4);
    return uAddress;
}

TEST(OsResolveTest, DottedAddressesAndLocalhost)
{
    XNetScope Net;
    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    ASSERT_EQ(XOsResolveAll("127.0.0.1", Addresses, XOS_RESOLVE_MAX_ADDRESSES), 1);
    EXPECT_EQ(IPv4Of(Addresses[0]), htonl(INADDR_LOOPBACK));
    ASSERT_EQ(XOsResolveAll("127.1.2.3", Addresses, XOS_RESOLVE_MAX_ADDRESSES), 1);
    EXPECT_EQ(ntohl(IPv4Of(Addresses[0])), 0x7F010203u);

    // Both families: 127.0.0.1, ::1 or both.
    int nCount = XOsResolveAll("localhost", Addresses, XOS_RESOLVE_MAX_ADDRESSES);
    ASSERT_GE(nCount, 1);
    for (int i = 0; i < nCount; ++i)
    {
        char szText[XOS_ADDRESS_TEXT_SIZE];
        XOsAddressToText(&Addresses[i], szText, sizeof(szText));
        if (Addresses[i].nFamily == XOS_FAMILY_IPV4)
            EXPECT_EQ(ntohl(IPv4Of(Addresses[i])) >> 24, 127u) << szText;
        else
            EXPECT_STREQ(szText, "::1");
    }

    EXPECT_EQ(XOsResolveAll("", Addresses, XOS_RESOLVE_MAX_ADDRESSES), 0);
    EXPECT_EQ(XOsResolveAll(nullptr, Addresses, XOS_RESOLVE_MAX_ADDRESSES), 0);
    EXPECT_EQ(XOsResolveAll("127.0.0.1", Addresses, 0), 0);
}

TEST(OsResolveTest, DottedTextFitsOrIsEmpty)
{
    XNetScope Net;
    struct XTextCase
    {
        uint32_t uHostOrder;
        size_t uBufferSize;
        const char* pszExpected;
    };
    const XTextCase Cases[] = {
        {0x7F000001u, 16, "127.0.0.1"},
        {0xFFFFFFFFu, 16, "255.255.255.255"},
        {0xFFFFFFFFu, 15, ""},
        {0x7F000001u, 10, "127.0.0.1"},
        {0x7F000001u, 9, ""},
        {0x00000000u, 8, "0.0.0.0"},
    };
    for (const XTextCase& Case : Cases)
    {
        char szText[32];
        memset(szText, 'x', sizeof(szText));
        XOsAddress Address;
        memset(&Address, 0, sizeof(Address));
        Address.nFamily = XOS_FAMILY_IPV4;
        uint32_t uAddress = htonl(Case.uHostOrder);
        memcpy(Address.byBytes, &uAddress, 4);
        XOsAddressToText(&Address, szText, Case.uBufferSize);
        EXPECT_STREQ(szText, Case.pszExpected) << Case.uBufferSize;
        EXPECT_EQ(szText[Case.uBufferSize], 'x') << "nothing written past the buffer";
    }
}

// Numeric addresses in and out: each text that parses, its family and the
// text form it gives back; "" for one that is no address.
TEST(OsAddressTest, NumericTextRoundTrips)
{
    struct XAddressCase
    {
        const char* pszText;
        int nFamily;
        const char* pszOut;
    };
    const XAddressCase Cases[] = {
        {"192.0.2.1", XOS_FAMILY_IPV4, "192.0.2.1"},
        {"::1", XOS_FAMILY_IPV6, "::1"},
        {"[::1]", XOS_FAMILY_IPV6, "::1"},
        {"::", XOS_FAMILY_IPV6, "::"},
        {"fd00::10", XOS_FAMILY_IPV6, "fd00::10"},
        {"FD00:0000:0000:0000:0000:0000:0000:0010", XOS_FAMILY_IPV6, "fd00::10"},
        {"2001:db8:0:0:1:0:0:1", XOS_FAMILY_IPV6, "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", XOS_FAMILY_IPV6, "2001:db8:0:1:1:1:1:1"},
        {"1::", XOS_FAMILY_IPV6, "1::"},
        {"1:0:0:2:0:0:0:3", XOS_FAMILY_IPV6, "1:0:0:2::3"},
        {"::ffff:192.0.2.1", XOS_FAMILY_IPV6, "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.1", XOS_FAMILY_IPV6, "64:ff9b::c000:201"},
        {"1:2:3:4:5:6:7:8", XOS_FAMILY_IPV6, "1:2:3:4:5:6:7:8"},
        {"", 0, ""},
        {"[]", 0, ""},
        {"[192.0.2.1]", 0, ""},
        {"[::1", 0, ""},
        {"1.2.3", 0, ""},
        {"1.2.3.256", 0, ""},
        {":1", 0, ""},
        {"1:", 0, ""},
        {"1::2::3", 0, ""},
        {"1:2:3:4:5:6:7:8:9", 0, ""},
        {"1:2:3:4:5:6:7::8", 0, ""},
        {"12345::", 0, ""},
        {"::g", 0, ""},
        {"files.example", 0, ""},
    };
    for (const XAddressCase& Case : Cases)
    {
        XOsAddress Address;
        memset(&Address, 0x5A, sizeof(Address));
        int bParsed = XOsAddressParse(Case.pszText, &Address);
        EXPECT_EQ(bParsed, Case.nFamily != 0) << Case.pszText;
        if (!bParsed)
            continue;
        EXPECT_EQ(Address.nFamily, Case.nFamily) << Case.pszText;
        char szText[XOS_ADDRESS_TEXT_SIZE];
        XOsAddressToText(&Address, szText, sizeof(szText));
        EXPECT_STREQ(szText, Case.pszOut) << Case.pszText;
        XOsAddress Again;
        ASSERT_EQ(XOsAddressParse(szText, &Again), 1) << szText;
        EXPECT_EQ(XOsAddressEqual(&Address, &Again), 1) << szText;
    }
    // The longest form fits the text size.
    XOsAddress Longest;
    ASSERT_EQ(XOsAddressParse("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", &Longest), 1);
    char szText[XOS_ADDRESS_TEXT_SIZE];
    XOsAddressToText(&Longest, szText, sizeof(szText));
    EXPECT_STREQ(szText, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

}  // namespace
