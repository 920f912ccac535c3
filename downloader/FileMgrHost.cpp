// The file manager's host side: the game's requests, preloads and
// exclusions, the walk of remote folders, and the reader over a file of the
// cache package.
#include "FileMgr.h"

#include <new>

#include "Downloader.h"
#include "ExceptionGuard.h"
#include "HttpNet.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "XOs.h"

// Gives the game a reader at once for a file stored with its index stamp, and otherwise queues the
// file for the worker's lanes. The request, preload and exclusion containers are shared with the
// worker, so they are touched under m_RequestLock, and names are normalized before they go in.
// Readers reach the package through XFileMgrLife on each call and hold a reference on it.
static int IsDebugEnabled()
{
    return g_pSetting && g_pSetting->m_bEnableDebug;
}

// ----------------------------------------------------------- host's side

IFileReader* XFileMgr::CreateRemoteFileReader(const QZWCHAR* pszFileName)
{
    int nPackageIndex = -1;
    const XIndexBlock* pBlock = FindIndexedBlock(pszFileName);

    // Not part of the downloadable set: nothing to record.
    if (!pBlock)
        return nullptr;

    // The availability rule, on the block just found.
    if (!m_CachePackage.IsStoredWithStamp(pszFileName, pBlock->uStamp))
    {
        // The caller gets null now and has to ask again once the file is stored.
        RequestFile(pszFileName);
        return nullptr;
    }

    nPackageIndex = m_CachePackage.FindFile(pszFileName);
    if (nPackageIndex == -1)
        return nullptr;

    // The reader starts with one reference, which is the caller's to release. Null also covers a
    // failed allocation.
    return new (std::nothrow) XPakFileReader(nPackageIndex, m_pLife);
}

void XFileMgr::RequestFile(const QZWCHAR* pszFileName)
{
    XWString strFileName(pszFileName);
    NormalizeFileName(strFileName);

    {
        XOsLockGuard Guard(&m_RequestLock);
        // AddRequestCount needs the lock held. Three misses before the worker's pass leave one
        // entry with count 3; a count above 0 marks a real miss.
        AddRequestCount(strFileName, 1);
    }
    // The worker starts it in its next pass instead of after its wait.
    HttpNetSignal();
}

void XFileMgr::PreloadFile(const QZWCHAR* pszFileName)
{
    XWString strFileName(pszFileName);
    NormalizeFileName(strFileName);

    {
        XOsLockGuard Guard(&m_RequestLock);
        // The worker takes names from the front, so preloads of A, B, C are tried as C, B, A.
        // Names outside the index are dropped there, not here.
        m_PreloadFileList.push_front(strFileName);
    }
    HttpNetSignal();
}

void XFileMgr::ClearPreloadList()
{
    if (IsDebugEnabled())
        Log(LOG_ERROR, "[Downloader] clear preload list");

    XOsLockGuard Guard(&m_RequestLock);
    m_PreloadFileList.clear();
}

// A name leaves the list when the worker handles it, so an empty list does not mean that the files
// have arrived.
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
    // The request and preload lanes drop an excluded name when they reach it; a download in flight
    // goes on.
    m_ExcludedFileSet.insert(strFileName);
}

// Requests dropped while their file was excluded do not come back; the game has to ask again.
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
    const XFileTreeFolder* pFolder = nullptr;

    if (!pszPath)
        pszPath = QZW("");

    pFolder = m_FileIndex.m_RootFolder.GetFolder(pszPath);
    if (!pFolder)
        return;

    // The path is also the prefix of the reported names: "data" gives "data/a.txt", an empty path
    // "a.txt". Context may live on the stack because the walk ends before this returns.
    pFolder->Traverse(RemoteDirAdapter, &Context, pszPath);
}

// ----------------------------------------------------------- the reader

XPakFileReader::XPakFileReader(int nPackageIndex, XFileMgrLife* pLife)
    : m_nPackageIndex(nPackageIndex), m_uPosition(0), m_lRefCount(1), m_pLife(pLife)
{
    m_pLife->AddRef();
}

XPakFileReader::~XPakFileReader()
{
    m_nPackageIndex = -1;
    m_pLife->Release();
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
    // Kept in a local because the member is gone after the delete.
    int32_t lRefCount = XOsInterlockedDecrement(&m_lRefCount);
    if (lRefCount == 0)
        delete this;
    return (ULONG)lRefCount;
}

int QZ_STDCALL XPakFileReader::GetSize(unsigned int* puSize)
try
{
    // A reader that the game keeps past XDownloader::Clear, or uses while it
    // runs, answers as a failed read (0) once the package is released,
    // instead of reaching a package that is gone, or another one.
    return m_pLife->Package().GetFileLength(puSize, m_nPackageIndex);
}
catch (...)
{
    LogCaughtException("XPakFileReader::GetSize");
    return 0;
}

unsigned int QZ_STDCALL XPakFileReader::Read(void* pvBuffer, unsigned int uSize)
try
{
    unsigned int uRead = m_pLife->Package().ReadFileData(pvBuffer, uSize, m_nPackageIndex, m_uPosition);

    // Advances by what was read, not by what was asked; a caught failure leaves the position
    // alone.
    m_uPosition += uRead;
    return uRead;
}
catch (...)
{
    LogCaughtException("XPakFileReader::Read");
    return 0;
}

int QZ_STDCALL XPakFileReader::Seek(unsigned int uPosition)
{
    unsigned int uSize = 0;

    if (!GetSize(&uSize))
        return 0;
    // The end itself is a valid position: with size 100, 100 is accepted, while 101 returns 0 and
    // moves nothing.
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
try
{
    return m_pLife->Package().GetFileStamp(m_nPackageIndex);
}
catch (...)
{
    LogCaughtException("XPakFileReader::GetStamp");
    return 0;
}
