// An attempt that never waits: resolution and connection go on in the
// owner's passes under a 15-second deadline of the settable clock, and a
// complete response leaves its connection for the next request.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "HttpClient.h"
#include "HttpNet.h"
#include "HttpPollUtil.h"
#include "HttpTestUtil.h"
#include "LogCapture.h"
#include "LoopbackFileServer.h"
#include "ScriptedServer.h"
#include "TestNameServer.h"
#include "XOs.h"
#include "XOsResolver.h"

using namespace httptest;

namespace
{

// Time is driven by hand here, so the deadline can be checked to the millisecond: still connecting
// one millisecond before it, ended exactly on it.
TEST(HttpConnect, APeerThatNeverCompletesTheHandshakeEndsTheAttemptAtItsDeadline)
{
    XUnansweredPort Unanswered;
    ASSERT_TRUE(Unanswered.IsReady());
    // Set before Open, so the deadline counts from a clock that stands still until the test moves
    // it.
    XManualClock Clock(100000);
    XLogCapture Capture;
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Unanswered.GetPort());

    // The steady clock runs in real time and ignores the manual one. It shows that neither Open
    // nor any Poll blocks, although almost 15 seconds pass on the manual clock.
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(Client.Open(), 1);
    EXPECT_TRUE(Client.IsConnecting());
    // A socket reports the end of a non-blocking connect by becoming writable, so that is the
    // event the owner has to wait for.
    EXPECT_EQ(Client.GetWaitEvents(), XOS_WAIT_WRITABLE);
    EXPECT_EQ(Client.m_nTryCount, 1);

    // With the clock standing, the number of passes must make no difference; only time may end the
    // attempt.
    for (int nPass = 0; nPass < 5; ++nPass)
        Client.Poll();
    XOsClockAdvance(HTTP_CONNECT_DEADLINE_MS - 1);
    Client.Poll();
    EXPECT_TRUE(Client.IsConnecting()) << "ended before its deadline";
    EXPECT_NE(Client.m_nSocket, XOS_INVALID_SOCKET);
    // Nothing above waited on the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(2));

    // The two advances add up to HTTP_CONNECT_DEADLINE_MS exactly, so the attempt must end when
    // the deadline is reached, not one millisecond after it.
    XOsClockAdvance(1);
    Client.Poll();
    EXPECT_TRUE(IsEnded(Client));
    EXPECT_EQ(Client.GetWaitEvents(), 0);
    // As a refused connection ends it: no log, the attempt counted once, the
    // inactivity clock untouched.
    EXPECT_EQ(Client.m_nTryCount, 1);
    // Zero means the stamp was never set: the connection never stood, so there was no activity to
    // record.
    EXPECT_EQ(Client.m_tLastActive, 0);
    EXPECT_TRUE(LogLines(Capture).empty());
}

TEST(HttpConnect, TheRequestLeavesOnceTheConnectionStands)
{
    XScriptedServer Server;
    Server.AddConnection().Send(Ok("body"));
    ASSERT_TRUE(Server.Start());
    XManualClock Clock(100000);
    // Read after the manual clock is in place and before it moves, so it is the very time at which
    // Open runs.
    const int64_t tOpen = XOsTimeSeconds();
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());

    ASSERT_EQ(Client.Open(), 1);
    // A slow connection uses up part of the inactivity limit, as before.
    XOsClockAdvance(3000);
    ASSERT_TRUE(PollUntil(Client, [&] { return !Client.IsConnecting(); }));
    // The stamp is the time of Open, not the time at which the connection was found complete. The
    // 3000 ms spent connecting therefore already count against the inactivity limit.
    EXPECT_EQ(Client.m_tLastActive, tOpen);
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_TRUE(Client.IsComplete());
    Server.Stop();
    EXPECT_EQ(Server.GetRequest(0), GetRequest("/mini/a.dat", "127.0.0.1", Server.GetPort()));
}

struct XResolveCase
{
    const char* pszName;
    const char* pszHost;
    bool bEndsAtOnce;  // ends in the first passes (the name does not resolve)
};

TEST(HttpConnect, ResolutionGoesOnInThePasses)
{
    XTestNameServer Names;
    XNetHold Net;
    ASSERT_TRUE(Net.bHeld);
    XManualClock Clock(100000);
    // The two ways a lookup can go wrong: one fails quickly by itself, the other gives no answer,
    // so that only the connection deadline can end the attempt.
    const XResolveCase Cases[] = {
        {"a name that never resolves", "none", true},
        {"a name server that never answers", "hang.example", false},
    };
    for (const XResolveCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XLogCapture Capture;
        XHttpClient Client(Widen(Case.pszHost).c_str(), QZW("/mini/"), QZW("a.dat"), 80);
        auto tStart = std::chrono::steady_clock::now();
        EXPECT_EQ(Client.Open(), 1) << "the lookup runs behind the call";
        EXPECT_TRUE(Client.IsConnecting());
        EXPECT_EQ(Client.GetWaitEvents(), 0) << "the lookup's end wakes the worker itself";
        // False is a valid outcome here, so the result is kept and compared instead of asserted.
        // The limits keep the loop short for the hanging name, whose attempt cannot end while the
        // clock stands.
        bool bEnded = PollUntil(Client, [&] { return IsEnded(Client); }, 200, 2);
        EXPECT_EQ(bEnded, Case.bEndsAtOnce);
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(3));
        if (!bEnded)
        {
            // The clock has not moved since Open, so one step of the full length lands exactly on
            // the deadline. The deadline covers the lookup too, not just the handshake.
            XOsClockAdvance(HTTP_CONNECT_DEADLINE_MS);
            Client.Poll();
            EXPECT_TRUE(IsEnded(Client));
        }
        EXPECT_EQ(Client.m_nTryCount, 1);
        EXPECT_TRUE(LogLines(Capture).empty());
    }
}

TEST(HttpConnect, ASlowNameServerCostsOneLookupPerHost)
{
    XTestNameServer Names;
    // The delay is real time, so the first lookup is still running when Open returns.
    Names.m_uDelayMs = 100;
    XNetHold Net;
    XScriptedServer Server;
    // Each response closes its connection. With a kept one, the later requests could go out
    // without needing an address, and a lookup count of one would prove nothing.
    for (int i = 0; i < 3; i++)
        Server.AddConnection().Send(Ok("x", "Connection: close\r\n"));
    ASSERT_TRUE(Server.Start());

    for (int i = 0; i < 3; i++)
    {
        // Each client dies at the end of its round, so an address that the next round finds must
        // be held outside the client.
        XHttpClient Client(QZW("slow.example"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
        ASSERT_EQ(Client.Open(), 1);
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
        EXPECT_TRUE(Client.IsComplete());
    }
    EXPECT_EQ(Names.Lookups(), 1);
    Server.Stop();
}

// The counterpart of the test before: an address is reused while it works, but a refused
// connection discards it. A host that has moved is then found by the next attempt instead of being
// tried at its old address again.
TEST(HttpConnect, AFailedConnectionMakesTheNameResolveAgain)
{
    XTestNameServer Names;
    XNetHold Net;
    XRefusingPort Refused;
    for (int i = 0; i < 2; i++)
    {
        XHttpClient Client(QZW("moved.example"), QZW("/mini/"), QZW("a.dat"), Refused.GetPort());
        Client.Open();
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    }
    EXPECT_EQ(Names.Lookups(), 2);
}

// ------------------------------------------------------------ kept alive

struct XKeepCase
{
    // One raw response and whether its connection may serve another request afterwards.
    const char* pszName;
    std::string strResponse;
    bool bKept;
};

TEST(HttpKeepAlive, OnlyAResponseReadToItsEndLeavesItsConnection)
{
    // Keeping needs all of it at once: HTTP/1.1, no close (in whatever case it is written),
    // success, and a body that ends exactly at its length. With 2 bytes announced and "body" sent,
    // "dy" is left over and would be taken for the start of the next response. The 404 is complete
    // by its length and is still not kept.
    const XKeepCase Cases[] = {
        {"HTTP/1.1 with a length", Ok("body"), true},
        {"Connection: close", Ok("body", "Connection: Close\r\n"), false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", false},
        {"more bytes than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nbody", false},
        {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnone", false},
    };
    for (const XKeepCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XNetHold Net;
        XScriptedServer Server;
        Server.AddConnection().Send(Case.strResponse);
        ASSERT_TRUE(Server.Start());
        {
            XLogCapture Capture;
            XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
            ASSERT_EQ(Client.Open(), 1);
            // The whole response is sent before the polling below, so the surplus bytes do not
            // depend on how client and server happen to interleave.
            ASSERT_TRUE(Server.WaitScriptsPlayed());
            // The result is not checked: this test judges what is in the pool once the client is
            // gone, not how the request ended.
            PollUntil(Client, [&] { return IsEnded(Client); }, 100, 2);
        }
        EXPECT_EQ(HttpNetPooledCount("127.0.0.1", Server.GetPort()), Case.bKept ? 1 : 0);
        Server.Stop();
    }
}

TEST(HttpKeepAlive, TheNextRequestTakesTheKeptConnection)
{
    XNetHold Net;
    XLoopbackFileServer Server;
    Server.SetKeepAlive(true);
    Server.SetFile("/mini/a.dat", "first");
    Server.SetFile("/mini/b.dat", "second");
    ASSERT_TRUE(Server.Start());
    // Going back to a.dat shows that the connection is returned after each use, not just after the
    // first.
    const char* const pszNames[] = {"a.dat", "b.dat", "a.dat"};
    for (const char* pszName : pszNames)
    {
        XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), Widen(pszName).c_str(), Server.GetPort());
        ASSERT_EQ(Client.Open(), 1);
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
        ASSERT_TRUE(Client.IsComplete());
        EXPECT_EQ(Client.m_nTryCount, 1);
    }
    // Three clients one after the other, one accepted connection: it outlives the client that
    // opened it.
    EXPECT_EQ(Server.ConnectionCount(), 1u);
    std::vector<std::string> Heads = Server.RequestHeads();
    ASSERT_EQ(Heads.size(), 3u);
    EXPECT_EQ(Heads[1], GetRequest("/mini/b.dat", "127.0.0.1", Server.GetPort()));
    Server.Stop();
}

TEST(HttpKeepAlive, AStreamedBodyReadToItsEndLeavesItsConnection)
{
    XNetHold Net;
    XLoopbackFileServer Server;
    Server.SetKeepAlive(true);
    // The value grows by 7 per byte and by one more every 251 bytes, so the pattern does not
    // repeat every 256: byte 0 is 0, byte 256 is 1792 + 1, which is 1 modulo 256. A block that is
    // lost, doubled or moved by 256 bytes shows up in the comparison.
    std::string strBig(600000, '\0');
    for (size_t i = 0; i < strBig.size(); i++)
        strBig[i] = (char)(i * 7 + i / 251);
    Server.SetFile("/mini/big.dat", strBig);
    Server.SetFile("/mini/a.dat", "small");
    ASSERT_TRUE(Server.Start());
    {
        XCollectingSink Sink;
        XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("big.dat"), Server.GetPort());
        // Set before Open, so the body goes to the sink from its first byte. The sink is declared
        // before the client and so outlives it.
        Client.m_pBodySink = &Sink;
        ASSERT_EQ(Client.Open(), 1);
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
        ASSERT_TRUE(Client.IsComplete());
        EXPECT_EQ(Client.m_bBodyStreamed, 1);
        EXPECT_TRUE(Sink.strBody == strBig);
    }
    EXPECT_EQ(HttpNetPooledCount("127.0.0.1", Server.GetPort()), 1);
    // A second request proves that the body was read to its very end: any byte left on the
    // connection would stand before this response's status line.
    XHttpClient Next(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
    ASSERT_EQ(Next.Open(), 1);
    ASSERT_TRUE(PollUntil(Next, [&] { return IsEnded(Next); }));
    ASSERT_TRUE(Next.IsComplete());
    EXPECT_EQ(std::string((const char*)Next.m_pbyContent, Next.m_uContentLength), "small");
    EXPECT_EQ(Server.ConnectionCount(), 1u);
    Server.Stop();
}

TEST(HttpKeepAlive, AKeptConnectionThatTheServerClosesFallsBackWithoutCostingAnAttempt)
{
    XNetHold Net;
    XScriptedServer Server;
    // The first connection answers once, then closes without answering the
    // request that the kept connection carries; the second answers it.
    Server.AddConnection().Send(Ok("first")).Pause(300).Close();
    Server.AddConnection().Send(Ok("second"));
    ASSERT_TRUE(Server.Start());
    const std::string strRequest = GetRequest("/mini/b.dat", "127.0.0.1", Server.GetPort());
    {
        XHttpClient First(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
        ASSERT_EQ(First.Open(), 1);
        ASSERT_TRUE(PollUntil(First, [&] { return IsEnded(First); }));
        ASSERT_TRUE(First.IsComplete());
    }
    // The kept connection must be in the pool before the server's 300 ms pause runs out; otherwise
    // the request below would simply open a new one.
    ASSERT_EQ(HttpNetPooledCount("127.0.0.1", Server.GetPort()), 1);

    XLogCapture Capture;
    XHttpClient Second(QZW("127.0.0.1"), QZW("/mini/"), QZW("b.dat"), Server.GetPort());
    ASSERT_EQ(Second.Open(), 1);
    EXPECT_FALSE(Second.IsConnecting()) << "the kept connection carries the request at once";
    ASSERT_TRUE(PollUntil(Second, [&] { return IsEnded(Second); }));
    ASSERT_TRUE(Second.IsComplete());
    EXPECT_EQ(std::string((const char*)Second.m_pbyContent, Second.m_uContentLength), "second");
    // The request went out twice, first on the kept connection and then on a new one, but the
    // failure of a reused connection is not counted or logged.
    EXPECT_EQ(Second.m_nTryCount, 1);
    EXPECT_TRUE(LogLines(Capture).empty());
    Server.Stop();
    ASSERT_EQ(Server.GetConnectionCount(), 2u);
    // The first connection recorded both requests one behind the other, so only its tail is
    // compared. The request for b.dat must be the same bytes on both connections.
    EXPECT_EQ(Server.GetRequest(0).substr(Server.GetRequest(0).size() - strRequest.size()), strRequest);
    EXPECT_EQ(Server.GetRequest(1), strRequest);
}

TEST(HttpKeepAlive, AKeptConnectionWithBytesWaitingIsNotUsed)
{
    XNetHold Net;
    XScriptedServer Server;
    // Stray bytes behind a complete response, in a later segment.
    Server.AddConnection().Send(Ok("first")).Pause(50).Send("junk");
    Server.AddConnection().Send(Ok("second"));
    ASSERT_TRUE(Server.Start());
    {
        XHttpClient First(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
        ASSERT_EQ(First.Open(), 1);
        ASSERT_TRUE(PollUntil(First, [&] { return IsEnded(First); }));
        ASSERT_TRUE(First.IsComplete());
    }
    // The stray bytes are there before the next request looks.
    XOsSleep(200);

    // The sleep of 200 outlasts the server's pause of 50, so "junk" already waits on the kept
    // connection. Unlike in the test before, the connection is still open, and only the unread
    // bytes tell that it cannot be used.
    XHttpClient Second(QZW("127.0.0.1"), QZW("/mini/"), QZW("b.dat"), Server.GetPort());
    ASSERT_EQ(Second.Open(), 1);
    ASSERT_TRUE(PollUntil(Second, [&] { return IsEnded(Second); }));
    ASSERT_TRUE(Second.IsComplete());
    EXPECT_EQ(std::string((const char*)Second.m_pbyContent, Second.m_uContentLength), "second");
    Server.Stop();
    ASSERT_EQ(Server.GetConnectionCount(), 2u);
    // The new connection carries the request for b.dat alone and whole.
    EXPECT_EQ(Server.GetRequest(1), GetRequest("/mini/b.dat", "127.0.0.1", Server.GetPort()));
}

} // namespace
