// Name resolution and the non-blocking TCP sockets of the OS layer, on
// loopback only.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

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

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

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

// A loopback socket on a free port; listening or only bound (then every
// connection to it is refused).
class XLoopbackPort
{
public:
    explicit XLoopbackPort(int bListen)
    {
        int nPort = 0;
        m_nSocket = bListen ? TestSocketListenLoopback(4, &nPort) : TestSocketBindLoopback(&nPort);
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
        ASSERT_EQ(XOsSocketWaitConnected(m_nClient, 5), 1);
        m_nServer = m_Listener.Accept();
        ASSERT_NE(m_nServer, kNoSocket);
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
        EXPECT_EQ(XOsSocketWaitConnected(m_nClient, 5), 0);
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
#if defined(_WIN32)
    XOS_SOCKET nClosed = XOsSocketCreateTcp();
    ASSERT_NE(nClosed, XOS_INVALID_SOCKET);
    XOsSocketClose(nClosed);
#else
    int nCopy = dup((int)m_nClient);
    ASSERT_NE(nCopy, -1);
    close(nCopy);
    XOS_SOCKET nClosed = (XOS_SOCKET)nCopy;
#endif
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

TEST(OsResolveTest, DottedAddressesAndLocalhost)
{
    XNetScope Net;
    uint32_t uAddress = 0;
    ASSERT_EQ(XOsResolveIPv4("127.0.0.1", &uAddress), 1);
    EXPECT_EQ(uAddress, kLoopback);
    ASSERT_EQ(XOsResolveIPv4("127.1.2.3", &uAddress), 1);
    EXPECT_EQ(ntohl(uAddress), 0x7F010203u);

    uAddress = 0;
    ASSERT_EQ(XOsResolveIPv4("localhost", &uAddress), 1);
    EXPECT_EQ(ntohl(uAddress) >> 24, 127u) << "an IPv4 loopback address, never ::1";

    EXPECT_EQ(XOsResolveIPv4("", &uAddress), 0);
    EXPECT_EQ(XOsResolveIPv4(nullptr, &uAddress), 0);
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
        XOsIPv4ToText(htonl(Case.uHostOrder), szText, Case.uBufferSize);
        EXPECT_STREQ(szText, Case.pszExpected) << Case.uBufferSize;
        EXPECT_EQ(szText[Case.uBufferSize], 'x') << "nothing written past the buffer";
    }
}

}  // namespace
