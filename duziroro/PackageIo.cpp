// The package's file primitives and the fault hook beneath them.
#include "PackageIo.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "QZPackageExt.h"

namespace
{

// The fault settings of the whole process, shared by its packages and guarded by Lock. Both arrays
// are indexed by the number of the fault operation; an errno of 0 means that the operation has no
// fault set.
struct XFaultState
{
    std::mutex Lock;
    int bEnvironmentRead = 0;
    int nErrno[5] = {0, 0, 0, 0, 0};
    unsigned int uAfter[5] = {0, 0, 0, 0, 0};
};

// A function-local static is built on its first use, so even the constructor of a static object in
// another source file can call this.
XFaultState& Faults()
{
    static XFaultState s_State;
    return s_State;
}

// Names must match exactly, in lower case. 0 stands for an unknown name and makes the parser skip
// the item.
int FaultOperationOf(const std::string& strName)
{
    if (strName == "write")
        return QZ_PACKAGE_FAULT_WRITE;
    if (strName == "save")
        return QZ_PACKAGE_FAULT_SAVE;
    if (strName == "remove")
        return QZ_PACKAGE_FAULT_REMOVE;
    if (strName == "open")
        return QZ_PACKAGE_FAULT_OPEN;
    return 0;
}

// "write:28:after=3,save:5"; malformed items are ignored.
void ReadFaultEnvironment(XFaultState* pState)
{
    const char* pszValue;
    if (pState->bEnvironmentRead)
        return;
    // Set before the variable is looked at, so that a process without it does not look again, and
    // so that a later call cannot overwrite what QZ_SetPackageFault set. The caller holds the
    // state's Lock.
    pState->bEnvironmentRead = 1;
    pszValue = getenv("QZ_PACKAGE_FAULT");
    if (!pszValue)
        return;
    std::string strValue(pszValue);
    size_t uStart = 0;
    while (uStart <= strValue.size())
    {
        size_t uEnd = strValue.find(',', uStart);
        if (uEnd == std::string::npos)
            uEnd = strValue.size();
        std::string strItem = strValue.substr(uStart, uEnd - uStart);
        // Moved on before the checks below can skip the item; otherwise a malformed one would keep
        // the loop going forever. In "write:28:after=3,save:5" the comma is at 16, so the next
        // item starts at 17; that one ends at 23, and the start of 24 leaves the loop.
        uStart = uEnd + 1;
        size_t uColon = strItem.find(':');
        if (uColon == std::string::npos)
            continue;
        int nOperation = FaultOperationOf(strItem.substr(0, uColon));
        char* pszEnd = nullptr;
        long lErrno = strtol(strItem.c_str() + uColon + 1, &pszEnd, 10);
        unsigned long ulAfter = 0;
        // When pszEnd has not moved past the colon, strtol found no number there.
        if (!nOperation || pszEnd == strItem.c_str() + uColon + 1 || lErrno <= 0 || lErrno > 4095)
            continue;
        if (*pszEnd == ':')
        {
            if (strncmp(pszEnd + 1, "after=", 6) != 0)
                continue;
            char* pszNumberEnd = nullptr;
            // pszEnd is at the colon and "after=" takes six characters, so the number starts at
            // +7. It must run to the end of the item.
            ulAfter = strtoul(pszEnd + 7, &pszNumberEnd, 10);
            if (pszNumberEnd == pszEnd + 7 || *pszNumberEnd)
                continue;
        }
        else if (*pszEnd)
            continue;
        pState->nErrno[nOperation] = (int)lErrno;
        pState->uAfter[nOperation] = (unsigned int)ulAfter;
    }
}

// The errno that this call of the operation must fail with, or 0.
int TakeFault(int nOperation)
{
    XFaultState& State = Faults();
    std::lock_guard<std::mutex> Guard(State.Lock);
    ReadFaultEnvironment(&State);
    if (nOperation < QZ_PACKAGE_FAULT_WRITE || nOperation > QZ_PACKAGE_FAULT_OPEN || !State.nErrno[nOperation])
        return 0;
    // With after=3, three calls pass, then the fourth and the later ones fail: the errno stays set
    // until QZ_SetPackageFault changes it.
    if (State.uAfter[nOperation])
    {
        --State.uAfter[nOperation];
        return 0;
    }
    return State.nErrno[nOperation];
}

}  // namespace

void QZ_SetPackageFault(int nOperation, int nErrno, unsigned int uAfter)
{
    XFaultState& State = Faults();
    std::lock_guard<std::mutex> Guard(State.Lock);
    // The environment goes first, so that the values given here win over it.
    ReadFaultEnvironment(&State);
    if (nOperation < QZ_PACKAGE_FAULT_WRITE || nOperation > QZ_PACKAGE_FAULT_OPEN)
        return;
    // An errno of 0 or below clears the operation's fault.
    State.nErrno[nOperation] = nErrno > 0 ? nErrno : 0;
    State.uAfter[nOperation] = uAfter;
}

// Every read of every package in the process, as asked.
static std::atomic<unsigned long long> s_ullBytesRead{0};

unsigned long long QZ_GetPackageBytesRead()
{
    return s_ullBytesRead.load(std::memory_order_relaxed);
}

// ------------------------------------------------------------- operations
XPackageOperation::XPackageOperation(XPackageIo* pIo, int nOperation) : m_pIo(pIo)
{
    // The fault is decided once, here, and holds for the reads or writes until the destructor
    // clears it. A second operation on the same XPackageIo inside this one would replace the
    // fault, and clear it on leaving.
    m_pIo->m_nFaultErrno = TakeFault(nOperation);
    m_pIo->m_bFaultReads = nOperation == QZ_PACKAGE_FAULT_OPEN;
}

XPackageOperation::XPackageOperation(XPackageIo* pIo, int nOperation, int nTakenFault) : m_pIo(pIo)
{
    // TakeFault is not asked again, so the resumed call is not counted twice.
    m_pIo->m_nFaultErrno = nTakenFault;
    m_pIo->m_bFaultReads = nOperation == QZ_PACKAGE_FAULT_OPEN;
}

int XPackageOperation::Fault() const
{
    return m_pIo->m_nFaultErrno;
}

XPackageOperation::~XPackageOperation()
{
    m_pIo->m_nFaultErrno = 0;
    m_pIo->m_bFaultReads = 0;
}

// ------------------------------------------------------------- primitives
XPackageIo::XPackageIo() : m_nFaultErrno(0), m_bFaultReads(0)
{
    XFaultState& State = Faults();
    std::lock_guard<std::mutex> Guard(State.Lock);
    ReadFaultEnvironment(&State);
}

XOS_FILE XPackageIo::Open(const QZWCHAR* pszPath, unsigned int uFlags)
{
    return XOsFileOpen(pszPath, uFlags);
}

int XPackageIo::Close(XOS_FILE hFile)
{
    return XOsFileClose(hFile);
}

int XPackageIo::ReadAt(XOS_FILE hFile, void* pvBuffer, size_t uSize, uint64_t uOffset, size_t* puRead)
{
    // Reads fail only during an open; under another operation's fault they still reach the file. A
    // failed read here is not added to the byte count.
    if (m_nFaultErrno && m_bFaultReads)
    {
        *puRead = 0;
        errno = m_nFaultErrno;
        return 0;
    }
    s_ullBytesRead.fetch_add(uSize, std::memory_order_relaxed);
    return XOsFileReadAt(hFile, pvBuffer, uSize, uOffset, puRead);
}

int XPackageIo::WriteAt(XOS_FILE hFile, const XOsFileChunk* pChunks, int nChunkCount, uint64_t uOffset)
{
    XOsFileChunk Half[4];
    size_t uTotal = 0;
    size_t uLeft;
    int nHalfCount = 0;
    if (!m_nFaultErrno)
        return XOsFileWriteAt(hFile, pChunks, nChunkCount, uOffset);
    // The fault: the first half of what was asked reaches the file.
    for (int i = 0; i < nChunkCount; ++i)
        uTotal += pChunks[i].uSize;
    // Chunks of 48, 20 and 100 bytes make 168, so 84 are written: 48, 20 and the first 16 of the
    // last chunk.
    uLeft = uTotal / 2;
    for (int i = 0; i < nChunkCount && i < 4 && uLeft; ++i)
    {
        Half[nHalfCount].pvData = pChunks[i].pvData;
        Half[nHalfCount].uSize = pChunks[i].uSize < uLeft ? pChunks[i].uSize : uLeft;
        uLeft -= Half[nHalfCount].uSize;
        ++nHalfCount;
    }
    XOsFileWriteAt(hFile, Half, nHalfCount, uOffset);
    // Set after the partial write, which may change errno itself; the result of that write does
    // not matter, since the call fails either way.
    errno = m_nFaultErrno;
    return 0;
}

// The hook acts in ReadAt and WriteAt alone. This and the other primitives pass straight through,
// so a caller that must fail before them asks XPackageOperation::Fault.
int XPackageIo::Sync(XOS_FILE hFile)
{
    return XOsFileSync(hFile);
}

int XPackageIo::Truncate(XOS_FILE hFile, uint64_t uSize)
{
    return XOsFileTruncate(hFile, uSize);
}

int XPackageIo::Discard(XOS_FILE hFile, uint64_t uOffset, uint64_t uSize)
{
    return XOsFileDiscard(hFile, uOffset, uSize);
}

int XPackageIo::GetSize(XOS_FILE hFile, uint64_t* puSize)
{
    return XOsFileGetSize(hFile, puSize);
}

int XPackageIo::TryLock(XOS_FILE hFile)
{
    return XOsFileTryLock(hFile);
}

int XPackageIo::TryLockSlot(XOS_FILE hFile, unsigned int uSlot, int bShared)
{
    return XOsFileTryLockSlot(hFile, uSlot, bShared);
}

int XPackageIo::UnlockSlot(XOS_FILE hFile, unsigned int uSlot)
{
    return XOsFileUnlockSlot(hFile, uSlot);
}

int XPackageIo::Replace(const QZWCHAR* pszFrom, const QZWCHAR* pszTo)
{
    return XOsFileReplace(pszFrom, pszTo);
}

int XPackageIo::SyncFolderOf(const QZWCHAR* pszPath)
{
    return XOsFileSyncFolderOf(pszPath);
}

int XPackageIo::Remove(const QZWCHAR* pszPath)
{
    return XOsFileRemove(pszPath);
}

int XPackageIo::ListFolderOf(const QZWCHAR* pszPath, XOsFolderEntryCallback pfnName, void* pvContext)
{
    return XOsFileListFolderOf(pszPath, pfnName, pvContext);
}

// QZ_PACKAGE_FREE_SPACE, when set to a number, is the free space every
// package sees: tests choose how a save compacts without filling a disk.
int XPackageIo::FreeSpaceOf(const QZWCHAR* pszPath, uint64_t* puBytes)
{
    const char* pszSet = getenv("QZ_PACKAGE_FREE_SPACE");
    // Only the first character is checked: an empty value or one such as "-5" falls through to the
    // real free space.
    if (pszSet && *pszSet >= '0' && *pszSet <= '9')
    {
        *puBytes = strtoull(pszSet, nullptr, 10);
        return 1;
    }
    return XOsFileGetFreeSpace(pszPath, puBytes);
}
