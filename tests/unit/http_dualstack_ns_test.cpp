// Names of several addresses and IPv6 servers in a network namespace of the
// test's own: addresses on its loopback, nftables rules that drop the SYNs
// to the dead ones, and a private /etc/hosts bound over the real one. Each
// case runs this program again inside `unshare -n -m`; without root,
// unshare or nft it is skipped.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "HttpConnector.h"
#include "HttpNet.h"
#include "HttpPollUtil.h"
#include "HttpTestUtil.h"
#include "TestText.h"
#include "XOs.h"
#include "XOsResolver.h"

using namespace httptest;

namespace
{

// One fixed port can serve every case, because a network namespace has ports of its own. Servers
// on different addresses must share it, since a client has one port for all the addresses of a
// name.
const int NS_PORT = 8080;

// The variable is set only on the command line of the inner run. It tells the two runs apart and
// keeps the inner one from starting another.
bool IsInside()
{
    const char* pszInside = getenv("QZ_NETNS_INSIDE");
    return pszInside && std::string(pszInside) == "1";
}

// Gives the command's exit code, or -1 if the shell was ended by a signal or could not be started.
// Callers compare with 0, so both count as failure.
int Shell(const std::string& strCommand)
{
    int nStatus = system(strCommand.c_str());
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Outside: runs this case again in a namespace of its own and takes its
// result. Inside: returns, and the case goes on.
#define QZ_RUN_IN_NAMESPACE()                                                                                   \
    do                                                                                                          \
    {                                                                                                           \
        if (!IsInside())                                                                                        \
        {                                                                                                       \
            if (geteuid() != 0)                                                                                 \
                GTEST_SKIP() << "network namespaces need root";                                                 \
            if (Shell("unshare -n -m true >/dev/null 2>&1") != 0)                                               \
                GTEST_SKIP() << "unshare -n -m is unavailable";                                                 \
            if (Shell("command -v nft >/dev/null 2>&1") != 0)                                                   \
                GTEST_SKIP() << "nft (nftables) is not installed";                                              \
            const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();         \
            char szSelf[4096];                                                                                  \
            ssize_t nLength = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);                           \
            ASSERT_GT(nLength, 0);                                                                              \
            szSelf[nLength] = '\0';                                                                             \
            std::string strRun = std::string("QZ_NETNS_INSIDE=1 unshare -n -m '") + szSelf +                    \
                                 "' --gtest_filter='" + pInfo->test_suite_name() + "." + pInfo->name() + "'";   \
            EXPECT_EQ(Shell(strRun), 0) << strRun;                                                              \
            return;                                                                                             \
        }                                                                                                       \
    } while (0)

// The namespace's network: loopback up with the IPv6 addresses, SYNs to the
// dead addresses dropped, the names in a private /etc/hosts.
bool SetUpNetwork(const std::string& strHosts, const std::vector<std::string>& Dead)
{
    if (Shell("ip link set lo up") != 0)
        return false;
    for (const char* pszAddress : {"fd00::5", "fd00::10"})
    {
        if (Shell(std::string("ip -6 addr add ") + pszAddress + "/128 dev lo nodad") != 0)
            return false;
    }
    // A table of the inet family holds rules for IPv4 and IPv6 alike, so one chain serves both
    // kinds of dead address.
    if (Shell("nft add table inet qz && nft add chain inet qz out '{ type filter hook output priority 0; }'") != 0)
        return false;
    for (const std::string& strDead : Dead)
    {
        // Only an IPv6 address contains a colon, and nft needs the family named in front of daddr.
        std::string strFamily = strDead.find(':') == std::string::npos ? "ip" : "ip6";
        // The SYN vanishes without an answer, so the connection hangs. A closed port would refuse
        // it at once, which is a different case.
        if (Shell("nft add rule inet qz out " + strFamily + " daddr " + strDead + " tcp flags syn drop") != 0)
            return false;
    }
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X's.
    char szHosts[] = "/tmp/qz-hosts-XXXXXX";
    int nFile = mkstemp(szHosts);
    if (nFile < 0)
        return false;
    close(nFile);
    std::ofstream(szHosts) << strHosts;
    // The mount namespace is this process's alone: the real file stays.
    int nRetCode = Shell(std::string("mount --bind ") + szHosts + " /etc/hosts");
    // The bind mount keeps the file's contents alive after its name is gone, so nothing stays
    // behind in /tmp.
    unlink(szHosts);
    return nRetCode == 0;
}

// Answers every request with a small body and closes; counts connections.
class XNsServer
{
public:
    // Each failure returns before the thread starts, so IsReady stays false and tests must assert
    // it before they connect.
    explicit XNsServer(const std::string& strAddress)
    {
        XOsAddress Address;
        if (!XOsAddressParse(strAddress.c_str(), &Address))
            return;
        sockaddr_storage Local;
        socklen_t uLength = 0;
        memset(&Local, 0, sizeof(Local));
        if (Address.nFamily == XOS_FAMILY_IPV4)
        {
            sockaddr_in* pLocal = (sockaddr_in*)&Local;
            pLocal->sin_family = AF_INET;
            // The parsed bytes are copied as they are, being in network order already; only the
            // port needs htons.
            memcpy(&pLocal->sin_addr, Address.byBytes, 4);
            pLocal->sin_port = htons(NS_PORT);
            uLength = sizeof(*pLocal);
        }
        else
        {
            sockaddr_in6* pLocal = (sockaddr_in6*)&Local;
            pLocal->sin6_family = AF_INET6;
            memcpy(&pLocal->sin6_addr, Address.byBytes, 16);
            pLocal->sin6_port = htons(NS_PORT);
            uLength = sizeof(*pLocal);
        }
        m_nListen = socket(Local.ss_family, SOCK_STREAM, 0);
        // Listening begins before the constructor returns, so a client can connect at once, even
        // if the thread has not yet run.
        if (m_nListen < 0 || bind(m_nListen, (sockaddr*)&Local, uLength) != 0 || listen(m_nListen, 16) != 0)
            return;
        // Started in the constructor's body, when the members declared after m_Thread, which Run
        // uses, are initialised too.
        m_Thread = std::thread(&XNsServer::Run, this);
    }
    // The order matters: the flag lets Run leave its loop, the join waits for it, and only then is
    // the socket closed that Run polls and accepts on.
    ~XNsServer()
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_nListen >= 0)
            close(m_nListen);
    }
    bool IsReady() const { return m_Thread.joinable(); }
    int Connections() const { return m_nConnections.load(); }
    std::string LastRequest()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_strLastRequest;
    }

private:
    void Run()
    {
        // Bounded: no case runs for more than a minute.
        for (int i = 0; i < 60000 && !m_bStop; ++i)
        {
            // The wait of one millisecond makes the loop look at m_bStop often, so the destructor
            // is not held up by an idle server.
            pollfd Poll = {m_nListen, POLLIN, 0};
            if (poll(&Poll, 1, 1) <= 0)
                continue;
            int nSocket = accept(m_nListen, nullptr, nullptr);
            if (nSocket < 0)
                continue;
            // Counted on accept, before anything is read, so a connection that never sends a
            // request is seen as well.
            ++m_nConnections;
            std::string strRequest;
            char byBuffer[4096];
            // Reads up to the blank line that ends the header, however the bytes are split. A
            // silent client is given up after 5000 waits of a millisecond, about 5 seconds.
            for (int j = 0; j < 5000 && strRequest.find("\r\n\r\n") == std::string::npos; ++j)
            {
                pollfd Read = {nSocket, POLLIN, 0};
                if (poll(&Read, 1, 1) <= 0)
                    continue;
                ssize_t nRead = recv(nSocket, byBuffer, sizeof(byBuffer), 0);
                if (nRead <= 0)
                    break;
                strRequest.append(byBuffer, (size_t)nRead);
            }
            {
                // Stored before the answer goes out, so a test whose client has completed finds
                // that client's request in LastRequest.
                std::lock_guard<std::mutex> Guard(m_Lock);
                m_strLastRequest = strRequest;
            }
            // Since every answer closes its connection, each request needs a new one, and
            // Connections() counts requests too.
            const char szAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            // The size less one leaves out the terminating zero. MSG_NOSIGNAL turns a client that
            // has already gone into an error return instead of a SIGPIPE that would end the test
            // program.
            send(nSocket, szAnswer, sizeof(szAnswer) - 1, MSG_NOSIGNAL);
            close(nSocket);
        }
    }

    int m_nListen = -1;
    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::mutex m_Lock;
    std::string m_strLastRequest;
};

struct XDeadFirstCase
{
    const char* pszName;
    const char* pszDead;
    const char* pszLive;
};

// The system's lookup gives the dead address first; the live one starts
// 250 ms later beside it, wins, and leads the next attempt.
TEST(HttpDualStackNamespace, ADeadFirstAddressIsOvertakenAfterTheStagger)
{
    // Has to stand first in the test's own body, because its return and its skips leave the
    // function that contains it. The outer run ends here with the inner run's exit code as its
    // result; everything below runs only inside the namespace.
    QZ_RUN_IN_NAMESPACE();
    const XDeadFirstCase Cases[] = {
        {"IPv4", "127.0.0.5", "127.0.0.6"},
        {"IPv6", "fd00::5", "fd00::10"},
    };
    std::string strHosts;
    std::vector<std::string> Dead;
    for (const XDeadFirstCase& Case : Cases)
    {
        std::string strName = std::string("dual") + Case.pszName + ".test";
        strHosts += std::string(Case.pszDead) + " " + strName + "\n" + Case.pszLive + " " + strName + "\n";
        Dead.push_back(Case.pszDead);
    }
    ASSERT_TRUE(SetUpNetwork(strHosts, Dead));
    XNetHold Net;
    for (const XDeadFirstCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        std::string strName = std::string("dual") + Case.pszName + ".test";
        XNsServer Live(Case.pszLive);
        ASSERT_TRUE(Live.IsReady());
        XManualClock Clock;
        // The test means nothing unless the dead address leads, so the order is asserted before
        // the client opens.
        ASSERT_EQ(Addresses(strName.c_str()), std::string(Case.pszDead) + " " + Case.pszLive)
            << "the system's order";

        XHttpClient Client(Widen(strName).c_str(), QZW("/mini/"), QZW("a.dat"), NS_PORT);
        ASSERT_EQ(Client.Open(), 1);
        // The condition is never true: this only gives the client a number of passes while the
        // clock stands, in which it must not go on to the second address.
        PollUntil(Client, [] { return false; }, 50);
        EXPECT_EQ(Live.Connections(), 0) << "the live address started before the stagger";
        XOsClockAdvance(HTTP_CONNECT_STAGGER_MS);
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
        EXPECT_TRUE(Client.IsComplete());
        EXPECT_EQ(Live.Connections(), 1);
        EXPECT_EQ(Addresses(strName.c_str()), std::string(Case.pszLive) + " " + Case.pszDead);

        // The next attempt goes to the live one at once.
        XHttpClient Next(Widen(strName).c_str(), QZW("/mini/"), QZW("b.dat"), NS_PORT);
        // The clock is not advanced any more, so this request could not end if the dead address
        // were still tried first.
        ASSERT_EQ(Next.Open(), 1);
        ASSERT_TRUE(PollUntil(Next, [&] { return IsEnded(Next); }));
        EXPECT_TRUE(Next.IsComplete());
        EXPECT_EQ(Live.Connections(), 2);
    }
}

TEST(HttpDualStackNamespace, AnIPv6OnlyServerByNameAndByBracketedLiteral)
{
    QZ_RUN_IN_NAMESPACE();
    ASSERT_TRUE(SetUpNetwork("fd00::10 v6.test\n", {}));
    XNetHold Net;
    XNsServer Server("fd00::10");
    ASSERT_TRUE(Server.IsReady());
    // The same server, once through the hosts file and once as an address that needs no lookup.
    const char* Hosts[] = {"v6.test", "[fd00::10]"};
    int nConnections = 0;
    for (const char* pszHost : Hosts)
    {
        SCOPED_TRACE(pszHost);
        XHttpClient Client(Widen(pszHost).c_str(), QZW("/mini/"), QZW("a.dat"), NS_PORT);
        ASSERT_EQ(Client.Open(), 1);
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
        EXPECT_TRUE(Client.IsComplete());
        EXPECT_EQ(Server.Connections(), ++nConnections);
        // The host is expected in the request as it was given, so the literal keeps its brackets
        // there, while the address recorded for it below has none.
        EXPECT_EQ(Server.LastRequest(), GetRequest("/mini/a.dat", pszHost, NS_PORT));
        XOsAddress Last;
        ASSERT_EQ(HttpNetLastConnected(pszHost, &Last), 1);
        char szText[XOS_ADDRESS_TEXT_SIZE];
        XOsAddressToText(&Last, szText, sizeof(szText));
        EXPECT_STREQ(szText, "fd00::10");
    }
}

TEST(HttpDualStackNamespace, ANameWhoseFirstAddressRefusesGoesOnAtOnce)
{
    QZ_RUN_IN_NAMESPACE();
    ASSERT_TRUE(SetUpNetwork("127.0.0.7 refused.test\n127.0.0.6 refused.test\n", {}));
    XNetHold Net;
    XNsServer Live("127.0.0.6");
    ASSERT_TRUE(Live.IsReady());
    XManualClock Clock;
    XHttpClient Client(QZW("refused.test"), QZW("/mini/"), QZW("a.dat"), NS_PORT);
    ASSERT_EQ(Client.Open(), 1);
    // The clock stands: no stagger is waited for.
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_TRUE(Client.IsComplete());
    // A refusal moves an address behind the one that worked, just as being overtaken does.
    EXPECT_EQ(Addresses("refused.test"), "127.0.0.6 127.0.0.7");
}

// The name has a single address and the server listens throughout; only the rule makes it dead.
// The failure must not shut that address out for later attempts.
TEST(HttpDualStackNamespace, ADeadAddressThatRecoversIsUsedAgain)
{
    QZ_RUN_IN_NAMESPACE();
    ASSERT_TRUE(SetUpNetwork("127.0.0.5 only.test\n", {"127.0.0.5"}));
    XNetHold Net;
    XNsServer Server("127.0.0.5");
    ASSERT_TRUE(Server.IsReady());
    XManualClock Clock;
    {
        XHttpClient Client(QZW("only.test"), QZW("/mini/"), QZW("a.dat"), NS_PORT);
        ASSERT_EQ(Client.Open(), 1);
        PollUntil(Client, [] { return false; }, 50);
        EXPECT_TRUE(Client.IsConnecting());
        XOsClockAdvance(HTTP_CONNECT_DEADLINE_MS);
        Client.Poll();
        EXPECT_TRUE(IsEnded(Client));
        EXPECT_FALSE(Client.IsComplete());
        EXPECT_EQ(Server.Connections(), 0);
    }
    // Flushing removes the rule and leaves the chain, so the next SYN gets through.
    ASSERT_EQ(Shell("nft flush chain inet qz out"), 0);
    // The clock stands from here on, so the address has to be tried straight away, without any
    // waiting time after its failure.
    XHttpClient Client(QZW("only.test"), QZW("/mini/"), QZW("a.dat"), NS_PORT);
    ASSERT_EQ(Client.Open(), 1);
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_TRUE(Client.IsComplete());
    EXPECT_EQ(Server.Connections(), 1);
}

}  // namespace

#endif
