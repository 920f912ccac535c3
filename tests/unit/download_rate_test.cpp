// The download-rate limit against a file server on loopback that sends as
// fast as the client reads, so that the system's receive buffers hold far
// more than a window allows: what one receive step and one pass take, and
// how the downloads in flight share a window. The rate windows are opened
// on the manual clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "Setting.h"
#include "XOs.h"

namespace
{
// A body that no test receives to its end.
std::string BigBody(size_t uSize)
{
    std::string strBody(uSize, '\0');
    for (size_t i = 0; i < uSize; i++)
        strBody[i] = (char)(i * 131 + 7);
    return strBody;
}

class DownloadRate : public XDownloadTest
{
protected:
    void TearDown() override
    {
        SetMaxDownloadSpeed(0xFFFFFFFFu);
        g_uDownloadedBytes = 0;
        XDownloadTest::TearDown();
    }

    // What a window lets through under the limit.
    static uint32_t Allowed(uint32_t uLimit)
    {
        return uLimit + 1 > RATE_WINDOW_MIN_BYTES ? uLimit + 1 : RATE_WINDOW_MIN_BYTES;
    }

    // Passes of the worker, its rate window included, in the window that
    // the manual clock stands in, until the window holds its passes back or
    // its count reaches uAllowed (at most 3000 passes, 1 ms apart on the
    // real network). No pass may take the count above uAllowed, and once
    // the window holds back, the passes take nothing more. Returns the count.
    uint32_t RunWindow(uint32_t* puWindowStart, uint32_t uAllowed)
    {
        for (int i = 0; i < 3000; i++)
        {
            if (!RenewDownloadWindow(puWindowStart))
                break;
            RunFileMgrSteps();
            g_pErrorReporter->Process();
            EXPECT_LE(g_uDownloadedBytes.load(), uAllowed) << "pass " << i;
            if (g_uDownloadedBytes.load() >= uAllowed)
                break;
            XOsSleep(1);
        }
        uint32_t uCount = g_uDownloadedBytes.load();
        for (int i = 0; i < 3; i++)
        {
            EXPECT_EQ(RenewDownloadWindow(puWindowStart), 0);
            XOsSleep(1);
        }
        EXPECT_EQ(g_uDownloadedBytes.load(), uCount);
        return uCount;
    }

    // Bytes of each download in flight (header included), by file name.
    static std::map<std::string, size_t> BytesByFile()
    {
        std::map<std::string, size_t> Bytes;
        for (XHttpClient* pClient : Inside(g_pFileMgr).m_DownloadList)
            Bytes[Narrow(pClient->m_strFileName)] = (size_t)(pClient->m_pbyRecvPos - pClient->m_pbyBuffer);
        return Bytes;
    }
};

TEST_F(DownloadRate, TheWindowBudgetTable)
{
    struct XCase
    {
        uint32_t uLimit;
        uint32_t uCount;
        uint32_t uExpect;
    };
    const XCase Cases[] = {
        // No limit, whatever the count.
        {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu},
        // Up to the limit and the one byte beyond it.
        {1000000, 0, 1000001},
        {1000000, 999999, 2},
        {1000000, 1000000, 1},
        {1000000, 1000001, 0},
        {1000000, 0xFFFFFFFFu, 0},
        // The largest limit does not wrap.
        {0xFFFFFFFEu, 0, 0xFFFFFFFFu},
        {0xFFFFFFFEu, 0xFFFFFFFEu, 1},
        // Every window lets a little through, a limit of 0 included.
        {0, 0, RATE_WINDOW_MIN_BYTES},
        {0, RATE_WINDOW_MIN_BYTES - 1, 1},
        {0, RATE_WINDOW_MIN_BYTES, 0},
        {RATE_WINDOW_MIN_BYTES - 1, 0, RATE_WINDOW_MIN_BYTES},
        {RATE_WINDOW_MIN_BYTES, 0, RATE_WINDOW_MIN_BYTES + 1},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE("limit " + std::to_string(Case.uLimit) + ", count " + std::to_string(Case.uCount));
        SetMaxDownloadSpeed(Case.uLimit);
        g_uDownloadedBytes = Case.uCount;
        EXPECT_EQ(GetWindowReceiveBudget(), Case.uExpect);
    }
}

TEST_F(DownloadRate, OneReceiveStepTakesNoMoreThanItsBound)
{
    SetUpClient({{"big.dat", BigBody(4 * 1024 * 1024)}});
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pFileMgr->RequestFile(QZW("big.dat"));
    SetMaxDownloadSpeed(0);
    uint32_t uWindowStart = 0;
    // A window of passes connects, sends the request and takes the header.
    AdvanceSeconds(1);
    RunWindow(&uWindowStart, Allowed(0));
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
    XHttpClient* pClient = Inside(g_pFileMgr).m_DownloadList.front();
    ASSERT_EQ(pClient->m_bHeaderProcessed, 1);
    ASSERT_NE(pClient->m_nSocket, XOS_INVALID_SOCKET);

    // Nothing is taken with no bound left, however much is waiting.
    g_uDownloadedBytes = 0;
    ASSERT_EQ(XOsSocketPollReadable(pClient->m_nSocket), 1);
    unsigned char* pbyStart = pClient->m_pbyRecvPos;
    EXPECT_EQ(pClient->Recv(0), 0);
    EXPECT_EQ(pClient->m_pbyRecvPos, pbyStart);

    const unsigned int uBounds[] = {1, 100, 1000, 20000};
    size_t uTotal = 0;
    for (unsigned int uBound : uBounds)
    {
        SCOPED_TRACE(uBound);
        unsigned char* pbyBefore = pClient->m_pbyRecvPos;
        for (int i = 0; i < 2000 && pClient->m_pbyRecvPos == pbyBefore; i++)
        {
            if (!pClient->Recv(uBound))
                XOsSleep(1);
        }
        size_t uTaken = (size_t)(pClient->m_pbyRecvPos - pbyBefore);
        EXPECT_GT(uTaken, 0u);
        EXPECT_LE(uTaken, uBound);
        uTotal += uTaken;
        EXPECT_EQ(g_uDownloadedBytes.load(), uTotal);
    }
    EXPECT_NE(pClient->m_nSocket, XOS_INVALID_SOCKET);

    // Without a bound the step takes what the system holds, which is more
    // than the bounds let through: they were what held the steps back.
    // Counted, not measured in the buffer: a full buffer goes to the
    // package and the next bytes land at its start.
    // Long enough for a slow system (Wine) to hold well over the bounds.
    XOsSleep(100);
    uint32_t uCountBefore = g_uDownloadedBytes.load();
    EXPECT_EQ(pClient->Recv(), 1);
    EXPECT_GT(g_uDownloadedBytes.load() - uCountBefore, 20000u);
}

// The fill's pace within a window, on the manual clock: by the end of each
// 10 ms slice its part of the window's allowance, less what the window has
// counted; the whole allowance once the window's last slice is open.
TEST_F(DownloadRate, TheFillsPaceTable)
{
    struct XCase
    {
        uint32_t uLimit;
        uint32_t uElapsedMs;
        uint32_t uCount;
        uint32_t uExpect;
    };
    const XCase Cases[] = {
        // No limit, at any moment.
        {0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 500, 0xFFFFFFFEu, 0xFFFFFFFFu},
        // An allowance of 1000000: 10000 a slice, the slice under way open
        // from its start.
        {999999, 0, 0, 10000},
        {999999, 9, 0, 10000},
        {999999, 10, 0, 20000},
        {999999, 10, 15000, 5000},
        {999999, 10, 20000, 0},
        {999999, 10, 25000, 0},
        {999999, 499, 0, 500000},
        {999999, 990, 0, 1000000},
        {999999, 999, 999999, 1},
        // A window not renewed yet lets its whole allowance through.
        {999999, 5000, 0, 1000000},
        // A limit of 0 keeps its small allowance, paced too.
        {0, 0, 0, RATE_WINDOW_MIN_BYTES / 100},
        {0, 995, 0, RATE_WINDOW_MIN_BYTES},
        // The largest limit does not wrap.
        {0xFFFFFFFEu, 990, 0, 0xFFFFFFFFu},
        {0xFFFFFFFEu, 0, 0, 0xFFFFFFFFu / 100},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE("limit " + std::to_string(Case.uLimit) + ", " + std::to_string(Case.uElapsedMs) + " ms, count " +
                     std::to_string(Case.uCount));
        SetMaxDownloadSpeed(Case.uLimit);
        uint32_t uWindowStart = 0;
        AdvanceSeconds(1);
        RenewDownloadWindow(&uWindowStart);
        XOsClockAdvance(Case.uElapsedMs);
        g_uDownloadedBytes = Case.uCount;
        EXPECT_EQ(GetPacedReceiveBudget(), Case.uExpect);
    }
}

// Ten seconds of a fill that takes all it may every millisecond, on a
// link far faster than the limit: no 100 ms take more than a little above
// their tenth of the limit, every window ends within 10% of the limit (what
// GetDownloadSpeed reports then), and so do the ten seconds.
class DownloadRatePaced : public DownloadRate, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(DownloadRatePaced, AGreedyFillIsPacedAcrossEveryWindow)
{
    const uint32_t uLimit = GetParam();
    const uint32_t uAllowed = Allowed(uLimit);
    // What the link could carry in a millisecond.
    const uint32_t uLinkPerMs = 1000000;
    SetMaxDownloadSpeed(uLimit);
    AdvanceSeconds(1);
    uint32_t uWindowStart = XOsTickCount();
    g_uDownloadedBytes = 0;
    std::vector<uint32_t> Taken;
    uint64_t uTotal = 0;
    for (int nMs = 0; nMs < 10000; nMs++)
    {
        if (nMs % 1000 == 0 && nMs > 0)
        {
            SCOPED_TRACE("window ending at " + std::to_string(nMs) + " ms");
            EXPECT_GE(GetDownloadSpeed(), uAllowed - uAllowed / 10);
            EXPECT_LE(GetDownloadSpeed(), uAllowed);
        }
        RenewDownloadWindow(&uWindowStart);
        uint32_t uBudget = GetPacedReceiveBudget();
        uint32_t uTake = uBudget < uLinkPerMs ? uBudget : uLinkPerMs;
        g_uDownloadedBytes += uTake;
        Taken.push_back(uTake);
        uTotal += uTake;
        XOsClockAdvance(1);
    }
    for (size_t uStart = 0; uStart + 100 <= Taken.size(); uStart += 10)
    {
        uint64_t uSpan = 0;
        for (size_t i = uStart; i < uStart + 100; i++)
            uSpan += Taken[i];
        // A tenth, and one slice more where the span starts inside a slice.
        EXPECT_LE(uSpan, (uint64_t)uAllowed / 10 + uAllowed / 100) << "100 ms from " << uStart << " ms";
    }
    EXPECT_GE(uTotal, (uint64_t)uAllowed * 10 * 9 / 10);
    EXPECT_LE(uTotal, (uint64_t)uAllowed * 10);
}

INSTANTIATE_TEST_SUITE_P(Limits, DownloadRatePaced, ::testing::Values(0u, 50000u, 2000000u));

// A game's miss with its request out takes the link first: the fill's
// download in flight receives nothing until the miss is stored, with or
// without a limit, and then goes on. Under a limit the miss draws on the
// window's whole budget, though the fill has spent the slice's pace.
class DownloadRateMiss : public DownloadRate, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(DownloadRateMiss, AMissTakesTheLinkBeforeTheFill)
{
    const uint32_t uLimit = GetParam();
    const bool bLimited = uLimit != 0xFFFFFFFFu;
    SetUpClient({{"fill.dat", BigBody(4 * 1024 * 1024)}, {"miss.dat", BigBody(bLimited ? 50000 : 1024 * 1024 + 7)}});
    g_pSetting->m_bEnableIdleDownload = 0;
    SetMaxDownloadSpeed(uLimit);
    uint32_t uWindowStart = 0;
    AdvanceSeconds(1);
    ASSERT_EQ(RenewDownloadWindow(&uWindowStart), 1);

    g_pFileMgr->StartDownload(W("fill.dat").c_str());
    XHttpClient* pFill = Inside(g_pFileMgr).m_DownloadList.front();
    auto FillTaken = [pFill] {
        return (size_t)pFill->m_uBodyWritten + (size_t)(pFill->m_pbyRecvPos - pFill->m_pbyBuffer);
    };
    ASSERT_TRUE(PassUntil([&] { return pFill->m_bHeaderProcessed != 0; }));
    // Under the limit the fill spends the slice's pace.
    if (bLimited)
    {
        ASSERT_TRUE(PassUntil([] { return GetPacedReceiveBudget() == 0; }));
    }

    g_pFileMgr->RequestFile(W("miss.dat").c_str());
    ASSERT_TRUE(PassUntil([] { return g_pFileMgr->IsMissReceiving() != 0; }));
    const size_t uFillBefore = FillTaken();
    int nMissPasses = 0;
    while (nMissPasses < 3000 && Inside(g_pFileMgr).m_DownloadList.size() > 1)
    {
        Pass();
        // The pass that stores the miss may start the fill again.
        if (Inside(g_pFileMgr).m_DownloadList.size() > 1)
        {
            EXPECT_EQ(FillTaken(), uFillBefore) << "pass " << nMissPasses;
        }
        nMissPasses++;
        XOsSleep(1);
    }
    EXPECT_TRUE(IsStored("miss.dat"));
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
    EXPECT_EQ(g_pFileMgr->IsMissReceiving(), 0);

    // What the miss took counts against the fill's pace too: the fill goes
    // on once the pace has passed it, within the same window.
    if (bLimited)
    {
        XOsClockAdvance(RATE_SLICE_MILLISECONDS);
        EXPECT_EQ(GetPacedReceiveBudget(), 0u);
        for (int i = 0; i < 100 && GetPacedReceiveBudget() == 0; i++)
            XOsClockAdvance(RATE_SLICE_MILLISECONDS);
        ASSERT_EQ(RenewDownloadWindow(&uWindowStart), 1);
        EXPECT_LT(XOsTickCount() - uWindowStart, RATE_WINDOW_MILLISECONDS);
    }
    EXPECT_TRUE(PassUntil([&] { return FillTaken() > uFillBefore; }));
    EXPECT_EQ(pFill->m_nTryCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, DownloadRateMiss, ::testing::Values(0xFFFFFFFFu, 100000u));

// One download against windows of a few limits: each window takes what it
// allows and no more, however much the system's buffers hold.
TEST_F(DownloadRate, APassTakesNoMoreThanTheWindowLeaves)
{
    const uint32_t uLimits[] = {0, 20000, 100000};
    SetUpClient({{"big.dat", BigBody(4 * 1024 * 1024)}});
    g_pSetting->m_bEnableIdleDownload = 0;
    uint32_t uWindowStart = 0;

    for (uint32_t uLimit : uLimits)
    {
        SCOPED_TRACE("limit " + std::to_string(uLimit));
        SetMaxDownloadSpeed(uLimit);
        if (Inside(g_pFileMgr).m_DownloadList.empty())
            g_pFileMgr->RequestFile(QZW("big.dat"));
        for (int nWindow = 0; nWindow < 3; nWindow++)
        {
            SCOPED_TRACE("window " + std::to_string(nWindow));
            AdvanceSeconds(1);
            uint32_t uTaken = RunWindow(&uWindowStart, Allowed(uLimit));
            // Under limit 0 only a window's first pass runs: it takes what
            // has arrived by then, up to the window's bound (a header alone,
            // when the body comes a moment later).
            if (uLimit == 0)
            {
                EXPECT_GT(uTaken, 0u);
                EXPECT_LE(uTaken, Allowed(uLimit));
            }
            else
            {
                EXPECT_EQ(uTaken, Allowed(uLimit));
            }
        }
    }
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
    EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.front()->m_nTryCount, 1);
    EXPECT_EQ(m_FileServer.CountRequests(UrlOf("big.dat")), 1u);
}

// Five downloads share each window; over 35 s on the clock none is starved
// into the 30 s inactivity limit, and each gets a fair part of every window.
class DownloadRateShared : public DownloadRate, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(DownloadRateShared, FiveDownloadsShareEveryWindowAndNoneStarves)
{
    const uint32_t uLimit = GetParam();
    const size_t uDownloads = 5;
    const uint32_t uAllowed = Allowed(uLimit);
    std::vector<XClientFile> Files;
    for (size_t i = 0; i < uDownloads; i++)
        Files.push_back({"file" + std::to_string(i) + ".dat", BigBody(2 * 1024 * 1024 + i)});
    SetUpClient(Files);
    g_pSetting->m_bEnableIdleDownload = 0;
    for (const XClientFile& File : Files)
        g_pFileMgr->RequestFile(W(File.strPath).c_str());
    SetMaxDownloadSpeed(uLimit);
    uint32_t uWindowStart = 0;

    // The first windows open the connections and take the headers.
    auto HeadersIn = [] {
        for (XHttpClient* pClient : Inside(g_pFileMgr).m_DownloadList)
        {
            if (!pClient->m_bHeaderProcessed)
                return false;
        }
        return true;
    };
    // A window can close on the first pass that receives anything: give the
    // answers time to arrive before each further one.
    auto WaitUntilAllReadable = [] {
        for (int i = 0; i < 500; i++)
        {
            bool bAll = true;
            for (XHttpClient* pClient : Inside(g_pFileMgr).m_DownloadList)
                bAll = bAll && pClient->m_nSocket != XOS_INVALID_SOCKET && XOsSocketPollReadable(pClient->m_nSocket) == 1;
            if (bAll)
                return;
            XOsSleep(1);
        }
    };
    for (int nWindow = 0; nWindow < 20 && (nWindow == 0 || !HeadersIn()); nWindow++)
    {
        if (nWindow > 0)
            WaitUntilAllReadable();
        AdvanceSeconds(1);
        RunWindow(&uWindowStart, uAllowed);
    }
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), uDownloads);
    ASSERT_TRUE(HeadersIn());

    for (int nWindow = 0; nWindow < 35; nWindow++)
    {
        SCOPED_TRACE("window " + std::to_string(nWindow));
        AdvanceSeconds(1);
        std::map<std::string, size_t> Before = BytesByFile();
        EXPECT_EQ(RunWindow(&uWindowStart, uAllowed), uAllowed);
        std::map<std::string, size_t> After = BytesByFile();
        ASSERT_EQ(After.size(), uDownloads);
        for (const auto& Entry : After)
        {
            SCOPED_TRACE(Entry.first);
            // At least half of an equal part.
            EXPECT_GE(Entry.second - Before[Entry.first], uAllowed / uDownloads / 2);
        }
    }
    for (XHttpClient* pClient : Inside(g_pFileMgr).m_DownloadList)
        EXPECT_EQ(pClient->m_nTryCount, 1);
    for (const XClientFile& File : Files)
        EXPECT_EQ(m_FileServer.CountRequests(UrlOf(File.strPath)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, DownloadRateShared, ::testing::Values(0u, 50000u));
} // namespace
