// Every address of a name tried: the next one starts beside a slow one
// after the stagger, at once after a refused one, the first connection to
// stand wins, and an address that failed goes behind the others. Addresses
// are loopback ones (127.0.0.x on one port), the clock the settable one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpClient.h"
#include "HttpConnector.h"
#include "HttpNet.h"
#include "HttpPollUtil.h"
#include "HttpTestUtil.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "TestNameServer.h"
#include "XOs.h"
#include "XOsResolver.h"

using namespace httptest;

namespace
{

TEST(HttpRace, TheNextAddressStartsBesideASlowOneAfterTheStagger)
{
    XTestNameServer Names;
    XNetHold Net;
    ASSERT_TRUE(Net.bHeld);
    XUnansweredPort Dead("127.0.0.1");
    ASSERT_TRUE(Dead.IsReady());
    XScriptedServer Live;
    Live.SetAddress("127.0.0.2", Dead.GetPort());
    // Closed after each, so that the second attempt connects anew.
    Live.AddConnection().Send(Ok("first", "Connection: close\r\n"));
    Live.AddConnection().Send(Ok("second", "Connection: close\r\n"));
    ASSERT_TRUE(Live.Start()) << "127.0.0.2 on the dead address's port";
    Names.Answer("dual.test", {"127.0.0.1", "127.0.0.2"});
    XManualClock Clock(100000);
    XLogCapture Capture;

    XHttpClient Client(QZW("dual.test"), QZW("/mini/"), QZW("a.dat"), Dead.GetPort());
    ASSERT_EQ(Client.Open(), 1);
    ASSERT_TRUE(PollUntil(Client, [&] { return Client.m_nStage == HTTP_STAGE_CONNECTING; }));
    // The live address is not tried while the first still has its time.
    PollUntil(Client, [] { return false; }, 30);
    EXPECT_EQ(Live.GetConnectionCount(), 0u);
    XOsClockAdvance(HTTP_CONNECT_STAGGER_MS - 1);
    PollUntil(Client, [] { return false; }, 30);
    EXPECT_EQ(Live.GetConnectionCount(), 0u) << "started before the stagger";
    EXPECT_TRUE(Client.IsConnecting());

    XOsClockAdvance(1);
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_TRUE(Client.IsComplete());
    EXPECT_EQ(Client.m_nTryCount, 1);
    // The name, not the address, in the request.
    EXPECT_EQ(Live.GetRequest(0), GetRequest("/mini/a.dat", "dual.test", Dead.GetPort()));

    // The slow one went behind: the next attempt starts with the live one,
    // without waiting for the stagger.
    EXPECT_EQ(Addresses("dual.test"), "127.0.0.2 127.0.0.1");
    XHttpClient Next(QZW("dual.test"), QZW("/mini/"), QZW("b.dat"), Dead.GetPort());
    ASSERT_EQ(Next.Open(), 1);
    ASSERT_TRUE(PollUntil(Next, [&] { return IsEnded(Next); }));
    EXPECT_TRUE(Next.IsComplete());
    EXPECT_EQ(Names.Lookups(), 1);
    EXPECT_TRUE(LogLines(Capture).empty());
    Live.Stop();
}

TEST(HttpRace, ARefusedAddressStartsTheNextAtOnce)
{
    XTestNameServer Names;
    XNetHold Net;
    XScriptedServer Live;
    Live.SetAddress("127.0.0.2", 0);
    Live.AddConnection().Send(Ok("body"));
    ASSERT_TRUE(Live.Start());
    XRefusingPort Refused("127.0.0.3", Live.GetPort());
    Names.Answer("refused.test", {"127.0.0.3", "127.0.0.2"});
    XManualClock Clock(100000);

    XHttpClient Client(QZW("refused.test"), QZW("/mini/"), QZW("a.dat"), Live.GetPort());
    ASSERT_EQ(Client.Open(), 1);
    // The clock stands: nothing waits for the stagger.
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_TRUE(Client.IsComplete());
    EXPECT_EQ(Client.m_nTryCount, 1);
    EXPECT_EQ(Addresses("refused.test"), "127.0.0.2 127.0.0.3");
    Live.Stop();
}

TEST(HttpRace, TheFamiliesTakeTurnsAndEveryAddressThatFailedIsKeptInItsOrder)
{
    XTestNameServer Names;
    XNetHold Net;
    XRefusingPort Refused("127.0.0.3");
    // Each fails at once: refused, or without a route for IPv6.
    Names.Answer("mixed.test", {"::1", "::ffff:127.0.0.4", "127.0.0.3"});
    XManualClock Clock(100000);
    XLogCapture Capture;

    XHttpClient Client(QZW("mixed.test"), QZW("/mini/"), QZW("a.dat"), Refused.GetPort());
    ASSERT_EQ(Client.Open(), 1);
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_FALSE(Client.IsComplete());
    EXPECT_EQ(Client.m_nTryCount, 1);
    EXPECT_TRUE(LogLines(Capture).empty());
    // Every address failed: the name is looked up again, and its answer
    // lists them in the order they were tried.
    EXPECT_EQ(Addresses("mixed.test"), "::1 127.0.0.3 ::ffff:127.0.0.4");
    EXPECT_EQ(Names.Lookups(), 2);
}

TEST(HttpRace, TheDeadlineCoversTheWholeRace)
{
    XTestNameServer Names;
    XNetHold Net;
    XUnansweredPort First("127.0.0.1");
    ASSERT_TRUE(First.IsReady());
    XUnansweredPort Second("127.0.0.2", First.GetPort());
    ASSERT_TRUE(Second.IsReady());
    Names.Answer("dead.test", {"127.0.0.1", "127.0.0.2"});
    XManualClock Clock(100000);
    XLogCapture Capture;

    XHttpClient Client(QZW("dead.test"), QZW("/mini/"), QZW("a.dat"), First.GetPort());
    ASSERT_EQ(Client.Open(), 1);
    ASSERT_TRUE(PollUntil(Client, [&] { return Client.m_nStage == HTTP_STAGE_CONNECTING; }));
    XOsClockAdvance(HTTP_CONNECT_STAGGER_MS);
    Client.Poll();
    XOsClockAdvance(HTTP_CONNECT_DEADLINE_MS - HTTP_CONNECT_STAGGER_MS - 1);
    Client.Poll();
    EXPECT_TRUE(Client.IsConnecting()) << "ended before the deadline";
    XOsClockAdvance(1);
    Client.Poll();
    EXPECT_TRUE(IsEnded(Client)) << "the second address has no deadline of its own";
    EXPECT_EQ(Client.m_nTryCount, 1);
    EXPECT_TRUE(LogLines(Capture).empty());
}

TEST(HttpRace, ARememberedLookupFailureWaitsForTheRetryInsteadOfFailing)
{
    XTestNameServer Names;
    XNetHold Net;
    XScriptedServer Live;
    Live.AddConnection().Send(Ok("body"));
    ASSERT_TRUE(Live.Start());
    Names.Answer("flaky.test", {});
    XManualClock Clock(100000);
    XLogCapture Capture;

    // The attempt that gets the bad answer fails.
    XHttpClient First(QZW("flaky.test"), QZW("/mini/"), QZW("a.dat"), Live.GetPort());
    ASSERT_EQ(First.Open(), 1);
    ASSERT_TRUE(PollUntil(First, [&] { return IsEnded(First); }));
    EXPECT_FALSE(First.IsComplete());

    // The next one meets the remembered failure and waits for the retry.
    Names.Answer("flaky.test", {"127.0.0.1"});
    XHttpClient Second(QZW("flaky.test"), QZW("/mini/"), QZW("a.dat"), Live.GetPort());
    ASSERT_EQ(Second.Open(), 1);
    PollUntil(Second, [&] { return IsEnded(Second); }, 50);
    EXPECT_TRUE(Second.IsConnecting()) << "failed on the remembered answer";
    EXPECT_EQ(Names.Lookups(), 1);
    XOsClockAdvance(XOS_RESOLVE_RETRY_MS);
    ASSERT_TRUE(PollUntil(Second, [&] { return IsEnded(Second); }));
    EXPECT_TRUE(Second.IsComplete());
    EXPECT_EQ(Second.m_nTryCount, 1);
    EXPECT_EQ(Names.Lookups(), 2);
    EXPECT_TRUE(LogLines(Capture).empty());
    Live.Stop();
}

TEST(HttpRace, ABracketedIPv6LiteralNamesTheHostWithItsBrackets)
{
    XNetHold Net;
    XScriptedServer Server;
    Server.AddConnection().Send(Ok("body"));
    ASSERT_TRUE(Server.Start());
    // An IPv4-mapped address: an IPv6 socket reaches the IPv4 loopback
    // server without an IPv6 address on the machine.
    XHttpClient Client(QZW("[::ffff:127.0.0.1]"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
    ASSERT_EQ(Client.Open(), 1);
    ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
    EXPECT_TRUE(Client.IsComplete());
    Server.Stop();
    EXPECT_EQ(Server.GetRequest(0), GetRequest("/mini/a.dat", "[::ffff:127.0.0.1]", Server.GetPort()));
    XOsAddress Last;
    ASSERT_EQ(HttpNetLastConnected("[::ffff:127.0.0.1]", &Last), 1);
    EXPECT_EQ(Last.nFamily, XOS_FAMILY_IPV6);
}

TEST(HttpPool, KeptConnectionsCloseInThePassWhenTheirIdleTimeEnds)
{
    XNetHold Net;
    XScriptedServer Server;
    Server.AddConnection().Send(Ok("body"));
    ASSERT_TRUE(Server.Start());
    XManualClock Clock(100000);
    {
        XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("a.dat"), Server.GetPort());
        ASSERT_EQ(Client.Open(), 1);
        ASSERT_TRUE(PollUntil(Client, [&] { return IsEnded(Client); }));
        ASSERT_TRUE(Client.IsComplete());
    }
    ASSERT_EQ(HttpNetPooledCount("127.0.0.1", Server.GetPort()), 1);
    XOsClockAdvance(29999);
    HttpNetExpirePool();
    EXPECT_EQ(HttpNetPooledCount("127.0.0.1", Server.GetPort()), 1);
    XOsClockAdvance(1);
    HttpNetExpirePool();
    EXPECT_EQ(HttpNetPooledCount("127.0.0.1", Server.GetPort()), 0);
    // The server sees the close now, with no take or put to come.
    ASSERT_EQ(Server.WaitFinished(5000), 1);
    EXPECT_TRUE(Server.GetConnection(0).bPeerClosed);
    Server.Stop();
}

}  // namespace
