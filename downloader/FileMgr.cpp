// The file manager's life and its package: set-up and tear-down, the
// availability rule, package writes and the periodic save, and the count of
// files present. The host's side is in FileMgrHost.cpp, the worker's in
// FileMgrWorker.cpp.
#include "FileMgr.h"

#include <errno.h>

#include <atomic>

#include "Downloader.h"
#include "HttpClient.h"
#include "QZFailLog.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "XOs.h"

// Failure logs name the unit, whichever of its files holds the check.
#define QZ_THIS_FILE "FileMgr.cpp"

// Critical sections spin this often before they sleep.
#define FILEMGR_LOCK_SPIN_COUNT 4000
// Seconds that must pass after a save before the next one.
#define CACHE_PACKAGE_SAVE_INTERVAL 30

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

static std::atomic<uint32_t> s_uLastFileMgrInstance(0);

XFileMgr::XFileMgr()
    : m_piCachePackage(nullptr),
      m_piPackageSave(nullptr),
      // Nothing to save until set-up has opened the package.
      m_bCachePackageSaved(1),
      m_bCachePackageIOErrorFlag(0),
      m_tNextSaveTime(0),
      m_bNetStarted(0),
      m_bNetHeld(0),
      m_uInstance(++s_uLastFileMgrInstance)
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
    const XFileTreeFolder* pRootFolder = nullptr;

    nRetCode = m_FileIndex.Load(g_pSetting->m_strIndexFile.c_str());
    QZLOG_PROCESS_ERROR(nRetCode);

    m_piCachePackage = CreateFilePackInterface();
    QZLOG_PROCESS_ERROR(m_piCachePackage);

    {
        XOsLockGuard Guard(&m_CachePackageLock);
        nRetCode = m_piCachePackage->OpenPackage(g_pSetting->m_strCacheIndexFile.c_str());
        // The maker's package has no two-step save: it saves in one call.
        if (nRetCode && m_piCachePackage->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&m_piPackageSave) != 0)
            m_piPackageSave = nullptr;
    }
    QZLOG_PROCESS_ERROR(nRetCode);

    // Opening replays what was written after the last save (before a kill
    // or a failed save), and nothing tells whether it did: save now, which
    // returns at once when nothing changed. If it fails, the changes count
    // as unsaved and the periodic save tries again.
    {
        XOsLockGuard Guard(&m_CachePackageLock);
        m_bCachePackageSaved = m_piCachePackage->SavePackage() ? 1 : 0;
    }
    if (!m_bCachePackageSaved)
        QZLOG_FAILED("m_bCachePackageSaved");
    FindCacheStream();

    m_PackageFileList.clear();
    {
        XOsLockGuard Guard(&m_CachePackageLock);
        m_piCachePackage->EnumFiles(CollectFileCallback, &m_PackageFileList, 0);
    }

    m_IndexFileList.clear();
    pRootFolder = m_FileIndex.m_RootFolder.GetFolder(QZW(""));
    if (pRootFolder)
        pRootFolder->Traverse(CollectFileCallback, &m_IndexFileList, QZW(""));

    // The only walk of the counts: from here on every change keeps them.
    {
        int nPresent = 0;
        int nTotal = 0;
        CountFilesByWalk(this, &nPresent, &nTotal);
        m_nPresentFiles = nPresent;
        m_nStorableFiles = nTotal;
    }

    if (!XOsNetStartup())
        goto Exit0;
    m_bNetStarted = 1;
    // The resolver's answers and the kept connections last for the run.
    if (!HttpNetAcquire())
        goto Exit0;
    m_bNetHeld = 1;

    m_tNextSaveTime = XOsTimeSeconds() + CACHE_PACKAGE_SAVE_INTERVAL;
    nResult = 1;
Exit0:
    return nResult;
}

void XFileMgr::Clear()
{
    // Clients first: each holds the shared part, whose last release closes
    // the kept connections and leaves hung lookups behind at once.
    for (XHttpClient* pHttpClient : m_DownloadList)
        delete pHttpClient;
    m_DownloadList.clear();
    if (m_bNetHeld)
    {
        HttpNetRelease();
        m_bNetHeld = 0;
    }

    if (m_bNetStarted)
    {
        XOsNetCleanup();
        m_bNetStarted = 0;
    }

    // First, while the package is there: a body streaming into it ends
    // with its client, and leaves nothing.
    for (XHttpClient* pHttpClient : m_DownloadList)
        delete pHttpClient;
    m_DownloadList.clear();

    // The last changes are saved whatever the interval: the game may exit
    // right after a download arrived. A package that never opened has none.
    if (m_piCachePackage)
        SaveCachePackageAtTearDown();

    m_tNextSaveTime = 0;

    ReleaseCacheStream();
    if (m_piCachePackage)
    {
        XOsLockGuard Guard(&m_CachePackageLock);
        if (m_piPackageSave)
            m_piPackageSave->Release();
        m_piPackageSave = nullptr;
        m_piCachePackage->Release();
        m_piCachePackage = nullptr;
    }
}

// ------------------------------------------------------------- the package

int XFileMgr::IsFileAvailable(const QZWCHAR* pszFileName)
{
    QZ_FUNCTION("XFileMgr::IsFileAvailable");
    int nResult = 0;
    int nFileIndex = INVALID_FILE_INDEX;
    const XIndexBlock* pBlock = nullptr;
    const XFileTreeFile* pFileNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);

    if (pFileNode)
        nFileIndex = pFileNode->nFileIndex;
    // A node pointing outside the block table has no block either.
    pBlock = m_FileIndex.GetBlock(nFileIndex);
    if (!pBlock)
        nFileIndex = INVALID_FILE_INDEX;
    QZLOG_PROCESS_ERROR(nFileIndex != INVALID_FILE_INDEX);

    nResult = IsStoredWithStamp(pszFileName, pBlock->uStamp);
Exit0:
    return nResult;
}

int XFileMgr::IsStoredWithStamp(const QZWCHAR* pszFileName, uint32_t uStamp)
{
    // A set-up that failed half way may have loaded part of the tree but
    // never created the package.
    if (!m_piCachePackage)
        return 0;

    // One hold for both calls: a write between them could replace the file.
    XOsLockGuard Guard(&m_CachePackageLock);
    return IsStoredWithStampLocked(pszFileName, uStamp);
}

int XFileMgr::IsStoredWithStampLocked(const QZWCHAR* pszFileName, uint32_t uStamp)
{
    int nPackageIndex = m_piCachePackage->FindFile(pszFileName);

    if (nPackageIndex == -1)
        return 0;
    // The package keeps 64-bit stamps; the index has 32 bits of them.
    return (uint32_t)m_piCachePackage->GetFileStamp(nPackageIndex) == uStamp;
}

void XFileMgr::CountChange(int bWasPresent, int bIsPresent)
{
    if (bIsPresent && !bWasPresent)
        m_nPresentFiles.fetch_add(1);
    else if (bWasPresent && !bIsPresent)
        m_nPresentFiles.fetch_sub(1);
}

const XIndexBlock* XFileMgr::GetStorableBlock(const QZWCHAR* pszFileName)
{
    const XFileTreeFile* pNode = nullptr;

    // Checked first: a lookup logs a path that is too long.
    if (QZWcsLen(pszFileName) > MAX_LOOKUP_PATH)
        return nullptr;
    pNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);
    if (!pNode)
        return nullptr;
    return m_FileIndex.GetBlock(pNode->nFileIndex);
}

int XFileMgr::WriteCachePackageFile(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                    unsigned int uLength)
{
    int nRetCode = 0;
    int nErrorCode = 0;
    int bWasPresent = 0;
    const XIndexBlock* pBlock = GetStorableBlock(pszFileName);
    XOsLockGuard Guard(&m_CachePackageLock);

    if (pBlock)
        bWasPresent = IsStoredWithStampLocked(pszFileName, pBlock->uStamp);
    nRetCode = m_piCachePackage->WriteFileData(pszFileName, uStamp, pvData, uLength);
    // Kept for the disk error message: errno may change before it shows.
    nErrorCode = errno;
    FinishStore(pszFileName, pBlock, bWasPresent, nRetCode, nErrorCode);
    return nRetCode;
}

void XFileMgr::FinishStore(const QZWCHAR* pszFileName, const XIndexBlock* pBlock, int bWasPresent, int nRetCode,
                           int nErrorCode)
{
    // Asked again rather than derived: a failed write may have changed the
    // file as well.
    if (pBlock)
        CountChange(bWasPresent, IsStoredWithStampLocked(pszFileName, pBlock->uStamp));
    if (nRetCode)
        m_bCachePackageSaved = 0;
    else
    {
        m_nCachePackageErrorCode = nErrorCode;
        m_bCachePackageIOErrorFlag = 1;
    }
}

int XFileMgr::DeleteCachePackageFile(const QZWCHAR* pszFileName)
{
    int nRetCode = 0;
    int bWasPresent = 0;
    const XIndexBlock* pBlock = GetStorableBlock(pszFileName);
    XOsLockGuard Guard(&m_CachePackageLock);

    if (pBlock)
        bWasPresent = IsStoredWithStampLocked(pszFileName, pBlock->uStamp);
    nRetCode = m_piCachePackage->RemoveFile(pszFileName);
    if (pBlock)
        CountChange(bWasPresent, IsStoredWithStampLocked(pszFileName, pBlock->uStamp));
    if (nRetCode)
        m_bCachePackageSaved = 0;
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

    // The long part (flushing, the copy of a compaction) without the lock,
    // so that the game's reads go on meanwhile: only this thread changes
    // the package, and it is here. Its failures show in the save below.
    if (m_piPackageSave)
        m_piPackageSave->PrepareSave();

    {
        XOsLockGuard Guard(&m_CachePackageLock);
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
    }
Exit0:
    return;
}

// One last try, also after a failed write or save: the package's state
// stays whole after either, and the disk may have room again.
void XFileMgr::SaveCachePackageAtTearDown()
{
    QZ_FUNCTION("XFileMgr::Clear");
    int nRetCode = 0;

    if (m_bCachePackageSaved)
        return;
    {
        XOsLockGuard Guard(&m_CachePackageLock);
        nRetCode = m_piCachePackage->SavePackage();
    }
    QZLOG_PROCESS_ERROR(nRetCode);
    m_bCachePackageSaved = 1;
Exit0:
    return;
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
    const XIndexBlock* pBlock = pCount->pFileMgr->GetStorableBlock(pszFullPath);

    if (!pBlock)
        return 1;
    pCount->nTotal++;
    if (pCount->pFileMgr->IsStoredWithStamp(pszFullPath, pBlock->uStamp))
        pCount->nPresent++;
    return 1;
}
} // namespace

void CountFilesByWalk(XFileMgr* pFileMgr, int* pnPresent, int* pnTotal)
{
    XFileCount Count = {pFileMgr, 0, 0};
    const XFileTreeFolder* pRootFolder = pFileMgr->m_FileIndex.m_RootFolder.GetFolder(QZW(""));

    if (pRootFolder)
        pRootFolder->Traverse(CountFileCallback, &Count, QZW(""));
    *pnPresent = Count.nPresent;
    *pnTotal = Count.nTotal;
}

void XFileMgr::CountFiles(int* pnPresent, int* pnTotal)
{
    *pnPresent = m_nPresentFiles.load();
    *pnTotal = m_nStorableFiles.load();
}
