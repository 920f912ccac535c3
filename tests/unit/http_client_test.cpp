// The client's construction, connection and request.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "HttpClient.h"
#include "HttpTestUtil.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "UrlEncode.h"
#include "XOs.h"

using namespace httptest;

namespace
{

// Polls until the attempt has ended, or the predicate holds; bounded.
template <typename TDone>
bool DriveUntil(XHttpClient& Client, TDone Done)
{
    // At 2 ms a pass the wait is at least 6 seconds before it gives up. The socket is looked at
    // first, so a client that was never opened, or whose Open() failed, returns true at once;
    // callers therefore assert Open() before they drive it.
    for (int nPass = 0; nPass < 3000; ++nPass)
    {
        if (Client.m_nSocket == XOS_INVALID_SOCKET || Done())
            return true;
        Client.Poll();
        XOsSleep(2);
    }
    return false;
}

bool DriveToEnd(XHttpClient& Client)
{
    // The predicate never holds, so only the closing of the socket ends the loop. True means the
    // attempt is over, not that it succeeded; callers check IsComplete() for that.
    return DriveUntil(Client, [] { return false; });
}

// Restores the real clock when the test ends.
struct XManualClock
{
    explicit XManualClock(uint64_t uMilliseconds) { XOsClockSetManual(uMilliseconds); }
    ~XManualClock() { XOsClockSetReal(); }
};

TEST(HttpClient, NewClientHoldsItsTargetAndNoConnection)
{
    // Starts before the first client is built, so the count at the end shows that construction
    // logs nothing.
    XLogCapture Capture;
    XHttpClient Client(QZW("Mini.Example-1.com"), QZW("/mini/"), QZW("maps/a b.dat"));

    EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
    ASSERT_NE(Client.m_pbyBuffer, nullptr);
    EXPECT_EQ(Client.m_uBufferSize, 131072u);
    // Receiving starts at the front of the buffer, which is 128 KB (128 * 1024 = 131072).
    EXPECT_EQ(Client.m_pbyRecvPos, Client.m_pbyBuffer);
    EXPECT_EQ(Client.m_bHeaderProcessed, 0);
    EXPECT_EQ(Client.m_pbyContent, nullptr);
    EXPECT_EQ(Client.m_uContentLength, 0u);
    EXPECT_EQ(Client.m_strHost, "Mini.Example-1.com");
    // The prefix and the name are joined and escaped for the URL, while m_strFileName below keeps
    // the name as it was given.
    EXPECT_EQ(Client.m_strUrlPath, "/mini/maps/a%20b.dat");
    EXPECT_EQ(Client.m_strQuery, "");
    EXPECT_TRUE(Client.m_strFileName == QZW("maps/a b.dat"));
    EXPECT_EQ(Client.m_tLastActive, 0);
    EXPECT_EQ(Client.m_nTryCount, 0);
    EXPECT_EQ(Client.m_nRespondCode, 0);
    // The port used when the constructor is given none; the second client passes its own.
    EXPECT_EQ(Client.m_nPort, 80);
    EXPECT_TRUE(Client.m_strRedirectUrl.empty());
    EXPECT_FALSE(Client.IsComplete());

    XHttpClient Other(QZW("host"), QZW("/mini/"), QZW("a"), 8080);
    EXPECT_EQ(Other.m_nPort, 8080);
    EXPECT_EQ(Capture.Count(), 0u);
}

TEST(HttpClient, SendsTheRequestTextAndTimesItWithTheSettableClock)
{
    XScriptedServer Server;
    Server.AddConnection().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(Server.Start());
    XManualClock Clock(100000);
    // Read after the clock was made manual, so it is on the same standing clock as the client's
    // own stamps.
    const int64_t tStart = XOsTimeSeconds();

    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("maps/a b.dat"), Server.GetPort());
    // The query goes out as it is, spaces included.
    Client.SetQuery(QZW("?v=1&n=a b"));
    ASSERT_EQ(Client.Open(), 1);
    EXPECT_NE(Client.m_nSocket, XOS_INVALID_SOCKET);
    EXPECT_EQ(Client.m_nTryCount, 1);
    EXPECT_EQ(Client.m_tLastActive, tStart);

    // Data arriving renews it.
    XOsClockAdvance(40000);
    // The response is read only after the clock moved on by 40000 ms, so the stamp must move from
    // tStart to tStart + 40.
    ASSERT_TRUE(DriveToEnd(Client));
    ASSERT_TRUE(Client.IsComplete());
    EXPECT_EQ(Client.m_tLastActive, tStart + 40);

    // The server is stopped before its record of the request is read.
    Server.Stop();
    EXPECT_EQ(Server.GetRequest(0), "GET /mini/maps/a%20b.dat?v=1&n=a b HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" + std::to_string(Server.GetPort()) + "\r\n"
                                    "Connection: Keep-Alive\r\n"
                                    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n"
                                    "Accept: */*\r\n"
                                    "Accept-Language: zh-CN\r\n"
                                    "\r\n");
}

TEST(HttpClient, RefusedConnectionFailsInOpenAndEveryCallCounts)
{
    XRefusingPort Refused;
    XLogCapture Capture;
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Refused.GetPort());

    // Each call is a new attempt on the same client. The count goes 1, 2, 3, 4, 5, although none
    // of the attempts got a connection.
    for (int nCall = 1; nCall <= 5; ++nCall)
    {
        EXPECT_EQ(Client.Open(), 0);
        EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
        EXPECT_EQ(Client.m_nTryCount, nCall);
    }
    // With no connection made, the inactivity clock was never started.
    EXPECT_EQ(Client.m_tLastActive, 0);
    EXPECT_TRUE(LogLines(Capture).empty());
}

// The server's first connection must be that of a short request made after
// the failed attempt: the failed attempt made none.
void ExpectNoConnectionBefore(XScriptedServer& Server)
{
    // The server plays its scripts in the order of the connections. Had the failed attempt
    // connected, request 0 would be that attempt's and not the probe's, and the comparison below
    // would fail.
    XHttpClient Probe(QZW("127.0.0.1"), QZW("/"), QZW("probe"), Server.GetPort());
    ASSERT_EQ(Probe.Open(), 1);
    ASSERT_TRUE(DriveToEnd(Probe));
    EXPECT_TRUE(Probe.IsComplete());
    Server.Stop();
    EXPECT_EQ(Server.GetRequest(0), GetRequest("/probe", "127.0.0.1", Server.GetPort()));
}

struct XLengthCase
{
    // The length of the whole request text, header lines included, not of the name alone.
    size_t uRequestLength;
    // Also the result expected from Open().
    int bSent;
};

TEST(HttpClient, RequestThatDoesNotFitInItsBufferMakesNoConnection)
{
    // The text shares its buffer with a terminating null, so one less than the size is the longest
    // request that goes out, and exactly the size already fails.
    const XLengthCase Cases[] = {
        {HTTP_REQUEST_TEXT_SIZE - 1, 1}, {HTTP_REQUEST_TEXT_SIZE, 0}, {HTTP_REQUEST_TEXT_SIZE + 500, 0}};
    for (const XLengthCase& Case : Cases)
    {
        SCOPED_TRACE(Case.uRequestLength);
        XScriptedServer Server;
        // A connection left behind would hold the first script until this limit.
        Server.SetTimeLimit(3000);
        Server.AddConnection().Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
        ASSERT_TRUE(Server.Start());

        // Measured with an empty name, because the port's digits are part of the request and vary
        // from run to run. If the fixed part took 200 bytes and 1000 were wanted, the name would
        // be 800 letters. The letter "n" needs no escaping, so each one adds exactly one byte.
        const size_t uFixed = GetRequest("/mini/", "127.0.0.1", Server.GetPort()).size();
        const std::string strName(Case.uRequestLength - uFixed, 'n');
        XLogCapture Capture;
        XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), Widen(strName).c_str(), Server.GetPort());

        EXPECT_EQ(Client.Open(), Case.bSent);
        // The attempt counts even when the request is too long to be sent.
        EXPECT_EQ(Client.m_nTryCount, 1);
        if (Case.bSent)
        {
            ASSERT_TRUE(DriveToEnd(Client));
            EXPECT_TRUE(Client.IsComplete());
            Server.Stop();
            EXPECT_EQ(Server.GetRequest(0).size(), Case.uRequestLength);
            EXPECT_TRUE(LogLines(Capture).empty());
            continue;
        }
        // The length is checked before a socket is left open or the inactivity clock is started.
        EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
        EXPECT_EQ(Client.m_tLastActive, 0);
        EXPECT_EQ(LogLines(Capture),
                  std::vector<std::string>{Fail("nRetCode > 0 && nRetCode < _countof(szText)", "XHttpClient::Open")});
        ExpectNoConnectionBefore(Server);
    }
}

// The longest path prefix that a URL holds and the longest name that a
// lookup takes, both of 3-byte characters: the request goes out whole.
TEST(HttpClient, TheLongestPrefixAndNameOfWideCharactersFit)
{
    XScriptedServer Server;
    Server.SetTimeLimit(3000);
    Server.AddConnection().Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(Server.Start());

    // The leading slash counts as the first character, so the loop starts at 1 and the prefix ends
    // up XOS_URL_PATH_LEN characters long.
    std::string strPrefix = "/";
    for (int i = 1; i < XOS_URL_PATH_LEN; i++)
        strPrefix += "路";
    std::string strName;
    for (int i = 0; i < HTTP_MAX_FILE_NAME_UNITS; i++)
        strName += "名";
    XHttpClient Client(QZW("127.0.0.1"), Widen(strPrefix).c_str(), Widen(strName).c_str(), Server.GetPort());
    ASSERT_EQ(Client.Open(), 1);
    ASSERT_TRUE(DriveToEnd(Client));
    EXPECT_TRUE(Client.IsComplete());
    Server.Stop();
    std::string strExpected = GetRequest(ToUrlText(Widen(strPrefix + strName).c_str()), "127.0.0.1", Server.GetPort());
    EXPECT_EQ(Server.GetRequest(0), strExpected);
    // Keeps the test meaningful: if the limits were lowered, a short request would fit anyway and
    // prove nothing.
    EXPECT_GT(strExpected.size(), 4500u);
}

TEST(HttpClient, WithoutABufferOpenFailsWithoutConnecting)
{
    XScriptedServer Server;
    Server.SetTimeLimit(3000);
    Server.AddConnection().Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(Server.Start());
    XLogCapture Capture;
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
    // As a failed allocation at construction leaves it.
    free(Client.m_pbyBuffer);
    // The pointer is cleared as well as freed, so that the client's destructor does not meet the
    // freed block again.
    Client.m_pbyBuffer = nullptr;
    Client.m_pbyRecvPos = nullptr;

    EXPECT_EQ(Client.Open(), 0);
    EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
    // The attempt is counted although it stops at the missing buffer.
    EXPECT_EQ(Client.m_nTryCount, 1);
    EXPECT_EQ(LogLines(Capture), std::vector<std::string>{Fail("m_pbyBuffer", "XHttpClient::Open")});
    ExpectNoConnectionBefore(Server);
}

TEST(HttpClient, ReceivingWithoutAConnectionIsRefused)
{
    XLogCapture Capture;
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"));
    // Poll() on a client without a connection does nothing and logs nothing, whereas a direct
    // Recv() in the same state fails and logs its check.
    Client.Poll();
    EXPECT_TRUE(LogLines(Capture).empty());
    EXPECT_EQ(Client.Recv(), 0);
    EXPECT_EQ(LogLines(Capture), std::vector<std::string>{Fail("m_nSocket != INVALID_SOCKET", "XHttpClient::Recv")});
}

TEST(HttpClient, DestroyingAClientClosesItsConnection)
{
    XScriptedServer Server;
    // Accepts, reads the request and never answers.
    Server.AddConnection();
    ASSERT_TRUE(Server.Start());

    std::unique_ptr<XHttpClient> pClient(new XHttpClient(QZW("127.0.0.1"), QZW("/"), QZW("a"), Server.GetPort()));
    ASSERT_EQ(pClient->Open(), 1);
    // The server must have accepted and read the request before the client goes, or there would be
    // no established connection whose closing could be observed.
    ASSERT_TRUE(Server.WaitScriptsPlayed());
    pClient.reset();

    // The script sends nothing, so the server finishes in time only if it sees the client's side
    // close.
    ASSERT_TRUE(Server.WaitFinished(5000)) << "the connection is still open";
    EXPECT_TRUE(Server.GetConnection(0).bPeerClosed);
}

} // namespace
