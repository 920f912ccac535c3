// The file manager's cache package: every call into it, each under the
// package lock, and the flags and counts that follow the calls.
#include "CachePackage.h"

#include <errno.h>

#include "IFilePackageStream.h"
#include "QZFailLog.h"
#include "QZPlatform.h"

// Failure logs name the unit, whichever of its files holds the check.
#define QZ_THIS_FILE "FileMgr.cpp"

// Critical sections spin this often before they sleep.
#define CACHE_PACKAGE_LOCK_SPIN_COUNT 4000

XCachePackage::XCachePackage()
    : m_piCachePackage(nullptr),
      m_piPackageSave(nullptr),
      m_piCacheStream(nullptr),
      // Nothing to save until set-up has opened the package.
      m_bCachePackageSaved(1),
      m_bCachePackageIOErrorFlag(0),
      m_nCachePackageErrorCode(0)
{
    XOsInitCriticalSection(&m_CachePackageLock, CACHE_PACKAGE_LOCK_SPIN_COUNT);
}

XCachePackage::~XCachePackage()
{
    Release();
    XOsDeleteCriticalSection(&m_CachePackageLock);
}

// ------------------------------------------------------------------ life

int XCachePackage::Create()
{
    m_piCachePackage = CreateFilePackInterface();
    return m_piCachePackage != nullptr;
}

int XCachePackage::Open(const QZWCHAR* pszCacheIndexFile)
{
    int nRetCode = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    nRetCode = m_piCachePackage->OpenPackage(pszCacheIndexFile);
    // The maker's package has no two-step save: it saves in one call.
    if (nRetCode && m_piCachePackage->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&m_piPackageSave) != 0)
        m_piPackageSave = nullptr;
    return nRetCode;
}

int XCachePackage::SaveNow()
{
    XOsLockGuard Guard(&m_CachePackageLock);
    m_bCachePackageSaved = m_piCachePackage->SavePackage() ? 1 : 0;
    return m_bCachePackageSaved;
}

void XCachePackage::FindStream()
{
    void* pvStream = nullptr;

    ReleaseStream();
    XOsLockGuard Guard(&m_CachePackageLock);
    // The maker's package answers no such query.
    if (m_piCachePackage && m_piCachePackage->QueryInterface(IID_IFilePackageStream, &pvStream) == 0 && pvStream)
        m_piCacheStream = (IFilePackageStream*)pvStream;
}

void XCachePackage::ReleaseStream()
{
    XOsLockGuard Guard(&m_CachePackageLock);
    if (m_piCacheStream)
    {
        m_piCacheStream->Release();
        m_piCacheStream = nullptr;
    }
}

void XCachePackage::Release()
{
    ReleaseStream();
    if (!m_piCachePackage)
        return;
    XOsLockGuard Guard(&m_CachePackageLock);
    if (m_piPackageSave)
        m_piPackageSave->Release();
    m_piPackageSave = nullptr;
    m_piCachePackage->Release();
    m_piCachePackage = nullptr;
}

// ------------------------------------------------------------------ files

void XCachePackage::EnumFiles(int (*pfnCallback)(const QZWCHAR*, const QZWCHAR*, int, void*), void* pvContext)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    m_piCachePackage->EnumFiles(pfnCallback, pvContext, 0);
}

int XCachePackage::FindFile(const QZWCHAR* pszFileName)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    return m_piCachePackage ? m_piCachePackage->FindFile(pszFileName) : -1;
}

int XCachePackage::IsStoredWithStamp(const QZWCHAR* pszFileName, uint32_t uStamp)
{
    // One hold for both calls: a write between them could replace the file.
    XOsLockGuard Guard(&m_CachePackageLock);
    // A set-up that failed half way may have loaded part of the tree but
    // never created the package; tear-down releases it under the lock.
    if (!m_piCachePackage)
        return 0;
    return IsStoredWithStampLocked(pszFileName, uStamp);
}

int XCachePackage::IsStoredWithStampLocked(const QZWCHAR* pszFileName, uint32_t uStamp)
{
    int nPackageIndex = m_piCachePackage->FindFile(pszFileName);

    if (nPackageIndex == -1)
        return 0;
    // The package keeps 64-bit stamps; the index has 32 bits of them.
    return (uint32_t)m_piCachePackage->GetFileStamp(nPackageIndex) == uStamp;
}

void XCachePackage::CountChange(int bWasPresent, int bIsPresent)
{
    if (bIsPresent && !bWasPresent)
        m_nPresentFiles.fetch_add(1);
    else if (bWasPresent && !bIsPresent)
        m_nPresentFiles.fetch_sub(1);
}

void XCachePackage::NoteDiskError(int nErrorCode)
{
    m_nCachePackageErrorCode = nErrorCode;
    m_bCachePackageIOErrorFlag = 1;
}

int XCachePackage::Write(const QZWCHAR* pszFileName, const XIndexBlock* pBlock, uint64_t uStamp,
                         const void* pvData, unsigned int uLength)
{
    int nRetCode = 0;
    int nErrorCode = 0;
    int bWasPresent = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    if (pBlock)
        bWasPresent = IsStoredWithStampLocked(pszFileName, pBlock->uStamp);
    nRetCode = m_piCachePackage->WriteFileData(pszFileName, uStamp, pvData, uLength);
    // Kept for the disk error message: errno may change before it shows.
    nErrorCode = errno;
    FinishStore(pszFileName, pBlock, bWasPresent, nRetCode, nErrorCode);
    return nRetCode;
}

void XCachePackage::FinishStore(const QZWCHAR* pszFileName, const XIndexBlock* pBlock, int bWasPresent,
                                int nRetCode, int nErrorCode)
{
    // Asked again rather than derived: a failed write may have changed the
    // file as well.
    if (pBlock)
        CountChange(bWasPresent, IsStoredWithStampLocked(pszFileName, pBlock->uStamp));
    if (nRetCode)
        m_bCachePackageSaved = 0;
    else
        NoteDiskError(nErrorCode);
}

int XCachePackage::Remove(const QZWCHAR* pszFileName, const XIndexBlock* pBlock)
{
    int nRetCode = 0;
    int bWasPresent = 0;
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

// ---------------------------------------------------------------- streams

int XCachePackage::BeginStream(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int uLength)
{
    int nStream = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    if (!m_piCacheStream)
        return 0;
    // No byte of the body has arrived yet: a begin that fails ends the
    // attempt, and is no disk error.
    nStream = m_piCacheStream->BeginFile(pszFileName, uStamp, uLength);
    return nStream;
}

int XCachePackage::AppendStream(int nStream, const unsigned char* pbyData, unsigned int uSize)
{
    int nRetCode = 0;
    unsigned int uCrc = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    // A stream that the package ended to give its unfilled place to another
    // write takes no bytes: the attempt fails, and no write did.
    if (!m_piCacheStream->GetFileCrc(nStream, &uCrc))
        return 0;
    nRetCode = m_piCacheStream->AppendFileData(nStream, pbyData, uSize);
    // The package has ended the stream.
    if (!nRetCode)
        NoteDiskError(errno);
    return nRetCode;
}

int XCachePackage::GetStreamCrc(int nStream, unsigned int* puCrc)
{
    int nRetCode = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    if (nStream && m_piCacheStream)
        nRetCode = m_piCacheStream->GetFileCrc(nStream, puCrc);
    if (!nRetCode)
        NoteDiskError(errno);
    return nRetCode;
}

int XCachePackage::CommitStream(int nStream, const QZWCHAR* pszFileName, const XIndexBlock* pBlock)
{
    int nRetCode = 0;
    int nErrorCode = 0;
    int bWasPresent = 0;
    XOsLockGuard Guard(&m_CachePackageLock);

    if (pBlock)
        bWasPresent = IsStoredWithStampLocked(pszFileName, pBlock->uStamp);
    if (nStream && m_piCacheStream)
        nRetCode = m_piCacheStream->CommitFile(nStream);
    // Kept for the disk error message: errno may change before it shows.
    nErrorCode = errno;
    // The kept count and the flags follow the commit as a whole write.
    FinishStore(pszFileName, pBlock, bWasPresent, nRetCode, nErrorCode);
    return nRetCode;
}

void XCachePackage::AbortStream(int nStream)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    if (m_piCacheStream)
        m_piCacheStream->AbortFile(nStream);
}

void XCachePackage::ParkStream(int nStream)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    if (m_piCacheStream)
        m_piCacheStream->ParkFile(nStream);
}

int XCachePackage::ResumeStream(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int* puLength,
                                unsigned int* puWritten)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    // Nothing to resume: the file is fetched whole, as if none had come.
    if (!m_piCacheStream)
        return 0;
    return m_piCacheStream->ResumeFile(pszFileName, uStamp, puLength, puWritten);
}

int XCachePackage::CatchUpStream(int nStream, unsigned int uMaxBytes, int* pbDone)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    // The game's reads wait for one step at most.
    if (!m_piCacheStream)
        return 0;
    return m_piCacheStream->CatchUpCrc(nStream, uMaxBytes, pbDone);
}

// ------------------------------------------------------------------- save

int XCachePackage::SaveInTwoSteps()
{
    int nRetCode = 0;

    // Its failures show in the save below.
    if (m_piPackageSave)
        m_piPackageSave->PrepareSave();

    XOsLockGuard Guard(&m_CachePackageLock);
    nRetCode = m_piCachePackage->SavePackage();
    if (nRetCode)
        m_bCachePackageSaved = 1;
    else
        NoteDiskError(errno);
    return nRetCode;
}

// -------------------------------------------------------------- the reader

int XCachePackage::GetFileLength(unsigned int* puSize, int nPackageIndex)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    return m_piCachePackage ? m_piCachePackage->GetFileLength(puSize, nPackageIndex) : 0;
}

unsigned int XCachePackage::ReadFileData(void* pvBuffer, unsigned int uSize, int nPackageIndex,
                                         unsigned int uPosition)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    return m_piCachePackage ? m_piCachePackage->ReadFileData(pvBuffer, uSize, nPackageIndex, uPosition) : 0;
}

uint64_t XCachePackage::GetFileStamp(int nPackageIndex)
{
    XOsLockGuard Guard(&m_CachePackageLock);
    return m_piCachePackage ? m_piCachePackage->GetFileStamp(nPackageIndex) : 0;
}

// ----------------------------------------------------------------- counts

void XCachePackage::SetCounts(int nPresent, int nTotal)
{
    m_nPresentFiles = nPresent;
    m_nStorableFiles = nTotal;
}
