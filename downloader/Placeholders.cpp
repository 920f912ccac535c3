// Minimal stand-ins of the units that are still being written, so that the
// library links and its lifecycle runs. Each section goes as soon as its
// unit lands.
#define QZ_THIS_FILE "FileMgr.cpp"

#include "Downloader.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "QZFailLog.h"
#include "Setting.h"

// ---- XFileIndex placeholder (members of XFileMgr; FileIndex.cpp, FileTree.cpp)

XFileTreeFolder::XFileTreeFolder()
{
    bFolder = 1;
    pParent = nullptr;
    pszName = nullptr;
}

XFileTreeFolder::~XFileTreeFolder()
{
}

XFileIndex::XFileIndex()
{
}

XFileIndex::~XFileIndex()
{
}

// ---- XFileMgr placeholder (FileMgr.cpp)

XFileMgr::XFileMgr()
    : m_piCachePackage(nullptr), m_bCachePackageSaved(0), m_bCachePackageIOErrorFlag(0), m_tNextSaveTime(0)
{
    XOsInitCriticalSection(&m_CachePackageLock, 4000);
    XOsInitCriticalSection(&m_RequestLock, 4000);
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

    // The index must exist, as the real first step (loading it) requires.
    nRetCode = XOsPathFileExists(g_pSetting->m_strIndexFile.c_str());
    QZLOG_PROCESS_ERROR(nRetCode);

    nResult = 1;
Exit0:
    return nResult;
}

void XFileMgr::Clear()
{
}

void XFileMgr::SaveCachePackage()
{
}

IFileReader* XFileMgr::CreateRemoteFileReader(const QZWCHAR* pszFileName)
{
    return nullptr;
}

void XFileMgr::TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback, void* pvContext,
                                 int nReserved)
{
}

void XFileMgr::PreloadFile(const QZWCHAR* pszFileName)
{
}

void XFileMgr::ClearPreloadList()
{
}

int XFileMgr::IsPreloadListEmpty()
{
    return 1;
}

void XFileMgr::ExcludeFile(const QZWCHAR* pszFileName)
{
}

void XFileMgr::ClearExcludedList()
{
}

void XFileMgr::ProcessRequestList()
{
}

void XFileMgr::ProcessPreloadList()
{
}

void XFileMgr::ProcessIdleDownload()
{
}

void XFileMgr::ProcessDownload()
{
}

void XFileMgr::CheckDownloadComplete()
{
}

void ReportDiskError()
{
}

// ---- XErrorReporter placeholder (ErrorReporter.cpp)

XErrorReporter::XErrorReporter() : m_pHttpClient(nullptr), m_tLastReportTime(0)
{
    m_wszReason[0] = 0;
}

XErrorReporter::~XErrorReporter()
{
}

int XErrorReporter::Setup()
{
    return 1;
}

void XErrorReporter::Process()
{
}
