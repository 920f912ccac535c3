// The file manager: index, cache package, queues of file names, downloads
// in flight, and the reader handed to the host. FileMgr.cpp holds its life,
// the availability rule and its saves, FileMgrHost.cpp the host's side,
// FileMgrWorker.cpp the worker's lanes and downloads. The package itself is
// XCachePackage (CachePackage.cpp), a download in flight XDownload
// (Download.cpp).
#ifndef FILEMGR_H
#define FILEMGR_H

#include <atomic>
#include <list>
#include <map>
#include <set>

#include "CachePackage.h"
#include "Download.h"
#include "FailedFileBackoff.h"
#include "FileIndex.h"
#include "IFileReader.h"
#include "XOs.h"

class XFileMgrTestAccess;
class XPakFileReader;

// What a reader keeps of the file manager that made it: the file manager's
// cache package, lock included, shared by reference count (the file
// manager's reference and one per reader; the last Release frees it). The
// package knows whether its file manager still lives: the file manager's
// tear-down releases the package's interfaces under the package lock, and
// from then on the reader's calls answer 0. So a reader used while
// XDownloader::Clear runs, or kept past it, reaches neither freed memory nor
// a freed lock, nor the package of a later set-up; and its calls enter no
// gate (the package lock that each takes is all they need).
class XFileMgrLife
{
public:
    // With the file manager's reference.
    XFileMgrLife() : m_nRefs(1) {}

    void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    XCachePackage& Package() { return m_CachePackage; }

private:
    ~XFileMgrLife() {}

    XCachePackage m_CachePackage;
    std::atomic<int32_t> m_nRefs;

    XFileMgrLife(const XFileMgrLife&);
    XFileMgrLife& operator=(const XFileMgrLife&);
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
    // Names the game missed, with the count of its misses.
    typedef std::map<XWString, int32_t, XWStringLess> XRequestFileMap;

    XFileMgr();
    ~XFileMgr();

    int Setup();
    void Clear();

    int IsFileAvailable(const QZWCHAR* pszFileName);
    int WriteCachePackageFile(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData, unsigned int uLength);
    int DeleteCachePackageFile(const QZWCHAR* pszFileName);
    void SaveCachePackage();

    // Host's side. Those that take m_RequestLock exclude it: none is called
    // under it, and the package lock is only ever taken inside it.
    IFileReader* CreateRemoteFileReader(const QZWCHAR* pszFileName);
    void TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback, void* pvContext, int nReserved);
    void RequestFile(const QZWCHAR* pszFileName) QZ_EXCLUDES(m_RequestLock);
    void PreloadFile(const QZWCHAR* pszFileName) QZ_EXCLUDES(m_RequestLock);
    void ClearPreloadList() QZ_EXCLUDES(m_RequestLock);
    int IsPreloadListEmpty() QZ_EXCLUDES(m_RequestLock);
    void ExcludeFile(const QZWCHAR* pszFileName) QZ_EXCLUDES(m_RequestLock);
    void ClearExcludedList() QZ_EXCLUDES(m_RequestLock);

    // Worker's side, once per pass in this order.
    void ProcessRequestList() QZ_EXCLUDES(m_RequestLock);
    void ProcessPreloadList() QZ_EXCLUDES(m_RequestLock);
    void ProcessIdleDownload();
    // bCatchUp: a download reading back the body an earlier run left takes
    // its step (only the first run of a pass does).
    void ProcessDownload(int bCatchUp = 1);
    void CheckDownloadComplete() QZ_EXCLUDES(m_RequestLock);

    // bMiss for a game's miss; a download of the file already in flight
    // becomes one.
    void StartDownload(const QZWCHAR* pszFileName, int bMiss = 0);
    void OnHttpClientComplete(XDownload* pDownload);

    // The block of a file that can be stored: a node with a block inside the
    // table, reached by a path that fits a lookup (a longer one is refused
    // without the lookup's log line). Null otherwise. Any thread: the index
    // does not change after set-up.
    const XIndexBlock* FindStorableBlock(const QZWCHAR* pszFileName) const;

    // Files of the index that can be stored, and how many of them the
    // package holds with the right stamp. Any thread; O(1).
    void CountFiles(int* pnPresent, int* pnTotal);
    // The same counts taken by walking the index and asking the package for
    // every file: set-up's count, and the check of the kept ones.
    void CountFilesByWalk(int* pnPresent, int* pnTotal);

    // The idle lane's walks stopped at their bound in the last pass, with
    // names left that the next pass can take. Worker only.
    int HasIdleWalkLeft() const { return m_bIdleWalkLeft; }
    // A game's miss has its request out: the fill's downloads receive
    // nothing meanwhile. Worker only.
    int IsMissReceiving() const;
    // A download is still reading back a kept body, a step a pass: the next
    // pass may follow at once. Worker only.
    int HasCatchUpLeft() const;
    // The downloads in flight, oldest first. Worker only.
    const std::list<XDownload*>& GetDownloads() const { return m_DownloadList; }
    // A write or save failed; the errno of the failure.
    int HasDiskError() const { return m_CachePackage.HasDiskError(); }
    int GetDiskErrorCode() const { return m_CachePackage.GetDiskErrorCode(); }

private:
    friend class XFileMgrTestAccess;
    friend class XPakFileReader;
    friend int CheckFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex,
                                 void* pvContext);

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

    // A node with a block inside the table (the lookup logs a path too long
    // for it): the game's calls' rule.
    const XIndexBlock* FindIndexedBlock(const QZWCHAR* pszFileName) const;
    // A node with a file index, whether or not its block is in the table:
    // the preload lane's first test, and the stale-file walk's, which keeps
    // what the index names.
    int IsIndexedName(const QZWCHAR* pszFileName) const;

    // Under m_RequestLock: adds nAdd to the count of a name (a new name
    // enters with nAdd), keeping m_RequestOrder in step.
    void AddRequestCount(const XWString& strFileName, int32_t nAdd) QZ_REQUIRES(m_RequestLock);
    void OnFileFailed(const XWString& strFileName);
    // 1 when a download of the file is in flight.
    int IsInFlight(const QZWCHAR* pszFileName) const;
    // Starts a file that is missing, unless it failed for good and still
    // waits: bMiss for the game's misses and preloads, whose wait is short
    // and which are kept until it ends; otherwise the file is left to the
    // completion check at its retry time.
    // bFirst: a game's miss, whose download receives before the fill's.
    void StartRound(const QZWCHAR* pszFileName, int bMiss, int bFirst = 0);
    // Starts the kept misses whose wait has ended, while slots are free.
    void StartDueMisses() QZ_REQUIRES(m_RequestLock);
    // The save of SaveCachePackage; bIgnoreInterval saves pending changes
    // at once (completion).
    void SaveCachePackageIfDue(int bIgnoreInterval);
    // Clear's save: whenever something may be unsaved, also after a failure.
    void SaveCachePackageAtTearDown();
    static int CountFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex,
                                 void* pvContext);

    // Read by every thread without a lock: it does not change after set-up.
    XFileIndex m_FileIndex;
    // Shared with the readers; it holds the cache package.
    XFileMgrLife* const m_pLife;
    XCachePackage& m_CachePackage;
    // The package's flags under the names that the checks log.
    const int32_t& m_bCachePackageSaved;
    const int32_t& m_bCachePackageIOErrorFlag;
    std::list<XWString> m_PackageFileList;
    std::list<XWString> m_IndexFileList;
    // Owns the downloads.
    std::list<XDownload*> m_DownloadList;
    // What the host hands in, under m_RequestLock.
    XRequestFileMap m_RequestFileMap QZ_GUARDED_BY(m_RequestLock);
    std::set<XRequestFileMap::iterator, XRequestOrderLess> m_RequestOrder QZ_GUARDED_BY(m_RequestLock);
    std::set<XWString, XWStringLess> m_ExcludedFileSet QZ_GUARDED_BY(m_RequestLock);
    std::list<XWString> m_PreloadFileList QZ_GUARDED_BY(m_RequestLock);
    // Taken before the package lock, never while holding it.
    XOsCriticalSection m_RequestLock;
    std::list<XWString> m_IdleDownloadList;
    int32_t m_bIdleWalkLeft = 0;
    int64_t m_tNextSaveTime;

    // 1 after a successful XOsNetStartup, so that tear-down balances it.
    int32_t m_bNetStarted;
    // 1 while it holds the HTTP clients' shared part (HttpNetAcquire).
    int32_t m_bNetHeld;

    // Files that failed for good and when the completion check walks the
    // index next. Worker only.
    XFailedFileBackoff m_FailedFiles;
    // Set by CheckFileCallback for a missing file that waits for its retry.
    int32_t m_bWaitingFileSeen = 0;

    XFileMgr(const XFileMgr&);
    XFileMgr& operator=(const XFileMgr&);
};

void NormalizeFileName(XWString& strFileName);
int CollectFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext);
int CheckFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext);
int MarkMiniClientDownloadComplete();
void ReportDiskError();

// The reader over one file of the cache package. Its calls go to the
// package that it shares with its file manager: any thread, also while
// XDownloader::Clear runs; 0 once the file manager has released it.
class XPakFileReader final : public IFileReader
{
public:
    // Takes a reference of pLife.
    XPakFileReader(int nPackageIndex, XFileMgrLife* pLife);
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
    XFileMgrLife* m_pLife;
};

#endif
