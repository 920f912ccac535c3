// The file manager's worker side: the download lanes, the downloads in
// flight, the store of what arrives, the completion check and the disk
// error.
#include "FileMgr.h"

#include <errno.h>

#include <new>

#include "Downloader.h"
#include "ErrorReporter.h"
#include "HttpClient.h"
#include "QZFailLog.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "XOs.h"
#include "XOsFile.h"
#include "XWideFormat.h"

// Failure logs name the unit, whichever of its files holds the check.
#define QZ_THIS_FILE "FileMgr.cpp"

// Every name that a lookup takes fits in a request.
static_assert(MAX_LOOKUP_PATH <= HTTP_MAX_FILE_NAME_UNITS, "a storable name may not fit in a request");

// Inactivity limit of one attempt.
#define DOWNLOAD_TIMEOUT_SECONDS 30
// Names that the idle lane's walks take from each of their lists in one
// pass.
#define IDLE_WALK_NAMES_PER_PASS 256
// Characters of the disk error message, its terminator included.
#define DISK_ERROR_MESSAGE_SIZE 1024

// ------------------------------------------------------ request bookkeeping

void XFileMgr::AddRequestCount(const XWString& strFileName, int32_t nAdd)
{
    std::pair<XRequestFileMap::iterator, bool> Inserted = m_RequestFileMap.insert(std::make_pair(strFileName, nAdd));

    if (!Inserted.second)
    {
        if (nAdd == 0)
            return;
        // The count is part of the order's key: take the entry out while it
        // changes.
        m_RequestOrder.erase(Inserted.first);
        // A file missed without end stays at the top instead of overflowing.
        if (nAdd > 0 && Inserted.first->second > INT32_MAX - nAdd)
            Inserted.first->second = INT32_MAX;
        else
            Inserted.first->second += nAdd;
    }

    // In both containers or in neither: an entry that the order lacks would
    // never be picked, and completion would wait for it for ever.
    try
    {
        m_RequestOrder.insert(Inserted.first);
    }
    catch (...)
    {
        m_RequestFileMap.erase(Inserted.first);
        throw;
    }
}

void XFileMgr::OnFileFailed(const XWString& strFileName)
{
    m_FailedFiles.OnFileFailed(strFileName, XOsTimeSeconds(), XOsTimeMilliseconds());
}

int XFileMgr::IsInFlight(const QZWCHAR* pszFileName) const
{
    for (const XDownload* pDownload : m_DownloadList)
    {
        if (pDownload->GetFileName() == pszFileName)
            return 1;
    }
    return 0;
}

void XFileMgr::StartRound(const QZWCHAR* pszFileName, int bMiss, int bFirst)
{
    // Most files never failed: no copy of the name for them.
    if (m_FailedFiles.HasFailedFiles() && !IsInFlight(pszFileName))
    {
        XWString strFileName(pszFileName);

        if (bMiss)
        {
            if (XOsTimeMilliseconds() < m_FailedFiles.GetMissTime(strFileName))
            {
                m_FailedFiles.DeferMiss(strFileName);
                return;
            }
        }
        else if (m_FailedFiles.IsWaiting(strFileName, XOsTimeSeconds()))
        {
            return;
        }
        m_FailedFiles.OnRoundStarted(strFileName);
    }
    StartDownload(pszFileName, bFirst);
}

void XFileMgr::StartDueMisses()
{
    XWString strFileName;
    int64_t tNowMs = 0;

    if (!m_FailedFiles.GetDeferredMissCount())
        return;
    tNowMs = XOsTimeMilliseconds();
    while ((int)m_DownloadList.size() < g_pSetting->m_nMaxRequestDownloads &&
           m_FailedFiles.TakeDueMiss(tNowMs, &strFileName))
    {
        if (m_ExcludedFileSet.find(strFileName) == m_ExcludedFileSet.end() && !IsFileAvailable(strFileName.c_str()))
            StartDownload(strFileName.c_str(), 1);
    }
}

// ------------------------------------------------------------------ lanes

void XFileMgr::ProcessRequestList()
{
    XOsLockGuard Guard(&m_RequestLock);

    // Misses kept through a failed file's wait are older than any entry.
    StartDueMisses();

    while ((int)m_DownloadList.size() < g_pSetting->m_nMaxRequestDownloads && !m_RequestOrder.empty())
    {
        std::set<XRequestFileMap::iterator, XRequestOrderLess>::iterator itFirst = m_RequestOrder.begin();
        XRequestFileMap::iterator it = *itFirst;
        const QZWCHAR* pszFileName = it->first.c_str();

        // A count of 0 is the completion check's entry, not a miss: it keeps
        // the long wait, whenever the file failed.
        if (m_ExcludedFileSet.find(it->first) == m_ExcludedFileSet.end() && !IsFileAvailable(pszFileName))
            StartRound(pszFileName, it->second > 0, it->second > 0);
        // Erased by position: no search in either container.
        m_RequestOrder.erase(itFirst);
        m_RequestFileMap.erase(it);
    }
}

void XFileMgr::ProcessPreloadList()
{
    XOsLockGuard Guard(&m_RequestLock);

    while ((int)m_DownloadList.size() < g_pSetting->m_nMaxPreloadDownloads && !m_PreloadFileList.empty())
    {
        const XWString& strFileName = m_PreloadFileList.front();

        if (IsIndexedName(strFileName.c_str()) && m_ExcludedFileSet.find(strFileName) == m_ExcludedFileSet.end() &&
            !IsFileAvailable(strFileName.c_str()))
        {
            StartRound(strFileName.c_str(), 1);
        }
        m_PreloadFileList.pop_front();
    }
}

void XFileMgr::ProcessIdleDownload()
{
    int nNames = 0;

    m_bIdleWalkLeft = 0;
    if (!g_pSetting->m_bEnableIdleDownload)
        return;

    // The batch is topped up in every pass; names already present pass
    // through at no cost but their lookup. A bounded walk keeps the pass
    // short, and the next pass follows at once while names are left.
    while (nNames < IDLE_WALK_NAMES_PER_PASS && (int)m_IdleDownloadList.size() < g_pSetting->m_nIdleBatchSize &&
           !m_IndexFileList.empty())
    {
        const XWString& strFileName = m_IndexFileList.front();

        if (!IsFileAvailable(strFileName.c_str()))
            m_IdleDownloadList.push_back(strFileName);
        m_IndexFileList.pop_front();
        ++nNames;
    }

    for (nNames = 0; nNames < IDLE_WALK_NAMES_PER_PASS && !m_PackageFileList.empty(); ++nNames)
    {
        const XWString& strFileName = m_PackageFileList.front();

        if (!IsIndexedName(strFileName.c_str()))
            DeleteCachePackageFile(strFileName.c_str());
        m_PackageFileList.pop_front();
    }

    m_bIdleWalkLeft = !m_PackageFileList.empty() ||
                      (!m_IndexFileList.empty() && (int)m_IdleDownloadList.size() < g_pSetting->m_nIdleBatchSize);

    while ((int)m_DownloadList.size() < g_pSetting->m_nMaxIdleDownloads && !m_IdleDownloadList.empty())
    {
        XWString strFileName = m_IdleDownloadList.front();

        NormalizeFileName(strFileName);
        if (!IsFileAvailable(strFileName.c_str()))
            StartRound(strFileName.c_str(), 0);
        m_IdleDownloadList.pop_front();
    }
}

void XFileMgr::StartDownload(const QZWCHAR* pszFileName, int bMiss)
{
    XHttpClient* pHttpClient = nullptr;
    XDownload* pDownload = nullptr;
    const XIndexBlock* pBlock = nullptr;

    for (XDownload* pInFlight : m_DownloadList)
    {
        if (pInFlight->GetFileName() == pszFileName)
        {
            // The game now waits for a file that the fill fetches.
            if (bMiss)
                pInFlight->SetMiss();
            return;
        }
    }

    // A file that can never be stored would be fetched for nothing: every
    // lane leaves that to this check. The download keeps the block.
    pBlock = FindStorableBlock(pszFileName);
    if (!pBlock)
        return;

    pHttpClient = new (std::nothrow)
        XHttpClient(g_pSetting->m_strFileHost.c_str(), g_pSetting->m_strFileUrlPath.c_str(), pszFileName,
                    g_pSetting->m_nFilePort, g_pSetting->m_bFileTls);
    if (!pHttpClient)
        return;
    pDownload = new (std::nothrow) XDownload(pHttpClient, pBlock, &m_CachePackage);
    if (!pDownload)
    {
        delete pHttpClient;
        return;
    }

    if (bMiss)
        pDownload->SetMiss();
    try
    {
        m_DownloadList.push_back(pDownload);
    }
    catch (...)
    {
        delete pDownload;
        throw;
    }

    if (g_pSetting->m_bEnableDebug)
        Log(LOG_ERROR, "[Downloader]\t%s", XW2T(pszFileName, XENCODE_GBK).c_str());
}

// ------------------------------------------------------- downloads in flight

int XFileMgr::IsMissReceiving() const
{
    for (const XDownload* pDownload : m_DownloadList)
    {
        const XHttpClient* pClient = pDownload->GetClient();
        if (pDownload->IsMiss() && pClient->m_nSocket != XOS_INVALID_SOCKET && !pClient->IsConnecting())
            return 1;
    }
    return 0;
}

int XFileMgr::HasCatchUpLeft() const
{
    for (const XDownload* pDownload : m_DownloadList)
        if (pDownload->IsCatchingUp())
            return 1;
    return 0;
}

void XFileMgr::ProcessDownload(int bCatchUp)
{
    QZ_FUNCTION("XFileMgr::ProcessDownload");
    int64_t tNow = XOsTimeSeconds();
    std::list<XDownload*>::iterator it;
    std::list<XDownload*>::iterator itNext;
    XDownload* pDownload = nullptr;
    XHttpClient* pHttpClient = nullptr;
    // The game's misses first, with the window's whole budget; then the
    // fill, with what they leave of the slice's pace, and nothing while a
    // miss has its request out: their TCP windows close, and the link is
    // the miss's.
    int bFillHeld = IsMissReceiving();

    for (int nRound = 0; nRound < 2; ++nRound)
    {
        int bMisses = nRound == 0;
        // The budget, shared among the connections of this round: a client
        // that takes less than its share leaves the rest to those after it.
        // Without it the first pass of a window would take everything that
        // the system's receive buffers hold, megabytes beyond the limit.
        uint32_t uBudget = bMisses ? GetWindowReceiveBudget() : bFillHeld ? 0 : GetPacedReceiveBudget();
        uint32_t uCountBefore = g_uDownloadedBytes.load(std::memory_order_relaxed);
        int nReceivers = 0;

        // A connection under way receives nothing yet.
        for (const XDownload* pEach : m_DownloadList)
        {
            if (pEach->IsMiss() == bMisses && pEach->GetClient()->m_nSocket != XOS_INVALID_SOCKET &&
                !pEach->GetClient()->IsConnecting())
                ++nReceivers;
        }

        it = m_DownloadList.begin();
        while (it != m_DownloadList.end())
        {
            itNext = it;
            ++itNext;
            pDownload = *it;
            pHttpClient = pDownload->GetClient();
            if (pDownload->IsMiss() != bMisses)
            {
                it = itNext;
                continue;
            }

            QZLOG_PROCESS_ERROR(!m_bCachePackageIOErrorFlag);

            // The body an earlier run left is read back for its CRC, a
            // bounded step a pass, before the first attempt asks for the
            // rest.
            if (pDownload->IsCatchingUp() && (!bCatchUp || !pDownload->CatchUpStep()))
            {
                it = itNext;
                continue;
            }

            unsigned int uShare = HTTP_RECV_UNLIMITED;
            if (uBudget != HTTP_RECV_UNLIMITED && pHttpClient->m_nSocket != XOS_INVALID_SOCKET &&
                !pHttpClient->IsConnecting() && nReceivers > 0)
            {
                // Nothing else adds to the count while this step runs.
                uint32_t uUsed = g_uDownloadedBytes.load(std::memory_order_relaxed) - uCountBefore;
                uint32_t uLeft = uUsed < uBudget ? uBudget - uUsed : 0;
                // Rounded up: a budget smaller than the count of clients still
                // goes to someone.
                uShare = uLeft / (uint32_t)nReceivers + (uLeft % (uint32_t)nReceivers != 0);
                --nReceivers;
            }
            // Held behind a miss, the server's silence is not the fill's.
            if (bFillHeld && !bMisses)
                pHttpClient->m_tLastActive = tNow;
            pHttpClient->Poll(uShare);
            // A body streaming into the package may have failed to write.
            QZLOG_PROCESS_ERROR(!m_bCachePackageIOErrorFlag);

            if (pHttpClient->IsComplete())
            {
                OnHttpClientComplete(pDownload);
                delete pDownload;
                m_DownloadList.erase(it);
                it = itNext;
                continue;
            }

            // A connection under way ends by its own deadline.
            if (pHttpClient->IsConnecting())
            {
                it = itNext;
                continue;
            }
            if (tNow - pHttpClient->m_tLastActive > DOWNLOAD_TIMEOUT_SECONDS)
                pHttpClient->Close();
            else if (pHttpClient->m_nSocket != XOS_INVALID_SOCKET)
            {
                it = itNext;
                continue;
            }

            if (pHttpClient->m_nTryCount < HTTP_MAX_TRY_COUNT)
            {
                pHttpClient->Open();
            }
            else
            {
                if (g_pErrorReporter)
                {
                    g_pErrorReporter->ReportHttpError(pHttpClient->m_strFileName.c_str(), pHttpClient->m_nRespondCode,
                                                      pHttpClient->m_strRedirectUrl.c_str(),
                                                      XOsTlsFailureText(pHttpClient->m_nTlsFailure));
                }
                OnFileFailed(pHttpClient->m_strFileName);
                delete pDownload;
                m_DownloadList.erase(it);
            }
            it = itNext;
        }
    }

Exit0:
    return;
}

void XFileMgr::OnHttpClientComplete(XDownload* pDownload)
{
    QZ_FUNCTION("XFileMgr::OnHttpClientComplete");
    int bRetCode = 0;
    unsigned int uCrc = 0;

    bRetCode = pDownload->GetBodyCrc(&uCrc);
    QZLOG_PROCESS_ERROR(bRetCode);
    if (uCrc != pDownload->GetBlock()->uCrc)
    {
        pDownload->DropBody();
        if (g_pErrorReporter)
            g_pErrorReporter->ReportCrcError(pDownload->GetFileName().c_str());
        OnFileFailed(pDownload->GetFileName());
        return;
    }

    bRetCode = pDownload->StoreBody();
    QZLOG_PROCESS_ERROR(bRetCode);

    m_FailedFiles.OnFileStored(pDownload->GetFileName());

Exit0:
    return;
}

// --------------------------------------------------------------- completion

void XFileMgr::CheckDownloadComplete()
{
    QZ_FUNCTION("XFileMgr::CheckDownloadComplete");
    int nRetCode = 0;
    int bRequestsQueued = 0;
    int64_t tNow = 0;
    const XFileTreeFolder* pRootFolder = nullptr;

    if (!m_IndexFileList.empty() || !m_PackageFileList.empty())
        return;
    // Whatever is in flight or in the idle batch is missing anyway: a walk
    // of the whole index in every pass of the fill's last downloads would
    // cost more than the fill. The first pass without them walks.
    if (!m_DownloadList.empty() || !m_IdleDownloadList.empty())
        return;
    {
        XOsLockGuard Guard(&m_RequestLock);
        bRequestsQueued = !m_RequestFileMap.empty();
    }
    if (bRequestsQueued)
        return;

    // Nothing can have changed for files that wait for their retry time.
    tNow = XOsTimeSeconds();
    if (!m_FailedFiles.IsCheckDue(tNow))
        return;

    m_bWaitingFileSeen = 0;
    pRootFolder = m_FileIndex.m_RootFolder.GetFolder(QZW(""));
    if (pRootFolder)
    {
        nRetCode = pRootFolder->Traverse(CheckFileCallback, this, QZW(""));
        if (!nRetCode)
        {
            // The files behind the stopping point were never checked, and a
            // new walk stops at the same place.
            m_FailedFiles.PostponeCheck(tNow);
            return;
        }
    }

    m_FailedFiles.ScheduleCheck(tNow);

    {
        XOsLockGuard Guard(&m_RequestLock);
        bRequestsQueued = !m_RequestFileMap.empty();
    }
    if (bRequestsQueued || m_bWaitingFileSeen)
        return;

    // Complete only when everything stored is on disk.
    QZLOG_PROCESS_ERROR(!m_bCachePackageIOErrorFlag);
    if (!m_bCachePackageSaved)
    {
        SaveCachePackageIfDue(1);
        QZLOG_PROCESS_ERROR(m_bCachePackageSaved);
    }

    Log(LOG_ERROR, "%s", Translate(g_szTextComplete));
    // The marker is on the disk before the index goes: a crash between the
    // two leaves a marker beside an index, which a later run completes
    // again, never a folder with neither.
    if (MarkMiniClientDownloadComplete())
    {
        XOsDeleteFile(g_pSetting->m_strIndexFile.c_str());
        XOsFileSyncFolderOf(g_pSetting->m_strIndexFile.c_str());
    }
    g_pSetting->m_bExitFlag = 1;

Exit0:
    return;
}

int CheckFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XFileMgr* pFileMgr = (XFileMgr*)pvContext;
    const XIndexBlock* pBlock = pFileMgr->FindStorableBlock(pszFullPath);

    // A file that can never be stored does not hold completion back.
    if (!pBlock)
        return 1;
    if (pFileMgr->m_CachePackage.IsStoredWithStamp(pszFullPath, pBlock->uStamp))
        return 1;

    if (pFileMgr->m_FailedFiles.IsWaiting(pszFullPath, XOsTimeSeconds()))
    {
        pFileMgr->m_bWaitingFileSeen = 1;
        return 1;
    }

    {
        XOsLockGuard Guard(&pFileMgr->m_RequestLock);
        pFileMgr->AddRequestCount(pszFullPath, 0);
    }
    return 1;
}

int MarkMiniClientDownloadComplete()
{
    QZ_FUNCTION("MarkMiniClientDownloadComplete");
    int nResult = 0;
    int nRetCode = 0;
    FILE* pFile = XOsOpenFile(COMPLETE_MARKER_FILE_NAME, "w");
    XOS_FILE hMarker = XOS_INVALID_FILE;

    QZLOG_PROCESS_ERROR(pFile);
    nRetCode = fputs(";Keep me here.\n", pFile) >= 0;
    nRetCode = fclose(pFile) == 0 && nRetCode;
    QZLOG_PROCESS_ERROR(nRetCode);

    // Flushed, with its folder entry, before the index may go.
    hMarker = XOsFileOpen(COMPLETE_MARKER_FILE_NAME, XOS_FILE_WRITE);
    QZLOG_PROCESS_ERROR(hMarker != XOS_INVALID_FILE);
    nRetCode = XOsFileSync(hMarker);
    XOsFileClose(hMarker);
    QZLOG_PROCESS_ERROR(nRetCode);
    nRetCode = XOsFileSyncFolderOf(COMPLETE_MARKER_FILE_NAME);
    QZLOG_PROCESS_ERROR(nRetCode);

    nResult = 1;
Exit0:
    return nResult;
}

void ReportDiskError()
{
    QZWCHAR wszMessage[DISK_ERROR_MESSAGE_SIZE];
    XWString strMessage;
    // The error number kept where the write or save failed: errno itself may
    // have changed since.
    int nErrorCode = g_pFileMgr ? g_pFileMgr->GetDiskErrorCode() : errno;

    if (nErrorCode == ENOSPC)
    {
        strMessage = XT2W(Translate(g_szTextDiskFull), XENCODE_GBK).c_str();
    }
    else
    {
        XT2W Format(Translate(g_szTextDiskWriteError), XENCODE_GBK);
        if (XWFormat(wszMessage, DISK_ERROR_MESSAGE_SIZE, Format.c_str(), nErrorCode) > 0)
            strMessage = wszMessage;
    }

    {
        XT2W Caption(Translate(g_szTextErrorCaption), XENCODE_GBK);
        XOsMessageBox(strMessage.c_str(), Caption.c_str());
    }
    g_pSetting->m_bExitFlag = 1;
}
