// Downloads in flight: attempts, the inactivity limit, the store of what
// arrives and the reports of what fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "QZPackageExt.h"
#include "Setting.h"
#include "UrlEncode.h"

namespace
{
// Follows started downloads to their end: stored in the cache package, tried again, or given up
// with a report. A test sets up a client, may replace what the file server answers for a path,
// starts the download and runs passes until the in-flight list is empty. It then compares the
// package, the requests the server counted and the reports. Time-outs are reached by advancing the
// test clock between passes, not by waiting.
class DownloadProcessing : public XDownloadTest
{
protected:
    // A client with the idle lane off and the file started.
    XHttpClient* Start(const std::string& strPath)
    {
        g_pSetting->m_bEnableIdleDownload = 0;
        g_pFileMgr->StartDownload(W(strPath).c_str());
        // An ASSERT cannot be used in a function that returns a value, so a failed start yields
        // null and the caller has to check for it.
        EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
        return Inside(g_pFileMgr).m_DownloadList.empty() ? nullptr : Inside(g_pFileMgr).m_DownloadList.front();
    }
    bool Idle() { return Inside(g_pFileMgr).m_DownloadList.empty(); }
    // Copies the records that are still on the reporter's list; a report that has left the list is
    // not seen here.
    std::vector<XReportRecord> Reports()
    {
        return std::vector<XReportRecord>(g_pErrorReporter->m_ReportList.begin(), g_pErrorReporter->m_ReportList.end());
    }
};

TEST_F(DownloadProcessing, ABodyIsStoredWithTheStampOfItsBlock)
{
    // 131 is odd, so the bytes run through all 256 values before they repeat (7, 138, 13 and so
    // on). That includes zero bytes, at which a body handled as text would be cut off.
    std::string strBig(300 * 1024, 'q');
    for (size_t i = 0; i < strBig.size(); i++)
        strBig[i] = (char)(i * 131 + 7);
    // One name with a space, one with wide characters and a body of 300 KB, and one with an empty
    // body, which must still be stored as a file.
    SetUpClient({{"maps/a b.dat", "small body"}, {"地图/big.pak", strBig}, {"empty.dat", ""}});
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pSetting->m_nMaxRequestDownloads = 3;
    for (const XClientFile& File : m_Files)
        g_pFileMgr->RequestFile(W(File.strPath).c_str());

    // The in-flight list is also empty before the first pass, so the request map must be empty too
    // before the wait may end.
    ASSERT_TRUE(PassUntil([&] {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        return Idle() && Inside(g_pFileMgr).m_RequestFileMap.empty();
    }));

    for (const XClientFile& File : m_Files)
    {
        SCOPED_TRACE(File.strPath);
        EXPECT_TRUE(IsStored(File.strPath));
        EXPECT_EQ(StoredContent(File.strPath), File.strContent);
        EXPECT_EQ(m_FileServer.CountRequests(UrlOf(File.strPath)), 1u);
        // One lock spans both calls, so the index found is still that of the same file when its
        // stamp is read.
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_CachePackageLock);
        int nIndex = Inside(g_pFileMgr).m_piCachePackage->FindFile(W(File.strPath).c_str());
        EXPECT_EQ(Inside(g_pFileMgr).m_piCachePackage->GetFileStamp(nIndex), (uint64_t)StampOf(File.strPath));
    }
    EXPECT_EQ(m_FileServer.CountRequests("/mini/maps/a%20b.dat"), 1u);
    EXPECT_TRUE(Reports().empty());
}

// Each attempt survives a pass at exactly 30 seconds and ends at 31, and the same pass opens the
// next one. After the fifth the download leaves the list and a single report is queued.
TEST_F(DownloadProcessing, ASilentServerTimesOutAfterMoreThan30SecondsFiveTimesThenOneReport)
{
    XServedAnswer Silent;
    Silent.bSilent = true;
    SetUpClient({{"slow.dat", "never"}});
    // Set after SetUpClient, so that this answer is the one in force for the path.
    m_FileServer.Set(UrlOf("slow.dat"), Silent);
    XHttpClient* pClient = Start("slow.dat");
    ASSERT_TRUE(pClient);

    // Opens the first attempt, from which the silence is measured.
    g_pFileMgr->ProcessDownload();
    ASSERT_EQ(pClient->m_nTryCount, 1);
    ASSERT_NE(pClient->m_nSocket, XOS_INVALID_SOCKET);

    for (int nAttempt = 1; nAttempt <= 5; nAttempt++)
    {
        SCOPED_TRACE(nAttempt);
        // Exactly 30 seconds of silence is not yet a timeout.
        AdvanceSeconds(30);
        g_pFileMgr->ProcessDownload();
        ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
        EXPECT_EQ(pClient->m_nTryCount, nAttempt);
        EXPECT_NE(pClient->m_nSocket, XOS_INVALID_SOCKET);

        AdvanceSeconds(1);
        g_pFileMgr->ProcessDownload();
        // After the fifth attempt the client is off the list, so pClient is not read again.
        if (nAttempt < 5)
        {
            ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
            EXPECT_EQ(pClient->m_nTryCount, nAttempt + 1);
            EXPECT_NE(pClient->m_nSocket, XOS_INVALID_SOCKET);
        }
    }
    EXPECT_TRUE(Idle());
    std::vector<XReportRecord> Records = Reports();
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].strFileName == W("slow.dat"));
    // Code 0 stands for an attempt that ended before any status arrived.
    EXPECT_TRUE(Records[0].strReason == W("RespondCode:0"));
    EXPECT_EQ(WaitForRequests(UrlOf("slow.dat"), 5), 5u);
    EXPECT_FALSE(IsStored("slow.dat"));
}

// The five attempts are one request to the indexed path, answered with 302, and four to the
// redirect target, which has no file and answers 404. The report carries that last code and the
// target.
TEST_F(DownloadProcessing, FiveFailedAttemptsReportTheLastCodeAndRedirectTarget)
{
    SetUpClient({{"moved.dat", "content"}});
    // The capitals in the path are there to show that the client changes the target to small
    // letters.
    std::string strTarget = "http://127.0.0.1:" + std::to_string(m_FileServer.GetPort()) + "/Elsewhere/Moved.dat";
    XServedAnswer Redirect;
    Redirect.nStatus = 302;
    Redirect.strLocation = strTarget;
    m_FileServer.Set(UrlOf("moved.dat"), Redirect);
    XHttpClient* pClient = Start("moved.dat");
    ASSERT_TRUE(pClient);

    ASSERT_TRUE(ProcessUntil([&] { return Idle(); }));

    // The redirect was followed in small letters and counted as an attempt.
    EXPECT_EQ(m_FileServer.CountRequests(UrlOf("moved.dat")), 1u);
    EXPECT_EQ(m_FileServer.CountRequests("/elsewhere/moved.dat"), 4u);
    std::vector<XReportRecord> Records = Reports();
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].strFileName == W("moved.dat"));
    std::string strLower = strTarget;
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char& c : strLower)
        c = (char)tolower((unsigned char)c);
    EXPECT_EQ(Narrow(Records[0].strReason), "RespondCode:404\tRedirect:" + strLower);
}

TEST_F(DownloadProcessing, AConnectionClosedMidBodyIsOpenedAgainInTheSamePass)
{
    std::string strBody(200000, 'z');
    SetUpClient({{"cut.dat", strBody}});
    XServedAnswer Cut;
    Cut.strBody = strBody;
    // The connection closes after 1000 of 200000 bytes, so the first attempt leaves a partial body
    // that must not end up in the stored file.
    Cut.nCloseAfterBodyBytes = 1000;
    XServedAnswer Whole;
    Whole.strBody = strBody;
    m_FileServer.Set(UrlOf("cut.dat"), Cut);
    // Set gives the first answer and Queue the one after it, so the second attempt receives the
    // whole body.
    m_FileServer.Queue(UrlOf("cut.dat"), Whole);
    XHttpClient* pClient = Start("cut.dat");
    ASSERT_TRUE(pClient);

    // After every pass the download either has a connection or is gone:
    // a lost connection never waits for the inactivity limit.
    g_pFileMgr->ProcessDownload();
    bool bAlwaysConnected = true;
    ASSERT_TRUE(ProcessUntil([&] {
        // Checked first because pClient may be read only while its download is still on the list.
        if (Idle())
            return true;
        bAlwaysConnected = bAlwaysConnected && pClient->m_nSocket != XOS_INVALID_SOCKET;
        return false;
    }));
    EXPECT_TRUE(bAlwaysConnected);
    EXPECT_EQ(m_FileServer.CountRequests(UrlOf("cut.dat")), 2u);
    EXPECT_TRUE(IsStored("cut.dat"));
    EXPECT_EQ(StoredContent("cut.dat"), strBody);
    EXPECT_TRUE(Reports().empty());
}

// The server sends a complete body that differs from the indexed one. Unlike a lost connection
// this is not tried again: one request, one report.
TEST_F(DownloadProcessing, AWrongCrcIsReportedOnceAndNothingIsStored)
{
    SetUpClient({{"bad.dat", "the indexed content"}, {"good.dat", "fine"}});
    m_FileServer.SetFile(UrlOf("bad.dat"), "other content");
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pFileMgr->StartDownload(W("bad.dat").c_str());

    ASSERT_TRUE(ProcessUntil([&] { return Idle(); }));

    EXPECT_FALSE(IsStored("bad.dat"));
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_CachePackageLock);
        EXPECT_EQ(Inside(g_pFileMgr).m_piCachePackage->FindFile(W("bad.dat").c_str()), -1);
    }
    // Still 1, as the rejected body changed nothing in the package that would have to be saved.
    EXPECT_EQ(Inside(g_pFileMgr).m_bCachePackageSaved, 1);
    std::vector<XReportRecord> Records = Reports();
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].strFileName == W("bad.dat"));
    EXPECT_TRUE(Records[0].strReason == W("CRC"));
    EXPECT_EQ(m_FileServer.CountRequests(UrlOf("bad.dat")), 1u);
}

TEST_F(DownloadProcessing, AFailedWriteStopsProcessingAndKeepsItsErrorNumber)
{
    SetUpClient({{"a.dat", "aaa"}, {"b.dat", "bbb"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    // Makes package writes fail with error number 5, the number the manager has to keep.
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 5, 0);
    g_pFileMgr->StartDownload(W("a.dat").c_str());
    g_pFileMgr->StartDownload(W("b.dat").c_str());

    XLogCapture Log;
    bool bDone = ProcessUntil([&] { return Inside(g_pFileMgr).m_bCachePackageIOErrorFlag != 0; });
    // Removed before the ASSERT, which may leave the test, so that the fault cannot reach later
    // tests.
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
    ASSERT_TRUE(bDone);

    EXPECT_EQ(Inside(g_pFileMgr).m_nCachePackageErrorCode, 5);
    EXPECT_TRUE(Log.Contains("bRetCode"));
    // Once the flag is up, downloads in flight are left alone.
    size_t uLeft = Inside(g_pFileMgr).m_DownloadList.size();
    // Clears the lines of the failed write, so that the one failure counted below comes from the
    // next call alone.
    Log.Clear();
    g_pFileMgr->ProcessDownload();
    EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), uLeft);
    auto Failures = Log.Failures();
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].first, "!m_bCachePackageIOErrorFlag");
    EXPECT_EQ(Failures[0].second, "XFileMgr::ProcessDownload");
}

// Names of wide characters as long as a lookup takes: each is fetched, and
// when it fails, its report names it whole.
TEST_F(DownloadProcessing, LongNamesOfWideCharactersAreFetchedAndReportedWhole)
{
    std::string strCjk110 = "maps/";
    for (int i = 0; i < 110; i++)
        strCjk110 += "地";
    std::string strLongest;
    for (int i = 0; i < 251; i++)
        strLongest += "图";
    // Must be built before .dat is appended below; it shares the 251 characters and is 255 long as
    // well.
    const std::string strGone = strLongest + ".bad";
    strLongest += ".dat";
    ASSERT_EQ(W(strLongest).size(), 255u);

    SetUpClient({{strCjk110, "body"}, {strLongest, "body"}, {strGone, "gone", false}});
    // A path without a served file, such as strGone's, gets a 404 on each attempt.
    m_FileServer.SetDefault(XServedAnswer{404, "no", "", -1, false});
    for (const std::string& strName : {strCjk110, strLongest})
    {
        SCOPED_TRACE(strName.size());
        ASSERT_NE(Start(strName), nullptr);
        ASSERT_TRUE(PassUntil([&] { return Idle(); }));
        EXPECT_TRUE(IsStored(strName));
        EXPECT_EQ(m_FileServer.CountRequests(UrlOf(strName)), 1u);
    }

    // The longest name that fails: five requests, one report that names it.
    ASSERT_NE(Start(strGone), nullptr);
    // The list is empty as soon as the fifth attempt fails, but the report is still to be sent;
    // the wait goes on until the reporter has no client left.
    ASSERT_TRUE(PassUntil([&] { return Idle() && !g_pErrorReporter->m_pHttpClient; }));
    EXPECT_EQ(m_FileServer.CountRequests(UrlOf(strGone)), 5u);
    std::vector<std::string> Heads = m_ReportServer.RequestHeads();
    ASSERT_EQ(Heads.size(), 1u);
    // The text runs from the field before the name to the end of the request line, so a name or
    // reason cut short anywhere would not match.
    EXPECT_NE(Heads[0].find("+FileName:" + ToUrlText(W(strGone).c_str()) + "+Reason:RespondCode%3a404 HTTP/1.1\r\n"),
              std::string::npos);
}
} // namespace
