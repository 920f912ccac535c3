// The exports, the single-instance lock, the lifecycle of XDownloader and
// the worker loop's rate window.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrontendFixture.h"

namespace
{
// Takes the exports and XDownloader through their calling order, MiniClientSetup, Setup, Clear,
// MiniClientClear, and through departures from it such as repeated, refused, failed or swapped
// calls. The stage reached is read from process-wide state: g_pSetting, g_pFileMgr,
// g_pErrorReporter, the exit flag and whether the file "Lock" can be opened. A live worker is
// recognised from outside by the byte count, which it sets back to 0 when a new rate window
// begins. The last test needs no worker and calls the window function directly, one clock value at
// a time.
const char* const g_pszCaption = "错误";
const char* const g_pszSingleInstance = "为了保证你的游戏流畅，微端不允许多开！";

class XDownloaderTest : public XFrontendTest
{
protected:
    void ExpectSingleInstanceBox(const XMessageBoxCapture& Boxes)
    {
        // Comparing the whole list also fails on a second box, not just on a wrong text.
        std::vector<std::pair<std::string, std::string>> Expected = {{g_pszCaption, g_pszSingleInstance}};
        EXPECT_EQ(Boxes.Boxes(), Expected);
    }

    // A pass of the worker ran after this call: it opened a new window.
    void ExpectWorkerRenewsWindow()
    {
        // 777 is a mark that a new window wipes out. It must be set before the clock moves: the
        // other way round, the worker could open the window first and the mark would then stay.
        // The clock has to be in manual mode, and 1000 ms is exactly the length of a window.
        g_uDownloadedBytes = 777;
        XOsClockAdvance(1000);
        EXPECT_TRUE(WaitUntil([] { return GetDownloadSpeed() == 0; }));
    }

    static bool LockIsFree()
    {
        // Opening creates the file if it is missing, so a test that wants to prove that no lock
        // file was made has to look for the file instead.
        XOS_HANDLE hLock = XOsOpenLockFile(QZW("Lock"));
        if (hLock == XOS_INVALID_HANDLE)
            return false;
        // The probe takes the lock itself for a moment and would keep it without this close.
        XOsCloseHandle(hLock);
        return true;
    }

    // Runs the second-instance program in this test's folder.
    std::pair<std::string, int> RunSecondInstance()
    {
        // The lock file has a relative name, so the child must work in the same folder to compete
        // for the same lock.
        XTestChild Child(TestProgramPath("frontend_lock_child"), {m_Folder.string()});
        std::string strOutput, strLine;
        // The output is read to its end before Finish collects the exit code.
        while (Child.ReadLine(&strLine, 60000))
            strOutput += strLine + "\n";
        return std::make_pair(strOutput, Child.Finish());
    }
};

int CountCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext)
{
    ++*(int*)pvContext;
    return 1;
}

// Without a file manager every file function answers null, 0 or nothing.
void ExpectFileFunctionsIdle()
{
    EXPECT_EQ(CreateRemoteFileReader(QZW("data/a.bin")), nullptr);
    PreloadFile(QZW("data/a.bin"));
    // The answer is 1 and not 0, so a caller that waits for the list to become empty is not held
    // up when there is no file manager.
    EXPECT_EQ(IsPreloadListEmpty(), 1);
    ClearPreloadList();
    ExcludeFile(QZW("data/a.bin"));
    ClearExcludedList();
    int nCalls = 0;
    TraverseRemoteDir(nullptr, &CountCallback, &nCalls, 0);
    TraverseRemoteDir(QZW("data"), &CountCallback, &nCalls, 0);
    // The callback counts its calls, so 0 shows that neither the null folder nor the named one led
    // to a file.
    EXPECT_EQ(nCalls, 0);
}

TEST(XBuiltInTextTest, TextsAreGbk)
{
    struct XCase
    {
        const char* pszBytes;
        const QZWCHAR* pszText;
    };
    const XCase Cases[] = {
        {g_szTextErrorCaption, QZW("错误")},
        {g_szTextSingleInstance, QZW("为了保证你的游戏流畅，微端不允许多开！")},
        {g_szTextComplete, QZW("恭喜你,你已经变成了完整客户端")},
        {g_szTextDiskFull, QZW("你的磁盘不足,请清理磁盘空间并重新启动游戏！")},
        {g_szTextDiskWriteError, QZW("写入磁盘出错，错误码:%d,请检查磁盘并重新启动游戏")},
    };
    // Each text is converted both ways, since a character lost in one direction could go unnoticed
    // in the other.
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Narrow(Case.pszText));
        EXPECT_STREQ(Case.pszBytes, XW2T(Case.pszText, XENCODE_GBK).c_str());
        EXPECT_EQ(Narrow(XT2W(Case.pszBytes, XENCODE_GBK).c_str()), Narrow(Case.pszText));
    }
    // Fixed bytes check the constant without the converter, whose own mistakes could cancel out in
    // the table above.
    EXPECT_STREQ(g_szTextErrorCaption, "\xB4\xED\xCE\xF3");
}

TEST_F(XDownloaderTest, EverythingAnswersBeforeMiniClientSetup)
{
    CreateIndexFile();
    WriteTextFile("package.idx", "cache");

    // Both files are there, yet the answer is 0 because no settings are loaded that name them.
    EXPECT_EQ(IsMiniClient(), 0);
    EXPECT_EQ(IsMiniClientDownloadComplete(), 0);
    WriteTextFile("miniclient.ini", "");
    // Completion depends on the mere presence of miniclient.ini, here an empty file, and needs no
    // settings.
    EXPECT_EQ(IsMiniClientDownloadComplete(), 1);
    ExpectFileFunctionsIdle();

    XMessageBoxCapture Boxes;
    XLogCapture Capture;
    {
        XDownloader Downloader;
        // Setup stops at the missing settings before it touches the lock, which is why there is
        // neither a box nor a lock file below.
        EXPECT_EQ(Downloader.Setup(), 0);
        Downloader.Clear();
    }
    EXPECT_EQ(LogLines(Capture),
              std::vector<std::string>({FailureLine("g_pSetting", "Downloader.cpp", "XDownloader::Setup")}));
    EXPECT_TRUE(Boxes.Boxes().empty());
    EXPECT_FALSE(std::filesystem::exists("Lock"));
    EXPECT_EQ(g_pFileMgr, nullptr);
    EXPECT_EQ(g_pErrorReporter, nullptr);
}

TEST_F(XDownloaderTest, IsMiniClientNeedsBothFiles)
{
    struct XCase
    {
        const char* pszName;
        const char* pszIni;
        std::vector<std::string> Files;
        int nExpected;
    };
    const char* pszNames = "[Downloader]\nIndexFile=idx/net.idx\nCacheIndexFile=cache/pkg.idx\n";
    const XCase Cases[] = {
        {"no file", nullptr, {}, 0},
        {"only the index", nullptr, {"package_net.idx"}, 0},
        {"only the cache package", nullptr, {"package.idx"}, 0},
        {"both", nullptr, {"package_net.idx", "package.idx"}, 1},
        {"both under configured names", pszNames, {"idx/net.idx", "cache/pkg.idx"}, 1},
        {"configured names, files under the defaults", pszNames, {"package_net.idx", "package.idx"}, 0},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        // A folder for each case keeps the files of one from satisfying the next.
        std::filesystem::path Folder = m_Folder / Case.pszName;
        std::filesystem::create_directory(Folder);
        // The ini file and the names in it are relative, so the folder must be current before
        // MiniClientSetup reads them.
        std::filesystem::current_path(Folder);
        if (Case.pszIni)
            WriteTextFile("downloader.ini", Case.pszIni);
        for (const std::string& strFile : Case.Files)
            WriteTextFile(strFile, "x");
        ASSERT_EQ(MiniClientSetup(), 1);
        EXPECT_EQ(IsMiniClient(), Case.nExpected);
        MiniClientClear();
        // Without settings the answer falls back to 0 although the files are still in place.
        EXPECT_EQ(IsMiniClient(), 0);
    }
}

TEST_F(XDownloaderTest, SecondInstanceInThisProcessIsRefused)
{
    // Under the manual clock a rate window ends only when the test advances it, which
    // ExpectWorkerRenewsWindow relies on.
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    XMessageBoxCapture Boxes;

    XDownloader First;
    ASSERT_EQ(First.Setup(), 1);
    // The pointers are kept to show that the refused instance neither replaces nor releases the
    // objects of the first.
    XFileMgr* pFileMgr = g_pFileMgr;
    XErrorReporter* pErrorReporter = g_pErrorReporter;
    {
        XLogCapture Capture;
        XDownloader Second;
        // 2 stands for a refusal, which shows a box and logs nothing; 0 stands for a failure,
        // which is logged.
        EXPECT_EQ(Second.Setup(), 2);
        // Its end (Clear) must leave the first instance alone.
        Second.Clear();
        EXPECT_EQ(Capture.Count(), 0u);
    }
    ExpectSingleInstanceBox(Boxes);
    // Both instances share this flag through g_pSetting. Had the second one raised it, the worker
    // of the first would stop.
    EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 0);
    EXPECT_EQ(g_pFileMgr, pFileMgr);
    EXPECT_EQ(g_pErrorReporter, pErrorReporter);
    ExpectWorkerRenewsWindow();

    First.Clear();
    EXPECT_EQ(g_pFileMgr, nullptr);
    EXPECT_EQ(g_pErrorReporter, nullptr);
    // What locks is the open handle, not the existence of the file, so a file left behind does no
    // harm.
    EXPECT_TRUE(std::filesystem::exists("Lock"));

    // The lock file stays and a fresh start opens it again.
    MiniClientClear();
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader Third;
    EXPECT_EQ(Third.Setup(), 1);
    ExpectWorkerRenewsWindow();
    Third.Clear();
    // Still the one box of the refused instance: the third start added none.
    EXPECT_EQ(Boxes.Boxes().size(), 1u);
}

TEST_F(XDownloaderTest, SecondInstanceInAnotherProcessIsRefused)
{
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);

    XDownloader First;
    ASSERT_EQ(First.Setup(), 1);

    std::pair<std::string, int> Child = RunSecondInstance();
    EXPECT_EQ(Child.second, 0);
    // The child prints the box it would show and then the result of Setup, so this one string
    // checks both and their order.
    EXPECT_EQ(Child.first, std::string("box ") + g_pszCaption + "|" + g_pszSingleInstance + "\nsetup 2\n");

    // The first instance goes on undisturbed.
    EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 0);
    EXPECT_NE(g_pFileMgr, nullptr);
    ExpectWorkerRenewsWindow();

    First.Clear();
    EXPECT_TRUE(std::filesystem::exists("Lock"));
    Child = RunSecondInstance();
    EXPECT_EQ(Child.second, 0);
    // The child now gets the lock although the file is still there, so Clear has released it for
    // other processes as well.
    EXPECT_EQ(Child.first, "setup 1\n");
}

TEST_F(XDownloaderTest, ClearAfterFailedSetupReleasesEverything)
{
    ASSERT_EQ(MiniClientSetup(), 1);  // no index file: the file manager's set-up fails
    XLogCapture Capture;
    XDownloader Downloader;
    EXPECT_EQ(Downloader.Setup(), 0);

    std::vector<std::pair<std::string, std::string>> Failures = Capture.Failures();
    // This guards the index size() - 2 below, which would wrap round with fewer than two entries.
    ASSERT_GE(Failures.size(), 2u);
    // The inner failure is logged first and that of XDownloader::Setup last, hence the look at the
    // last two entries.
    EXPECT_EQ(Failures[Failures.size() - 2], std::make_pair(std::string("nRetCode"), std::string("XFileMgr::Setup")));
    EXPECT_EQ(LogLines(Capture).back(), FailureLine("bRetCode", "Downloader.cpp", "XDownloader::Setup"));

    // Half set up: both objects present, the lock held, no worker.
    EXPECT_NE(g_pFileMgr, nullptr);
    EXPECT_NE(g_pErrorReporter, nullptr);
    // A failed Setup keeps what it has taken, so Clear is due after a result of 0 too.
    EXPECT_FALSE(LockIsFree());

    Downloader.Clear();
    EXPECT_EQ(g_pFileMgr, nullptr);
    EXPECT_EQ(g_pErrorReporter, nullptr);
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 1);
}

TEST_F(XDownloaderTest, ClearAfterRefusedSetupOnlySetsTheFlag)
{
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    // The test itself holds the lock in place of another instance, so this process has no file
    // manager and no worker.
    XOS_HANDLE hHeld = XOsOpenLockFile(QZW("Lock"));
    ASSERT_NE(hHeld, XOS_INVALID_HANDLE);

    XMessageBoxCapture Boxes;
    XLogCapture Capture;
    XDownloader Downloader;
    EXPECT_EQ(Downloader.Setup(), 2);
    ExpectSingleInstanceBox(Boxes);
    EXPECT_EQ(Capture.Count(), 0u);
    EXPECT_EQ(g_pFileMgr, nullptr);
    EXPECT_EQ(g_pErrorReporter, nullptr);
    ExpectFileFunctionsIdle();

    Downloader.Clear();
    // In the test with two instances in one process the same call left the flag at 0, because a
    // downloader was running there; here there is none to protect.
    EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 1);
    // Clear after a refusal must not free a lock that this object never held.
    EXPECT_FALSE(LockIsFree());
    XOsCloseHandle(hHeld);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(XDownloaderTest, ClearTwiceAndAfterMiniClientClear)
{
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    {
        XDownloader Downloader;
        ASSERT_EQ(Downloader.Setup(), 1);
        Downloader.Clear();
        EXPECT_TRUE(LockIsFree());
        EXPECT_EQ(g_pFileMgr, nullptr);
        ExpectFileFunctionsIdle();
        Downloader.Clear();
        MiniClientClear();
        // By now the settings are gone as well, so Clear has to manage without g_pSetting.
        Downloader.Clear();
        // The destructor clears once more.
    }
    EXPECT_TRUE(LockIsFree());

    // Half set up, then MiniClientClear first: the settings stay for Clear,
    // which still releases everything.
    std::filesystem::remove("package_net.idx");
    ASSERT_EQ(MiniClientSetup(), 1);
    {
        XLogCapture Capture;
        XDownloader Downloader;
        ASSERT_EQ(Downloader.Setup(), 0);
        XSetting* pSetting = g_pSetting;
        // Setup has already logged its failures; the count taken here singles out the one line
        // that MiniClientClear adds.
        size_t uLines = Capture.Count();
        MiniClientClear();
        EXPECT_EQ(LogLines(Capture).size(), uLines + 1);
        EXPECT_EQ(LogLines(Capture).back(), FailureLine("!g_pFileMgr", "Downloader.cpp", "MiniClientClear"));
        // MiniClientClear backs off while a file manager exists, even one that is only half set
        // up, since Clear still needs the settings to raise the exit flag.
        EXPECT_EQ(g_pSetting, pSetting);
        Downloader.Clear();
        EXPECT_EQ(g_pFileMgr, nullptr);
        EXPECT_EQ(g_pErrorReporter, nullptr);
        EXPECT_TRUE(LockIsFree());
        EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 1);
    }
    // With the objects gone the same call now succeeds and releases the settings.
    MiniClientClear();
    EXPECT_EQ(g_pSetting, nullptr);
}

// Outside the calling order: the worker goes on with the settings that
// MiniClientClear left in place, and only a call after Clear releases them.
TEST_F(XDownloaderTest, MiniClientClearWhileTheWorkerRunsKeepsTheSettings)
{
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    XSetting* pSetting = g_pSetting;
    XDownloader Downloader;
    ASSERT_EQ(Downloader.Setup(), 1);
    {
        XLogCapture Capture;
        MiniClientClear();
        MiniClientClear();
        // Both calls are turned down and each logs its own line, hence two equal entries.
        EXPECT_EQ(LogLines(Capture),
                  std::vector<std::string>(2, FailureLine("!g_pFileMgr", "Downloader.cpp", "MiniClientClear")));
    }
    EXPECT_EQ(g_pSetting, pSetting);
    // The worker's passes read the settings.
    ExpectWorkerRenewsWindow();
    // A second round shows that the worker keeps running and did not just finish a pass already
    // under way.
    ExpectWorkerRenewsWindow();
    EXPECT_EQ(CreateRemoteFileReader(QZW("data/a.bin")), nullptr);
    EXPECT_EQ(IsMiniClient(), 1);

    Downloader.Clear();
    // Clear ends the worker but leaves the settings, so the exit flag can still be read
    // afterwards.
    EXPECT_EQ(g_pSetting, pSetting);
    EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 1);
    {
        XLogCapture Capture;
        MiniClientClear();
        EXPECT_EQ(Capture.Count(), 0u);
    }
    EXPECT_EQ(g_pSetting, nullptr);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(XDownloaderTest, SetupTwiceKeepsTheLock)
{
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    XMessageBoxCapture Boxes;
    XDownloader Downloader;
    ASSERT_EQ(Downloader.Setup(), 1);
    {
        XLogCapture Capture;
        // The object finds its own handle open and fails with 0 before it tries the lock. Trying
        // would meet its own lock and end in the single-instance box.
        EXPECT_EQ(Downloader.Setup(), 0);
        EXPECT_EQ(LogLines(Capture), std::vector<std::string>({FailureLine(
                                         "m_hLockFile == XOS_INVALID_HANDLE", "Downloader.cpp", "XDownloader::Setup")}));
    }
    EXPECT_TRUE(Boxes.Boxes().empty());
    EXPECT_FALSE(LockIsFree());
    ExpectWorkerRenewsWindow();
    Downloader.Clear();
    EXPECT_TRUE(LockIsFree());
}

// MiniClientSetup called again without MiniClientClear.
TEST_F(XDownloaderTest, MiniClientSetupAgain)
{
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader First;
    ASSERT_EQ(First.Setup(), 1);

    // While a downloader holds its objects, its settings stay as they are.
    XSetting* pRunning = g_pSetting;
    WriteTextFile("downloader.ini", "[Downloader]\nEnableDebug=1\n");
    // The call reports success although it changes nothing: the settings in use count as set up.
    EXPECT_EQ(MiniClientSetup(), 1);
    EXPECT_EQ(g_pSetting, pRunning);
    // The new ini file says 1, so 0 proves that it was not read while the worker runs.
    EXPECT_EQ(g_pSetting->m_bEnableDebug, 0);
    ExpectWorkerRenewsWindow();
    First.Clear();
    ASSERT_EQ(g_pSetting->m_bExitFlag.load(), 1);

    // Once it is cleared, a new start reads the file again and begins with
    // the stop flag down, so that the next worker runs.
    EXPECT_EQ(MiniClientSetup(), 1);
    ASSERT_NE(g_pSetting, nullptr);
    // Clear left the flag at 1; carried over, it would end the next worker at once.
    EXPECT_EQ(g_pSetting->m_bExitFlag.load(), 0);
    EXPECT_EQ(g_pSetting->m_bEnableDebug, 1);
    XDownloader Second;
    ASSERT_EQ(Second.Setup(), 1);
    ExpectWorkerRenewsWindow();
    Second.Clear();
}

TEST_F(XDownloaderTest, FileFunctionsTolerateNullArguments)
{
    XOsClockSetManual(100000);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader Downloader;
    ASSERT_EQ(Downloader.Setup(), 1);
    // With a file manager in place a null name gets past the check that answers in the idle state,
    // so these calls test the handling of the argument itself.
    EXPECT_EQ(CreateRemoteFileReader(nullptr), nullptr);
    PreloadFile(nullptr);
    ExcludeFile(nullptr);
    TraverseRemoteDir(nullptr, nullptr, nullptr, 0);
    // The null name must not have been queued as a preload.
    EXPECT_EQ(IsPreloadListEmpty(), 1);
    Downloader.Clear();
}

TEST_F(XDownloaderTest, WorkerKeepsTheWindowAcrossTheTickWrap)
{
    // 300 ms before the 32-bit tick wraps.
    XOsClockSetManual(UINT64_C(0x100000000) - 300);
    CreateIndexFile();
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader Downloader;
    // The mark is set before Setup starts the worker, so a count of 0 can only come from the
    // worker's first pass.
    g_uDownloadedBytes = 777;
    ASSERT_EQ(Downloader.Setup(), 1);
    // The first pass opens a window.
    EXPECT_TRUE(WaitUntil([] { return GetDownloadSpeed() == 0; }));
    // The next window begins after the wrap.
    ExpectWorkerRenewsWindow();
    // The call before moved the tick from 2^32 - 300 to 700, across the wrap; this one moves it
    // from 700 to 1700, wholly after it. Both times the unsigned difference is 1000.
    ExpectWorkerRenewsWindow();
    Downloader.Clear();
}

// The rate window, pass by pass, on the settable clock.
TEST_F(XDownloaderTest, RateWindowTable)
{
    // The byte counts are held in a signed 64-bit field, so -1 cannot collide with a real count,
    // not even with 0xFFFFFFFF.
    const int64_t KEEP = -1;
    struct XStep
    {
        uint64_t uTick;        // clock before the pass
        int64_t nBytesBefore;  // bytes received so far in the window, or KEEP
        int nExpectRun;
        uint32_t uExpectStart;
        uint32_t uExpectBytes;
    };
    struct XScenario
    {
        const char* pszName;
        uint32_t uLimit;
        uint32_t uWindowStart;
        std::vector<XStep> Steps;
    };
    // A pass opens a new window once 1000 ms have gone by; before that it runs only while the
    // count is not above the limit. In the wrap scenario the window starts at 0xFFFFFF00: at
    // 0x1000002E7 the difference is 0x3E7, or 999 ms, and the pass is held back; one tick later it
    // is 1000 and the new start is 0x2E8, the low 32 bits of the clock.
    const XScenario Scenarios[] = {
        {"the default limit never holds a pass back",
         0xFFFFFFFFu,
         0,
         {{5000, 0, 1, 5000, 0}, {5010, 0xFFFFFFFE, 1, 5000, 0xFFFFFFFE}, {5020, 0xFFFFFFFF, 1, 5000, 0xFFFFFFFF}}},
        {"limit 0: the first pass of every window runs",
         0,
         0,
         {{5000, 0, 1, 5000, 0},
          {5005, KEEP, 1, 5000, 0},
          {5010, 1, 0, 5000, 1},
          {5999, KEEP, 0, 5000, 1},
          {6000, KEEP, 1, 6000, 0},
          {6010, 4096, 0, 6000, 4096},
          {9000, KEEP, 1, 9000, 0}}},
        {"a limit lets the window reach it and holds back above it",
         1000,
         5000,
         {{5100, 999, 1, 5000, 999}, {5200, 1000, 1, 5000, 1000}, {5300, 1001, 0, 5000, 1001}, {6000, KEEP, 1, 6000, 0}}},
        {"a first pass below 1000 ms keeps the window that began at 0",
         0xFFFFFFFFu,
         0,
         {{500, 10, 1, 0, 10}, {999, KEEP, 1, 0, 10}, {1000, KEEP, 1, 1000, 0}}},
        {"the 32-bit wrap of the tick",
         0,
         0xFFFFFF00u,
         {{UINT64_C(0x100000010), 5, 0, 0xFFFFFF00u, 5},
          {UINT64_C(0x1000002E7), KEEP, 0, 0xFFFFFF00u, 5},
          {UINT64_C(0x1000002E8), KEEP, 1, 0x2E8, 0},
          {UINT64_C(0x1000006D0), 7, 1, 0x6D0, 0}}},
    };
    for (const XScenario& Scenario : Scenarios)
    {
        SCOPED_TRACE(Scenario.pszName);
        SetMaxDownloadSpeed(Scenario.uLimit);
        // One variable serves all steps of a scenario, so each pass builds on the window that the
        // one before it left.
        uint32_t uWindowStart = Scenario.uWindowStart;
        for (size_t i = 0; i < Scenario.Steps.size(); ++i)
        {
            const XStep& Step = Scenario.Steps[i];
            SCOPED_TRACE("pass " + std::to_string(i));
            XOsClockSetManual(Step.uTick);
            // With KEEP the count stays as the previous pass left it, which also shows whether
            // that pass reset it.
            if (Step.nBytesBefore != KEEP)
                g_uDownloadedBytes = (uint32_t)Step.nBytesBefore;
            EXPECT_EQ(RenewDownloadWindow(&uWindowStart), Step.nExpectRun);
            EXPECT_EQ(uWindowStart, Step.uExpectStart);
            // The count goes to 0 only together with a new start; a pass that is merely allowed or
            // held back must leave it unchanged.
            EXPECT_EQ(GetDownloadSpeed(), Step.uExpectBytes);
        }
    }
}
}  // namespace
