// Peers that never answer hold no pass: a report server or a file server
// that drops connection attempts, a name server that never answers; the
// tear-down returns at once; steps counted in passes keep their rhythm.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "FrontendFixture.h"
#include "HttpClient.h"
#include "HttpNet.h"
#include "ScriptedServer.h"
#include "Setting.h"
#include "TestNameServer.h"

namespace
{
typedef std::chrono::steady_clock XRealClock;

class DownloadNetwork : public XDownloadTest
{
protected:
    XHttpClient* FindDownload(const std::string& strPath)
    {
        for (XHttpClient* pClient : Inside(g_pFileMgr).m_DownloadList)
        {
            if (pClient->m_strFileName == W(strPath))
                return pClient;
        }
        return nullptr;
    }
    // Passes until the condition holds; the longest pass in real time.
    bool TimedPassUntil(const std::function<bool()>& Condition, XRealClock::duration* pLongest)
    {
        *pLongest = XRealClock::duration::zero();
        for (int i = 0; i < 3000; i++)
        {
            if (Condition())
                return true;
            XRealClock::time_point tStart = XRealClock::now();
            Pass();
            if (XRealClock::now() - tStart > *pLongest)
                *pLongest = XRealClock::now() - tStart;
            XOsSleep(2);
        }
        return Condition();
    }
};

TEST_F(DownloadNetwork, AReportServerThatDropsConnectionsHoldsNoDownload)
{
    XUnansweredPort Unanswered;
    ASSERT_TRUE(Unanswered.IsReady());
    SetUpClient({{"gone.dat", "g", false}, {"a.dat", "aaa"}, {"b.dat", "bbb"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pSetting->m_nReportPort = Unanswered.GetPort();

    // Five 404s, then the report's connection hangs.
    g_pFileMgr->RequestFile(W("gone.dat").c_str());
    ASSERT_TRUE(PassUntil([] { return g_pErrorReporter->m_pHttpClient != nullptr; }));
    ASSERT_TRUE(g_pErrorReporter->m_pHttpClient->IsConnecting());

    g_pFileMgr->RequestFile(W("a.dat").c_str());
    g_pFileMgr->RequestFile(W("b.dat").c_str());
    XRealClock::duration Longest;
    ASSERT_TRUE(TimedPassUntil([this] { return IsStored("a.dat") && IsStored("b.dat"); }, &Longest));
    EXPECT_LT(Longest, std::chrono::milliseconds(500)) << "a pass waited on the report server";
    ASSERT_NE(g_pErrorReporter->m_pHttpClient, nullptr);
    EXPECT_TRUE(g_pErrorReporter->m_pHttpClient->IsConnecting());

    // The report's attempt ends at its deadline; the reporter is idle again.
    AdvanceSeconds(14);
    Pass();
    EXPECT_NE(g_pErrorReporter->m_pHttpClient, nullptr);
    AdvanceSeconds(1);
    Pass();
    EXPECT_EQ(g_pErrorReporter->m_pHttpClient, nullptr);
}

TEST_F(DownloadNetwork, AFileServerThatDropsOneConnectionEndsThatAttemptAtFifteenSeconds)
{
    XUnansweredPort Unanswered;
    ASSERT_TRUE(Unanswered.IsReady());
    SetUpClient({{"slow.dat", "sss"}, {"a.dat", "aaa"}, {"b.dat", "bbb"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    const int nServedPort = g_pSetting->m_nFilePort;

    // The first download's client connects to the address that drops.
    g_pSetting->m_nFilePort = Unanswered.GetPort();
    g_pFileMgr->RequestFile(W("slow.dat").c_str());
    Pass();
    g_pSetting->m_nFilePort = nServedPort;
    XHttpClient* pSlow = FindDownload("slow.dat");
    ASSERT_NE(pSlow, nullptr);
    EXPECT_TRUE(pSlow->IsConnecting());

    g_pFileMgr->RequestFile(W("a.dat").c_str());
    g_pFileMgr->RequestFile(W("b.dat").c_str());
    XRealClock::duration Longest;
    ASSERT_TRUE(TimedPassUntil([this] { return IsStored("a.dat") && IsStored("b.dat"); }, &Longest));
    EXPECT_LT(Longest, std::chrono::milliseconds(500));
    EXPECT_EQ(pSlow->m_nTryCount, 1);

    // Each attempt ends at its deadline and the next one starts, as after a
    // refused connection; the fifth one's end is reported.
    for (int nAttempt = 1; nAttempt <= HTTP_MAX_TRY_COUNT; nAttempt++)
    {
        SCOPED_TRACE(nAttempt);
        ASSERT_EQ(FindDownload("slow.dat"), pSlow);
        EXPECT_EQ(pSlow->m_nTryCount, nAttempt);
        AdvanceSeconds(14);
        Pass();
        ASSERT_EQ(FindDownload("slow.dat"), pSlow);
        EXPECT_EQ(pSlow->m_nTryCount, nAttempt);
        AdvanceSeconds(1);
        Pass();
    }
    EXPECT_EQ(FindDownload("slow.dat"), nullptr);
    EXPECT_FALSE(IsStored("slow.dat"));
    ASSERT_TRUE(PassUntil([this] { return m_ReportServer.Requests().size() == 1; }));
    EXPECT_NE(m_ReportServer.Requests()[0].find("FileName:slow.dat+Reason:RespondCode%3a0"), std::string::npos);
}

TEST_F(DownloadNetwork, AnyPassTopsTheIdleBatchUpAndStartsIt)
{
    SetUpClient({{"a.dat", "a", false}, {"b.dat", "b", false}, {"c.dat", "c", false}});
    ASSERT_EQ(Inside(g_pFileMgr).m_IndexFileList.size(), 3u);

    // A pass between two of the rhythm takes every name the batch holds, and
    // the two idle slots start at once; the third name waits in the batch.
    RunFileMgrSteps(0);
    EXPECT_TRUE(Inside(g_pFileMgr).m_IndexFileList.empty());
    EXPECT_NE(FindDownload("a.dat"), nullptr);
    EXPECT_NE(FindDownload("b.dat"), nullptr);
    EXPECT_EQ(FindDownload("c.dat"), nullptr);
    EXPECT_EQ(Inside(g_pFileMgr).m_IdleDownloadList, std::list<XWString>{W("c.dat")});
    EXPECT_FALSE(g_pFileMgr->HasIdleWalkLeft());
}

// ------------------------------------------------------------ the front end

class DownloaderNetwork : public XFrontendTest
{
protected:
    void WriteClient(const std::string& strFileUrl, const std::string& strReportUrl)
    {
        CreateIndexFile();
        WriteTextFile("downloader.ini", "[Downloader]\nEnableIdleDownload=1\nFileUrlPrefix=" + strFileUrl +
                                            "\nReoprtUrl=" + strReportUrl + "\n");
    }

    // Set-up, a miss, passes; then the tear-down's time.
    XRealClock::duration RunAndClear(XRealClock::duration* pSetupTime)
    {
        MiniClientSetup();
        XDownloader Downloader;
        XRealClock::time_point tStart = XRealClock::now();
        EXPECT_EQ(Downloader.Setup(), 1);
        *pSetupTime = XRealClock::now() - tStart;
        EXPECT_EQ(CreateRemoteFileReader(QZW("data/a.bin")), nullptr);

        // The worker goes on: its passes renew the rate window.
        g_uDownloadedBytes = 777;
        XOsClockAdvance(1000);
        EXPECT_TRUE(WaitUntil([] { return GetDownloadSpeed() == 0; })) << "the worker is held";
        XOsSleep(50);

        tStart = XRealClock::now();
        Downloader.Clear();
        return XRealClock::now() - tStart;
    }
};

TEST_F(DownloaderNetwork, ANameServerThatNeverAnswersHoldsNeitherSetupNorTheWorkerNorClear)
{
    XTestNameServer Names;
    XOsClockSetManual(UINT64_C(7000000000));
    WriteClient("http://hang.example/mini/", "http://hang-report.example/report");
    XRealClock::duration SetupTime;
    XRealClock::duration ClearTime = RunAndClear(&SetupTime);
    EXPECT_LT(SetupTime, std::chrono::seconds(1));
    EXPECT_LT(ClearTime, std::chrono::seconds(1));
    EXPECT_GE(Names.Lookups(), 1);
    // The hung lookup is left behind and ends by itself.
    EXPECT_GE(XOsResolverThreadCount(), 1);
    Names.Release();
    EXPECT_TRUE(WaitUntil([] { return XOsResolverThreadCount() == 0; }));
}

TEST_F(DownloaderNetwork, ClearReturnsAtOnceWhileConnectionsAreUnderWay)
{
    XUnansweredPort Unanswered;
    ASSERT_TRUE(Unanswered.IsReady());
    XOsClockSetManual(UINT64_C(7000000000));
    const std::string strBase = "http://127.0.0.1:" + std::to_string(Unanswered.GetPort());
    WriteClient(strBase + "/mini/", strBase + "/report");
    XRealClock::duration SetupTime;
    XRealClock::duration ClearTime = RunAndClear(&SetupTime);
    EXPECT_LT(SetupTime, std::chrono::seconds(1));
    EXPECT_LT(ClearTime, std::chrono::seconds(1));
    EXPECT_EQ(HttpNetWake(), nullptr) << "the shared part outlived the tear-down";
}
} // namespace
