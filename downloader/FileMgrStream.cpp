// The file manager's streamed bodies: a body too large for the buffer of
// its client goes into the cache package piece by piece, through the
// package's IFilePackageStream, and is stored by the commit once its CRC32
// matches the index. Each call holds the package lock for one piece only,
// so the game's reads go on between the pieces.
#include "FileMgr.h"

#include <errno.h>

#include "QZFailLog.h"
#include "IFilePackageStream.h"
#include "QZPlatform.h"

// Failure logs name the unit, whichever of its files holds the check.
#define QZ_THIS_FILE "FileMgr.cpp"

int XCacheBodySink::BeginBody(XHttpClient* pClient, unsigned int uLength)
{
    return m_pFileMgr->BeginCacheStream(pClient, uLength);
}

int XCacheBodySink::WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize)
{
    return m_pFileMgr->WriteCacheStream(pClient, pbyData, uSize);
}

void XCacheBodySink::AbortBody(XHttpClient* pClient)
{
    m_pFileMgr->AbortCacheStream(pClient);
}

void XFileMgr::FindCacheStream()
{
    void* pvStream = nullptr;

    ReleaseCacheStream();
    XOsLockGuard Guard(&m_CachePackageLock);
    // The maker's package answers no such query.
    if (m_piCachePackage && m_piCachePackage->QueryInterface(IID_IFilePackageStream, &pvStream) == 0 && pvStream)
        m_piCacheStream = (IFilePackageStream*)pvStream;
}

void XFileMgr::ReleaseCacheStream()
{
    XOsLockGuard Guard(&m_CachePackageLock);
    if (m_piCacheStream)
    {
        m_piCacheStream->Release();
        m_piCacheStream = nullptr;
    }
}

int XFileMgr::BeginCacheStream(XHttpClient* pHttpClient, unsigned int uLength)
{
    QZ_FUNCTION("XFileMgr::BeginCacheStream");
    int nResult = 0;
    int nStream = 0;
    const XIndexBlock* pBlock = GetStorableBlock(pHttpClient->m_strFileName.c_str());

    QZLOG_PROCESS_ERROR(pBlock);
    {
        XOsLockGuard Guard(&m_CachePackageLock);
        QZLOG_PROCESS_ERROR(m_piCacheStream);
        nStream = m_piCacheStream->BeginFile(pHttpClient->m_strFileName.c_str(), (uint64_t)pBlock->uStamp, uLength);
        if (!nStream)
        {
            m_nCachePackageErrorCode = errno;
            m_bCachePackageIOErrorFlag = 1;
        }
    }
    QZLOG_PROCESS_ERROR(nStream);

    pHttpClient->m_nBodyHandle = nStream;
    nResult = 1;
Exit0:
    return nResult;
}

int XFileMgr::WriteCacheStream(XHttpClient* pHttpClient, const unsigned char* pbyData, unsigned int uSize)
{
    QZ_FUNCTION("XFileMgr::WriteCacheStream");
    int nRetCode = 0;

    QZLOG_PROCESS_ERROR(pHttpClient->m_nBodyHandle);
    {
        XOsLockGuard Guard(&m_CachePackageLock);
        nRetCode = m_piCacheStream->AppendFileData(pHttpClient->m_nBodyHandle, pbyData, uSize);
        if (!nRetCode)
        {
            // The package has ended the stream.
            pHttpClient->m_nBodyHandle = 0;
            m_nCachePackageErrorCode = errno;
            m_bCachePackageIOErrorFlag = 1;
        }
    }
    QZLOG_PROCESS_ERROR(nRetCode);
Exit0:
    return nRetCode;
}

int XFileMgr::GetCacheStreamCrc(XHttpClient* pHttpClient, unsigned int* puCrc)
{
    int nRetCode = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    if (pHttpClient->m_nBodyHandle && m_piCacheStream)
        nRetCode = m_piCacheStream->GetFileCrc(pHttpClient->m_nBodyHandle, puCrc);
    if (!nRetCode)
    {
        m_nCachePackageErrorCode = errno;
        m_bCachePackageIOErrorFlag = 1;
    }
    return nRetCode;
}

int XFileMgr::CommitCacheStream(XHttpClient* pHttpClient)
{
    int nRetCode = 0;
    int nErrorCode = 0;
    int bWasPresent = 0;
    const QZWCHAR* pszFileName = pHttpClient->m_strFileName.c_str();
    const XIndexBlock* pBlock = GetStorableBlock(pszFileName);
    XOsLockGuard Guard(&m_CachePackageLock);

    if (pBlock)
        bWasPresent = IsStoredWithStampLocked(pszFileName, pBlock->uStamp);
    if (pHttpClient->m_nBodyHandle && m_piCacheStream)
        nRetCode = m_piCacheStream->CommitFile(pHttpClient->m_nBodyHandle);
    // Kept for the disk error message: errno may change before it shows.
    nErrorCode = errno;
    // Stored or not, the stream has ended.
    pHttpClient->m_nBodyHandle = 0;
    // The kept counts and the flags follow the commit as a whole write.
    FinishStore(pszFileName, pBlock, bWasPresent, nRetCode, nErrorCode);
    return nRetCode;
}

void XFileMgr::AbortCacheStream(XHttpClient* pHttpClient)
{
    if (!pHttpClient->m_nBodyHandle)
        return;
    XOsLockGuard Guard(&m_CachePackageLock);
    if (m_piCacheStream)
        m_piCacheStream->AbortFile(pHttpClient->m_nBodyHandle);
    pHttpClient->m_nBodyHandle = 0;
}
