// The error reporter: queue, spacing, one report in flight, the query.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "Setting.h"

namespace
{
class Reporter : public XDownloadTest
{
protected:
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
        for (int i = 0; i < 2500 && g_pErrorReporter->m_pHttpClient; i++)
        {
            g_pErrorReporter->Process();
            XOsSleep(2);
        }
        return g_pErrorReporter->m_pHttpClient == nullptr;
    }
    std::vector<std::string> Received()
    {
        std::vector<std::string> Targets = m_ReportServer.Requests();
        return Targets;
    }
    void Answer(int nStatus)
    {
        XServedAnswer Reply;
        Reply.nStatus = nStatus;
        Reply.strBody = "ok";
        m_ReportServer.SetDefault(Reply);
    }
};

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

TEST_F(Reporter, TheVersionIsReadIntoThirtyTwoBytes)
{
    struct XCase
    {
        const char* pszVersionCfg;
        std::string strVersion;
    };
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
        g_pErrorReporter->Process();
        EXPECT_TRUE(g_pErrorReporter->m_strHostIP == W("127.0.0.1"));
        TearDown();
        SetUp();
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
    EXPECT_EQ(m_ReportServer.ConnectionCount(), 1u);
}

TEST_F(Reporter, TextsThatDoNotFitAreDropped)
{
    SetUpReporter(nullptr);
    Answer(200);
    // 700 spaces fit as they are, not once encoded (2100 characters).
    g_pErrorReporter->ReportCrcError(W(std::string(700, ' ')).c_str());
    g_pErrorReporter->Process();
    EXPECT_EQ(g_pErrorReporter->m_pHttpClient, nullptr);
    EXPECT_TRUE(g_pErrorReporter->m_ReportList.empty());

    // A reason that does not fit in 2048 characters is not queued.
    g_pErrorReporter->ReportHttpError(QZW("a.dat"), 302, W("http://h/" + std::string(2040, 'p')).c_str());
    EXPECT_TRUE(g_pErrorReporter->m_ReportList.empty());
    g_pErrorReporter->ReportHttpError(QZW("a.dat"), 302, W("http://h/" + std::string(2000, 'p')).c_str());
    EXPECT_EQ(g_pErrorReporter->m_ReportList.size(), 1u);
    EXPECT_TRUE(Received().empty());
}
} // namespace
