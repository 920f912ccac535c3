// The error reporter: queue, spacing, one report in flight, the query.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "HttpClient.h"
#include "HttpNet.h"
#include "LogCapture.h"
#include "Setting.h"
#include "UrlEncode.h"
#include "XOs.h"

namespace
{
// Drives g_pErrorReporter by hand against a local report server: ReportCrcError and
// ReportHttpError queue records, Process moves the work on, and m_pHttpClient is non-null while a
// report is in flight. Results are read back from the reporter's own members and from the requests
// that m_ReportServer kept. AdvanceSeconds moves the clock, so the spacing between reports is
// tested without waiting for it. SetUpReporter has to run before a test touches the reporter; the
// usual order after it is to choose the server's answer, queue, call Process and let Drain finish
// the transfer.
class Reporter : public XDownloadTest
{
protected:
    // version.cfg has to be written before SetUpClient, because m_strVersion is already filled
    // when set-up returns. Null writes no file, which is a different case from a file that lacks
    // the key.
    void SetUpReporter(const char* pszVersionCfg)
    {
        if (pszVersionCfg)
        {
            std::ofstream File("version.cfg", std::ios::binary);
            File << pszVersionCfg;
        }
        SetUpClient({});
    }
    // Lets the report in flight finish; true when it did.
    bool Drain()
    {
        // The sleeps add up to about 5 seconds (2500 passes of 2 ms) before it gives up, so a hung
        // transfer fails the test and does not block it. The loop ends as soon as the client is
        // gone, so no further Process call can start the next queued record.
        for (int i = 0; i < 2500 && g_pErrorReporter->m_pHttpClient; i++)
        {
            g_pErrorReporter->Process();
            XOsSleep(2);
        }
        return g_pErrorReporter->m_pHttpClient == nullptr;
    }
    // Gives the request targets, path and query only; tests that check the whole request line or
    // the Host header use RequestHeads.
    std::vector<std::string> Received()
    {
        std::vector<std::string> Targets = m_ReportServer.Requests();
        return Targets;
    }
    // Set as the server's default answer, since the target changes with each report's query.
    void Answer(int nStatus)
    {
        XServedAnswer Reply;
        Reply.nStatus = nStatus;
        Reply.strBody = "ok";
        m_ReportServer.SetDefault(Reply);
    }
};

// Pins both sides of the spacing: at 10 seconds the second record still waits, at 11 it goes out.
// A record leaves m_ReportList when its transfer starts, so one is left while the first is in
// flight.
TEST_F(Reporter, TheFirstReportGoesOutAtOnceAndTheNextMoreThan10SecondsAfterIt)
{
    SetUpReporter(nullptr);
    Answer(200);
    g_pErrorReporter->ReportCrcError(QZW("first.dat"));
    g_pErrorReporter->ReportCrcError(QZW("second.dat"));

    g_pErrorReporter->Process();
    ASSERT_NE(g_pErrorReporter->m_pHttpClient, nullptr);
    EXPECT_EQ(g_pErrorReporter->m_ReportList.size(), 1u);
    ASSERT_TRUE(Drain());
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_NE(Received()[0].find("FileName:first.dat"), std::string::npos);

    AdvanceSeconds(10);
    g_pErrorReporter->Process();
    EXPECT_EQ(g_pErrorReporter->m_pHttpClient, nullptr);
    EXPECT_EQ(g_pErrorReporter->m_ReportList.size(), 1u);

    AdvanceSeconds(1);
    g_pErrorReporter->Process();
    ASSERT_NE(g_pErrorReporter->m_pHttpClient, nullptr);
    ASSERT_TRUE(Drain());
    ASSERT_EQ(Received().size(), 2u);
    EXPECT_NE(Received()[1].find("FileName:second.dat"), std::string::npos);
    EXPECT_TRUE(g_pErrorReporter->m_ReportList.empty());
}

// Process is not called, so nothing leaves the queue while it fills. The 129th f.dat and then
// g.dat are dropped; the different name shows that the newcomer is refused and no older record is
// pushed out.
TEST_F(Reporter, TheQueueHoldsAt128)
{
    SetUpReporter(nullptr);
    for (int i = 0; i < 129; i++)
        g_pErrorReporter->ReportCrcError(QZW("f.dat"));
    g_pErrorReporter->ReportHttpError(QZW("g.dat"), 404, QZW(""));
    ASSERT_EQ(g_pErrorReporter->m_ReportList.size(), 128u);
    for (const XReportRecord& Record : g_pErrorReporter->m_ReportList)
        EXPECT_TRUE(Record.strFileName == QZW("f.dat"));
}

// A literal + separates the parts of the remark, so a + inside a value has to become %2b. In the
// same way a label's colon stays as it is while a colon inside a value becomes %3a. Slashes are
// kept, the tab before Redirect becomes %09, and 地 goes out as its three UTF-8 bytes.
TEST_F(Reporter, EachValueOfTheQueryIsPercentEncoded)
{
    SetUpReporter("[version]\nVersionNum=1.2 beta+\n");
    Answer(200);
    g_pErrorReporter->ReportHttpError(W("maps/a b+c&d 地.dat").c_str(), 302, QZW("http://x.example/p?q=1"));
    g_pErrorReporter->Process();
    ASSERT_TRUE(Drain());

    std::vector<std::string> Heads = m_ReportServer.RequestHeads();
    ASSERT_EQ(Heads.size(), 1u);
    std::string strExpected =
        "GET /http_error_report/index.php?version=1.2%20beta%2b&report_from=miniclient"
        "&remark=HostIP:127.0.0.1+FileName:maps/a%20b%2bc%26d%20%e5%9c%b0.dat"
        "+Reason:RespondCode%3a302%09Redirect%3ahttp%3a//x.example/p%3fq%3d1 HTTP/1.1\r\n";
    EXPECT_EQ(Heads[0].substr(0, Heads[0].find("\r\n") + 2), strExpected);
    EXPECT_NE(Heads[0].find("\r\nHost: 127.0.0.1:" + std::to_string(m_ReportServer.GetPort()) + "\r\n"),
              std::string::npos);
}

// The version key stays in the query with nothing after its equals sign. With an empty redirect
// target the reason ends after the code, without the tab and the Redirect part.
TEST_F(Reporter, WithoutVersionCfgTheVersionIsEmpty)
{
    SetUpReporter(nullptr);
    Answer(200);
    g_pErrorReporter->ReportHttpError(QZW("a.dat"), 0, QZW(""));
    g_pErrorReporter->Process();
    ASSERT_TRUE(Drain());
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_EQ(Received()[0], "/http_error_report/index.php?version=&report_from=miniclient"
                             "&remark=HostIP:127.0.0.1+FileName:a.dat+Reason:RespondCode%3a0");
}

// Thirty-two bytes hold 31 characters and the terminator, so the 36-character value is cut after
// its u.
TEST_F(Reporter, TheVersionIsReadIntoThirtyTwoBytes)
{
    struct XCase
    {
        const char* pszVersionCfg;
        std::string strVersion;
    };
    // The case without a file comes first, before another case has written version.cfg.
    const XCase Cases[] = {
        {nullptr, ""},
        {"[version]\nOther=1\n", ""},
        {"[other]\nVersionNum=1\n", ""},
        {"[version]\nVersionNum=2.0.17\n", "2.0.17"},
        {"[version]\nVersionNum=0123456789abcdefghijklmnopqrstuvwxyz\n", "0123456789abcdefghijklmnopqrstu"},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszVersionCfg ? Case.pszVersionCfg : "no version.cfg");
        SetUpReporter(Case.pszVersionCfg);
        EXPECT_TRUE(g_pErrorReporter->m_strVersion == W(Case.strVersion));
        // The address comes from the worker's first pass, never from set-up.
        EXPECT_TRUE(g_pErrorReporter->m_strHostIP.empty());
        // The queue is empty, yet this pass still looks up the address.
        g_pErrorReporter->Process();
        EXPECT_TRUE(g_pErrorReporter->m_strHostIP == W("127.0.0.1"));
        // Renews the fixture between cases. The loop body ends with SetUp because gtest calls
        // TearDown once more after the test.
        TearDown();
        SetUp();
    }
}

TEST_F(Reporter, HostIPIsTheAddressThatTheFileServersLastConnectionUsed)
{
    SetUpReporter(nullptr);
    Answer(200);
    g_pErrorReporter->Process();
    ASSERT_TRUE(g_pErrorReporter->m_strHostIP == W("127.0.0.1")) << "the lookup's first address until then";

    // A name of several addresses: the one that connected counts, IPv6 in
    // its text form.
    const std::string strFileHost = ToUrlHostText(g_pSetting->m_strFileHost.c_str());
    // The second column is the value as the query shows it: the colons of the IPv6 text are
    // encoded, dots are not.
    const char* Cases[][2] = {{"fd00::10", "fd00%3a%3a10"}, {"127.0.0.2", "127.0.0.2"}};
    for (const auto& Case : Cases)
    {
        XOsAddress Address;
        ASSERT_EQ(XOsAddressParse(Case[0], &Address), 1);
        HttpNetMarkConnected(strFileHost.c_str(), &Address);
        g_pErrorReporter->ReportCrcError(QZW("a.dat"));
        // Longer than the spacing, so the second case's report is not held back by the first
        // one's.
        AdvanceSeconds(11);
        g_pErrorReporter->Process();
        ASSERT_TRUE(Drain());
        ASSERT_FALSE(Received().empty());
        // The closing + marks the end of the value, so a longer address that merely begins with
        // the expected one does not match.
        EXPECT_NE(Received().back().find(std::string("HostIP:") + Case[1] + "+"), std::string::npos)
            << Received().back();
    }
}

TEST_F(Reporter, A404AnswerEndsTheReport)
{
    SetUpReporter(nullptr);
    Answer(404);
    XLogCapture Log;
    g_pErrorReporter->ReportCrcError(QZW("a.dat"));
    g_pErrorReporter->Process();
    ASSERT_TRUE(Drain());
    EXPECT_EQ(Log.CountContaining(" RespondCode 404"), 1u);
    EXPECT_EQ(Received().size(), 1u);
}

TEST_F(Reporter, AReportServerThatNeverAnswersHoldsTheQueue)
{
    SetUpReporter(nullptr);
    XServedAnswer Silent;
    Silent.bSilent = true;
    m_ReportServer.SetDefault(Silent);
    g_pErrorReporter->ReportCrcError(QZW("a.dat"));
    g_pErrorReporter->Process();
    XHttpClient* pInFlight = g_pErrorReporter->m_pHttpClient;
    ASSERT_NE(pInFlight, nullptr);

    g_pErrorReporter->ReportCrcError(QZW("b.dat"));
    AdvanceSeconds(60);
    for (int i = 0; i < 20; i++)
    {
        g_pErrorReporter->Process();
        XOsSleep(1);
    }
    EXPECT_EQ(g_pErrorReporter->m_pHttpClient, pInFlight);
    EXPECT_EQ(g_pErrorReporter->m_ReportList.size(), 1u);
    // Backs up the pointer check above: a new client could be allocated at the old address, but it
    // would need a second connection.
    EXPECT_EQ(m_ReportServer.ConnectionCount(), 1u);
}

// The request line's query of the one report that the server received.
std::string ReceivedQuery(const std::vector<std::string>& Heads)
{
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void; hence the explicit return for an empty list.
    EXPECT_EQ(Heads.size(), 1u);
    if (Heads.empty())
        return "";
    size_t uBegin = Heads[0].find('?');
    size_t uEnd = Heads[0].find(" HTTP/1.1\r\n");
    if (uBegin == std::string::npos || uEnd == std::string::npos || uEnd < uBegin)
        return "";
    return Heads[0].substr(uBegin, uEnd - uBegin);
}

TEST_F(Reporter, TextsThatDoNotFitAreCutAtACharacterNeverDropped)
{
    SetUpReporter(nullptr);
    Answer(200);
    const std::string strQueryStart = "?version=&report_from=miniclient&remark=HostIP:127.0.0.1+FileName:";

    // 700 spaces, 2100 characters once encoded: sent whole.
    g_pErrorReporter->ReportCrcError(W(std::string(700, ' ')).c_str());
    g_pErrorReporter->Process();
    ASSERT_TRUE(Drain());
    std::string strEncodedSpaces;
    for (int i = 0; i < 700; i++)
        strEncodedSpaces += "%20";
    EXPECT_EQ(ReceivedQuery(m_ReportServer.RequestHeads()), strQueryStart + strEncodedSpaces + "+Reason:CRC");

    // A redirect target too long for the reason: queued, cut to fit, and
    // never between the two halves of a surrogate pair.
    std::string strLongUrl = "http://h/" + std::string(2012, 'p') + "\xF0\x9F\x98\x80" + "tail";
    g_pErrorReporter->ReportHttpError(QZW("a.dat"), 302, W(strLongUrl).c_str());
    ASSERT_EQ(g_pErrorReporter->m_ReportList.size(), 1u);
    XWString strReason = g_pErrorReporter->m_ReportList.back().strReason;
    EXPECT_EQ(strReason, W("RespondCode:302\tRedirect:http://h/" + std::string(2012, 'p')));
    // The text before the p's takes 34 characters, 2046 with them. Beside a terminator one more
    // unit would fit, but the emoji needs two in UTF-16, so it is dropped whole, with the tail
    // after it.
    EXPECT_EQ(strReason.size(), (size_t)REPORT_TEXT_SIZE - 2);
    // Removed unsent, so that the next Process call sends b.dat.
    g_pErrorReporter->m_ReportList.clear();

    // A query that would not fit in the request: cut where a character
    // begins, never inside an escape or a character's bytes.
    std::string strCjk;
    // 1500 characters still fit in the reason, but they encode to 13500, so here it is the query's
    // limit that cuts.
    for (int i = 0; i < 1500; i++)
        strCjk += "地";
    g_pErrorReporter->ReportHttpError(QZW("b.dat"), 302, W(strCjk).c_str());
    AdvanceSeconds(11);
    g_pErrorReporter->Process();
    ASSERT_TRUE(Drain());
    std::vector<std::string> Heads = m_ReportServer.RequestHeads();
    ASSERT_EQ(Heads.size(), 2u);
    // The server still holds the head of the first report, and ReceivedQuery accepts exactly one.
    Heads.erase(Heads.begin());
    std::string strQuery = ReceivedQuery(Heads);
    std::string strPrefix = strQueryStart + "b.dat+Reason:RespondCode%3a302%09Redirect%3a";
    ASSERT_EQ(strQuery.compare(0, strPrefix.size(), strPrefix), 0);
    std::string strCut = strQuery.substr(strPrefix.size());
    EXPECT_LE(strQuery.size(), (size_t)HTTP_MAX_QUERY_LENGTH);
    // One 地 takes 9 characters encoded, so a query 9 or more below the limit would have had room
    // for another.
    EXPECT_GT(strQuery.size(), (size_t)HTTP_MAX_QUERY_LENGTH - 9);
    EXPECT_EQ(strCut.size() % 9, 0u);
    for (size_t i = 0; i + 9 <= strCut.size(); i += 9)
        ASSERT_EQ(strCut.substr(i, 9), "%e5%9c%b0") << i;
}
} // namespace
