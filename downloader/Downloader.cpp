// The exports, the single-instance lock and the worker loop.
#define QZ_THIS_FILE "Downloader.cpp"

#include "Downloader.h"

#include <new>

#include "ErrorReporter.h"
#include "FileMgr.h"
#include "QZFailLog.h"
#include "Setting.h"

#define LOCK_FILE_NAME QZW("Lock")
#define RATE_WINDOW_MILLISECONDS 1000u
#define WORKER_SLEEP_MILLISECONDS 10u

// ------------------------------------------------------------ settings

int MiniClientSetup()
{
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
    return 1;
}

void MiniClientClear()
{
    if (g_pSetting)
    {
        delete g_pSetting;
        g_pSetting = nullptr;
    }
}

int IsMiniClient()
{
    if (!g_pSetting)
        return 0;
    if (!XOsPathFileExists(g_pSetting->m_strIndexFile.c_str()))
        return 0;
    if (!XOsPathFileExists(g_pSetting->m_strCacheIndexFile.c_str()))
        return 0;
    return 1;
}

int IsMiniClientDownloadComplete()
{
    return XOsPathFileExists(COMPLETE_MARKER_FILE_NAME) ? 1 : 0;
}

// ------------------------------------------------------ file functions
// They answer null, 0 or nothing while no file manager exists.

IFileReader* CreateRemoteFileReader(const QZWCHAR* pszFileName)
{
    if (!g_pFileMgr || !pszFileName)
        return nullptr;
    return g_pFileMgr->CreateRemoteFileReader(pszFileName);
}

void PreloadFile(const QZWCHAR* pszFileName)
{
    if (!g_pFileMgr || !pszFileName)
        return;
    g_pFileMgr->PreloadFile(pszFileName);
}

void ClearPreloadList()
{
    if (!g_pFileMgr)
        return;
    g_pFileMgr->ClearPreloadList();
}

int IsPreloadListEmpty()
{
    if (!g_pFileMgr)
        return 1;
    return g_pFileMgr->IsPreloadListEmpty();
}

void ExcludeFile(const QZWCHAR* pszFileName)
{
    if (!g_pFileMgr || !pszFileName)
        return;
    g_pFileMgr->ExcludeFile(pszFileName);
}

void ClearExcludedList()
{
    if (!g_pFileMgr)
        return;
    g_pFileMgr->ClearExcludedList();
}

void TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback, void* pvContext, int nReserved)
{
    if (!g_pFileMgr || !pfnCallback)
        return;
    g_pFileMgr->TraverseRemoteDir(pszPath, pfnCallback, pvContext, nReserved);
}

// ------------------------------------------------------ download rate

unsigned int GetDownloadSpeed()
{
    return g_uDownloadedBytes.load(std::memory_order_relaxed);
}

void SetMaxDownloadSpeed(unsigned int uMaxSpeed)
{
    g_uMaxDownloadSpeed.store(uMaxSpeed, std::memory_order_relaxed);
}

int RenewDownloadWindow(uint32_t* puWindowStart)
{
    // Unsigned difference: stays right across the 32-bit wrap of the tick.
    if ((uint32_t)(XOsTickCount() - *puWindowStart) >= RATE_WINDOW_MILLISECONDS)
    {
        g_uDownloadedBytes.store(0, std::memory_order_relaxed);
        *puWindowStart = XOsTickCount();
    }
    return g_uDownloadedBytes.load(std::memory_order_relaxed) <= g_uMaxDownloadSpeed.load(std::memory_order_relaxed);
}

// --------------------------------------------------------- XDownloader

XDownloader::XDownloader() : m_hLockFile(XOS_INVALID_HANDLE)
{
}

XDownloader::~XDownloader()
{
    Clear();
}

XDownloader& XDownloader::operator=(const XDownloader& rOther) = default;

static void ShowSingleInstanceMessage()
{
    XT2W Caption(Translate(g_szTextErrorCaption), XENCODE_GBK);
    XT2W Text(Translate(g_szTextSingleInstance), XENCODE_GBK);
    XOsMessageBox(Text, Caption);
}

int XDownloader::Setup()
{
    QZ_FUNCTION("XDownloader::Setup");
    int nResult = 0;
    int bRetCode = 0;

    QZLOG_PROCESS_ERROR(g_pSetting);
    // Set up twice without Clear: the lock handle must not be lost.
    QZLOG_PROCESS_ERROR(m_hLockFile == XOS_INVALID_HANDLE);

    m_hLockFile = XOsOpenLockFile(LOCK_FILE_NAME);
    if (m_hLockFile == XOS_INVALID_HANDLE)
    {
        ShowSingleInstanceMessage();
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

    nResult = 1;
Exit0:
    // A failure after the lock keeps everything for Clear.
    return nResult;
}

void XDownloader::Clear()
{
    // Only the instance holding the lock created the file manager and the
    // reporter; a refused instance must neither destroy them nor stop the
    // worker of the instance in this process that runs them.
    int bOwner = m_hLockFile != XOS_INVALID_HANDLE;

    if (g_pSetting && (bOwner || !g_pFileMgr))
        g_pSetting->m_bExitFlag = 1;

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

void RunFileMgrSteps()
{
    g_pFileMgr->ProcessRequestList();
    g_pFileMgr->ProcessPreloadList();
    g_pFileMgr->ProcessIdleDownload();
    g_pFileMgr->ProcessDownload();
    g_pFileMgr->SaveCachePackage();
    g_pFileMgr->CheckDownloadComplete();
    if (g_pFileMgr->m_bCachePackageIOErrorFlag)
        ReportDiskError();
}

void XDownloader::ThreadFunction(void* pvParam)
{
    XDownloader* pDownloader = (XDownloader*)pvParam;
    pDownloader->Run();
}

void XDownloader::Run()
{
    XSetting* pSetting = g_pSetting;
    uint32_t uWindowStart = 0;

    if (!pSetting)
        return;

    // The flag is tested only here: a pass that sets it still finishes.
    while (!pSetting->m_bExitFlag.load(std::memory_order_relaxed))
    {
        if (RenewDownloadWindow(&uWindowStart))
            RunFileMgrSteps();

        g_pErrorReporter->Process();

        XOsSleep(WORKER_SLEEP_MILLISECONDS);
    }
}

// ---- Extensions for tools, beyond the game's table

int GetMiniClientFileCounts(int* pnPresent, int* pnTotal)
{
    *pnPresent = 0;
    *pnTotal = 0;
    if (!g_pFileMgr)
        return 0;
    g_pFileMgr->CountFiles(pnPresent, pnTotal);
    return 1;
}

int IsRemoteFileStorable(const QZWCHAR* pszFileName)
{
    if (!g_pFileMgr || !pszFileName)
        return 0;
    return g_pFileMgr->GetStorableBlock(pszFileName) ? 1 : 0;
}

int IsDownloaderStopped()
{
    // Until XDownloader::Clear only the worker itself sets the flag.
    return g_pSetting && g_pFileMgr && g_pSetting->m_bExitFlag.load(std::memory_order_relaxed) ? 1 : 0;
}
