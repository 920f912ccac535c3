// The file manager: set-up and tear-down, the availability rule, package
// writes and the periodic save, the host's requests and the file reader.
#include "FileMgr.h"

#include <new>

#include "Downloader.h"
#include "HttpClient.h"
#include "QZFailLog.h"
#include "QZPlatform.h"
#include "Setting.h"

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

    for (XHttpClient* pHttpClient : m_DownloadList)
        delete pHttpClient;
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
        m_bCachePackageIOErrorFlag = 1;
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
    ++m_RequestFileMap[strFileName];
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
