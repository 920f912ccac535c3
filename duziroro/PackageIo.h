// The file primitives of the cache package, over os/XOsFile.h, and the
// fault hook of QZPackageExt.h beneath them. The package marks each of its
// calls that reaches the disk with an XPackageOperation; when the hook has
// a fault due for that call, every write during it writes half of what it
// was given and fails with the fault's errno, as on a disk that fills up;
// during an open, every read fails with it instead.
#ifndef QZ_PACKAGE_IO_H
#define QZ_PACKAGE_IO_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "QZTypes.h"
#include "XOsFile.h"

class XPackageIo
{
public:
    // Reads QZ_PACKAGE_FAULT, once per process.
    XPackageIo();

    XOS_FILE Open(const QZWCHAR* pszPath, unsigned int uFlags);
    int Close(XOS_FILE hFile);
    int ReadAt(XOS_FILE hFile, void* pvBuffer, size_t uSize, uint64_t uOffset, size_t* puRead);
    int WriteAt(XOS_FILE hFile, const XOsFileChunk* pChunks, int nChunkCount, uint64_t uOffset);
    int Sync(XOS_FILE hFile);
    int Truncate(XOS_FILE hFile, uint64_t uSize);
    int Discard(XOS_FILE hFile, uint64_t uOffset, uint64_t uSize);
    int GetSize(XOS_FILE hFile, uint64_t* puSize);
    int TryLock(XOS_FILE hFile);
    int TryLockSlot(XOS_FILE hFile, unsigned int uSlot, int bShared);
    int UnlockSlot(XOS_FILE hFile, unsigned int uSlot);
    int Replace(const QZWCHAR* pszFrom, const QZWCHAR* pszTo);
    int SyncFolderOf(const QZWCHAR* pszPath);
    int Remove(const QZWCHAR* pszPath);
    int ListFolderOf(const QZWCHAR* pszPath, XOsFolderEntryCallback pfnName, void* pvContext);
    int FreeSpaceOf(const QZWCHAR* pszPath, uint64_t* puBytes);

private:
    friend class XPackageOperation;
    XPackageIo(const XPackageIo&);
    XPackageIo& operator=(const XPackageIo&);

    // Of the operation under way (0 for none), and whether it is an open,
    // whose reads fail instead of its writes. Atomic: a prepared save runs
    // beside the reads of other threads.
    std::atomic<int> m_nFaultErrno;
    std::atomic<int> m_bFaultReads;
};

// One call of a QZPackageFaultOperation that reaches the disk, for as long
// as it lives; it counts towards the hook's "after".
class XPackageOperation
{
public:
    XPackageOperation(XPackageIo* pIo, int nOperation);
    // The same call going on after a pause (a save prepared ahead): with the
    // fault it took then, not a new one.
    XPackageOperation(XPackageIo* pIo, int nOperation, int nTakenFault);
    ~XPackageOperation();
    // The errno this call fails with, 0 for none.
    int Fault() const;

private:
    XPackageOperation(const XPackageOperation&);
    XPackageOperation& operator=(const XPackageOperation&);

    XPackageIo* m_pIo;
};

#endif
