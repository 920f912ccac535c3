// The three download lanes and the start of a download.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "Setting.h"

namespace
{
// Drives the request, preload and idle lanes of the global file manager one call at a time and
// checks which downloads they start. A test sets up a client with indexed files, fills a lane's
// queue, runs that lane's Process call and compares the in-flight list with the expected names. No
// test here processes the downloads themselves, so whatever starts stays in flight and keeps its
// place under the limits. The request and preload queues are read under the request lock, and the
// package under its own lock. The later tests cover the idle walks over the index and package
// lists, and names that no lane may start.
std::vector<XClientFile> NumberedFiles(int nCount, const std::string& strPrefix = "f")
{
    std::vector<XClientFile> Files;
    for (int i = 0; i < nCount; i++)
        Files.push_back({strPrefix + std::to_string(100 + i) + ".dat", "content " + std::to_string(i)});
    return Files;
}

class DownloadLanes : public XDownloadTest
{
protected:
    // Names come in list order, which the tests compare as the order in which the downloads
    // started.
    std::vector<std::string> InFlight()
    {
        std::vector<std::string> Names;
        for (XHttpClient* pClient : Inside(g_pFileMgr).m_DownloadList)
            Names.push_back(Narrow(pClient->m_strFileName));
        return Names;
    }
    // Repeats count: three calls for one name must rank it above a name requested twice.
    void Request(const std::string& strPath, int nTimes = 1)
    {
        for (int i = 0; i < nTimes; i++)
            g_pFileMgr->RequestFile(W(strPath).c_str());
    }
    // The order index beside the request map holds exactly the map's entries.
    void ExpectOrderConsistent()
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        // An ASSERT in a helper returns from the helper only, so the calling test runs on after a
        // mismatch here. The size check catches map entries that the order lacks, which the loop
        // below could not see.
        ASSERT_EQ(Inside(g_pFileMgr).m_RequestOrder.size(), Inside(g_pFileMgr).m_RequestFileMap.size());
        // Starting at the largest count lets the first entry pass whatever its value.
        int32_t nPrevious = INT32_MAX;
        for (XFileMgr::XRequestFileMap::iterator it : Inside(g_pFileMgr).m_RequestOrder)
        {
            // Equal counts are allowed next to each other; their name order is checked by the
            // tests that compare InFlight.
            EXPECT_LE(it->second, nPrevious);
            nPrevious = it->second;
        }
    }
    // The host's queues, read under their lock as the lanes read them.
    size_t RequestCount()
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        return Inside(g_pFileMgr).m_RequestFileMap.size();
    }
    size_t PreloadCount()
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        return Inside(g_pFileMgr).m_PreloadFileList.size();
    }
    void ClearHostQueues()
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        // The order holds iterators into the map, so it is emptied first; the other way round it
        // would hold iterators to erased entries.
        Inside(g_pFileMgr).m_RequestOrder.clear();
        Inside(g_pFileMgr).m_RequestFileMap.clear();
        Inside(g_pFileMgr).m_PreloadFileList.clear();
    }
};

// The counts are b 3, c 3, d 2, B 1 and a 1. The default request limit lets all five start in one
// call, so the in-flight list shows the complete sort order.
TEST_F(DownloadLanes, RequestLaneStartsTheHighestCountFirstAndNameOrderAmongEquals)
{
    SetUpClient({{"b.dat", "b"}, {"a.dat", "a"}, {"c.dat", "c"}, {"B.dat", "B"}, {"d.dat", "d"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    Request("a.dat", 1);
    Request("b.dat", 3);
    Request("c.dat", 3);
    Request("B.dat", 1);
    Request("d.dat", 2);
    ExpectOrderConsistent();

    g_pFileMgr->ProcessRequestList();

    // "B" sorts before "a" by code units.
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"b.dat", "c.dat", "d.dat", "B.dat", "a.dat"}));
    EXPECT_TRUE(RequestCount() == 0);
    ExpectOrderConsistent();
}

// All eight names have count 2 until f107.dat gets a third request. By name it would come last, so
// only the higher count can bring it to the front.
TEST_F(DownloadLanes, ARepeatedMissMovesAnEntryAheadOfOthers)
{
    SetUpClient(NumberedFiles(8));
    // With room for one download, the single start reveals which entry stood first.
    g_pSetting->m_nMaxRequestDownloads = 1;
    for (int i = 0; i < 8; i++)
        Request("f" + std::to_string(100 + i) + ".dat", 2);
    Request("f107.dat", 1);
    ExpectOrderConsistent();

    g_pFileMgr->ProcessRequestList();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"f107.dat"}));
    EXPECT_EQ(RequestCount(), 7u);
    ExpectOrderConsistent();
}

// The count must stop at INT32_MAX. If it wrapped round to a negative number, f101.dat would sort
// behind f100.dat with its count of 2.
TEST_F(DownloadLanes, ACountAtItsLimitStaysAtTheTop)
{
    SetUpClient(NumberedFiles(2));
    g_pSetting->m_nMaxRequestDownloads = 1;
    Request("f100.dat", 2);
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        // Entering the count directly saves some two billion requests. Of the three requests that
        // follow, the first reaches INT32_MAX and the other two must leave it there.
        Inside(g_pFileMgr).AddRequestCount(W("f101.dat"), INT32_MAX - 1);
    }
    Request("f101.dat", 3);
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        // The map's operator[] would insert a zero entry for a missing name without touching the
        // order; the comparison here and the consistency check below would both fail then.
        EXPECT_EQ(Inside(g_pFileMgr).m_RequestFileMap[W("f101.dat")], INT32_MAX);
    }
    ExpectOrderConsistent();

    g_pFileMgr->ProcessRequestList();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"f101.dat"}));
}

// A lane's limit is compared with all downloads in flight, not just with those the lane started
// itself. With 4 in flight and a request limit of 5, three offered names give one start and leave
// two queued.
TEST_F(DownloadLanes, LimitsCountEveryDownloadInFlight)
{
    struct XCase
    {
        const char* pszLane;
        // Started directly before the lane runs, so they belong to no lane's queue.
        int nAlreadyInFlight;
        int nOffered;
        size_t uExpectedInFlight;
    };
    const XCase Cases[] = {
        {"request", 0, 7, 5}, {"request", 4, 3, 5}, {"request", 5, 3, 5},
        {"preload", 0, 6, 4}, {"preload", 3, 3, 4}, {"preload", 4, 2, 4},
        {"idle", 0, 5, 2},    {"idle", 1, 5, 2},    {"idle", 2, 5, 2},
    };
    SetUpClient(NumberedFiles(20));
    g_pSetting->m_bEnableIdleDownload = 0;

    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(std::string(Case.pszLane) + " with " + std::to_string(Case.nAlreadyInFlight) + " in flight");
        // The manager is shared by all cases, so each one starts with empty lists. Names left in
        // the index list would be walked into the idle batch and spoil the count of what is left.
        Inside(g_pFileMgr).m_DownloadList.clear();
        Inside(g_pFileMgr).m_IdleDownloadList.clear();
        Inside(g_pFileMgr).m_IndexFileList.clear();
        Inside(g_pFileMgr).m_PackageFileList.clear();

        // These names begin at f110.dat while the offered ones begin at f100.dat, so no offered
        // name is already in flight and dropped for that reason.
        for (int i = 0; i < Case.nAlreadyInFlight; i++)
            g_pFileMgr->StartDownload(W("f1" + std::to_string(10 + i) + ".dat").c_str());
        ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), (size_t)Case.nAlreadyInFlight);

        size_t uLeft = 0;
        std::string strLane = Case.pszLane;
        for (int i = 0; i < Case.nOffered; i++)
        {
            std::string strName = "f10" + std::to_string(i) + ".dat";
            if (strLane == "request")
                Request(strName);
            else if (strLane == "preload")
                g_pFileMgr->PreloadFile(W(strName).c_str());
            else
                Inside(g_pFileMgr).m_IdleDownloadList.push_back(W(strName));
        }
        if (strLane == "request")
        {
            g_pFileMgr->ProcessRequestList();
            uLeft = RequestCount();
        }
        else if (strLane == "preload")
        {
            g_pFileMgr->ProcessPreloadList();
            uLeft = PreloadCount();
        }
        else
        {
            // The idle lane is switched on just around its own call, and stays off for the request
            // and preload cases.
            g_pSetting->m_bEnableIdleDownload = 1;
            g_pFileMgr->ProcessIdleDownload();
            g_pSetting->m_bEnableIdleDownload = 0;
            uLeft = Inside(g_pFileMgr).m_IdleDownloadList.size();
        }

        EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), Case.uExpectedInFlight);
        // Exactly the entries it examined are gone: one per new download.
        size_t uStarted = Case.uExpectedInFlight - (size_t)Case.nAlreadyInFlight;
        // For the first request case, 7 offered and 5 started leave 2. With the lane already full
        // nothing starts, and every offered name must still be queued.
        EXPECT_EQ(uLeft, (size_t)Case.nOffered - uStarted);

        // Request and preload entries that found no room would otherwise be counted in the next
        // case.
        ClearHostQueues();
    }
}

// The two running downloads fill the idle limit of 2, so nothing leaves the batch and it can only
// grow. It must stop at 32 of the 40 names, with the other 8 still in the index list.
TEST_F(DownloadLanes, IdleBatchStaysWithin32WhileTwoDownloadsRun)
{
    SetUpClient(NumberedFiles(40));
    g_pFileMgr->StartDownload(W("f100.dat").c_str());
    g_pFileMgr->StartDownload(W("f101.dat").c_str());

    size_t uLargestBatch = 0;
    // Far more passes than filling the batch takes, so a batch that crept past its limit would
    // show in the maximum.
    for (int i = 0; i < 60; i++)
    {
        g_pFileMgr->ProcessIdleDownload();
        uLargestBatch = std::max(uLargestBatch, Inside(g_pFileMgr).m_IdleDownloadList.size());
        EXPECT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 2u);
    }
    EXPECT_EQ(uLargestBatch, 32u);
    EXPECT_EQ(Inside(g_pFileMgr).m_IndexFileList.size(), 40u - 32u);
}

TEST_F(DownloadLanes, ExcludedAndAvailableFilesAreErasedWithoutADownload)
{
    SetUpClient({{"excluded.dat", "x"}, {"here.dat", "h"}, {"missing.dat", "m"}});
    g_pSetting->m_bEnableIdleDownload = 0;
    // Stored with the stamp the index gives, so the file counts as available and needs no
    // download.
    Store("here.dat", "h", StampOf("here.dat"));
    g_pFileMgr->ExcludeFile(W("excluded.dat").c_str());
    Request("excluded.dat", 5);
    Request("here.dat", 4);
    Request("missing.dat", 1);

    // The excluded and the available name rank first with counts 5 and 4. They must be erased
    // without using up a start, or missing.dat would not be reached.
    g_pFileMgr->ProcessRequestList();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"missing.dat"}));
    EXPECT_TRUE(RequestCount() == 0);

    g_pFileMgr->PreloadFile(W("excluded.dat").c_str());
    g_pFileMgr->PreloadFile(W("here.dat").c_str());
    g_pFileMgr->ProcessPreloadList();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"missing.dat"}));
    EXPECT_TRUE(PreloadCount() == 0);

    // Idle time still fetches excluded files, so that the client completes.
    Inside(g_pFileMgr).m_IdleDownloadList.push_back(W("excluded.dat"));
    g_pSetting->m_bEnableIdleDownload = 1;
    // With the index list empty, the batch holds just the name pushed above. One download is in
    // flight and the idle limit is 2, so there is room for exactly this one.
    Inside(g_pFileMgr).m_IndexFileList.clear();
    g_pFileMgr->ProcessIdleDownload();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"missing.dat", "excluded.dat"}));
}

// The newest name is served first: a limit of 2 starts f102.dat and f101.dat. Raising it to 4 then
// starts f100.dat, and nothing.dat, which the index does not name, leaves the queue without a
// download.
TEST_F(DownloadLanes, PreloadServesTheNewestNameFirstAndDropsUnknownNames)
{
    SetUpClient(NumberedFiles(3));
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pSetting->m_nMaxPreloadDownloads = 2;
    g_pFileMgr->PreloadFile(W("f100.dat").c_str());
    g_pFileMgr->PreloadFile(W("nothing.dat").c_str());
    g_pFileMgr->PreloadFile(W("f101.dat").c_str());
    g_pFileMgr->PreloadFile(W("f102.dat").c_str());

    g_pFileMgr->ProcessPreloadList();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"f102.dat", "f101.dat"}));
    g_pSetting->m_nMaxPreloadDownloads = 4;
    g_pFileMgr->ProcessPreloadList();
    EXPECT_EQ(InFlight(), (std::vector<std::string>{"f102.dat", "f101.dat", "f100.dat"}));
    EXPECT_TRUE(PreloadCount() == 0);
}

// blockless.dat does have an index entry, but one made with -1, and its stored copy must be
// deleted just like the two files the index does not name.
TEST_F(DownloadLanes, StalePackageFilesAreDeletedInTheFirstPass)
{
    SetUpClient({{"known.dat", "k"}}, {RawEntry("blockless.dat", -1)});
    Store("stale1.dat", "1", 1);
    Store("stale2.dat", "2", 2);
    Store("blockless.dat", "3", 3);
    Store("known.dat", "k", StampOf("known.dat"));
    // The package's files as set-up lists them.
    Inside(g_pFileMgr).m_PackageFileList = {W("stale1.dat"), W("known.dat"), W("blockless.dat"), W("stale2.dat")};
    // Leaves the pass nothing to do but the walk of the package list.
    Inside(g_pFileMgr).m_IndexFileList.clear();

    // Takes the package lock for each lookup and releases it on return, so it is not held while
    // ProcessIdleDownload runs.
    auto InPackage = [&](const char* pszName) {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_CachePackageLock);
        return Inside(g_pFileMgr).m_piCachePackage->FindFile(W(pszName).c_str()) != -1;
    };

    // With idle downloads off, the pass must neither delete a file nor take a name off the list:
    // all four stay.
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pFileMgr->ProcessIdleDownload();
    EXPECT_TRUE(InPackage("stale1.dat"));
    EXPECT_EQ(Inside(g_pFileMgr).m_PackageFileList.size(), 4u);

    // A walk of a few names ends within one pass.
    g_pSetting->m_bEnableIdleDownload = 1;
    g_pFileMgr->ProcessIdleDownload();
    EXPECT_FALSE(InPackage("stale1.dat"));
    EXPECT_FALSE(InPackage("blockless.dat"));
    EXPECT_FALSE(InPackage("stale2.dat"));
    EXPECT_TRUE(InPackage("known.dat"));
    EXPECT_TRUE(Inside(g_pFileMgr).m_PackageFileList.empty());
    EXPECT_FALSE(g_pFileMgr->HasIdleWalkLeft());
}

// The walks of the index and of the package, pass by pass: names already
// present cost no place in the batch, the batch is topped up to its limit
// in one pass, and no pass walks more than its bound of names.
struct XWalkPass
{
    // The values in a pass are those left after it, not the amounts it handled.
    size_t uIndexLeft;
    size_t uBatch;
    size_t uPackageLeft;
    // False also when the index list still has names but the full batch cannot take them.
    bool bWalkLeft;
};
struct XWalkCase
{
    // Contains spaces, which gtest does not allow in test names, so the suite numbers its cases
    // and this text appears as the printed parameter instead.
    const char* pszName;
    int nFiles;
    int nPresent;  // the first ones, stored with their stamps
    int nStale;    // package files that the index does not name
    std::vector<XWalkPass> Passes;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of XWalkCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const XWalkCase& Case, std::ostream* pStream)
{
    *pStream << Case.pszName;
}

class DownloadLanesWalk : public DownloadLanes, public ::testing::WithParamInterface<XWalkCase>
{
};

TEST_P(DownloadLanesWalk, TheIdleWalksKeepTheirBoundPerPass)
{
    const XWalkCase& Case = GetParam();
    SetUpClient(NumberedFiles(Case.nFiles));
    // Nothing starts: the batch keeps what the walk took.
    g_pSetting->m_nMaxIdleDownloads = 0;
    for (int i = 0; i < Case.nPresent; i++)
    {
        // Name and content must follow the same pattern as NumberedFiles, since these files have
        // to pass as the indexed ones.
        std::string strName = "f" + std::to_string(100 + i) + ".dat";
        Store(strName, "content " + std::to_string(i), StampOf(strName));
    }
    // The stale names are put on the list without being stored in the package: the walk's pace is
    // measured in names, not in files deleted.
    Inside(g_pFileMgr).m_PackageFileList.clear();
    for (int i = 0; i < Case.nStale; i++)
        Inside(g_pFileMgr).m_PackageFileList.push_back(W("stale" + std::to_string(i) + ".dat"));

    // The passes run on one manager, so each starts from the lists the previous one left.
    for (size_t nPass = 0; nPass < Case.Passes.size(); nPass++)
    {
        SCOPED_TRACE("pass " + std::to_string(nPass));
        g_pFileMgr->ProcessIdleDownload();
        const XWalkPass& Expect = Case.Passes[nPass];
        EXPECT_EQ(Inside(g_pFileMgr).m_IndexFileList.size(), Expect.uIndexLeft);
        EXPECT_EQ(Inside(g_pFileMgr).m_IdleDownloadList.size(), Expect.uBatch);
        EXPECT_EQ(Inside(g_pFileMgr).m_PackageFileList.size(), Expect.uPackageLeft);
        EXPECT_EQ(g_pFileMgr->HasIdleWalkLeft() != 0, Expect.bWalkLeft);
    }
    EXPECT_TRUE(Inside(g_pFileMgr).m_DownloadList.empty());
}

// A pass walks at most 256 names of a list: 600 present names leave 344, then 88, then none. With
// 300 files and 290 present, the first pass meets only present names and leaves 44; the second
// skips 34 more and puts the 10 missing ones in the batch. When nothing is present, the walk ends
// at 32 names and 8 stay behind. The two lists have separate bounds: in the last case one pass
// walks all 10 index names and still 256 of the 300 package names.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadLanesWalk,
    ::testing::Values(
        XWalkCase{"every name present", 600, 600, 0, {{344, 0, 0, true}, {88, 0, 0, true}, {0, 0, 0, false}}},
        XWalkCase{"nothing present fills the batch at once", 40, 0, 0, {{8, 32, 0, false}, {8, 32, 0, false}}},
        XWalkCase{"missing names behind present ones", 300, 290, 0, {{44, 0, 0, true}, {0, 10, 0, false}}},
        XWalkCase{"the stale walk at the same pace", 10, 10, 300, {{0, 0, 44, true}, {0, 0, 0, false}}}),
    [](const ::testing::TestParamInfo<XWalkCase>& Info) { return std::to_string(Info.index); });

// The second direct start and the request must both find the download in flight. The request entry
// is erased all the same, or it would be examined again on later calls.
TEST_F(DownloadLanes, ADownloadInFlightIsNotStartedTwice)
{
    SetUpClient(NumberedFiles(2));
    // The start line counted below is looked for with debug output on.
    g_pSetting->m_bEnableDebug = 1;
    XLogCapture Log;

    g_pFileMgr->StartDownload(W("f100.dat").c_str());
    g_pFileMgr->StartDownload(W("f100.dat").c_str());
    Request("f100.dat", 2);
    g_pFileMgr->ProcessRequestList();

    EXPECT_EQ(InFlight(), (std::vector<std::string>{"f100.dat"}));
    EXPECT_EQ(Log.CountContaining("[Downloader]\tf100.dat"), 1u);
    EXPECT_TRUE(RequestCount() == 0);
    // The download goes to the file server's port and path.
    XHttpClient* pClient = Inside(g_pFileMgr).m_DownloadList.front();
    EXPECT_EQ(pClient->m_nPort, m_FileServer.GetPort());
    EXPECT_EQ(pClient->m_strUrlPath, "/mini/f100.dat");
}

// Files that no lookup can turn into a block can never be stored: no lane
// starts them.
TEST_F(DownloadLanes, FilesThatCanNeverBeStoredAreNeverStarted)
{
    // 269 characters in all: 5 for the folder, 260 for the name and 4 for the extension.
    std::string strLong = "long/" + std::string(260, 'x') + ".dat";
    SetUpClient({{"good.dat", "g"}}, UnstorableEntries(strLong));
    // Limits well above the number of names, so that no name can be held back merely because a
    // lane is full.
    g_pSetting->m_nMaxRequestDownloads = 10;
    g_pSetting->m_nMaxPreloadDownloads = 10;
    g_pSetting->m_nMaxIdleDownloads = 10;

    for (const std::string& strName : {std::string("invalid.dat"), std::string("outside.dat"), strLong})
    {
        g_pFileMgr->PreloadFile(W(strName).c_str());
        // The guard is created after PreloadFile and lives to the end of the iteration, so it
        // covers just the direct AddRequestCount call.
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        Inside(g_pFileMgr).AddRequestCount(W(strName), 1);
    }
    g_pFileMgr->ProcessRequestList();
    g_pFileMgr->ProcessPreloadList();
    // good.dat was never requested or preloaded; the idle lane has to fetch it, which shows that
    // the lanes were working while they refused the others.
    for (int i = 0; i < 10; i++)
        g_pFileMgr->ProcessIdleDownload();
    // The refusal must also hold for a direct start that passes through no lane.
    g_pFileMgr->StartDownload(W("outside.dat").c_str());

    EXPECT_EQ(InFlight(), (std::vector<std::string>{"good.dat"}));
    EXPECT_TRUE(RequestCount() == 0);
    EXPECT_TRUE(Inside(g_pFileMgr).m_IndexFileList.empty());
}

// Each lane asks the availability rule exactly where it always does, so a
// name without a block leaves the rule's failure line and, in idle time,
// still passes through the batch; only the start refuses it.
TEST_F(DownloadLanes, NamesWithoutABlockMeetTheAvailabilityRuleButAreNotStarted)
{
    // The condition text and the function name of the failure line, as the log capture splits
    // them.
    const std::pair<std::string, std::string> Unavailable = {"nFileIndex != INVALID_FILE_INDEX",
                                                             "XFileMgr::IsFileAvailable"};
    struct XCase
    {
        const char* pszLane;
        const char* pszName;
        // The idle lane asks the rule twice: once when the walk takes the name into the batch and
        // once when the batch is served.
        size_t uFailures;
    };
    const XCase Cases[] = {
        {"request", "outside.dat", 1},
        {"request", "invalid.dat", 1},
        {"preload", "outside.dat", 1},
        // The preload lane looks at the node first.
        {"preload", "invalid.dat", 0},
        {"idle", "outside.dat", 2},
        {"idle", "invalid.dat", 2},
    };
    SetUpClient({{"good.dat", "g"}}, UnstorableEntries("long/" + std::string(260, 'x') + ".dat"));
    g_pSetting->m_bEnableIdleDownload = 0;
    // Without this the idle walk would take up good.dat as well, and the batch would not hold just
    // the one name under test.
    Inside(g_pFileMgr).m_IndexFileList.clear();
    Inside(g_pFileMgr).m_PackageFileList.clear();

    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(std::string(Case.pszLane) + " " + Case.pszName);
        std::string strLane = Case.pszLane;
        // A new capture for each case, so failures of earlier cases are not counted again.
        XLogCapture Log;
        if (strLane == "request")
        {
            Request(Case.pszName);
            g_pFileMgr->ProcessRequestList();
            EXPECT_TRUE(RequestCount() == 0);
        }
        else if (strLane == "preload")
        {
            g_pFileMgr->PreloadFile(W(Case.pszName).c_str());
            g_pFileMgr->ProcessPreloadList();
            EXPECT_TRUE(PreloadCount() == 0);
        }
        else
        {
            g_pSetting->m_bEnableIdleDownload = 1;
            // A limit of 0 stops the pass after the walk, which lets the batch be inspected before
            // the next pass, with room for 2, serves it.
            g_pSetting->m_nMaxIdleDownloads = 0;
            Inside(g_pFileMgr).m_IndexFileList.push_back(W(Case.pszName));
            g_pFileMgr->ProcessIdleDownload();
            // Missing like any other file: it joins the batch.
            ASSERT_EQ(Inside(g_pFileMgr).m_IdleDownloadList.size(), 1u);
            EXPECT_TRUE(Inside(g_pFileMgr).m_IdleDownloadList.front() == W(Case.pszName));
            g_pSetting->m_nMaxIdleDownloads = 2;
            g_pFileMgr->ProcessIdleDownload();
            EXPECT_TRUE(Inside(g_pFileMgr).m_IdleDownloadList.empty());
            g_pSetting->m_bEnableIdleDownload = 0;
        }
        EXPECT_TRUE(InFlight().empty());
        // Builds a list of uFailures equal pairs, so an expected count of 0 means an empty list.
        // Any other failure line breaks the match too.
        EXPECT_EQ(Log.Failures(), (std::vector<std::pair<std::string, std::string>>(Case.uFailures, Unavailable)));
    }
}
} // namespace
