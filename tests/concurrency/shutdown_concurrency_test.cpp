// Calls outside the calling order, as a game that shuts down beside its
// loader threads makes them: the game's threads call every export and read
// through readers they hold while another thread runs XDownloader::Clear,
// MiniClientClear and a new set-up; calls while XDownloader::Setup runs;
// readers released after MiniClientClear; two downloader objects set up
// and cleared on two threads. Each run ends without a sanitizer's report, a
// crash or a hang, and every byte read is the file's.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Downloader.h"
#include "IFilePackage.h"
#include "IndexBuilder.h"
#include "LogCapture.h"
#include "LoopbackFileServer.h"
#include "MessageBoxCapture.h"
#include "QZPlatform.h"
#include "TestPlatform.h"
#include "TestText.h"
#include "XOs.h"

namespace
{
const int CALLER_THREADS = 6;
// Readers a caller keeps across calls (and across tear-downs).
const size_t HELD_READERS = 4;
// A tear-down or set-up that takes longer hangs (sanitizer builds included).
const std::chrono::seconds STEP_LIMIT(20);

// Files the package holds before the first set-up.
const int STORED_FILES = 24;
std::string StoredName(int i)
{
    return "stored/d" + std::to_string(i % 3) + "/s" + std::to_string(i) + ".dat";
}
// Files that only the file server has: misses and the idle lane fetch them
// while the threads call.
const int NET_FILES = 12;
std::string NetName(int i)
{
    return "net/n" + std::to_string(i) + ".dat";
}
// Not on the server: it fails for good, so the client never completes (a
// complete client deletes its index, and the next set-up would fail).
const char* const NEVER_NAME = "net/never.dat";

// Content that tells a torn or misplaced read from the right one.
std::string ContentOf(const std::string& strName)
{
    std::string strContent;
    for (size_t i = 0; strContent.size() < 2500 + strName.size() * 61; ++i)
        strContent += strName + ":" + std::to_string(i) + ";";
    return strContent;
}

uint32_t CrcOf(const std::string& strContent)
{
    return QZ_CRC32(0, strContent.data(), (unsigned int)strContent.size());
}

// A micro-client folder: index, package, downloader.ini, file and report
// servers on loopback.
class XShutdownTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pFolder.reset(new XTestTempDir("qzdl-shutdown"));
        m_pCurrentDir.reset(new XTestCurrentDir(m_pFolder->Path()));
        XServedAnswer Accepted;
        Accepted.strBody = "ok";
        m_ReportServer.SetDefault(Accepted);
        ASSERT_TRUE(m_FileServer.Start());
        ASSERT_TRUE(m_ReportServer.Start());
    }

    void TearDown() override
    {
        // Nothing thrown inside the library (each export would log it).
        EXPECT_EQ(m_Log.CountContaining("exception in"), 0u);
        m_FileServer.Stop();
        m_ReportServer.Stop();
        m_pCurrentDir.reset();
        m_pFolder.reset();
    }

    // The index of every file (and nExtra more that nobody has, to make the
    // index's load take a while), the stored files in the package, the
    // settings.
    void MakeClient(int nExtra, bool bIdleDownload)
    {
        std::vector<XIndexEntry> Entries;
        IFilePackage* piPackage = CreateFilePackInterface();
        ASSERT_NE(piPackage, nullptr);
        ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
        for (int i = 0; i < STORED_FILES; ++i)
        {
            std::string strContent = ContentOf(StoredName(i));
            Entries.push_back({StoredName(i), CrcOf(strContent), CrcOf(strContent)});
            XWString strName = Widen(StoredName(i));
            ASSERT_TRUE(piPackage->WriteFileData(strName.c_str(), CrcOf(strContent), strContent.data(),
                                                 (unsigned int)strContent.size()));
            m_Names.insert(StoredName(i));
        }
        ASSERT_TRUE(piPackage->SavePackage());
        piPackage->Release();
        for (int i = 0; i < NET_FILES; ++i)
        {
            std::string strContent = ContentOf(NetName(i));
            Entries.push_back({NetName(i), CrcOf(strContent), CrcOf(strContent)});
            m_FileServer.SetFile("/mini/" + NetName(i), strContent);
            m_Names.insert(NetName(i));
        }
        Entries.push_back({NEVER_NAME, 1, 1});
        m_Names.insert(NEVER_NAME);
        for (int i = 0; i < nExtra; ++i)
        {
            std::string strName = "extra/e" + std::to_string(i / 100) + "/x" + std::to_string(i) + ".dat";
            Entries.push_back({strName, 2, 2});
            m_Names.insert(strName);
        }
        ASSERT_TRUE(WriteIndexFile("package_net.idx", Entries));
        std::ofstream Ini("downloader.ini");
        Ini << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << m_FileServer.GetPort()
            << "/mini/\nReoprtUrl=http://127.0.0.1:" << m_ReportServer.GetPort()
            << "/report\nEnableIdleDownload=" << (bIdleDownload ? 1 : 0) << "\n";
    }

    // The downloader's set-up as the game makes it; m_nSetups counts it
    // before it starts, so that a reader made now belongs to this session.
    XDownloader* SetUpDownloader()
    {
        m_nSetups++;
        auto tStart = std::chrono::steady_clock::now();
        XDownloader* pDownloader = new XDownloader();
        int nResult = pDownloader->Setup();
        EXPECT_EQ(nResult, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, STEP_LIMIT);
        return pDownloader;
    }

    // Clear, then MiniClientClear; m_nClears counts the sessions ended.
    void TearDownDownloader(XDownloader* pDownloader)
    {
        auto tStart = std::chrono::steady_clock::now();
        delete pDownloader;
        m_nClears++;
        MiniClientClear();
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, STEP_LIMIT);
    }

    // One held reader and the session whose file manager made it (0 when
    // unknown: a set-up began while it was asked for).
    struct XHeld
    {
        IFileReader* piReader;
        std::string strName;
        int nSession;
    };

    struct XTally
    {
        XShutdownTest* pThis = nullptr;
        long lHits = 0;
        long lHeldReads = 0;
        long lBadBytes = 0;
        // A reader whose session had ended answered with bytes.
        long lLateAnswers = 0;
        long lBadAnswers = 0;
    };

    // Reads on from where the reader stands; every byte must be the file's.
    static void ReadOn(const XHeld& Held, const std::string& strContent, int nClearedBefore, XTally* pTally)
    {
        char szBuffer[700];
        unsigned int uPosition = Held.piReader->GetPosition();
        unsigned int uRead = Held.piReader->Read(szBuffer, sizeof(szBuffer));
        if (uRead && (uPosition > strContent.size() || uRead > strContent.size() - uPosition ||
                      strContent.compare(uPosition, uRead, szBuffer, uRead) != 0))
            pTally->lBadBytes++;
        if (uRead)
        {
            pTally->lHeldReads++;
            pTally->pThis->m_nHeldReadsSeen++;
        }
        // Its file manager had ended before the read began: nothing comes.
        if (Held.nSession && nClearedBefore >= Held.nSession)
        {
            unsigned int uSize = 0;
            if (uRead || Held.piReader->GetSize(&uSize) || Held.piReader->GetStamp() != 0)
                pTally->lLateAnswers++;
        }
        // At the end, or now and then, back to the start (a cleared one fails).
        if (uRead == 0 || (uPosition / 700) % 3 == 2)
            Held.piReader->Seek(0);
    }

    static int CheckListed(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext)
    {
        XShutdownTest* pThis = (XShutdownTest*)pvContext;
        std::string strPath = Narrow(pszFullPath);
        std::string strName = Narrow(pszName);
        if (!pThis->m_Names.count(strPath) || strPath.size() < strName.size() ||
            strPath.compare(strPath.size() - strName.size(), strName.size(), strName) != 0)
            pThis->m_nBadListings++;
        // A call from the callback itself.
        IsRemoteFileStorable(pszFullPath);
        return 1;
    }

    // A game's thread: every export in turn, readers made, read whole, kept,
    // read on and released, until m_bStop; then it waits for m_bFinal (the
    // last tear-down has run) and reads and releases what it still holds.
    void CallerThread(int nThread, XTally* pTally)
    {
        std::mt19937 Random((unsigned int)nThread * 7919u + 1u);
        std::vector<XHeld> Held;
        std::string strBuffer;

        for (long lRound = 0; !m_bStop.load(); ++lRound)
        {
            int nFile = (int)(Random() % (STORED_FILES + NET_FILES));
            std::string strName = nFile < STORED_FILES ? StoredName(nFile) : NetName(nFile - STORED_FILES);
            const std::string& strContent = m_Contents.at(strName);
            XWString strWide = Widen(strName);

            int nSetupsBefore = m_nSetups.load();
            IFileReader* piReader = CreateRemoteFileReader(strWide.c_str());
            int nSetupsAfter = m_nSetups.load();
            if (piReader)
            {
                unsigned int uSize = 0;
                if (piReader->GetSize(&uSize))
                {
                    strBuffer.assign(uSize, '\0');
                    unsigned int uRead = uSize ? piReader->Read(&strBuffer[0], uSize) : 0;
                    // The whole file, or nothing once its file manager ends.
                    if (uRead == uSize && strBuffer != strContent)
                        pTally->lBadBytes++;
                    else if (uRead != uSize && uRead != 0)
                        pTally->lBadBytes++;
                    else if (uRead)
                    {
                        pTally->lHits++;
                        m_nHitsSeen++;
                    }
                    piReader->Seek(0);
                }
                if (Held.size() < HELD_READERS)
                    Held.push_back(
                        {piReader, strName, m_bTrackSessions && nSetupsBefore == nSetupsAfter ? nSetupsBefore : 0});
                else
                    piReader->Release();
            }

            if (!Held.empty())
            {
                XHeld& One = Held[(size_t)(Random() % Held.size())];
                int nClearedBefore = m_nClears.load();
                ReadOn(One, m_Contents.at(One.strName), nClearedBefore, pTally);
                One.piReader->AddRef();
                One.piReader->Release();
                if (Random() % 8 == 0)
                {
                    One.piReader->Release();
                    One = Held.back();
                    Held.pop_back();
                }
            }

            switch (lRound % 8)
            {
            case 0:
                PreloadFile(Widen(NetName((int)(Random() % NET_FILES))).c_str());
                break;
            case 1:
            {
                int bEmpty = IsPreloadListEmpty();
                if (bEmpty != 0 && bEmpty != 1)
                    pTally->lBadAnswers++;
                ClearPreloadList();
                break;
            }
            case 2:
                ExcludeFile(Widen(NEVER_NAME).c_str());
                ClearExcludedList();
                break;
            case 3:
                TraverseRemoteDir(lRound % 16 == 3 ? nullptr : QZW("stored"), CheckListed, this, 0);
                break;
            case 4:
            {
                int nPresent = -1;
                int nTotal = -1;
                int nResult = GetMiniClientFileCounts(&nPresent, &nTotal);
                if (nResult ? (nTotal != m_nStorable || nPresent < 0 || nPresent > nTotal)
                            : (nPresent != 0 || nTotal != 0))
                    pTally->lBadAnswers++;
                break;
            }
            case 5:
                if (IsRemoteFileStorable(strWide.c_str()) > 1 || IsDownloaderStopped() > 1)
                    pTally->lBadAnswers++;
                GetDownloadSpeed();
                SetMaxDownloadSpeed(0xFFFFFFFFu);
                break;
            case 6:
                if (IsMiniClient() > 1 || IsMiniClientDownloadComplete() != 0)
                    pTally->lBadAnswers++;
                break;
            default:
                // A miss of a file nobody has.
                if (CreateRemoteFileReader(Widen(NEVER_NAME).c_str()) != nullptr)
                    pTally->lBadAnswers++;
                break;
            }
        }

        m_nCallersStopped++;
        while (!m_bFinal.load())
            XOsSleep(1);
        // After MiniClientClear: every held reader answers 0, and its last
        // Release frees it.
        for (XHeld& One : Held)
        {
            char szBuffer[16];
            unsigned int uSize = 0;
            if (One.piReader->Read(szBuffer, sizeof(szBuffer)) != 0 || One.piReader->GetSize(&uSize) ||
                One.piReader->GetStamp() != 0 || One.piReader->Seek(0))
                pTally->lLateAnswers++;
            if (One.piReader->Release() != 0)
                pTally->lBadAnswers++;
        }
    }

    void StartCallers()
    {
        for (int i = 0; i < STORED_FILES; ++i)
            m_Contents[StoredName(i)] = ContentOf(StoredName(i));
        for (int i = 0; i < NET_FILES; ++i)
            m_Contents[NetName(i)] = ContentOf(NetName(i));
        m_nStorable = (int)m_Names.size();
        XTally Empty;
        Empty.pThis = this;
        m_Tallies.assign(CALLER_THREADS, Empty);
        for (int t = 0; t < CALLER_THREADS; ++t)
            m_Callers.emplace_back([this, t] { CallerThread(t, &m_Tallies[(size_t)t]); });
    }

    // Stops the callers, tears the last session down, lets them release
    // what they hold, and checks every tally.
    void FinishCallers(XDownloader* pDownloader)
    {
        // The last session lasts until the callers have had hits, as a slow
        // machine (a sanitizer, Wine) may not have had any yet.
        auto tStart = std::chrono::steady_clock::now();
        while ((m_nHitsSeen.load() == 0 || m_nHeldReadsSeen.load() == 0) &&
               std::chrono::steady_clock::now() - tStart < STEP_LIMIT)
            XOsSleep(1);
        m_bStop = true;
        while (m_nCallersStopped.load() < CALLER_THREADS)
            XOsSleep(1);
        TearDownDownloader(pDownloader);
        m_bFinal = true;
        for (std::thread& Caller : m_Callers)
            Caller.join();
        m_Callers.clear();

        XTally Sum;
        for (const XTally& Tally : m_Tallies)
        {
            Sum.lHits += Tally.lHits;
            Sum.lHeldReads += Tally.lHeldReads;
            Sum.lBadBytes += Tally.lBadBytes;
            Sum.lLateAnswers += Tally.lLateAnswers;
            Sum.lBadAnswers += Tally.lBadAnswers;
        }
        EXPECT_EQ(Sum.lBadBytes, 0);
        EXPECT_EQ(Sum.lLateAnswers, 0);
        EXPECT_EQ(Sum.lBadAnswers, 0);
        EXPECT_EQ(m_nBadListings.load(), 0);
        EXPECT_GT(Sum.lHits, 0);
        EXPECT_GT(Sum.lHeldReads, 0);
    }

    // The failures of never.dat and the reports stay out of the output.
    XLogCapture m_Log;
    std::unique_ptr<XTestTempDir> m_pFolder;
    std::unique_ptr<XTestCurrentDir> m_pCurrentDir;
    XLoopbackFileServer m_FileServer{600000};
    XLoopbackFileServer m_ReportServer{600000};
    // Every name of the index, and the contents of the files that can be
    // read; both fixed before the callers start.
    std::set<std::string> m_Names;
    std::map<std::string, std::string> m_Contents;
    int m_nStorable = 0;
    // Whether m_nSetups and m_nClears count the sessions exactly (one
    // downloader object, set up and cleared by one thread); set before the
    // callers start.
    bool m_bTrackSessions = true;

    std::atomic<int> m_nSetups{0};
    std::atomic<int> m_nClears{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFinal{false};
    std::atomic<int> m_nCallersStopped{0};
    std::atomic<long> m_nBadListings{0};
    std::atomic<long> m_nHitsSeen{0};
    std::atomic<long> m_nHeldReadsSeen{0};
    std::vector<XTally> m_Tallies;
    std::vector<std::thread> m_Callers;
};

// The game's threads go on calling while the main thread tears down, clears
// the settings and sets up again, several times over; the worker fetches
// meanwhile.
TEST_F(XShutdownTest, ClearMiniClientClearAndSetupBesideRunningCalls)
{
    MakeClient(0, true);
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader* pDownloader = SetUpDownloader();
    StartCallers();

    std::mt19937 Random(5);
    for (int nCycle = 0; nCycle < 6; ++nCycle)
    {
        XOsSleep(20 + Random() % 40);
        TearDownDownloader(pDownloader);
        // Between sessions: no downloader, no settings.
        XOsSleep(Random() % 5);
        EXPECT_EQ(MiniClientSetup(), 1);
        pDownloader = SetUpDownloader();
    }
    XOsSleep(30);
    FinishCallers(pDownloader);
    // The files the worker fetched are the server's.
    ASSERT_EQ(MiniClientSetup(), 1);
    pDownloader = SetUpDownloader();
    for (int i = 0; i < NET_FILES; ++i)
    {
        IFileReader* piReader = CreateRemoteFileReader(Widen(NetName(i)).c_str());
        if (!piReader)
            continue;
        std::string strContent = ContentOf(NetName(i));
        std::string strData(strContent.size() + 1, '\0');
        EXPECT_EQ(piReader->Read(&strData[0], (unsigned int)strData.size()), strContent.size());
        strData.resize(strContent.size());
        EXPECT_EQ(strData, strContent);
        piReader->Release();
    }
    TearDownDownloader(pDownloader);
}

// Calls while XDownloader::Setup runs (a large index takes a while to
// load): none reaches a file manager that is only half set up. Every
// session is torn down at once again.
TEST_F(XShutdownTest, CallsWhileSetupRuns)
{
    MakeClient(4000, false);
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader* pDownloader = SetUpDownloader();
    StartCallers();
    for (int nCycle = 0; nCycle < 8; ++nCycle)
    {
        TearDownDownloader(pDownloader);
        EXPECT_EQ(MiniClientSetup(), 1);
        pDownloader = SetUpDownloader();
        // Some sessions last long enough for a hit.
        if (nCycle % 2)
            XOsSleep(10);
    }
    FinishCallers(pDownloader);
}

// Readers kept by several threads past XDownloader::Clear and
// MiniClientClear, and past a new set-up: they answer 0, and the last
// Release of each frees it (the leak checker watches).
TEST_F(XShutdownTest, ReadersReleasedAfterMiniClientClear)
{
    MakeClient(0, false);
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader* pDownloader = SetUpDownloader();
    std::vector<IFileReader*> Readers;
    for (int i = 0; i < STORED_FILES; ++i)
    {
        IFileReader* piReader = CreateRemoteFileReader(Widen(StoredName(i)).c_str());
        ASSERT_NE(piReader, nullptr);
        EXPECT_EQ(piReader->AddRef(), 2u);
        Readers.push_back(piReader);
    }
    TearDownDownloader(pDownloader);

    std::atomic<long> lWrong(0);
    auto ReleaseHalf = [&](int nHalf) {
        std::vector<std::thread> Threads;
        for (int t = 0; t < 4; ++t)
        {
            Threads.emplace_back([&, t] {
                for (size_t i = (size_t)t; i < Readers.size(); i += 4)
                {
                    char szBuffer[8];
                    unsigned int uSize = 0;
                    if (Readers[i]->Read(szBuffer, sizeof(szBuffer)) != 0 || Readers[i]->GetSize(&uSize) ||
                        Readers[i]->GetStamp() != 0 || Readers[i]->Seek(0) || Readers[i]->GetPosition() != 0)
                        lWrong++;
                    if (Readers[i]->Release() != (ULONG)(1 - nHalf))
                        lWrong++;
                }
            });
        }
        for (std::thread& Thread : Threads)
            Thread.join();
    };
    // The first reference after MiniClientClear, with no downloader.
    ReleaseHalf(0);
    // The last one while another downloader runs.
    ASSERT_EQ(MiniClientSetup(), 1);
    pDownloader = SetUpDownloader();
    ReleaseHalf(1);
    IFileReader* piFresh = CreateRemoteFileReader(Widen(StoredName(0)).c_str());
    ASSERT_NE(piFresh, nullptr);
    EXPECT_EQ(piFresh->Release(), 0u);
    TearDownDownloader(pDownloader);
    EXPECT_EQ(lWrong.load(), 0);
}

// A callback of TraverseRemoteDir that tears the downloader down: the walk
// goes on over the list it took, and what the callback calls then answers
// as after Clear.
TEST_F(XShutdownTest, ACallbackOfTraverseRemoteDirMayClear)
{
    MakeClient(0, false);
    ASSERT_EQ(MiniClientSetup(), 1);
    struct XContext
    {
        XDownloader* pDownloader;
        int nCalls;
        int nReadersAfterClear;
    } Context = {SetUpDownloader(), 0, 0};
    TraverseRemoteDir(
        QZW("stored"),
        [](const QZWCHAR* pszFullPath, const QZWCHAR*, void* pvContext) {
            XContext* pContext = (XContext*)pvContext;
            if (pContext->nCalls++ == 0)
            {
                delete pContext->pDownloader;
                pContext->pDownloader = nullptr;
                MiniClientClear();
            }
            IFileReader* piReader = CreateRemoteFileReader(pszFullPath);
            if (piReader)
            {
                pContext->nReadersAfterClear++;
                piReader->Release();
            }
            return 1;
        },
        &Context, 0);
    EXPECT_EQ(Context.nCalls, STORED_FILES);
    EXPECT_EQ(Context.nReadersAfterClear, 0);
    EXPECT_EQ(g_pFileMgr, nullptr);
}

// Two downloader objects set up and cleared on two threads, a third thread
// calling MiniClientSetup, and the game's threads calling: one downloader
// at a time runs, the other is refused (2) or, without settings, fails (0).
TEST_F(XShutdownTest, TwoDownloaderObjectsOnTwoThreads)
{
    MakeClient(0, false);
    XMessageBoxCapture Boxes;
    ASSERT_EQ(MiniClientSetup(), 1);
    // A refused object's Clear ends no session.
    m_bTrackSessions = false;
    StartCallers();

    std::atomic<int> nRunning(0);
    std::atomic<int> nOverlaps(0);
    std::atomic<int> nRunningSessions(0);
    std::atomic<bool> bDone(false);
    auto Cycle = [&](int nSeed) {
        std::mt19937 Random((unsigned int)nSeed);
        XDownloader Downloader;
        for (int i = 0; i < 12; ++i)
        {
            m_nSetups++;
            int nResult = Downloader.Setup();
            if (nResult == 1)
            {
                if (++nRunning != 1)
                    nOverlaps++;
                nRunningSessions++;
                XOsSleep(Random() % 8);
                nRunning--;
            }
            else if (nResult != 2 && nResult != 0)
                nOverlaps++;
            Downloader.Clear();
            m_nClears++;
            XOsSleep(Random() % 3);
        }
    };
    std::thread First(Cycle, 1);
    std::thread Second(Cycle, 2);
    std::thread Settings([&] {
        while (!bDone.load())
        {
            MiniClientSetup();
            XOsSleep(2);
        }
    });
    First.join();
    Second.join();
    bDone = true;
    Settings.join();
    EXPECT_EQ(nOverlaps.load(), 0);
    EXPECT_GT(nRunningSessions.load(), 0);

    EXPECT_EQ(MiniClientSetup(), 1);
    FinishCallers(SetUpDownloader());
}
} // namespace
