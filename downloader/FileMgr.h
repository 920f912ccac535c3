// The file manager: index, cache package, queues of file names, downloads
// in flight, and the reader handed to the host. FileMgr.cpp holds its life
// and its package, FileMgrHost.cpp the host's side, FileMgrWorker.cpp the
// worker's.
#ifndef FILEMGR_H
#define FILEMGR_H

#include <atomic>
#include <list>
#include <map>
#include <set>

#include "FailedFileBackoff.h"
#include "FileIndex.h"
#include "HttpClient.h"
#include "IFileReader.h"
#include "IFilePackage.h"
#include "IQZPackageSave.h"
#include "XOs.h"

struct IFilePackageStream;
class XFileMgr;

// Bodies too large for a client's buffer go straight into the cache
// package, piece by piece (FileMgrStream.cpp).
class XCacheBodySink final : public IHttpBodySink
{
public:
    explicit XCacheBodySink(XFileMgr* pFileMgr) : m_pFileMgr(pFileMgr) {}

    int BeginBody(XHttpClient* pClient, unsigned int uLength) override;
    int WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize) override;
    void AbortBody(XHttpClient* pClient) override;

private:
    XFileMgr* m_pFileMgr;
};

// Ordinal order of UTF-16 code units, for containers of names.
struct XWStringLess
{
    bool operator()(const XWString& strLeft, const XWString& strRight) const
    {
        return XWideNameLess()(strLeft.c_str(), strRight.c_str());
    }
};

class XFileMgr
{
public:
    XFileMgr();
    ~XFileMgr();

    int Setup();
    void Clear();

    int IsFileAvailable(const QZWCHAR* pszFileName);
    int WriteCachePackageFile(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData, unsigned int uLength);
    int DeleteCachePackageFile(const QZWCHAR* pszFileName);
    void SaveCachePackage();

    // Host's side.
    IFileReader* CreateRemoteFileReader(const QZWCHAR* pszFileName);
    void TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback, void* pvContext, int nReserved);
    void RequestFile(const QZWCHAR* pszFileName);
    void PreloadFile(const QZWCHAR* pszFileName);
    void ClearPreloadList();
    int IsPreloadListEmpty();
    void ExcludeFile(const QZWCHAR* pszFileName);
    void ClearExcludedList();

    // Worker's side, once per pass in this order.
    void ProcessRequestList();
    void ProcessPreloadList();
    void ProcessIdleDownload();
    // bRhythmPass 0: only starts names already taken from the lists.
    void ProcessIdleDownload(int bRhythmPass);
    void ProcessDownload();
    void CheckDownloadComplete();

    void StartDownload(const QZWCHAR* pszFileName);
    void OnHttpClientComplete(XHttpClient* pHttpClient);

    // Read by every thread without a lock: it does not change after set-up.
    XFileIndex m_FileIndex;
    // Every call into the package holds m_CachePackageLock.
    IFilePackage* m_piCachePackage QZ_PT_GUARDED_BY(m_CachePackageLock);
    // The package's two-step save, when it has one: its long part runs
    // without m_CachePackageLock, beside the game's reads, from the worker
    // alone (the one thread that changes the package). Null otherwise.
    IQZPackageSave* m_piPackageSave;
    XOsCriticalSection m_CachePackageLock;
    int32_t m_bCachePackageSaved;
    int32_t m_bCachePackageIOErrorFlag;
    std::list<XWString> m_PackageFileList;
    std::list<XWString> m_IndexFileList;
    std::list<XHttpClient*> m_DownloadList;
    // What the host hands in, under m_RequestLock.
    std::map<XWString, int32_t, XWStringLess> m_RequestFileMap QZ_GUARDED_BY(m_RequestLock);
    std::set<XWString, XWStringLess> m_ExcludedFileSet QZ_GUARDED_BY(m_RequestLock);
    std::list<XWString> m_PreloadFileList QZ_GUARDED_BY(m_RequestLock);
    XOsCriticalSection m_RequestLock;
    std::list<XWString> m_IdleDownloadList;
    int64_t m_tNextSaveTime;

    // 1 after a successful XOsNetStartup, so that tear-down balances it.
    int32_t m_bNetStarted;
    // 1 while it holds the HTTP clients' shared part (HttpNetAcquire).
    int32_t m_bNetHeld;
    // Tells the file managers of the process apart: a reader serves only
    // through the one that made it.
    uint32_t m_uInstance;

    // ---- Download bookkeeping beyond the members above.
    typedef std::map<XWString, int32_t, XWStringLess> XRequestFileMap;

    // The request map ordered as the request lane picks: highest count
    // first, then name order. Guarded by m_RequestLock; entries enter or
    // change only through AddRequestCount and leave only by the request lane,
    // which erases from both.
    struct XRequestOrderLess
    {
        bool operator()(XRequestFileMap::iterator itLeft, XRequestFileMap::iterator itRight) const
        {
            if (itLeft->second != itRight->second)
                return itLeft->second > itRight->second;
            return XWStringLess()(itLeft->first, itRight->first);
        }
    };
    std::set<XRequestFileMap::iterator, XRequestOrderLess> m_RequestOrder QZ_GUARDED_BY(m_RequestLock);

    // Files that failed for good and when the completion check walks the
    // index next. Worker only.
    XFailedFileBackoff m_FailedFiles;
    // Set by CheckFileCallback for a missing file that waits for its retry.
    int32_t m_bWaitingFileSeen = 0;
    // errno of the package write or save that failed.
    int32_t m_nCachePackageErrorCode = 0;

    // ---- Files written into the package in pieces (FileMgrStream.cpp).
    // The package's second interface; null when it has none, and every
    // body is then stored whole.
    IFilePackageStream* m_piCacheStream QZ_PT_GUARDED_BY(m_CachePackageLock) = nullptr;
    XCacheBodySink m_BodySink{this};

    // Asks the package for its second interface (again).
    void FindCacheStream();
    void ReleaseCacheStream();
    // Each takes m_CachePackageLock for one call into the package. A failed
    // begin, append or commit raises m_bCachePackageIOErrorFlag, as a failed
    // write does; the stream of the client has then ended.
    int BeginCacheStream(XHttpClient* pHttpClient, unsigned int uLength);
    int WriteCacheStream(XHttpClient* pHttpClient, const unsigned char* pbyData, unsigned int uSize);
    int GetCacheStreamCrc(XHttpClient* pHttpClient, unsigned int* puCrc);
    int CommitCacheStream(XHttpClient* pHttpClient);
    void AbortCacheStream(XHttpClient* pHttpClient);

    // Under m_RequestLock: adds nAdd to the count of a name (a new name
    // enters with nAdd), keeping m_RequestOrder in step.
    void AddRequestCount(const XWString& strFileName, int32_t nAdd) QZ_REQUIRES(m_RequestLock);
    // The block of a file that can be stored: a node with a block inside the
    // table, reached by a path that a lookup accepts. Null otherwise. Any
    // thread: the index does not change after set-up.
    const XIndexBlock* GetStorableBlock(const QZWCHAR* pszFileName);
    // 1 when the package holds the file with the index's stamp. Takes
    // m_CachePackageLock.
    int IsStoredWithStamp(const QZWCHAR* pszFileName, uint32_t uStamp);
    void OnFileFailed(const XWString& strFileName);
    // 1 when a download of the file is in flight.
    int IsInFlight(const QZWCHAR* pszFileName) const;
    // Starts a file that is missing, unless it failed for good and still
    // waits: bMiss for the game's misses and preloads, whose wait is short
    // and which are kept until it ends; otherwise the file is left to the
    // completion check at its retry time.
    void StartRound(const QZWCHAR* pszFileName, int bMiss);
    // Starts the kept misses whose wait has ended, while slots are free.
    void StartDueMisses() QZ_REQUIRES(m_RequestLock);
    // Files of the index that can be stored, and how many of them the
    // package holds with the right stamp. Any thread; O(1).
    void CountFiles(int* pnPresent, int* pnTotal);

private:
    // Under m_CachePackageLock: the package holds the file with the stamp.
    int IsStoredWithStampLocked(const QZWCHAR* pszFileName, uint32_t uStamp) QZ_REQUIRES(m_CachePackageLock);
    // Adds to the count of files present what a change of the package did.
    void CountChange(int bWasPresent, int bIsPresent);
    // After a write or a stream's commit: the kept counts, and the saved and
    // error flags from the package's result.
    void FinishStore(const QZWCHAR* pszFileName, const XIndexBlock* pBlock, int bWasPresent, int nRetCode,
                     int nErrorCode) QZ_REQUIRES(m_CachePackageLock);

    // The counts of CountFiles, set up by Setup and kept in step by every
    // write and removal. Read by any thread.
    std::atomic<int32_t> m_nPresentFiles{0};
    std::atomic<int32_t> m_nStorableFiles{0};

    // The save of SaveCachePackage; bIgnoreInterval saves pending changes
    // at once (completion).
    void SaveCachePackageIfDue(int bIgnoreInterval);
    // Clear's save: whenever something may be unsaved, also after a failure.
    void SaveCachePackageAtTearDown();

    XFileMgr(const XFileMgr&);
    XFileMgr& operator=(const XFileMgr&);
};

void NormalizeFileName(XWString& strFileName);
int CollectFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext);
int CheckFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext);
// The counts of CountFiles taken by walking the index and asking the
// package for every file: set-up's count, and the check of the kept ones.
void CountFilesByWalk(XFileMgr* pFileMgr, int* pnPresent, int* pnTotal);
void MarkMiniClientDownloadComplete();
void ReportDiskError();

// The reader over one file of the cache package.
class XPakFileReader final : public IFileReader
{
public:
    XPakFileReader(int nPackageIndex, uint32_t uFileMgrInstance);
    ~XPakFileReader();

    virtual HRESULT QZ_STDCALL QueryInterface(REFIID riid, void** ppvObject);
    virtual ULONG QZ_STDCALL AddRef();
    virtual ULONG QZ_STDCALL Release();
    virtual int QZ_STDCALL GetSize(unsigned int* puSize);
    virtual unsigned int QZ_STDCALL Read(void* pvBuffer, unsigned int uSize);
    virtual int QZ_STDCALL Seek(unsigned int uPosition);
    virtual unsigned int QZ_STDCALL GetPosition();
    virtual uint64_t QZ_STDCALL GetStamp();

    int32_t m_nPackageIndex;
    uint32_t m_uPosition;
    volatile int32_t m_lRefCount;
    uint32_t m_uFileMgrInstance;

private:
    // Call on the package of the file manager that made this reader, under
    // its lock; 0 after XDownloader::Clear, also once another downloader has
    // been set up.
    template <class TCall> auto WithPackage(TCall Call) const -> decltype(Call(static_cast<IFilePackage*>(nullptr)));
};

#endif
