// The file manager: set-up and tear-down, the availability rule, package
// writes and the periodic save, the host's requests and the file reader;
// then the worker's side: the download lanes, the downloads in flight, the
// store of what arrives, the completion check and the disk error.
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
#include "XWideFormat.h"

#define QZ_THIS_FILE "FileMgr.cpp"

// Critical sections spin this often before they sleep.
#define FILEMGR_LOCK_SPIN_COUNT 4000
// Seconds that must pass after a save before the next one.
#define CACHE_PACKAGE_SAVE_INTERVAL 30

static int IsDebugEnabled()
{
    return g_pSetting && g_pSetting->m_bEnableDebug;
}

// ----------------------------------------------------------- file names

void NormalizeFileName(XWString& strFileName)
{
    for (size_t i = 0; i < strFileName.size(); ++i)
    {
        if (strFileName[i] == QZW('\\'))
            strFileName[i] = QZW('/');
    }

    // Spaces first, then tabs: a space between a tab and an end survives.
    static const QZWCHAR s_wszBlanks[] = {QZW(' '), QZW('\t')};
    for (QZWCHAR wcBlank : s_wszBlanks)
    {
        size_t uEnd = strFileName.find_last_not_of(wcBlank);
        if (uEnd == XWString::npos)
        {
            strFileName.clear();
            return;
        }
        strFileName.erase(uEnd + 1);
        strFileName.erase(0, strFileName.find_first_not_of(wcBlank));
    }
}

int CollectFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    std::list<XWString>* pFileList = (std::list<XWString>*)pvContext;
    pFileList->push_back(pszFullPath);
    return 1;
}

// ------------------------------------------------------- life of the manager

XFileMgr::XFileMgr()
    : m_piCachePackage(nullptr),
      // Nothing to save until set-up has opened the package.
      m_bCachePackageSaved(1),
      m_bCachePackageIOErrorFlag(0),
      m_tNextSaveTime(0),
      m_bNetStarted(0)
{
    XOsInitCriticalSection(&m_CachePackageLock, FILEMGR_LOCK_SPIN_COUNT);
    XOsInitCriticalSection(&m_RequestLock, FILEMGR_LOCK_SPIN_COUNT);
}

XFileMgr::~XFileMgr()
{
    Clear();
    XOsDeleteCriticalSection(&m_RequestLock);
    XOsDeleteCriticalSection(&m_CachePackageLock);
}

int XFileMgr::Setup()
{
    QZ_FUNCTION("XFileMgr::Setup");
    int nResult = 0;
    int nRetCode = 0;
    XFileTreeFolder* pRootFolder = nullptr;

    nRetCode = m_FileIndex.Load(g_pSetting->m_strIndexFile.c_str());
    QZLOG_PROCESS_ERROR(nRetCode);

    m_piCachePackage = CreateFilePackInterface();
    QZLOG_PROCESS_ERROR(m_piCachePackage);

    nRetCode = m_piCachePackage->OpenPackage(g_pSetting->m_strCacheIndexFile.c_str());
    QZLOG_PROCESS_ERROR(nRetCode);

    m_bCachePackageSaved = 1;

    m_PackageFileList.clear();
    m_piCachePackage->EnumFiles(CollectFileCallback, &m_PackageFileList, 0);

    m_IndexFileList.clear();
    pRootFolder = m_FileIndex.m_RootFolder.GetFolder(QZW(""));
    if (pRootFolder)
        pRootFolder->Traverse(CollectFileCallback, &m_IndexFileList, QZW(""));

    if (!XOsNetStartup())
        goto Exit0;
    m_bNetStarted = 1;

    m_tNextSaveTime = XOsTimeSeconds() + CACHE_PACKAGE_SAVE_INTERVAL;
    nResult = 1;
Exit0:
    return nResult;
}

void XFileMgr::Clear()
{
    if (m_bNetStarted)
    {
        XOsNetCleanup();
        m_bNetStarted = 0;
    }

    // The last changes are saved whatever the interval: the game may exit
    // right after a download arrived. A package that never opened has none.
    if (m_piCachePackage)
        SaveCachePackageIfDue(1);

    m_tNextSaveTime = 0;

    if (m_piCachePackage)
    {
        m_piCachePackage->Release();
        m_piCachePackage = nullptr;
    }

    // The client leaves its socket alone, and only Windows ends sockets at
    // the network library's shut-down.
    for (XHttpClient* pHttpClient : m_DownloadList)
    {
        pHttpClient->Close();
        delete pHttpClient;
    }
    m_DownloadList.clear();
}

// ------------------------------------------------------------- the package

int XFileMgr::IsFileAvailable(const QZWCHAR* pszFileName)
{
    QZ_FUNCTION("XFileMgr::IsFileAvailable");
    int nResult = 0;
    int nFileIndex = INVALID_FILE_INDEX;
    int nPackageIndex = -1;
    uint64_t uStamp = 0;
    const XIndexBlock* pBlock = nullptr;
    XFileTreeFile* pFileNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);

    if (pFileNode)
        nFileIndex = pFileNode->nFileIndex;
    // A node pointing outside the block table has no block either.
    pBlock = m_FileIndex.GetBlock(nFileIndex);
    if (!pBlock)
        nFileIndex = INVALID_FILE_INDEX;
    QZLOG_PROCESS_ERROR(nFileIndex != INVALID_FILE_INDEX);
    // A set-up that failed half way may have loaded part of the tree but
    // never created the package.
    if (!m_piCachePackage)
        goto Exit0;

    XOsEnterCriticalSection(&m_CachePackageLock);
    nPackageIndex = m_piCachePackage->FindFile(pszFileName);
    XOsLeaveCriticalSection(&m_CachePackageLock);
    if (nPackageIndex == -1)
        goto Exit0;

    XOsEnterCriticalSection(&m_CachePackageLock);
    uStamp = m_piCachePackage->GetFileStamp(nPackageIndex);
    XOsLeaveCriticalSection(&m_CachePackageLock);

    nResult = (uint32_t)uStamp == pBlock->uStamp;
Exit0:
    return nResult;
}

int XFileMgr::WriteCachePackageFile(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                    unsigned int uLength)
{
    int nRetCode = 0;

    XOsEnterCriticalSection(&m_CachePackageLock);
    nRetCode = m_piCachePackage->WriteFileData(pszFileName, uStamp, pvData, uLength);
    if (nRetCode)
        m_bCachePackageSaved = 0;
    else
    {
        // Kept for the disk error message: errno may change before it shows.
        m_nCachePackageErrorCode = errno;
        m_bCachePackageIOErrorFlag = 1;
    }
    XOsLeaveCriticalSection(&m_CachePackageLock);

    return nRetCode;
}

int XFileMgr::DeleteCachePackageFile(const QZWCHAR* pszFileName)
{
    int nRetCode = 0;

    XOsEnterCriticalSection(&m_CachePackageLock);
    nRetCode = m_piCachePackage->RemoveFile(pszFileName);
    if (nRetCode)
        m_bCachePackageSaved = 0;
    XOsLeaveCriticalSection(&m_CachePackageLock);

    return nRetCode;
}

void XFileMgr::SaveCachePackage()
{
    SaveCachePackageIfDue(0);
}

void XFileMgr::SaveCachePackageIfDue(int bIgnoreInterval)
{
    QZ_FUNCTION("XFileMgr::SaveCachePackage");
    int nRetCode = 0;
    int64_t tNow = 0;

    QZLOG_PROCESS_ERROR(!m_bCachePackageIOErrorFlag);

    tNow = XOsTimeSeconds();
    if (m_bCachePackageSaved)
        goto Exit0;
    if (!bIgnoreInterval && tNow <= m_tNextSaveTime)
        goto Exit0;

    XOsEnterCriticalSection(&m_CachePackageLock);
    nRetCode = m_piCachePackage->SavePackage();
    if (nRetCode)
    {
        m_bCachePackageSaved = 1;
        m_tNextSaveTime = tNow + CACHE_PACKAGE_SAVE_INTERVAL;
    }
    else
    {
        m_nCachePackageErrorCode = errno;
        m_bCachePackageIOErrorFlag = 1;
    }
    XOsLeaveCriticalSection(&m_CachePackageLock);
Exit0:
    return;
}

// ----------------------------------------------------------- host's side

IFileReader* XFileMgr::CreateRemoteFileReader(const QZWCHAR* pszFileName)
{
    int nPackageIndex = -1;
    XFileTreeFile* pFileNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);

    // Not part of the downloadable set: nothing to record.
    if (!pFileNode || !m_FileIndex.GetBlock(pFileNode->nFileIndex))
        return nullptr;

    if (!IsFileAvailable(pszFileName))
    {
        RequestFile(pszFileName);
        return nullptr;
    }

    XOsEnterCriticalSection(&m_CachePackageLock);
    nPackageIndex = m_piCachePackage->FindFile(pszFileName);
    XOsLeaveCriticalSection(&m_CachePackageLock);
    if (nPackageIndex == -1)
        return nullptr;

    return new (std::nothrow) XPakFileReader(nPackageIndex);
}

void XFileMgr::RequestFile(const QZWCHAR* pszFileName)
{
    XWString strFileName(pszFileName);
    NormalizeFileName(strFileName);

    XOsLockGuard Guard(&m_RequestLock);
    AddRequestCount(strFileName, 1);
}

void XFileMgr::PreloadFile(const QZWCHAR* pszFileName)
{
    XWString strFileName(pszFileName);
    NormalizeFileName(strFileName);

    XOsLockGuard Guard(&m_RequestLock);
    m_PreloadFileList.push_front(strFileName);
}

void XFileMgr::ClearPreloadList()
{
    if (IsDebugEnabled())
        Log(LOG_ERROR, "[Downloader] clear preload list");

    XOsLockGuard Guard(&m_RequestLock);
    m_PreloadFileList.clear();
}

int XFileMgr::IsPreloadListEmpty()
{
    XOsLockGuard Guard(&m_RequestLock);
    return m_PreloadFileList.empty() ? 1 : 0;
}

void XFileMgr::ExcludeFile(const QZWCHAR* pszFileName)
{
    XWString strFileName(pszFileName);
    NormalizeFileName(strFileName);

    if (IsDebugEnabled())
        Log(LOG_ERROR, "[Downloader] exclude\t%s", XW2T(strFileName.c_str(), XENCODE_GBK).c_str());

    XOsLockGuard Guard(&m_RequestLock);
    m_ExcludedFileSet.insert(strFileName);
}

void XFileMgr::ClearExcludedList()
{
    if (IsDebugEnabled())
        Log(LOG_ERROR, "[Downloader] clear excluded list");

    XOsLockGuard Guard(&m_RequestLock);
    m_ExcludedFileSet.clear();
}

namespace
{
struct XRemoteDirContext
{
    XRemoteDirCallback pfnCallback;
    void* pvContext;
};

int RemoteDirAdapter(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XRemoteDirContext* pContext = (XRemoteDirContext*)pvContext;
    return pContext->pfnCallback(pszFullPath, pszName, pContext->pvContext);
}
}  // namespace

void XFileMgr::TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback, void* pvContext,
                                 int nReserved)
{
    XRemoteDirContext Context = {pfnCallback, pvContext};
    XFileTreeFolder* pFolder = nullptr;

    if (!pszPath)
        pszPath = QZW("");

    pFolder = m_FileIndex.m_RootFolder.GetFolder(pszPath);
    if (!pFolder)
        return;

    pFolder->Traverse(RemoteDirAdapter, &Context, pszPath);
}

// ----------------------------------------------------------- the reader

XPakFileReader::XPakFileReader(int nPackageIndex) : m_nPackageIndex(nPackageIndex), m_uPosition(0), m_lRefCount(1)
{
}

XPakFileReader::~XPakFileReader()
{
    m_nPackageIndex = -1;
}

HRESULT QZ_STDCALL XPakFileReader::QueryInterface(REFIID riid, void** ppvObject)
{
    return (HRESULT)-1;
}

ULONG QZ_STDCALL XPakFileReader::AddRef()
{
    return (ULONG)XOsInterlockedIncrement(&m_lRefCount);
}

ULONG QZ_STDCALL XPakFileReader::Release()
{
    int32_t lRefCount = XOsInterlockedDecrement(&m_lRefCount);
    if (lRefCount == 0)
        delete this;
    return (ULONG)lRefCount;
}

int QZ_STDCALL XPakFileReader::GetSize(unsigned int* puSize)
{
    XOsLockGuard Guard(&g_pFileMgr->m_CachePackageLock);
    return g_pFileMgr->m_piCachePackage->GetFileLength(puSize, m_nPackageIndex);
}

unsigned int QZ_STDCALL XPakFileReader::Read(void* pvBuffer, unsigned int uSize)
{
    unsigned int uRead = 0;

    XOsEnterCriticalSection(&g_pFileMgr->m_CachePackageLock);
    uRead = g_pFileMgr->m_piCachePackage->ReadFileData(pvBuffer, uSize, m_nPackageIndex, m_uPosition);
    XOsLeaveCriticalSection(&g_pFileMgr->m_CachePackageLock);

    m_uPosition += uRead;
    return uRead;
}

int QZ_STDCALL XPakFileReader::Seek(unsigned int uPosition)
{
    unsigned int uSize = 0;

    if (!GetSize(&uSize))
        return 0;
    if (uSize < uPosition)
        return 0;
    m_uPosition = uPosition;
    return 1;
}

unsigned int QZ_STDCALL XPakFileReader::GetPosition()
{
    return m_uPosition;
}

uint64_t QZ_STDCALL XPakFileReader::GetStamp()
{
    XOsLockGuard Guard(&g_pFileMgr->m_CachePackageLock);
    return g_pFileMgr->m_piCachePackage->GetFileStamp(m_nPackageIndex);
}

// ===================================================== the worker's side

// Inactivity limit of one attempt, and attempts per download.
#define DOWNLOAD_TIMEOUT_SECONDS 30
#define DOWNLOAD_MAX_TRIES 5
// Wait before the completion check queues a file that failed for good
// again: doubles with each failure of the same file, up to the cap.
#define FAILED_RETRY_FIRST_SECONDS 30
#define FAILED_RETRY_MAX_SECONDS 3600
// Longest path that a tree lookup accepts.
#define LOOKUP_PATH_MAX 255

// ------------------------------------------------------ request bookkeeping

void XFileMgr::AddRequestCount(const XWString& strFileName, int32_t nAdd)
{
    std::pair<XRequestFileMap::iterator, bool> Inserted = m_RequestFileMap.insert(std::make_pair(strFileName, nAdd));

    if (Inserted.second)
    {
        m_RequestOrder.insert(Inserted.first);
        return;
    }
    if (nAdd == 0)
        return;

    // The count is part of the order's key: take the entry out while it
    // changes.
    m_RequestOrder.erase(Inserted.first);
    Inserted.first->second += nAdd;
    m_RequestOrder.insert(Inserted.first);
}

const XIndexBlock* XFileMgr::GetStorableBlock(const QZWCHAR* pszFileName)
{
    XFileTreeFile* pNode = nullptr;

    if (QZWcsLen(pszFileName) > LOOKUP_PATH_MAX)
        return nullptr;
    pNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);
    if (!pNode)
        return nullptr;
    return m_FileIndex.GetBlock(pNode->nFileIndex);
}

void XFileMgr::OnFileFailed(const XWString& strFileName)
{
    int64_t tNow = XOsTimeSeconds();
    int64_t nDelay = FAILED_RETRY_FIRST_SECONDS;
    XFailedFile& rFailed = m_FailedFileMap[strFileName];

    rFailed.nFailCount++;
    for (int32_t i = 1; i < rFailed.nFailCount && nDelay < FAILED_RETRY_MAX_SECONDS; i++)
        nDelay *= 2;
    if (nDelay > FAILED_RETRY_MAX_SECONDS)
        nDelay = FAILED_RETRY_MAX_SECONDS;
    rFailed.tRetryTime = tNow + nDelay;

    if (m_tNextCheckTime < tNow || rFailed.tRetryTime < m_tNextCheckTime)
        m_tNextCheckTime = rFailed.tRetryTime;
}

// ------------------------------------------------------------------ lanes

void XFileMgr::ProcessRequestList()
{
    XOsLockGuard Guard(&m_RequestLock);

    while ((int)m_DownloadList.size() < g_pSetting->m_nMaxRequestDownloads && !m_RequestOrder.empty())
    {
        std::set<XRequestFileMap::iterator, XRequestOrderLess>::iterator itFirst = m_RequestOrder.begin();
        XRequestFileMap::iterator it = *itFirst;
        const QZWCHAR* pszFileName = it->first.c_str();

        if (m_ExcludedFileSet.find(it->first) == m_ExcludedFileSet.end() && GetStorableBlock(pszFileName) &&
            !IsFileAvailable(pszFileName))
        {
            StartDownload(pszFileName);
        }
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

        if (GetStorableBlock(strFileName.c_str()) &&
            m_ExcludedFileSet.find(strFileName) == m_ExcludedFileSet.end() && !IsFileAvailable(strFileName.c_str()))
        {
            StartDownload(strFileName.c_str());
        }
        m_PreloadFileList.pop_front();
    }
}

void XFileMgr::ProcessIdleDownload()
{
    if (!g_pSetting->m_bEnableIdleDownload)
        return;

    if ((int)m_IdleDownloadList.size() < g_pSetting->m_nIdleBatchSize && !m_IndexFileList.empty())
    {
        const XWString& strFileName = m_IndexFileList.front();

        if (GetStorableBlock(strFileName.c_str()) && !IsFileAvailable(strFileName.c_str()))
            m_IdleDownloadList.push_back(strFileName);
        m_IndexFileList.pop_front();
    }

    if (!m_PackageFileList.empty())
    {
        const XWString& strFileName = m_PackageFileList.front();
        XFileTreeFile* pNode = m_FileIndex.m_RootFolder.GetFileNode(strFileName.c_str());

        if (!pNode || pNode->nFileIndex == INVALID_FILE_INDEX)
            DeleteCachePackageFile(strFileName.c_str());
        m_PackageFileList.pop_front();
    }

    while ((int)m_DownloadList.size() < g_pSetting->m_nMaxIdleDownloads && !m_IdleDownloadList.empty())
    {
        XWString strFileName = m_IdleDownloadList.front();

        NormalizeFileName(strFileName);
        if (GetStorableBlock(strFileName.c_str()) && !IsFileAvailable(strFileName.c_str()))
            StartDownload(strFileName.c_str());
        m_IdleDownloadList.pop_front();
    }
}

void XFileMgr::StartDownload(const QZWCHAR* pszFileName)
{
    XHttpClient* pHttpClient = nullptr;

    for (std::list<XHttpClient*>::iterator it = m_DownloadList.begin(); it != m_DownloadList.end(); ++it)
    {
        if ((*it)->m_strFileName == pszFileName)
            return;
    }

    // A file that can never be stored would be fetched for nothing.
    if (!GetStorableBlock(pszFileName))
        return;

    pHttpClient = new (std::nothrow)
        XHttpClient(g_pSetting->m_strFileHost.c_str(), g_pSetting->m_strFileUrlPath.c_str(), pszFileName,
                    g_pSetting->m_nFilePort);
    if (!pHttpClient)
        return;

    m_DownloadList.push_back(pHttpClient);

    if (g_pSetting->m_bEnableDebug)
        Log(LOG_ERROR, "[Downloader]\t%s", XW2T(pszFileName, XENCODE_GBK).c_str());
}

// ------------------------------------------------------- downloads in flight

void XFileMgr::ProcessDownload()
{
    QZ_FUNCTION("XFileMgr::ProcessDownload");
    int64_t tNow = XOsTimeSeconds();
    std::list<XHttpClient*>::iterator it = m_DownloadList.begin();
    std::list<XHttpClient*>::iterator itNext;
    XHttpClient* pHttpClient = nullptr;

    while (it != m_DownloadList.end())
    {
        itNext = it;
        ++itNext;
        pHttpClient = *it;

        QZLOG_PROCESS_ERROR(!m_bCachePackageIOErrorFlag);

        if (pHttpClient->m_nSocket != XOS_INVALID_SOCKET && pHttpClient->Recv())
        {
            pHttpClient->m_tLastActive = XOsTimeSeconds();
            if (!pHttpClient->m_bHeaderProcessed)
                pHttpClient->ProcessFileHeader();
            else if (pHttpClient->IsComplete())
                pHttpClient->Close();
        }

        if (pHttpClient->IsComplete())
        {
            OnHttpClientComplete(pHttpClient);
            pHttpClient->Close();
            delete pHttpClient;
            m_DownloadList.erase(it);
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

        if (pHttpClient->m_nTryCount < DOWNLOAD_MAX_TRIES)
        {
            pHttpClient->Open();
        }
        else
        {
            if (g_pErrorReporter)
            {
                g_pErrorReporter->ReportHttpError(pHttpClient->m_strFileName.c_str(), pHttpClient->m_nRespondCode,
                                                  pHttpClient->m_strRedirectUrl.c_str());
            }
            OnFileFailed(pHttpClient->m_strFileName);
            pHttpClient->Close();
            delete pHttpClient;
            m_DownloadList.erase(it);
        }
        it = itNext;
    }

Exit0:
    return;
}

void XFileMgr::OnHttpClientComplete(XHttpClient* pHttpClient)
{
    QZ_FUNCTION("XFileMgr::OnHttpClientComplete");
    int bRetCode = 0;
    unsigned int uCrc = 0;
    const XIndexBlock* pBlock = GetStorableBlock(pHttpClient->m_strFileName.c_str());

    if (!pBlock)
        return;

    uCrc = QZ_CRC32(0, pHttpClient->m_pbyContent, pHttpClient->m_uContentLength);
    if (uCrc != pBlock->uCrc)
    {
        if (g_pErrorReporter)
            g_pErrorReporter->ReportCrcError(pHttpClient->m_strFileName.c_str());
        OnFileFailed(pHttpClient->m_strFileName);
        return;
    }

    bRetCode = WriteCachePackageFile(pHttpClient->m_strFileName.c_str(), (uint64_t)pBlock->uStamp,
                                     pHttpClient->m_pbyContent, pHttpClient->m_uContentLength);
    QZLOG_PROCESS_ERROR(bRetCode);

    // A file that had failed is in again: the check need not wait for it.
    if (m_FailedFileMap.erase(pHttpClient->m_strFileName))
        m_tNextCheckTime = 0;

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
    XFileTreeFolder* pRootFolder = nullptr;

    if (!m_IndexFileList.empty() || !m_PackageFileList.empty())
        return;
    {
        XOsLockGuard Guard(&m_RequestLock);
        bRequestsQueued = !m_RequestFileMap.empty();
    }
    if (bRequestsQueued)
        return;

    // Nothing can have changed for files that wait for their retry time.
    tNow = XOsTimeSeconds();
    if (tNow < m_tNextCheckTime)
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
            m_tNextCheckTime = tNow + FAILED_RETRY_FIRST_SECONDS;
            return;
        }
    }

    // The next walk is due when the first waiting file may be queued again.
    m_tNextCheckTime = 0;
    for (std::map<XWString, XFailedFile, XWStringLess>::iterator it = m_FailedFileMap.begin();
         it != m_FailedFileMap.end(); ++it)
    {
        if (it->second.tRetryTime > tNow && (m_tNextCheckTime == 0 || it->second.tRetryTime < m_tNextCheckTime))
            m_tNextCheckTime = it->second.tRetryTime;
    }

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
    XOsDeleteFile(g_pSetting->m_strIndexFile.c_str());
    MarkMiniClientDownloadComplete();
    g_pSetting->m_bExitFlag = 1;

Exit0:
    return;
}

int CheckFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XFileMgr* pFileMgr = (XFileMgr*)pvContext;
    const XIndexBlock* pBlock = pFileMgr->m_FileIndex.GetBlock(nFileIndex);
    int bPresent = 0;
    std::map<XWString, XFileMgr::XFailedFile, XWStringLess>::iterator itFailed;

    // A file without a block, or with a path that a lookup refuses, can never
    // be stored: it does not hold completion back.
    if (!pBlock || QZWcsLen(pszFullPath) > LOOKUP_PATH_MAX)
        return 1;

    {
        XOsLockGuard Guard(&pFileMgr->m_CachePackageLock);
        int nPackageIndex = pFileMgr->m_piCachePackage->FindFile(pszFullPath);
        if (nPackageIndex != -1 && (uint32_t)pFileMgr->m_piCachePackage->GetFileStamp(nPackageIndex) == pBlock->uStamp)
            bPresent = 1;
    }
    if (bPresent)
        return 1;

    if (!pFileMgr->m_FailedFileMap.empty())
    {
        itFailed = pFileMgr->m_FailedFileMap.find(pszFullPath);
        if (itFailed != pFileMgr->m_FailedFileMap.end() && itFailed->second.tRetryTime > XOsTimeSeconds())
        {
            pFileMgr->m_bWaitingFileSeen = 1;
            return 1;
        }
    }

    {
        XOsLockGuard Guard(&pFileMgr->m_RequestLock);
        pFileMgr->AddRequestCount(pszFullPath, 0);
    }
    return 1;
}

void MarkMiniClientDownloadComplete()
{
    QZ_FUNCTION("MarkMiniClientDownloadComplete");
    FILE* pFile = XOsOpenFile(QZW("miniclient.ini"), "w");

    QZLOG_PROCESS_ERROR(pFile);
    fputs(";Keep me here.\n", pFile);
    fclose(pFile);

Exit0:
    return;
}

void ReportDiskError()
{
    QZWCHAR wszMessage[1024];
    XWString strMessage;
    // The error number kept where the write or save failed: errno itself may
    // have changed since.
    int nErrorCode = g_pFileMgr ? g_pFileMgr->m_nCachePackageErrorCode : errno;

    if (nErrorCode == ENOSPC)
    {
        strMessage = XT2W(Translate(g_szTextDiskFull), XENCODE_GBK).c_str();
    }
    else
    {
        XT2W Format(Translate(g_szTextDiskWriteError), XENCODE_GBK);
        if (XWFormat(wszMessage, 1024, Format.c_str(), nErrorCode) > 0)
            strMessage = wszMessage;
    }

    {
        XT2W Caption(Translate(g_szTextErrorCaption), XENCODE_GBK);
        XOsMessageBox(strMessage.c_str(), Caption.c_str());
    }
    g_pSetting->m_bExitFlag = 1;
}

// ------------------------------------------------------------------ progress

namespace
{
struct XFileCount
{
    XFileMgr* pFileMgr;
    int nPresent;
    int nTotal;
};

int CountFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XFileCount* pCount = (XFileCount*)pvContext;
    const XIndexBlock* pBlock = pCount->pFileMgr->m_FileIndex.GetBlock(nFileIndex);
    IFilePackage* piCachePackage = pCount->pFileMgr->m_piCachePackage;
    int nPackageIndex = -1;

    if (!pBlock || QZWcsLen(pszFullPath) > LOOKUP_PATH_MAX)
        return 1;
    pCount->nTotal++;
    if (!piCachePackage)
        return 1;

    XOsLockGuard Guard(&pCount->pFileMgr->m_CachePackageLock);
    nPackageIndex = piCachePackage->FindFile(pszFullPath);
    if (nPackageIndex != -1 && (uint32_t)piCachePackage->GetFileStamp(nPackageIndex) == pBlock->uStamp)
        pCount->nPresent++;
    return 1;
}
} // namespace

void XFileMgr::CountFiles(int* pnPresent, int* pnTotal)
{
    XFileCount Count = {this, 0, 0};
    XFileTreeFolder* pRootFolder = m_FileIndex.m_RootFolder.GetFolder(QZW(""));

    if (pRootFolder)
        pRootFolder->Traverse(CountFileCallback, &Count, QZW(""));
    *pnPresent = Count.nPresent;
    *pnTotal = Count.nTotal;
}
