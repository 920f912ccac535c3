// The tests' and benchmarks' way into a file manager's private state: a
// view whose members carry the names of the state they reach, so that a
// test reads as the code it checks. Inside(pFileMgr).m_IndexFileList, ...
#ifndef FILEMGRTESTACCESS_H
#define FILEMGRTESTACCESS_H

#include <iterator>
#include <list>
#include <vector>

#include "FileMgr.h"

// The downloads in flight as their clients, oldest first.
class XDownloadClients
{
public:
    explicit XDownloadClients(std::list<XDownload*>& Downloads, XCachePackage& Package, const XFileMgr& FileMgr)
        : m_Downloads(Downloads), m_Package(Package), m_FileMgr(FileMgr)
    {
    }

    class const_iterator
    {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef XHttpClient* value_type;
        typedef std::ptrdiff_t difference_type;
        typedef XHttpClient* const* pointer;
        typedef XHttpClient* reference;

        explicit const_iterator(std::list<XDownload*>::const_iterator it) : m_it(it) {}
        XHttpClient* operator*() const { return (*m_it)->GetClient(); }
        const_iterator& operator++()
        {
            ++m_it;
            return *this;
        }
        bool operator!=(const const_iterator& Other) const { return m_it != Other.m_it; }
        bool operator==(const const_iterator& Other) const { return m_it == Other.m_it; }

    private:
        std::list<XDownload*>::const_iterator m_it;
    };

    const_iterator begin() const { return const_iterator(m_Downloads.begin()); }
    const_iterator end() const { return const_iterator(m_Downloads.end()); }
    size_t size() const { return m_Downloads.size(); }
    bool empty() const { return m_Downloads.empty(); }
    XHttpClient* front() const { return m_Downloads.front()->GetClient(); }
    // Starts a download of the client's file as StartDownload would, with
    // the file's block when the index has one.
    void push_back(XHttpClient* pHttpClient)
    {
        m_Downloads.push_back(
            new XDownload(pHttpClient, m_FileMgr.FindStorableBlock(pHttpClient->m_strFileName.c_str()), &m_Package));
    }
    // Ends every download, its client with it.
    void clear()
    {
        for (XDownload* pDownload : m_Downloads)
            delete pDownload;
        m_Downloads.clear();
    }

private:
    std::list<XDownload*>& m_Downloads;
    XCachePackage& m_Package;
    const XFileMgr& m_FileMgr;
};

class XFileMgrTestAccess
{
public:
    // The view reaches state that its own locks guard: a test that needs a
    // lock takes m_RequestLock or m_CachePackageLock itself.
    explicit XFileMgrTestAccess(XFileMgr* pFileMgr) QZ_NO_THREAD_SAFETY_ANALYSIS
        : m_FileIndex(pFileMgr->m_FileIndex),
          m_DownloadList(pFileMgr->m_DownloadList, pFileMgr->m_CachePackage, *pFileMgr),
          m_Downloads(pFileMgr->m_DownloadList),
          m_PackageFileList(pFileMgr->m_PackageFileList),
          m_IndexFileList(pFileMgr->m_IndexFileList),
          m_IdleDownloadList(pFileMgr->m_IdleDownloadList),
          m_RequestFileMap(pFileMgr->m_RequestFileMap),
          m_RequestOrder(pFileMgr->m_RequestOrder),
          m_ExcludedFileSet(pFileMgr->m_ExcludedFileSet),
          m_PreloadFileList(pFileMgr->m_PreloadFileList),
          m_RequestLock(pFileMgr->m_RequestLock),
          m_tNextSaveTime(pFileMgr->m_tNextSaveTime),
          m_FailedFiles(pFileMgr->m_FailedFiles),
          m_CachePackage(pFileMgr->m_CachePackage),
          m_piCachePackage(pFileMgr->m_CachePackage.m_piCachePackage),
          m_piCacheStream(pFileMgr->m_CachePackage.m_piCacheStream),
          m_CachePackageLock(pFileMgr->m_CachePackage.m_CachePackageLock),
          m_bCachePackageSaved(pFileMgr->m_CachePackage.m_bCachePackageSaved),
          m_bCachePackageIOErrorFlag(pFileMgr->m_CachePackage.m_bCachePackageIOErrorFlag),
          m_nCachePackageErrorCode(pFileMgr->m_CachePackage.m_nCachePackageErrorCode),
          m_pFileMgr(pFileMgr)
    {
    }

    XFileIndex& m_FileIndex;
    XDownloadClients m_DownloadList;
    std::list<XDownload*>& m_Downloads;
    std::list<XWString>& m_PackageFileList;
    std::list<XWString>& m_IndexFileList;
    std::list<XWString>& m_IdleDownloadList;
    XFileMgr::XRequestFileMap& m_RequestFileMap;
    std::set<XFileMgr::XRequestFileMap::iterator, XFileMgr::XRequestOrderLess>& m_RequestOrder;
    std::set<XWString, XWStringLess>& m_ExcludedFileSet;
    std::list<XWString>& m_PreloadFileList;
    XOsCriticalSection& m_RequestLock;
    int64_t& m_tNextSaveTime;
    XFailedFileBackoff& m_FailedFiles;
    XCachePackage& m_CachePackage;
    IFilePackage*& m_piCachePackage;
    IFilePackageStream*& m_piCacheStream;
    XOsCriticalSection& m_CachePackageLock;
    int32_t& m_bCachePackageSaved;
    int32_t& m_bCachePackageIOErrorFlag;
    int32_t& m_nCachePackageErrorCode;

    // The caller holds m_RequestLock.
    void AddRequestCount(const XWString& strFileName, int32_t nAdd) QZ_NO_THREAD_SAFETY_ANALYSIS
    {
        m_pFileMgr->AddRequestCount(strFileName, nAdd);
    }
    void FindCacheStream() { m_CachePackage.FindStream(); }
    int IsStoredWithStamp(const QZWCHAR* pszFileName, uint32_t uStamp)
    {
        return m_CachePackage.IsStoredWithStamp(pszFileName, uStamp);
    }

private:
    XFileMgr* m_pFileMgr;
};

// The private state of a file manager, for one expression or a scope.
inline XFileMgrTestAccess Inside(XFileMgr* pFileMgr)
{
    return XFileMgrTestAccess(pFileMgr);
}

#endif
