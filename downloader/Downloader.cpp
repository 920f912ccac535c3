// The exports, the single-instance lock and the worker loop.
#define QZ_THIS_FILE "Downloader.cpp"

#include "Downloader.h"

#include <new>
#include <utility>
#include <vector>

#include "ErrorReporter.h"
#include "ExceptionGuard.h"
#include "FileMgr.h"
#include "HttpClient.h"
#include "HttpNet.h"
#include "QZFailLog.h"
#include "Setting.h"

#define LOCK_FILE_NAME QZW("Lock")
#define WORKER_SLEEP_MILLISECONDS 10u

// ------------------------------------------------------------ life lock
// MiniClientSetup, MiniClientClear, XDownloader::Setup and
// XDownloader::Clear, of any downloader object, one at a time: they create
// and free the process-wide objects. Taken by nothing else, so the game's
// calls never wait for it. Made on first use and never freed, so that a
// Clear from a destructor at the process's end still finds it.

static XOsCriticalSection* LifeLock()
{
    static XOsCriticalSection* s_pLock = [] {
        XOsCriticalSection* pLock = new XOsCriticalSection;
        XOsInitCriticalSection(pLock, 0);
        return pLock;
    }();
    return s_pLock;
}

// ------------------------------------------------------------ settings

int MiniClientSetup()
try
{
    XOsLockGuard Guard(LifeLock());

    // Called again while a downloader holds its objects: keep the settings
    // that it may be reading. Otherwise start afresh, as after
    // MiniClientClear, so that a stop flag set by an earlier Clear is gone.
    if (g_pSetting && g_pFileMgr)
        return 1;
    MiniClientClear();

    g_pSetting = new (std::nothrow) XSetting();
    if (!g_pSetting)
        return 0;
    LoadSetting();
    g_SettingGate.Open();
    return 1;
}
catch (...)
{
    LogCaughtException("MiniClientSetup");
    return 0;
}

void MiniClientClear()
try
{
    QZ_FUNCTION("MiniClientClear");
    XOsLockGuard Guard(LifeLock());

    // A downloader not yet cleared reads the settings (its worker in every
    // pass, XDownloader::Clear for the stop flag): they stay until it is
    // cleared, and a call after that releases them.
    QZLOG_PROCESS_ERROR(!g_pFileMgr);

    if (g_pSetting)
    {
        // IsMiniClient calls inside leave first.
        g_SettingGate.Close();
        delete g_pSetting;
        g_pSetting = nullptr;
    }
Exit0:
    return;
}
catch (...)
{
    LogCaughtException("MiniClientClear");
}

int IsMiniClient()
try
{
    XGateCall Inside(g_SettingGate);

    if (!Inside.IsInside() || !g_pSetting)
        return 0;
    if (!XOsPathFileExists(g_pSetting->m_strIndexFile.c_str()))
        return 0;
    if (!XOsPathFileExists(g_pSetting->m_strCacheIndexFile.c_str()))
        return 0;
    return 1;
}
catch (...)
{
    LogCaughtException("IsMiniClient");
    return 0;
}

int IsMiniClientDownloadComplete()
try
{
    return XOsPathFileExists(COMPLETE_MARKER_FILE_NAME) ? 1 : 0;
}
catch (...)
{
    LogCaughtException("IsMiniClientDownloadComplete");
    return 0;
}

// ------------------------------------------------------ file functions
// Each enters the gate in front of the file manager. They answer null, 0 or
// nothing while no file manager is wholly set up: before XDownloader::Setup
// has succeeded, and from the start of XDownloader::Clear.

namespace
{
// The file manager for the length of one export; null while the gate is
// closed.
class XFileMgrCall
{
public:
    XFileMgrCall() : m_Inside(g_FileMgrGate) {}
    XFileMgr* Get() const { return m_Inside.IsInside() ? g_pFileMgr : nullptr; }

private:
    XGateCall m_Inside;
};
} // namespace

IFileReader* CreateRemoteFileReader(const QZWCHAR* pszFileName)
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get() || !pszFileName)
        return nullptr;
    return FileMgr.Get()->CreateRemoteFileReader(pszFileName);
}
catch (...)
{
    LogCaughtException("CreateRemoteFileReader");
    return nullptr;
}

void PreloadFile(const QZWCHAR* pszFileName)
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get() || !pszFileName)
        return;
    FileMgr.Get()->PreloadFile(pszFileName);
}
catch (...)
{
    LogCaughtException("PreloadFile");
}

void ClearPreloadList()
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get())
        return;
    FileMgr.Get()->ClearPreloadList();
}
catch (...)
{
    LogCaughtException("ClearPreloadList");
}

int IsPreloadListEmpty()
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get())
        return 1;
    return FileMgr.Get()->IsPreloadListEmpty();
}
catch (...)
{
    LogCaughtException("IsPreloadListEmpty");
    return 1;
}

void ExcludeFile(const QZWCHAR* pszFileName)
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get() || !pszFileName)
        return;
    FileMgr.Get()->ExcludeFile(pszFileName);
}
catch (...)
{
    LogCaughtException("ExcludeFile");
}

void ClearExcludedList()
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get())
        return;
    FileMgr.Get()->ClearExcludedList();
}
catch (...)
{
    LogCaughtException("ClearExcludedList");
}

namespace
{
// The files of one walk, taken inside the gate: the game's callback runs
// after the call has left it, so that whatever the callback does (read each
// file, take a while, even call XDownloader::Clear) never holds a tear-down
// up.
struct XRemoteDirFiles
{
    // Each full path followed by a zero.
    XWString strPaths;
    // Where each file's full path and its own name begin in strPaths.
    std::vector<std::pair<size_t, size_t> > Starts;
};

int CollectRemoteFile(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext)
{
    XRemoteDirFiles* pFiles = (XRemoteDirFiles*)pvContext;
    size_t uStart = pFiles->strPaths.size();
    size_t uLength = QZWcsLen(pszFullPath);
    size_t uNameLength = QZWcsLen(pszName);

    pFiles->strPaths.append(pszFullPath, uLength);
    pFiles->strPaths.push_back(0);
    // The walk's name is the end of its full path.
    pFiles->Starts.emplace_back(uStart, uStart + (uNameLength <= uLength ? uLength - uNameLength : 0));
    return 1;
}
} // namespace

void TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback, void* pvContext, int nReserved)
try
{
    XRemoteDirFiles Files;

    if (!pfnCallback)
        return;
    {
        XFileMgrCall FileMgr;
        if (!FileMgr.Get())
            return;
        FileMgr.Get()->TraverseRemoteDir(pszPath, CollectRemoteFile, &Files, nReserved);
    }
    for (const std::pair<size_t, size_t>& Start : Files.Starts)
    {
        if (!pfnCallback(Files.strPaths.c_str() + Start.first, Files.strPaths.c_str() + Start.second, pvContext))
            break;
    }
}
catch (...)
{
    LogCaughtException("TraverseRemoteDir");
}

// ------------------------------------------------------ download rate

unsigned int GetDownloadSpeed()
try
{
    return g_uDownloadedBytes.load(std::memory_order_relaxed);
}
catch (...)
{
    LogCaughtException("GetDownloadSpeed");
    return 0;
}

void SetMaxDownloadSpeed(unsigned int uMaxSpeed)
try
{
    g_uMaxDownloadSpeed.store(uMaxSpeed, std::memory_order_relaxed);
}
catch (...)
{
    LogCaughtException("SetMaxDownloadSpeed");
}

// Where the current window began, for the pace within it. Worker only.
static uint32_t s_uPaceWindowStart = 0;

int RenewDownloadWindow(uint32_t* puWindowStart)
{
    // Unsigned difference: stays right across the 32-bit wrap of the tick.
    if ((uint32_t)(XOsTickCount() - *puWindowStart) >= RATE_WINDOW_MILLISECONDS)
    {
        g_uDownloadedBytes.store(0, std::memory_order_relaxed);
        *puWindowStart = XOsTickCount();
    }
    s_uPaceWindowStart = *puWindowStart;
    return g_uDownloadedBytes.load(std::memory_order_relaxed) <= g_uMaxDownloadSpeed.load(std::memory_order_relaxed);
}

// What a whole window lets through under the limit.
static uint32_t GetWindowAllowance(uint32_t uLimit)
{
    // A limit below one header and a little body slows downloads, never
    // stops them.
    return uLimit + 1 > RATE_WINDOW_MIN_BYTES ? uLimit + 1 : RATE_WINDOW_MIN_BYTES;
}

uint32_t GetWindowReceiveBudget()
{
    uint32_t uLimit = g_uMaxDownloadSpeed.load(std::memory_order_relaxed);
    uint32_t uCount = g_uDownloadedBytes.load(std::memory_order_relaxed);
    uint32_t uAllowed = 0;

    if (uLimit == 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    uAllowed = GetWindowAllowance(uLimit);
    return uCount < uAllowed ? uAllowed - uCount : 0;
}

uint32_t GetPacedReceiveBudget()
{
    uint32_t uLimit = g_uMaxDownloadSpeed.load(std::memory_order_relaxed);
    uint32_t uCount = g_uDownloadedBytes.load(std::memory_order_relaxed);
    uint32_t uElapsed = XOsTickCount() - s_uPaceWindowStart;
    uint64_t uAllowed = 0;

    if (uLimit == 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    // The slice under way is open from its start: a pass at any moment of
    // it may take the slice's part.
    if (uElapsed > RATE_WINDOW_MILLISECONDS - RATE_SLICE_MILLISECONDS)
        uElapsed = RATE_WINDOW_MILLISECONDS - RATE_SLICE_MILLISECONDS;
    uElapsed -= uElapsed % RATE_SLICE_MILLISECONDS;
    uAllowed = (uint64_t)GetWindowAllowance(uLimit) * (uElapsed + RATE_SLICE_MILLISECONDS) / RATE_WINDOW_MILLISECONDS;
    return uCount < uAllowed ? (uint32_t)(uAllowed - uCount) : 0;
}

// --------------------------------------------------------- XDownloader

XDownloader::XDownloader() : m_hLockFile(XOS_INVALID_HANDLE)
{
}

XDownloader::~XDownloader()
{
    Clear();
}

XDownloader::XDownloader(const XDownloader& rOther) = default;
XDownloader& XDownloader::operator=(const XDownloader& rOther) = default;

static void ShowSingleInstanceMessage()
{
    XT2W Caption(Translate(g_szTextErrorCaption), XENCODE_GBK);
    XT2W Text(Translate(g_szTextSingleInstance), XENCODE_GBK);
    XOsMessageBox(Text, Caption);
}

int XDownloader::Setup()
try
{
    QZ_FUNCTION("XDownloader::Setup");
    int nResult = 0;
    int bRetCode = 0;

    {
        XOsLockGuard Guard(LifeLock());

        QZLOG_PROCESS_ERROR(g_pSetting);
        // Set up twice without Clear: the lock handle must not be lost.
        QZLOG_PROCESS_ERROR(m_hLockFile == XOS_INVALID_HANDLE);

        m_hLockFile = XOsOpenLockFile(LOCK_FILE_NAME);
        if (m_hLockFile == XOS_INVALID_HANDLE)
        {
            nResult = 2;
            goto Exit0;
        }

        g_pFileMgr = new (std::nothrow) XFileMgr();
        QZLOG_PROCESS_ERROR(g_pFileMgr);
        g_pErrorReporter = new (std::nothrow) XErrorReporter();
        QZLOG_PROCESS_ERROR(g_pErrorReporter);

        bRetCode = g_pFileMgr->Setup();
        QZLOG_PROCESS_ERROR(bRetCode);

        g_pErrorReporter->Setup();

        bRetCode = m_Thread.Create(&XDownloader::ThreadFunction, this);
        QZLOG_PROCESS_ERROR(bRetCode);

        // Only now do the game's calls reach the file manager.
        g_FileMgrGate.Open();
        nResult = 1;
    }
Exit0:
    // A failure after the lock keeps everything for Clear, and the gate
    // stays closed. The message box waits for the player: outside the lock.
    if (nResult == 2)
        ShowSingleInstanceMessage();
    return nResult;
}
catch (...)
{
    LogCaughtException("XDownloader::Setup");
    return 0;
}

void XDownloader::Clear()
try
{
    XOsLockGuard Guard(LifeLock());
    // Only the instance holding the lock created the file manager and the
    // reporter; a refused instance must neither destroy them nor stop the
    // worker of the instance in this process that runs them.
    int bOwner = m_hLockFile != XOS_INVALID_HANDLE;

    // The game's calls answer as after Clear from here on, and those inside
    // leave before anything is torn down. Readers enter the gate of the
    // file manager's life instead, which its destructor closes.
    if (bOwner)
        g_FileMgrGate.Close();

    if (g_pSetting && (bOwner || !g_pFileMgr))
    {
        g_pSetting->m_bExitFlag = 1;
        // Ends the worker's wait at once.
        HttpNetSignal();
    }

    m_Thread.WaitForExit();

    if (!bOwner)
        return;

    if (g_pErrorReporter)
    {
        delete g_pErrorReporter;
        g_pErrorReporter = nullptr;
    }
    if (g_pFileMgr)
    {
        delete g_pFileMgr;
        g_pFileMgr = nullptr;
    }
    XOsCloseHandle(m_hLockFile);
    m_hLockFile = XOS_INVALID_HANDLE;
}
catch (...)
{
    LogCaughtException("XDownloader::Clear");
}

static void RunLanesAndDownloads(int bCatchUp)
{
    RunGuardedStep("XFileMgr::ProcessRequestList", [] { g_pFileMgr->ProcessRequestList(); });
    RunGuardedStep("XFileMgr::ProcessPreloadList", [] { g_pFileMgr->ProcessPreloadList(); });
    RunGuardedStep("XFileMgr::ProcessIdleDownload", [] { g_pFileMgr->ProcessIdleDownload(); });
    RunGuardedStep("XFileMgr::ProcessDownload", [bCatchUp] { g_pFileMgr->ProcessDownload(bCatchUp); });
}

void RunFileMgrSteps(int bRhythmPass)
{
    size_t uInFlight = g_pFileMgr->GetDownloads().size();

    RunLanesAndDownloads(1);
    // A download that ended frees its lane: the next file starts, and sends
    // its request, in this same pass. Once: the pass stays bounded, and a
    // kept body's read-back takes no second step.
    if (g_pFileMgr->GetDownloads().size() < uInFlight)
        RunLanesAndDownloads(0);
    if (bRhythmPass)
    {
        RunGuardedStep("XFileMgr::SaveCachePackage", [] { g_pFileMgr->SaveCachePackage(); });
        RunGuardedStep("XFileMgr::CheckDownloadComplete", [] { g_pFileMgr->CheckDownloadComplete(); });
    }
    if (g_pFileMgr->HasDiskError())
        RunGuardedStep("ReportDiskError", [] { ReportDiskError(); });
}

static void AddWaitSocket(const XHttpClient* pHttpClient, XOsWaitSocket* pSockets, int* pnSockets)
{
    int nEvents = pHttpClient->GetWaitEvents();
    if (nEvents && *pnSockets < XOS_WAIT_MAX_SOCKETS)
    {
        pSockets[*pnSockets].nSocket = pHttpClient->m_nSocket;
        pSockets[*pnSockets].nEvents = nEvents;
        pSockets[*pnSockets].nReady = 0;
        ++*pnSockets;
    }
}

void WaitForWork(int bWatchDownloads, unsigned int uTimeoutMs)
{
    XOsWaitSocket Sockets[XOS_WAIT_MAX_SOCKETS];
    int nSockets = 0;

    // Downloads held back by the rate limit are left out: their data would
    // end every wait without being read.
    if (bWatchDownloads && g_pFileMgr)
    {
        int bFillHeld = g_pFileMgr->IsMissReceiving() || GetPacedReceiveBudget() == 0;
        for (const XDownload* pDownload : g_pFileMgr->GetDownloads())
        {
            // So are the fill's downloads held back behind a miss or the pace.
            const XHttpClient* pClient = pDownload->GetClient();
            if (bFillHeld && !pDownload->IsMiss() && !pClient->IsConnecting())
                continue;
            AddWaitSocket(pClient, Sockets, &nSockets);
        }
    }
    if (g_pErrorReporter && g_pErrorReporter->m_pHttpClient)
        AddWaitSocket(g_pErrorReporter->m_pHttpClient, Sockets, &nSockets);

    if (XOsWait(HttpNetWake(), Sockets, nSockets, uTimeoutMs, nullptr) < 0)
        XOsSleep(uTimeoutMs);
}

void XDownloader::ThreadFunction(void* pvParam)
try
{
    XDownloader* pDownloader = (XDownloader*)pvParam;
    pDownloader->Run();
}
catch (...)
{
    LogCaughtException("XDownloader::Run");
}

void XDownloader::Run()
{
    XSetting* pSetting = g_pSetting;
    uint32_t uWindowStart = 0;
    uint64_t uNextRhythm = 0;

    if (!pSetting)
        return;

    // The flag is tested only here: a pass that sets it still finishes.
    while (!pSetting->m_bExitFlag.load(std::memory_order_relaxed))
    {
        // A wait ends early when the game hands in work or a socket is
        // ready; the steps counted in passes still come every 10 ms.
        uint64_t uNow = XOsRealMilliseconds();
        int bRhythmPass = uNow >= uNextRhythm;
        int bSteps = 0;
        if (bRhythmPass)
            uNextRhythm = uNow + WORKER_SLEEP_MILLISECONDS;

        bSteps = RenewDownloadWindow(&uWindowStart);
        size_t uInFlight = g_pFileMgr->GetDownloads().size();
        if (bSteps)
            RunFileMgrSteps(bRhythmPass);
        // A download that ended frees its lane, a walk stopped at its bound
        // has names left, and a kept body has more to read back: the next
        // pass follows at once.
        int bMoreNow = g_pFileMgr->GetDownloads().size() < uInFlight ||
                       (bSteps && (g_pFileMgr->HasIdleWalkLeft() || g_pFileMgr->HasCatchUpLeft()));

        RunGuardedStep("XErrorReporter::Process", [] { g_pErrorReporter->Process(); });
        // Kept connections close when their idle time ends, not at the next
        // take or put.
        HttpNetExpirePool();

        uNow = XOsRealMilliseconds();
        WaitForWork(bSteps, bMoreNow || uNextRhythm <= uNow ? 0 : (unsigned int)(uNextRhythm - uNow));
    }
}

// ---- Extensions for tools, beyond the game's table

int GetMiniClientFileCounts(int* pnPresent, int* pnTotal)
try
{
    XFileMgrCall FileMgr;

    *pnPresent = 0;
    *pnTotal = 0;
    if (!FileMgr.Get())
        return 0;
    FileMgr.Get()->CountFiles(pnPresent, pnTotal);
    return 1;
}
catch (...)
{
    LogCaughtException("GetMiniClientFileCounts");
    return 0;
}

int IsRemoteFileStorable(const QZWCHAR* pszFileName)
try
{
    XFileMgrCall FileMgr;

    if (!FileMgr.Get() || !pszFileName)
        return 0;
    return FileMgr.Get()->FindStorableBlock(pszFileName) ? 1 : 0;
}
catch (...)
{
    LogCaughtException("IsRemoteFileStorable");
    return 0;
}

int IsDownloaderStopped()
try
{
    // Until XDownloader::Clear only the worker itself sets the flag; the
    // settings live at least as long as the file manager.
    XFileMgrCall FileMgr;

    return FileMgr.Get() && g_pSetting && g_pSetting->m_bExitFlag.load(std::memory_order_relaxed) ? 1 : 0;
}
catch (...)
{
    LogCaughtException("IsDownloaderStopped");
    return 0;
}
