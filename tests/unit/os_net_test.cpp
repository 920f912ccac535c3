// Name resolution and the non-blocking TCP sockets of the OS layer, on
// loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "XOs.h"

namespace
{

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A loopback socket on a free port; listening or only bound (then every
// connection to it is refused).
class XLoopbackPort
{
public:
    explicit XLoopbackPort(int bListen)
    {
        m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in Address;
        memset(&Address, 0, sizeof(Address));
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = kLoopback;
        socklen_t uLength = sizeof(Address);
        if (m_nSocket == -1 || bind(m_nSocket, (struct sockaddr*)&Address, sizeof(Address)) != 0 ||
            getsockname(m_nSocket, (struct sockaddr*)&Address, &uLength) != 0 || (bListen && listen(m_nSocket, 4) != 0))
            return;
        m_nPort = ntohs(Address.sin_port);
    }

    ~XLoopbackPort()
    {
        if (m_nSocket != -1)
            close(m_nSocket);
    }

    // The next connection, waiting at most 5 s; -1 when none came.
    int Accept()
    {
        if (!WaitFor(m_nSocket, POLLIN))
            return -1;
        return accept4(m_nSocket, nullptr, nullptr, SOCK_CLOEXEC);
    }

    static int WaitFor(int nSocket, short nEvents)
    {
        struct pollfd Poll = {nSocket, nEvents, 0};
        return poll(&Poll, 1, 5000) == 1;
    }

    int m_nSocket = -1;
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
        ASSERT_NE(m_nServer, -1);
    }

    void TearDown() override
    {
        if (m_nClient != XOS_INVALID_SOCKET)
            XOsSocketClose(m_nClient);
        if (m_nServer != -1)
            close(m_nServer);
    }

    XLoopbackPort m_Listener{1};
    XOS_SOCKET m_nClient = XOS_INVALID_SOCKET;
    int m_nServer = -1;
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
    int nFlags = fcntl((int)m_nClient, F_GETFD);
    EXPECT_TRUE(nFlags != -1 && (nFlags & FD_CLOEXEC));
    EXPECT_EQ(XOsSocketSend(m_nClient, "GET", 3), 3);
    char szData[8] = {0};
    ASSERT_TRUE(XLoopbackPort::WaitFor(m_nServer, POLLIN));
    EXPECT_EQ(recv(m_nServer, szData, sizeof(szData), 0), 3);
    EXPECT_STREQ(szData, "GET");
}

TEST_F(OsSocketTest, PollAndRecvSeeDataThenThePeersClose)
{
    Connect();
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 0) << "nothing sent yet";

    ASSERT_EQ(send(m_nServer, "hello", 5, 0), 5);
    ASSERT_TRUE(XLoopbackPort::WaitFor((int)m_nClient, POLLIN));
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 1);
    char szData[16] = {0};
    EXPECT_EQ(XOsSocketRecv(m_nClient, szData, sizeof(szData)), 5);
    EXPECT_STREQ(szData, "hello");
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 0) << "drained";

    close(m_nServer);
    m_nServer = -1;
    ASSERT_TRUE(XLoopbackPort::WaitFor((int)m_nClient, POLLIN));
    EXPECT_EQ(XOsSocketPollReadable(m_nClient), 1) << "the close reads as ready";
    EXPECT_EQ(XOsSocketRecv(m_nClient, szData, sizeof(szData)), 0);
}

TEST_F(OsSocketTest, PollReportsAClosedSocketAsAnError)
{
    Connect();
    int nCopy = dup((int)m_nClient);
    ASSERT_NE(nCopy, -1);
    close(nCopy);
    EXPECT_EQ(XOsSocketPollReadable((XOS_SOCKET)nCopy), -1);
}

TEST_F(OsSocketTest, SendToAClosedPeerFailsWithoutSigpipe)
{
    Connect();
    // Reset the connection at once rather than closing it gracefully.
    struct linger Linger = {1, 0};
    ASSERT_EQ(setsockopt(m_nServer, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger)), 0);
    close(m_nServer);
    m_nServer = -1;
    ASSERT_TRUE(XLoopbackPort::WaitFor((int)m_nClient, POLLIN));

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
}

TEST(OsResolveTest, DottedAddressesAndLocalhost)
{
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
