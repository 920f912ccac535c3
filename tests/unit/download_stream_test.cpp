// Bodies too large for a client's buffer: with our package they stream into
// it through its second interface, with a bounded buffer; the maker's
// package, which does not answer the query, gets every body whole, as
// before. A wrong CRC32, a failed write and a lost connection leave nothing
// in the package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DownloadFixture.h"
#include "Downloader.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "QZPackageExt.h"
#include "Setting.h"

namespace
{

// A package that forwards to ours, answering the query of the second
// interface or not, and records the whole writes.
class XPackageSpy final : public IFilePackage
{
public:
    XPackageSpy(IFilePackage* piReal, bool bAnswers) : m_piReal(piReal), m_bAnswers(bAnswers) {}

    HRESULT QZ_STDCALL QueryInterface(REFIID riid, void** ppvObject) override
    {
        ++nQueries;
        if (!m_bAnswers)
        {
            *ppvObject = nullptr;
            return -1;
        }
        return m_piReal->QueryInterface(riid, ppvObject);
    }
    ULONG QZ_STDCALL AddRef() override { return m_piReal->AddRef(); }
    ULONG QZ_STDCALL Release() override
    {
        ULONG ulCount = m_piReal->Release();
        if (ulCount == 0)
            delete this;
        return ulCount;
    }
    int QZ_STDCALL SavePackage() override { return m_piReal->SavePackage(); }
    int QZ_STDCALL OpenPackage(const QZWCHAR* pszPath) override { return m_piReal->OpenPackage(pszPath); }
    int QZ_STDCALL FindFile(const QZWCHAR* pszName) override { return m_piReal->FindFile(pszName); }
    int QZ_STDCALL GetFileLength(unsigned int* puLength, int nIndex) override
    {
        return m_piReal->GetFileLength(puLength, nIndex);
    }
    unsigned int QZ_STDCALL ReadFileData(void* pvBuffer, unsigned int uSize, int nIndex, unsigned int uOffset) override
    {
        return m_piReal->ReadFileData(pvBuffer, uSize, nIndex, uOffset);
    }
    uint64_t QZ_STDCALL GetFileStamp(int nIndex) override { return m_piReal->GetFileStamp(nIndex); }
    int QZ_STDCALL WriteFileData(const QZWCHAR* pszName, uint64_t uStamp, const void* pvData,
                                 unsigned int uLength) override
    {
        Writes.push_back(uLength);
        return m_piReal->WriteFileData(pszName, uStamp, pvData, uLength);
    }
    int QZ_STDCALL RemoveFile(const QZWCHAR* pszName) override { return m_piReal->RemoveFile(pszName); }
    int QZ_STDCALL EnumFiles(XTraverseCallback pfnCallback, void* pvContext, int nReserved) override
    {
        return m_piReal->EnumFiles(pfnCallback, pvContext, nReserved);
    }

    int nQueries = 0;
    std::vector<unsigned int> Writes;

private:
    IFilePackage* m_piReal;
    bool m_bAnswers;
};

std::string Pattern(size_t uLength, unsigned int uSeed)
{
    std::string strBody(uLength, '\0');
    for (size_t i = 0; i < uLength; ++i)
        strBody[i] = (char)((i * 131 + uSeed + (i >> 10)) & 0xFF);
    return strBody;
}

class DownloadStream : public XDownloadTest
{
protected:
    void TearDown() override
    {
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
        XDownloadTest::TearDown();
    }

    // Puts a spy in front of the file manager's package, as set-up would
    // have found it.
    XPackageSpy* Spy(bool bAnswers)
    {
        XPackageSpy* pSpy = nullptr;
        {
            XOsLockGuard Guard(&Inside(g_pFileMgr).m_CachePackageLock);
            pSpy = new XPackageSpy(Inside(g_pFileMgr).m_piCachePackage, bAnswers);
            Inside(g_pFileMgr).m_piCachePackage = pSpy;
        }
        Inside(g_pFileMgr).FindCacheStream();
        return pSpy;
    }

    // Drives the download of one file to its end; the largest buffer that
    // its client had.
    unsigned int Fetch(const std::string& strPath)
    {
        unsigned int uLargest = 0;
        g_pSetting->m_bEnableIdleDownload = 0;
        g_pFileMgr->StartDownload(W(strPath).c_str());
        EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
        EXPECT_TRUE(ProcessUntil([&] {
            if (Inside(g_pFileMgr).m_DownloadList.empty() || Inside(g_pFileMgr).m_bCachePackageIOErrorFlag)
                return true;
            uLargest = std::max(uLargest, Inside(g_pFileMgr).m_DownloadList.front()->m_uBufferSize);
            return false;
        }));
        return uLargest;
    }

    uint64_t DataFileSize() { return std::filesystem::file_size("package.idx.1.dat"); }

    std::vector<XReportRecord> Reports()
    {
        return std::vector<XReportRecord>(g_pErrorReporter->m_ReportList.begin(), g_pErrorReporter->m_ReportList.end());
    }
};

TEST_F(DownloadStream, OnlyAPackageThatAnswersTheQueryTakesBodiesInPieces)
{
    const std::string strBig = Pattern(3 * 1024 * 1024 + 5, 1);
    for (bool bAnswers : {true, false})
    {
        SCOPED_TRACE(bAnswers ? "our package" : "a package without the interface");
        TearDown();
        SetUp();
        SetUpClient({{"big.pak", strBig}, {"small.dat", "small"}});
        XPackageSpy* pSpy = Spy(bAnswers);
        EXPECT_EQ(pSpy->nQueries, 1);
        EXPECT_EQ(Inside(g_pFileMgr).m_piCacheStream != nullptr, bAnswers);

        unsigned int uLargest = Fetch("big.pak");
        Fetch("small.dat");
        EXPECT_EQ(StoredContent("big.pak"), strBig);
        EXPECT_TRUE(IsStored("big.pak"));
        EXPECT_EQ(StoredContent("small.dat"), "small");
        EXPECT_TRUE(Reports().empty());
        // The kept counts take a committed stream as they take a whole write.
        int nPresent = -1, nTotal = -1;
        g_pFileMgr->CountFiles(&nPresent, &nTotal);
        EXPECT_EQ(nPresent, 2);
        EXPECT_EQ(nTotal, 2);
        if (bAnswers)
        {
            // A bounded buffer; only the small file was written whole.
            EXPECT_LE(uLargest, 0x40000u);
            EXPECT_EQ(pSpy->Writes, std::vector<unsigned int>({5u}));
        }
        else
        {
            // Today's path: the buffer grows to hold the header and the body.
            EXPECT_GT(uLargest, (unsigned int)strBig.size());
            EXPECT_EQ(pSpy->Writes, std::vector<unsigned int>({(unsigned int)strBig.size(), 5u}));
        }
    }
}

TEST_F(DownloadStream, AStreamedBodyWithAWrongCrcIsReportedOnceAndLeavesNothing)
{
    const std::string strIndexed = Pattern(1024 * 1024, 2);
    SetUpClient({{"bad.pak", strIndexed}});
    // An older version is stored; it stays as it is.
    Store("bad.pak", "old version", 7);
    AdvanceSeconds(31);
    g_pFileMgr->SaveCachePackage();
    uint64_t uSizeBefore = DataFileSize();
    m_FileServer.SetFile(UrlOf("bad.pak"), Pattern(1024 * 1024, 3));

    Fetch("bad.pak");

    EXPECT_EQ(StoredContent("bad.pak"), "old version");
    EXPECT_FALSE(IsStored("bad.pak"));
    EXPECT_EQ(DataFileSize(), uSizeBefore);
    std::vector<XReportRecord> Records = Reports();
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].strFileName == W("bad.pak"));
    EXPECT_TRUE(Records[0].strReason == W("CRC"));
    EXPECT_EQ(m_FileServer.CountRequests(UrlOf("bad.pak")), 1u);
}

TEST_F(DownloadStream, AConnectionLostInMidBodyStartsAgainAndLeavesNoPlaceBehind)
{
    const std::string strBody = Pattern(2 * 1024 * 1024, 4);
    SetUpClient({{"cut.pak", strBody}});
    XServedAnswer Cut;
    Cut.strBody = strBody;
    Cut.nCloseAfterBodyBytes = 900000;
    XServedAnswer Whole;
    Whole.strBody = strBody;
    m_FileServer.Set(UrlOf("cut.pak"), Cut);
    m_FileServer.Queue(UrlOf("cut.pak"), Whole);
    uint64_t uSizeBefore = DataFileSize();

    Fetch("cut.pak");

    EXPECT_EQ(m_FileServer.CountRequests(UrlOf("cut.pak")), 2u);
    EXPECT_EQ(StoredContent("cut.pak"), strBody);
    // The first attempt's place was given back before the second began:
    // one reserved record, one commit record.
    EXPECT_EQ(DataFileSize(), uSizeBefore + (48 + 2 * 7 + strBody.size()) + (48 + 2 * 7 + 12));
    EXPECT_TRUE(Reports().empty());
}

// A streamed body that breaks off goes on where it stopped: the next
// attempt asks for the rest; a 206 that continues it with the same total
// extends it, a 200 starts it again, any other answer fails the attempt and
// the next one asks for the whole; a resumed body with a wrong CRC is
// fetched whole once more.
TEST_F(DownloadStream, ABodyThatBreaksOffIsResumedWhereItStopped)
{
    const std::string strBody = Pattern(2 * 1024 * 1024, 4);
    const std::string strOther = Pattern(2 * 1024 * 1024, 9);
    auto Answer = [&](long long nCut, bool bRanges) {
        XServedAnswer Each;
        Each.strBody = strBody;
        Each.nCloseAfterBodyBytes = nCut;
        Each.bRanges = bRanges;
        return Each;
    };
    XServedAnswer NotContinuing = Answer(-1, true);
    NotContinuing.nRangeFrom = 100;
    XServedAnswer OtherTotal = Answer(-1, true);
    OtherTotal.nRangeTotal = (long long)strBody.size() + 1;
    XServedAnswer Refused;
    Refused.nStatus = 416;
    Refused.strBody = "no";
    XServedAnswer WrongRest = Answer(-1, true);
    WrongRest.strBody = strOther;
    struct XCase
    {
        const char* pszName;
        std::vector<XServedAnswer> Answers;
        std::vector<std::string> Ranges;  // of each request, "" for none
    } Cases[] = {
        {"one cut", {Answer(900000, true), Answer(-1, true)}, {"", "bytes=900000-"}},
        {"two cuts", {Answer(600000, true), Answer(500000, true), Answer(-1, true)},
         {"", "bytes=600000-", "bytes=1100000-"}},
        {"a 200 to a ranged request", {Answer(900000, true), Answer(-1, false)}, {"", "bytes=900000-"}},
        {"a 206 that does not continue", {Answer(900000, true), NotContinuing, Answer(-1, true)},
         {"", "bytes=900000-", ""}},
        {"a different total", {Answer(900000, true), OtherTotal, Answer(-1, true)}, {"", "bytes=900000-", ""}},
        {"a 416", {Answer(900000, true), Refused, Answer(-1, true)}, {"", "bytes=900000-", ""}},
        {"a resumed body with a wrong CRC", {Answer(900000, true), WrongRest, Answer(-1, true)},
         {"", "bytes=900000-", ""}},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        TearDown();
        SetUp();
        SetUpClient({{"cut.pak", strBody}});
        m_FileServer.Set(UrlOf("cut.pak"), Case.Answers[0]);
        for (size_t i = 1; i < Case.Answers.size(); ++i)
            m_FileServer.Queue(UrlOf("cut.pak"), Case.Answers[i]);

        Fetch("cut.pak");

        EXPECT_EQ(StoredContent("cut.pak"), strBody);
        EXPECT_TRUE(Reports().empty());
        std::vector<std::string> Heads = m_FileServer.RequestHeads();
        std::vector<std::string> Ranges;
        for (const std::string& strHead : Heads)
        {
            size_t uAt = strHead.find("Range: ");
            Ranges.push_back(uAt == std::string::npos ? "" : strHead.substr(uAt + 7, strHead.find("\r\n", uAt) - uAt - 7));
        }
        EXPECT_EQ(Ranges, Case.Ranges);
        // A resuming request is the first one with its range line.
        for (size_t i = 1; i < Heads.size(); ++i)
            if (!Ranges[i].empty())
            {
                EXPECT_EQ(Heads[i], Heads[0].substr(0, Heads[0].size() - 2) + "Range: " + Ranges[i] + "\r\n\r\n");
            }
    }
}

// A body that an earlier run left unfinished in the package (killed in mid
// body) is resumed by the first attempt of the next run when it is the same
// file (name and stamp); under another stamp it is fetched whole; a server
// without ranges sends it whole; bytes that did not reach the disk right
// give a wrong CRC at the end, and the body is fetched whole once more.
TEST_F(DownloadStream, ABodyLeftUnfinishedByAnEarlierRunIsResumed)
{
    const std::string strBody = Pattern(2 * 1024 * 1024, 4);
    const size_t HAVE = 700000;
    struct XCase
    {
        const char* pszName;
        uint64_t uStamp;     // of the unfinished stream; the index's is 1000
        bool bRanges;
        bool bWrongPart;     // the bytes kept are not the file's
        std::vector<std::string> Ranges;
        unsigned long long ullSent;
    } Cases[] = {
        {"the same file", 1000, true, false, {"bytes=700000-"}, strBody.size() - HAVE},
        {"another stamp", 999, true, false, {""}, strBody.size()},
        {"a server without ranges", 1000, false, false, {"bytes=700000-"}, strBody.size()},
        {"bytes gone wrong", 1000, true, true, {"bytes=700000-", ""}, 2 * strBody.size() - HAVE},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        TearDown();
        SetUp();
        {
            // What a run killed in mid body leaves.
            IFilePackage* piPackage = CreateFilePackInterface();
            ASSERT_NE(piPackage, nullptr);
            ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
            void* pvStreams = nullptr;
            ASSERT_EQ(piPackage->QueryInterface(IID_IFilePackageStream, &pvStreams), 0);
            IFilePackageStream* piStreams = (IFilePackageStream*)pvStreams;
            int nStream = piStreams->BeginFile(QZW("cut.pak"), Case.uStamp, (unsigned int)strBody.size());
            ASSERT_NE(nStream, 0);
            std::string strPart = Case.bWrongPart ? Pattern(HAVE, 5) : strBody.substr(0, HAVE);
            ASSERT_TRUE(piStreams->AppendFileData(nStream, strPart.data(), (unsigned int)HAVE));
            piStreams->Release();
            piPackage->Release();
        }
        SetUpClient({{"cut.pak", strBody, false}});
        XServedAnswer Whole;
        Whole.strBody = strBody;
        Whole.bRanges = Case.bRanges;
        m_FileServer.SetDefault(Whole);

        Fetch("cut.pak");

        EXPECT_EQ(StoredContent("cut.pak"), strBody);
        EXPECT_TRUE(Reports().empty());
        std::vector<std::string> Ranges;
        for (const std::string& strHead : m_FileServer.RequestHeads())
        {
            size_t uAt = strHead.find("Range: ");
            Ranges.push_back(uAt == std::string::npos ? "" : strHead.substr(uAt + 7, strHead.find("\r\n", uAt) - uAt - 7));
        }
        EXPECT_EQ(Ranges, Case.Ranges);
        EXPECT_EQ(m_FileServer.BodyBytesSent(), Case.ullSent);
    }
}

// The bytes that an earlier run left are read back for the CRC in bounded
// steps, one a pass and none when the download starts, before the first
// attempt asks for the rest: no pass reads more of the package than a step,
// and the game's reads go on between them.
TEST_F(DownloadStream, AKeptBodyIsReadBackAStepAPassBeforeItsRangedRequest)
{
    const std::string strBody = Pattern(3 * 1024 * 1024, 4);
    const size_t HAVE = 5 * RESUME_CRC_STEP_BYTES / 2;
    {
        IFilePackage* piPackage = CreateFilePackInterface();
        ASSERT_NE(piPackage, nullptr);
        ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
        void* pvStreams = nullptr;
        ASSERT_EQ(piPackage->QueryInterface(IID_IFilePackageStream, &pvStreams), 0);
        IFilePackageStream* piStreams = (IFilePackageStream*)pvStreams;
        int nStream = piStreams->BeginFile(QZW("cut.pak"), 1000, (unsigned int)strBody.size());
        ASSERT_NE(nStream, 0);
        ASSERT_TRUE(piStreams->AppendFileData(nStream, strBody.data(), (unsigned int)HAVE));
        piStreams->Release();
        piPackage->Release();
    }
    SetUpClient({{"cut.pak", strBody, false}, {"kept.dat", "kept"}});
    Store("kept.dat", "kept", StampOf("kept.dat"));
    XServedAnswer Whole;
    Whole.strBody = strBody;
    Whole.bRanges = true;
    m_FileServer.SetDefault(Whole);
    g_pSetting->m_bEnableIdleDownload = 0;

    unsigned long long ullBefore = QZ_GetPackageBytesRead();
    g_pFileMgr->StartDownload(W("cut.pak").c_str());
    EXPECT_EQ(QZ_GetPackageBytesRead() - ullBefore, 0u);
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
    int nCatchUpPasses = 0;
    for (int nPass = 0; nPass < 3000 && !Inside(g_pFileMgr).m_DownloadList.empty(); ++nPass)
    {
        const XDownload* pDownload = Inside(g_pFileMgr).m_Downloads.front();
        if (pDownload->IsCatchingUp())
        {
            ++nCatchUpPasses;
            EXPECT_TRUE(g_pFileMgr->HasCatchUpLeft());
            // No attempt yet.
            EXPECT_EQ(pDownload->GetClient()->m_nSocket, XOS_INVALID_SOCKET);
            EXPECT_EQ(pDownload->GetClient()->m_nTryCount, 0);
        }
        EXPECT_EQ(StoredContent("kept.dat"), "kept");
        ullBefore = QZ_GetPackageBytesRead();
        Pass();
        EXPECT_LE(QZ_GetPackageBytesRead() - ullBefore, RESUME_CRC_STEP_BYTES) << "pass " << nPass;
        XOsSleep(2);
    }
    EXPECT_TRUE(Inside(g_pFileMgr).m_DownloadList.empty());
    EXPECT_FALSE(g_pFileMgr->HasCatchUpLeft());
    EXPECT_EQ(nCatchUpPasses, (int)((HAVE + RESUME_CRC_STEP_BYTES - 1) / RESUME_CRC_STEP_BYTES));
    EXPECT_EQ(StoredContent("cut.pak"), strBody);
    EXPECT_TRUE(Reports().empty());
    std::vector<std::string> Heads = m_FileServer.RequestHeads();
    ASSERT_EQ(Heads.size(), 1u);
    EXPECT_NE(Heads[0].find("Range: bytes=" + std::to_string(HAVE) + "-\r\n"), std::string::npos) << Heads[0];
    EXPECT_EQ(m_FileServer.BodyBytesSent(), strBody.size() - HAVE);
}

// A write that fails during a stream is a disk error like any other: the
// flag and its error number, processing stops, nothing is stored, and the
// place that the stream took is given back.
TEST_F(DownloadStream, AFailedStreamWriteIsADiskErrorAndLeavesNothing)
{
    struct
    {
        const char* pszName;
        unsigned int uAfter;  // writes that succeed first: begin, piece, commit
        const char* pszCondition;
        const char* pszFunction;
    } Cases[] = {
        {"begin", 0, "nStream", "XFileMgr::BeginCacheStream"},
        {"the piece", 1, "nRetCode", "XFileMgr::WriteCacheStream"},
        {"the commit", 2, "bRetCode", "XFileMgr::OnHttpClientComplete"},
    };
    // Too large for the first buffer, small enough for one piece of the
    // stream's: a begin, one piece and the commit.
    const std::string strBody = Pattern(200000, 5);
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        TearDown();
        SetUp();
        SetUpClient({{"f.pak", strBody}});
        Store("other.dat", "stored before", 9);
        uint64_t uSizeBefore = DataFileSize();
        XLogCapture Log;
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, ENOSPC, Case.uAfter);
        g_pSetting->m_bEnableIdleDownload = 0;
        g_pFileMgr->StartDownload(W("f.pak").c_str());
        ASSERT_TRUE(ProcessUntil([&] { return Inside(g_pFileMgr).m_bCachePackageIOErrorFlag != 0; }));
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);

        EXPECT_EQ(Inside(g_pFileMgr).m_nCachePackageErrorCode, ENOSPC);
        auto Failures = Log.Failures();
        ASSERT_FALSE(Failures.empty());
        EXPECT_EQ(Failures[0].first, Case.pszCondition);
        EXPECT_EQ(Failures[0].second, Case.pszFunction);
        EXPECT_EQ(StoredContent("f.pak"), "");
        EXPECT_EQ(StoredContent("other.dat"), "stored before");
        EXPECT_EQ(DataFileSize(), uSizeBefore);
        // Frozen from now on.
        size_t uLeft = Inside(g_pFileMgr).m_DownloadList.size();
        g_pFileMgr->ProcessDownload();
        EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), uLeft);
        EXPECT_TRUE(Reports().empty());
    }
}

}  // namespace
