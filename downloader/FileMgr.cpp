// The file manager's life: set-up and tear-down, the availability rule and
// the lookups of the index, package writes and the periodic save, and the
// count of files present. The host's side is in FileMgrHost.cpp, the
// worker's in FileMgrWorker.cpp, the package's calls in CachePackage.cpp.
#include "FileMgr.h"

#include "Downloader.h"
#include "HttpNet.h"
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

XFileMgr::XFileMgr()
    : m_pLife(new XFileMgrLife()),
      m_CachePackage(m_pLife->Package()),
      m_bCachePackageSaved(m_CachePackage.GetSavedFlag()),
      m_bCachePackageIOErrorFlag(m_CachePackage.GetIOErrorFlag()),
      m_tNextSaveTime(0), m_bNetStarted(0), m_bNetHeld(0)
{
    XOsInitCriticalSection(&m_RequestLock, FILEMGR_LOCK_SPIN_COUNT);
}

XFileMgr::~XFileMgr()
{
    // Clear releases the package's interfaces: the readers that the game
    // keeps answer 0 from then on, and hold what is left of the package.
    Clear();
    XOsDeleteCriticalSection(&m_RequestLock);
    m_pLife->Release();
}

int XFileMgr::Setup()
{
    QZ_FUNCTION("XFileMgr::Setup");
    int nResult = 0;
    int nRetCode = 0;
    const XFileTreeFolder* pRootFolder = nullptr;

    nRetCode = m_FileIndex.Load(g_pSetting->m_strIndexFile.c_str());
    QZLOG_PROCESS_ERROR(nRetCode);

    if (!m_CachePackage.Create())
    {
        QZLOG_FAILED("m_piCachePackage");
        goto Exit0;
    }

    nRetCode = m_CachePackage.Open(g_pSetting->m_strCacheIndexFile.c_str());
    QZLOG_PROCESS_ERROR(nRetCode);

    // Opening replays what was written after the last save (before a kill
    // or a failed save), and nothing tells whether it did: save now, which
    // returns at once when nothing changed. If it fails, the changes count
    // as unsaved and the periodic save tries again.
    if (!m_CachePackage.SaveNow())
        QZLOG_FAILED("m_bCachePackageSaved");
    m_CachePackage.FindStream();

    m_PackageFileList.clear();
    m_CachePackage.EnumFiles(CollectFileCallback, &m_PackageFileList);

    m_IndexFileList.clear();
    pRootFolder = m_FileIndex.m_RootFolder.GetFolder(QZW(""));
    if (pRootFolder)
        pRootFolder->Traverse(CollectFileCallback, &m_IndexFileList, QZW(""));

    // The only walk of the counts: from here on every change keeps them.
    {
        int nPresent = 0;
        int nTotal = 0;
        CountFilesByWalk(&nPresent, &nTotal);
        m_CachePackage.SetCounts(nPresent, nTotal);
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
    // Downloads first, while the package is there: a body streaming into it
    // ends with its client and leaves nothing. Each client holds the shared
    // part, whose last release closes the kept connections and leaves hung
    // lookups behind at once.
    for (XDownload* pDownload : m_DownloadList)
        delete pDownload;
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

    // The last changes are saved whatever the interval: the game may exit
    // right after a download arrived. A package that never opened has none.
    if (m_CachePackage.IsCreated())
        SaveCachePackageAtTearDown();

    m_tNextSaveTime = 0;

    m_CachePackage.Release();
}

// ------------------------------------------------------- lookups of the index

const XIndexBlock* XFileMgr::FindIndexedBlock(const QZWCHAR* pszFileName) const
{
    const XFileTreeFile* pNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);

    // A node pointing outside the block table has no block either.
    return pNode ? m_FileIndex.GetBlock(pNode->nFileIndex) : nullptr;
}

const XIndexBlock* XFileMgr::FindStorableBlock(const QZWCHAR* pszFileName) const
{
    // Checked first: a lookup logs a path that is too long.
    if (QZWcsLen(pszFileName) > MAX_LOOKUP_PATH)
        return nullptr;
    return FindIndexedBlock(pszFileName);
}

int XFileMgr::IsIndexedName(const QZWCHAR* pszFileName) const
{
    const XFileTreeFile* pNode = m_FileIndex.m_RootFolder.GetFileNode(pszFileName);

    return pNode && pNode->nFileIndex != INVALID_FILE_INDEX;
}

// ------------------------------------------------------------- the package

int XFileMgr::IsFileAvailable(const QZWCHAR* pszFileName)
{
    QZ_FUNCTION("XFileMgr::IsFileAvailable");
    int nResult = 0;
    const XIndexBlock* pBlock = FindIndexedBlock(pszFileName);

    // No node, or one without a block: the rule's text says it as it reads.
    if (!pBlock)
    {
        QZLOG_FAILED("nFileIndex != INVALID_FILE_INDEX");
        goto Exit0;
    }

    nResult = m_CachePackage.IsStoredWithStamp(pszFileName, pBlock->uStamp);
Exit0:
    return nResult;
}

int XFileMgr::WriteCachePackageFile(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                    unsigned int uLength)
{
    return m_CachePackage.Write(pszFileName, FindStorableBlock(pszFileName), uStamp, pvData, uLength);
}

int XFileMgr::DeleteCachePackageFile(const QZWCHAR* pszFileName)
{
    return m_CachePackage.Remove(pszFileName, FindStorableBlock(pszFileName));
}

void XFileMgr::SaveCachePackage()
{
    SaveCachePackageIfDue(0);
}

void XFileMgr::SaveCachePackageIfDue(int bIgnoreInterval)
{
    QZ_FUNCTION_AS("XFileMgr::SaveCachePackage");
    int64_t tNow = 0;

    QZLOG_PROCESS_ERROR(!m_bCachePackageIOErrorFlag);

    tNow = XOsTimeSeconds();
    if (m_bCachePackageSaved)
        goto Exit0;
    if (!bIgnoreInterval && tNow <= m_tNextSaveTime)
        goto Exit0;

    if (m_CachePackage.SaveInTwoSteps())
        m_tNextSaveTime = tNow + CACHE_PACKAGE_SAVE_INTERVAL;
Exit0:
    return;
}

// One last try, also after a failed write or save: the package's state
// stays whole after either, and the disk may have room again.
void XFileMgr::SaveCachePackageAtTearDown()
{
    QZ_FUNCTION_AS("XFileMgr::Clear");
    int nRetCode = 0;

    if (m_bCachePackageSaved)
        return;
    nRetCode = m_CachePackage.SaveNow();
    QZLOG_PROCESS_ERROR(nRetCode);
Exit0:
    return;
}

// ------------------------------------------------------------------ progress

namespace
{
struct XFileCount
{
    XFileMgr* pFileMgr;
    XCachePackage* pPackage;
    int nPresent;
    int nTotal;
};
} // namespace

int XFileMgr::CountFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex,
                                void* pvContext)
{
    XFileCount* pCount = (XFileCount*)pvContext;
    const XIndexBlock* pBlock = pCount->pFileMgr->FindStorableBlock(pszFullPath);

    if (!pBlock)
        return 1;
    pCount->nTotal++;
    if (pCount->pPackage->IsStoredWithStamp(pszFullPath, pBlock->uStamp))
        pCount->nPresent++;
    return 1;
}

void XFileMgr::CountFilesByWalk(int* pnPresent, int* pnTotal)
{
    XFileCount Count = {this, &m_CachePackage, 0, 0};
    const XFileTreeFolder* pRootFolder = m_FileIndex.m_RootFolder.GetFolder(QZW(""));

    if (pRootFolder)
        pRootFolder->Traverse(CountFileCallback, &Count, QZW(""));
    *pnPresent = Count.nPresent;
    *pnTotal = Count.nTotal;
}

void XFileMgr::CountFiles(int* pnPresent, int* pnTotal)
{
    m_CachePackage.GetCounts(pnPresent, pnTotal);
}
