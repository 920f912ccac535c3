// The file manager's cache package: the package interface and its
// extensions, the one lock around every call into them, the saved and disk
// error flags with the errno of the failure, and the count of files present.
// Every hold of the package lock is in CachePackage.cpp: one call into the
// package per hold, or the calls that must see one state (a file's presence
// and its change). It lives in the XFileMgrLife that the file manager shares
// with its readers, so it may outlive the file manager, released: every
// call of a reader then answers 0.
#ifndef CACHEPACKAGE_H
#define CACHEPACKAGE_H

#include <atomic>

#include "FileIndex.h"
#include "IFilePackage.h"
#include "IQZPackageSave.h"
#include "XOs.h"

struct IFilePackageStream;
class XFileMgrTestAccess;

class XCachePackage
{
public:
    XCachePackage();
    ~XCachePackage();

    // ---- Life: set-up's steps, then tear-down's.
    // CreateFilePackInterface; 0 when it gives none.
    int Create();
    // Opens the package and asks for its two-step save.
    int Open(const QZWCHAR* pszCacheIndexFile);
    // A save in one call (set-up's first, tear-down's last): the saved flag
    // follows its result.
    int SaveNow();
    // Asks the package for its second interface (again).
    void FindStream();
    // Releases the interfaces; a package never created has none.
    void Release();
    // The package has been created and not yet released.
    int IsCreated() const { return m_piCachePackage != nullptr; }

    // ---- Files.
    void EnumFiles(int (*pfnCallback)(const QZWCHAR*, const QZWCHAR*, int, void*), void* pvContext);
    // The package index of the file, -1 for none.
    int FindFile(const QZWCHAR* pszFileName);
    // 1 when the package holds the file with the index's stamp; 0 also
    // before the package exists.
    int IsStoredWithStamp(const QZWCHAR* pszFileName, uint32_t uStamp);
    // Writes or removes a file. pBlock, the file's block when it has one,
    // keeps the count of files present; a failed write notes the disk error,
    // a success clears the saved flag.
    int Write(const QZWCHAR* pszFileName, const XIndexBlock* pBlock, uint64_t uStamp, const void* pvData,
              unsigned int uLength);
    int Remove(const QZWCHAR* pszFileName, const XIndexBlock* pBlock);

    // ---- Files written in pieces; only when HasStreams. A failed append of
    // bytes received, or a failed CRC, notes the disk error, and the stream
    // has then ended; a failed begin, or an append to a stream that the
    // package has ended already, only fails.
    int HasStreams() const { return m_piCacheStream != nullptr; }
    // A stream handle, 0 on failure.
    int BeginStream(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int uLength);
    int AppendStream(int nStream, const unsigned char* pbyData, unsigned int uSize);
    int GetStreamCrc(int nStream, unsigned int* puCrc);
    // Stores the file as Write does, with its counts and flags; the stream
    // ends, stored or not.
    int CommitStream(int nStream, const QZWCHAR* pszFileName, const XIndexBlock* pBlock);
    void AbortStream(int nStream);
    // Ends the stream but keeps what it holds for ResumeStream, in this
    // session or a later one.
    void ParkStream(int nStream);
    // The stream of this file that an earlier attempt or run left
    // unfinished, open again: its handle, its whole length and the bytes it
    // holds; 0 when there is none. Their CRC is CatchUpStream's.
    int ResumeStream(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int* puLength, unsigned int* puWritten);
    // Reads back at most uMaxBytes more of a resumed stream's bytes for its
    // CRC, in one short hold; *pbDone once all are. 0 when they cannot be
    // read: the stream has ended.
    int CatchUpStream(int nStream, unsigned int uMaxBytes, int* pbDone);

    // ---- The periodic save: the long part (flushing, the copy of a
    // compaction) without the lock, beside the game's reads, when the
    // package has a two-step save; only the worker changes the package.
    // A failure notes the disk error.
    int SaveInTwoSteps();

    // ---- The reader's calls, one hold each; 0 once the package is gone.
    int GetFileLength(unsigned int* puSize, int nPackageIndex);
    unsigned int ReadFileData(void* pvBuffer, unsigned int uSize, int nPackageIndex, unsigned int uPosition);
    uint64_t GetFileStamp(int nPackageIndex);

    // ---- State.
    int IsSaved() const { return m_bCachePackageSaved; }
    int HasDiskError() const { return m_bCachePackageIOErrorFlag; }
    // errno of the write or save that failed.
    int GetDiskErrorCode() const { return m_nCachePackageErrorCode; }
    // The flags themselves, for the file manager's checks that name them.
    const int32_t& GetSavedFlag() const { return m_bCachePackageSaved; }
    const int32_t& GetIOErrorFlag() const { return m_bCachePackageIOErrorFlag; }
    // Files of the index present with the right stamp, and files of the index
    // that can be stored. Any thread.
    void GetCounts(int* pnPresent, int* pnTotal) const
    {
        *pnPresent = m_nPresentFiles.load();
        *pnTotal = m_nStorableFiles.load();
    }
    void SetCounts(int nPresent, int nTotal);

private:
    friend class XFileMgrTestAccess;

    // The one place that records a failure of the disk.
    void NoteDiskError(int nErrorCode) QZ_REQUIRES(m_CachePackageLock);
    int IsStoredWithStampLocked(const QZWCHAR* pszFileName, uint32_t uStamp) QZ_REQUIRES(m_CachePackageLock);
    // After a write or a stream's commit: the count, and the saved and error
    // flags from the package's result.
    void FinishStore(const QZWCHAR* pszFileName, const XIndexBlock* pBlock, int bWasPresent, int nRetCode,
                     int nErrorCode) QZ_REQUIRES(m_CachePackageLock);
    void CountChange(int bWasPresent, int bIsPresent);
    void ReleaseStream();

    IFilePackage* m_piCachePackage QZ_PT_GUARDED_BY(m_CachePackageLock);
    // The two-step save, when the package has one; null otherwise.
    IQZPackageSave* m_piPackageSave;
    // The second interface; null when the package has none, and every body
    // is then stored whole.
    IFilePackageStream* m_piCacheStream QZ_PT_GUARDED_BY(m_CachePackageLock);
    XOsCriticalSection m_CachePackageLock;
    int32_t m_bCachePackageSaved;
    int32_t m_bCachePackageIOErrorFlag;
    int32_t m_nCachePackageErrorCode;
    std::atomic<int32_t> m_nPresentFiles{0};
    std::atomic<int32_t> m_nStorableFiles{0};

    XCachePackage(const XCachePackage&);
    XCachePackage& operator=(const XCachePackage&);
};

#endif
