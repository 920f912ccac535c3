// The host's threads and the worker on one file manager at once: readers,
// intake and listing against the worker's real passes (lanes, downloads from
// a loopback file server, stores, saves, the completion check, reports) and
// package writes and deletes of its own.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileMgrFixture.h"
#include "ErrorReporter.h"
#include "LogCapture.h"
#include "LoopbackFileServer.h"

namespace
{
const int HOST_THREADS = 8;
const int STABLE_FILES = 24;
const int CHURN_FILES = 16;
const int HOST_ROUNDS_MAX = 200000;
const std::chrono::milliseconds RUN_TIME(2000);

std::string StableName(int i)
{
    return "stable/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".dat";
}

std::string ChurnName(int i)
{
    return "churn/c" + std::to_string(i) + ".dat";
}

// Files that only the file server has: the host's misses and the idle lane
// fetch them.
const int NET_FILES = 12;
std::string NetName(int i)
{
    return "net/n" + std::to_string(i) + ".dat";
}
// A file the server does not have: it fails for good, is reported, and keeps
// the client from completing.
const char* const NEVER_NAME = "net/never.dat";

// Content that tells a torn or misplaced read from the right one.
std::string ContentOf(const std::string& strName)
{
    std::string strContent;
    for (size_t i = 0; strContent.size() < 3000 + strName.size() * 97; ++i)
        strContent += strName + ":" + std::to_string(i) + ";";
    return strContent;
}

uint32_t StampOf(int i)
{
    return 0x1000u + (uint32_t)i;
}

struct XHostTally
{
    long lStableReads = 0;
    long lBadReads = 0;
    long lChurnReaders = 0;
    long lRequests = 0;  // misses of "req/" names this thread recorded
    long lDebugCalls = 0;
    long lBadListings = 0;
    long lNetReads = 0;
};

class XFileMgrStressTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        std::vector<XIndexEntry> Entries;
        std::vector<XStoredFile> Stored;
        for (int i = 0; i < STABLE_FILES; ++i)
        {
            Entries.push_back({StableName(i), StampOf(i), 0});
            Stored.push_back({StableName(i), StampOf(i), ContentOf(StableName(i))});
        }
        for (int i = 0; i < CHURN_FILES; ++i)
            Entries.push_back({ChurnName(i), StampOf(100 + i), 0});
        for (int i = 0; i < NET_FILES; ++i)
        {
            std::string strContent = ContentOf(NetName(i));
            Entries.push_back({NetName(i), StampOf(200 + i), QZ_CRC32(0, strContent.data(), (unsigned int)strContent.size())});
            m_FileServer.SetFile("/mini/" + NetName(i), strContent);
        }
        Entries.push_back({NEVER_NAME, StampOf(300), 0});
        WriteIndex(Entries);
        StorePackageFiles(Stored);
        XServedAnswer Accepted;
        Accepted.strBody = "ok";
        m_ReportServer.SetDefault(Accepted);
        ASSERT_TRUE(m_FileServer.Start());
        ASSERT_TRUE(m_ReportServer.Start());
        m_pSetting->m_bEnableDebug = 1;
        m_pSetting->m_strFileHost = QZW("127.0.0.1");
        m_pSetting->m_nFilePort = m_FileServer.GetPort();
        m_pSetting->m_strReportHost = QZW("127.0.0.1");
        m_pSetting->m_nReportPort = m_ReportServer.GetPort();
        ASSERT_EQ(CreateFileMgr(), 1);
        g_pErrorReporter = new XErrorReporter();
        g_pErrorReporter->Setup();
    }

    void TearDown() override
    {
        delete g_pErrorReporter;
        g_pErrorReporter = nullptr;
        XFileMgrFixture::TearDown();
        m_FileServer.Stop();
        m_ReportServer.Stop();
    }

    // The package holds the net file whole, with its stamp.
    bool NetFileStored(int i)
    {
        IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(Widen(NetName(i)).c_str());
        if (!piReader)
            return false;
        std::vector<char> Buffer(64 * 1024);
        int bMatch = ReadThrough(piReader, ContentOf(NetName(i)), StampOf(200 + i), Buffer.data(), Buffer.size());
        piReader->Release();
        return bMatch != 0;
    }

    // Reads the whole file through a fresh reader; 1 when it matched.
    int ReadThrough(IFileReader* piReader, const std::string& strExpected, uint32_t uStamp, char* pszBuffer,
                    size_t uBufferSize)
    {
        unsigned int uSize = 0;
        if (!piReader->GetSize(&uSize) || uSize != strExpected.size() || uSize > uBufferSize)
            return 0;
        unsigned int uDone = 0;
        while (uDone < uSize)
        {
            unsigned int uRead = piReader->Read(pszBuffer + uDone, 1000);
            if (uRead == 0)
                return 0;
            uDone += uRead;
        }
        if (piReader->GetPosition() != uSize || piReader->Seek(uSize + 1) || !piReader->Seek(0))
            return 0;
        return std::string(pszBuffer, uSize) == strExpected && piReader->GetStamp() == uStamp;
    }

    void HostThread(int nThread, XHostTally* pTally, IFileReader* piShared)
    {
        std::vector<char> Buffer(64 * 1024);
        XWString strRequest = Widen("req\\t" + std::to_string(nThread) + ".dat ");
        for (int nRound = 0; nRound < HOST_ROUNDS_MAX && !m_bStop.load(); ++nRound)
        {
            int nPick = (nRound * 7 + nThread) % STABLE_FILES;
            std::string strName = StableName(nPick);
            XWString strWide = Widen(strName);
            IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(strWide.c_str());
            if (!piReader ||
                !ReadThrough(piReader, ContentOf(strName), StampOf(nPick), Buffer.data(), Buffer.size()))
                ++pTally->lBadReads;
            else
                ++pTally->lStableReads;
            if (piReader)
                piReader->Release();

            // A file the worker writes and removes meanwhile: a reader, when
            // there is one, gives the whole content or fails, never other bytes.
            int nChurn = (nRound + nThread) % CHURN_FILES;
            std::string strChurn = ChurnName(nChurn);
            XWString strChurnWide = Widen(strChurn);
            piReader = m_pFileMgr->CreateRemoteFileReader(strChurnWide.c_str());
            if (piReader)
            {
                ++pTally->lChurnReaders;
                unsigned int uSize = 0;
                if (piReader->GetSize(&uSize))
                {
                    std::string strContent(uSize, '\0');
                    unsigned int uRead = uSize ? piReader->Read(&strContent[0], uSize) : 0;
                    if (uRead == uSize && strContent != ContentOf(strChurn))
                        ++pTally->lBadReads;
                }
                piReader->Release();
            }

            piShared->AddRef();
            m_pFileMgr->RequestFile(strRequest.c_str());
            ++pTally->lRequests;
            piShared->Release();

            // A file that arrives from the network: a miss until the worker
            // has stored it, then its whole content.
            int nNet = (nRound + nThread) % NET_FILES;
            piReader = m_pFileMgr->CreateRemoteFileReader(Widen(NetName(nNet)).c_str());
            if (piReader)
            {
                ++pTally->lNetReads;
                if (!ReadThrough(piReader, ContentOf(NetName(nNet)), StampOf(200 + nNet), Buffer.data(),
                                 Buffer.size()))
                    ++pTally->lBadReads;
                piReader->Release();
            }

            m_pFileMgr->PreloadFile(strWide.c_str());
            if (nRound % 8 == 0)
                m_pFileMgr->PreloadFile(Widen(NetName((nRound / 8) % NET_FILES)).c_str());
            m_pFileMgr->IsPreloadListEmpty();
            if (nRound % 16 == 0)
            {
                m_pFileMgr->ExcludeFile(strChurnWide.c_str());
                m_pFileMgr->ClearPreloadList();
                pTally->lDebugCalls += 2;
            }
            if (nRound % 64 == 0)
            {
                m_pFileMgr->ClearExcludedList();
                ++pTally->lDebugCalls;
            }

            int nListed = 0;
            m_pFileMgr->TraverseRemoteDir(
                QZW("stable"),
                [](const QZWCHAR*, const QZWCHAR*, void* pvContext) {
                    ++*(int*)pvContext;
                    return 1;
                },
                &nListed, 0);
            if (nListed != STABLE_FILES)
                ++pTally->lBadListings;
        }
    }

    // One pass of the worker loop as XDownloader::Run makes it, with the
    // misses of "req/" names counted as the request lane drops them (they
    // are not in the index).
    void WorkerPass(long* plDrainedRequests)
    {
        {
            // The lock is re-entrant: no host thread adds a miss between the
            // two counts.
            XOsLockGuard Guard(&Inside(m_pFileMgr).m_RequestLock);
            long lBefore = CountRequestMisses();
            m_pFileMgr->ProcessRequestList();
            *plDrainedRequests += lBefore - CountRequestMisses();
        }
        m_pFileMgr->ProcessPreloadList();
        m_pFileMgr->ProcessIdleDownload();
        m_pFileMgr->ProcessDownload();
        m_pFileMgr->SaveCachePackage();
        m_pFileMgr->CheckDownloadComplete();
        if (Inside(m_pFileMgr).m_bCachePackageIOErrorFlag)
            ReportDiskError();
        g_pErrorReporter->Process();
    }

    long CountRequestMisses() QZ_REQUIRES(Inside(m_pFileMgr).m_RequestLock)
    {
        long lCount = 0;
        for (const auto& Entry : Inside(m_pFileMgr).m_RequestFileMap)
        {
            if (Entry.first.compare(0, 4, QZW("req/")) == 0)
                lCount += Entry.second;
        }
        return lCount;
    }

    // The worker: real passes, and besides them writes and deletes of the
    // churn files.
    void WorkerThread(long* plDrainedRequests, long* plPasses)
    {
        for (long lPass = 0; !m_bStop.load(); ++lPass)
        {
            int nChurn = (int)(lPass % CHURN_FILES);
            std::string strChurn = ChurnName(nChurn);
            std::string strContent = ContentOf(strChurn);
            XWString strWide = Widen(strChurn);
            if (lPass % 3 == 2)
                m_pFileMgr->DeleteCachePackageFile(strWide.c_str());
            else
                m_pFileMgr->WriteCachePackageFile(strWide.c_str(), StampOf(100 + nChurn), strContent.data(),
                                                  (unsigned int)strContent.size());

            WorkerPass(plDrainedRequests);
            XOsClockAdvance(250);
            XOsSleep(1);
            ++*plPasses;
        }
    }

    XLoopbackFileServer m_FileServer;
    XLoopbackFileServer m_ReportServer;
    std::atomic<bool> m_bStop{false};
};

TEST_F(XFileMgrStressTest, HostThreadsBesideTheWorker)
{
    XLogCapture Capture;
    IFileReader* piShared = m_pFileMgr->CreateRemoteFileReader(Widen(StableName(0)).c_str());
    ASSERT_NE(piShared, nullptr);

    std::vector<XHostTally> Tallies(HOST_THREADS);
    long lDrainedRequests = 0;
    long lPasses = 0;
    std::thread Worker([&] { WorkerThread(&lDrainedRequests, &lPasses); });
    std::vector<std::thread> Hosts;
    for (int i = 0; i < HOST_THREADS; ++i)
        Hosts.emplace_back([&, i] { HostThread(i, &Tallies[i], piShared); });

    std::this_thread::sleep_for(RUN_TIME);
    m_bStop.store(true);
    for (std::thread& Host : Hosts)
        Host.join();
    Worker.join();

    // What the hosts missed and the idle lane offered arrives in the end.
    m_bStop.store(false);
    int nStoredNetFiles = 0;
    for (int nPass = 0; nPass < 5000 && nStoredNetFiles < NET_FILES; ++nPass)
    {
        WorkerPass(&lDrainedRequests);
        XOsClockAdvance(250);
        XOsSleep(2);
        nStoredNetFiles = 0;
        for (int i = 0; i < NET_FILES; ++i)
            nStoredNetFiles += NetFileStored(i);
    }
    EXPECT_EQ(nStoredNetFiles, NET_FILES);

    XHostTally Total;
    for (const XHostTally& Tally : Tallies)
    {
        EXPECT_GT(Tally.lStableReads, 0);
        Total.lStableReads += Tally.lStableReads;
        Total.lBadReads += Tally.lBadReads;
        Total.lChurnReaders += Tally.lChurnReaders;
        Total.lRequests += Tally.lRequests;
        Total.lDebugCalls += Tally.lDebugCalls;
        Total.lBadListings += Tally.lBadListings;
        Total.lNetReads += Tally.lNetReads;
    }
    EXPECT_EQ(Total.lBadReads, 0);
    // The file the server lacks was reported, and the client is not complete.
    EXPECT_GE(m_ReportServer.Requests().size(), 1u);
    EXPECT_EQ(m_pSetting->m_bExitFlag.load(), 0);
    EXPECT_EQ(Total.lBadListings, 0);
    EXPECT_GT(lPasses, 0);

    // No miss was lost: the worker took some, the rest still waits.
    long lWaiting = 0;
    for (const auto& Entry : RequestedFiles())
    {
        if (Entry.first.compare(0, 4, "req/") == 0)
            lWaiting += Entry.second;
    }
    EXPECT_EQ(lDrainedRequests + lWaiting, Total.lRequests);

    // One debug line per exclusion and per clear, none lost or doubled,
    // besides the lines of the downloads started.
    EXPECT_EQ((long)(Capture.CountContaining("[Downloader] exclude\t") + Capture.CountContaining("[Downloader] clear ")),
              Total.lDebugCalls);
    EXPECT_EQ(Inside(m_pFileMgr).m_bCachePackageIOErrorFlag, 0);

    // The shared reader's count came back to the one reference it began with.
    EXPECT_EQ(piShared->AddRef(), 2u);
    EXPECT_EQ(piShared->Release(), 1u);
    EXPECT_EQ(piShared->Release(), 0u);

    RecordProperty("stable_reads", (int)Total.lStableReads);
    RecordProperty("churn_readers", (int)Total.lChurnReaders);
    RecordProperty("worker_passes", (int)lPasses);
    RecordProperty("net_reads", (int)Total.lNetReads);
}
}  // namespace
