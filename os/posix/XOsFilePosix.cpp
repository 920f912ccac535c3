// POSIX backend of the crash-safe file primitives.
// 64-bit offsets also in a 32-bit build.
#define _FILE_OFFSET_BITS 64
#include "XOsErrno.h"
#include "XOsFile.h"
#include "XOsPosixText.h"
#include "XUtf.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

// Names map to the file system as in the rest of the OS layer, so that every
// call finds the same file under one wide name.
static int WideToUtf8Path(const QZWCHAR* pszPath, std::string* pstrPath)
{
    if (!pszPath || !pszPath[0])
    {
        // An empty path must stop here: FolderOf would turn it into ".", and the folder calls
        // would then work on the current folder.
        errno = pszPath ? ENOENT : EINVAL;
        return 0;
    }
    *pstrPath = XOsWideToUtf8(pszPath);
    return 1;
}

// XOS_FILE_EXCLUSIVE counts only together with XOS_FILE_CREATE; it then fails with EEXIST when the
// name is already there.
XOS_FILE XOsFileOpen(const QZWCHAR* pszPath, unsigned int uFlags)
{
    std::string strPath;
    // Set by open itself, so that no fork and exec on another thread slips in between. An
    // inherited descriptor would keep the file's locks alive after the close here.
    int nFlags = O_CLOEXEC;
    int nFd = -1;
    if (!WideToUtf8Path(pszPath, &strPath))
        return XOS_INVALID_FILE;
    // A handle for writing can be read too, which shared slot locks also rely on.
    nFlags |= (uFlags & XOS_FILE_WRITE) ? O_RDWR : O_RDONLY;
    if (uFlags & XOS_FILE_CREATE)
        nFlags |= (uFlags & XOS_FILE_EXCLUSIVE) ? (O_CREAT | O_EXCL) : O_CREAT;
    if (uFlags & XOS_FILE_TRUNCATE)
        nFlags |= O_TRUNC;
    do
        nFd = open(strPath.c_str(), nFlags, 0666);
    while (nFd < 0 && errno == EINTR);
    if (nFd < 0)
        return XOS_INVALID_FILE;
    return (XOS_FILE)nFd;
}

int XOsFileClose(XOS_FILE hFile)
{
    if (hFile == XOS_INVALID_FILE)
    {
        errno = EBADF;
        return 0;
    }
    // No retry on EINTR: the descriptor is released either way on Linux.
    return close((int)hFile) == 0;
}

// Reads until the buffer is full or the file ends. The end is no error: 1 with *puRead below
// uSize, 0 bytes included. pread leaves the file position alone, so calls on one handle do not
// disturb each other's offsets.
int XOsFileReadAt(XOS_FILE hFile, void* pvBuffer, size_t uSize, uint64_t uOffset, size_t* puRead)
{
    unsigned char* pbyBuffer = (unsigned char*)pvBuffer;
    size_t uDone = 0;
    *puRead = 0;
    while (uDone < uSize)
    {
        size_t uPiece = uSize - uDone;
        // Keeps each request within what ssize_t can return in a 32-bit build; 2.5 GiB go as 1, 1
        // and 0.5 GiB.
        if (uPiece > ((size_t)1 << 30))
            uPiece = (size_t)1 << 30;
        ssize_t nRead = pread((int)hFile, pbyBuffer + uDone, uPiece, (off_t)(uOffset + uDone));
        if (nRead < 0)
        {
            if (errno == EINTR)
                continue;
            *puRead = uDone;
            // The bytes read before the error are in the buffer and counted in *puRead.
            return 0;
        }
        if (nRead == 0)
            break;
        uDone += (size_t)nRead;
    }
    *puRead = uDone;
    return 1;
}

// Writes the chunks one behind the other from uOffset on, usually with a single system call. 0 can
// leave a part of them written, so a caller must not take the range for unchanged.
int XOsFileWriteAt(XOS_FILE hFile, const XOsFileChunk* pChunks, int nChunkCount, uint64_t uOffset)
{
    enum { MAX_CHUNKS = 16 };
    struct iovec Vectors[MAX_CHUNKS];
    int nFirst = 0;
    int nCount = 0;
    if (nChunkCount < 0 || nChunkCount > MAX_CHUNKS)
    {
        errno = EINVAL;
        return 0;
    }
    for (int i = 0; i < nChunkCount; ++i)
    {
        // Empty chunks are left out so that a call with nothing to write returns 1 without
        // reaching pwritev, whose result of 0 would count as a full disk below.
        if (pChunks[i].uSize == 0)
            continue;
        Vectors[nCount].iov_base = (void*)pChunks[i].pvData;
        Vectors[nCount].iov_len = pChunks[i].uSize;
        ++nCount;
    }
    while (nFirst < nCount)
    {
        ssize_t nWritten = pwritev((int)hFile, Vectors + nFirst, nCount - nFirst, (off_t)uOffset);
        if (nWritten < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // Without this a write that makes no progress would repeat forever.
        if (nWritten == 0)
        {
            errno = ENOSPC;
            return 0;
        }
        uOffset += (uint64_t)nWritten;
        size_t uLeft = (size_t)nWritten;
        // Skips the chunks that went out whole, then shortens the one that was cut. With chunks of
        // 10 and 20 bytes and 15 written, the first is dropped and the second goes on 5 bytes in
        // with 15 left.
        while (nFirst < nCount && uLeft >= Vectors[nFirst].iov_len)
        {
            uLeft -= Vectors[nFirst].iov_len;
            ++nFirst;
        }
        if (uLeft)
        {
            Vectors[nFirst].iov_base = (unsigned char*)Vectors[nFirst].iov_base + uLeft;
            Vectors[nFirst].iov_len -= uLeft;
        }
    }
    return 1;
}

// fdatasync also writes the metadata needed to read the data back, such as a new size, but not the
// time stamps. The file's name is not covered: after creating or renaming, XOsFileSyncFolderOf has
// to follow.
int XOsFileSync(XOS_FILE hFile)
{
    int nRetCode;
    do
#if defined(__linux__)
        nRetCode = fdatasync((int)hFile);
#else
        nRetCode = fsync((int)hFile);
#endif
    while (nRetCode != 0 && errno == EINTR);
    return nRetCode == 0;
}

// Works in both directions: a larger size extends the file with bytes that read as zero.
int XOsFileTruncate(XOS_FILE hFile, uint64_t uSize)
{
    int nRetCode;
    do
        nRetCode = ftruncate((int)hFile, (off_t)uSize);
    while (nRetCode != 0 && errno == EINTR);
    return nRetCode == 0;
}

// Gives the range's blocks back to the file system; the range then reads as zeros and the file
// keeps its size.
int XOsFileDiscard(XOS_FILE hFile, uint64_t uOffset, uint64_t uSize)
{
    // fallocate refuses a length of 0 with EINVAL.
    if (!uSize)
        return 1;
#if defined(__linux__)
    int nRetCode;
    do
        nRetCode = fallocate((int)hFile, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)uOffset, (off_t)uSize);
    while (nRetCode != 0 && errno == EINTR);
    return nRetCode == 0;
#else
    (void)hFile;
    (void)uOffset;
    // The same code that Linux gives for a file system that cannot punch holes, so callers handle
    // one case.
    errno = EOPNOTSUPP;
    return 0;
#endif
}

int XOsFileGetSize(XOS_FILE hFile, uint64_t* puSize)
{
    struct stat Stat;
    if (fstat((int)hFile, &Stat) != 0)
        return 0;
    *puSize = (uint64_t)Stat.st_size;
    return 1;
}

// Never waits; EBUSY means that another open of the file holds the lock. It is released when the
// last descriptor of this open file is closed.
int XOsFileTryLock(XOS_FILE hFile)
{
    int nRetCode;
    do
        nRetCode = flock((int)hFile, LOCK_EX | LOCK_NB);
    while (nRetCode != 0 && errno == EINTR);
    if (nRetCode != 0 && errno == EWOULDBLOCK)
        errno = EBUSY;
    return nRetCode == 0;
}

namespace
{
// Open-file-description locks: like flock they belong to the open file, so
// two handles of one process exclude each other and closing another handle
// of the file releases nothing; unlike it they cover single bytes, here far
// past any data.
const off_t kLockSlotBase = (off_t)1 << 62;

int SetSlot(XOS_FILE hFile, unsigned int uSlot, short nType)
{
    struct flock Lock;
    int nRetCode;
    // Open-file-description locks require l_pid to be 0, else fcntl fails with EINVAL.
    memset(&Lock, 0, sizeof(Lock));
    Lock.l_type = nType;
    Lock.l_whence = SEEK_SET;
    // Slot 3 is the byte at 2^62 + 3. This needs the 64-bit off_t chosen at the top.
    Lock.l_start = kLockSlotBase + (off_t)uSlot;
    Lock.l_len = 1;
    do
        nRetCode = fcntl((int)hFile, F_OFD_SETLK, &Lock);
    while (nRetCode != 0 && errno == EINTR);
    // A conflict may be reported as either code; callers see EBUSY, as from XOsFileTryLock.
    if (nRetCode != 0 && (errno == EAGAIN || errno == EACCES))
        errno = EBUSY;
    return nRetCode == 0;
}
}  // namespace

// Locking a slot again through the same handle converts its lock between shared and exclusive. An
// exclusive lock needs a handle opened with XOS_FILE_WRITE, else fcntl fails with EBADF.
int XOsFileTryLockSlot(XOS_FILE hFile, unsigned int uSlot, int bShared)
{
    return SetSlot(hFile, uSlot, bShared ? F_RDLCK : F_WRLCK);
}

// Succeeds also when this handle holds no lock on the slot.
int XOsFileUnlockSlot(XOS_FILE hFile, unsigned int uSlot)
{
    return SetSlot(hFile, uSlot, F_UNLCK);
}

// rename swaps the name in one step: others find either the old file or the new one. Both paths
// must lie on one file system. To survive a crash, sync the source's data before this call and the
// target's folder after it.
int XOsFileReplace(const QZWCHAR* pszFrom, const QZWCHAR* pszTo)
{
    std::string strFrom;
    std::string strTo;
    if (!WideToUtf8Path(pszFrom, &strFrom) || !WideToUtf8Path(pszTo, &strTo))
        return 0;
    return rename(strFrom.c_str(), strTo.c_str()) == 0;
}

// The folder that holds a path.
static void FolderOf(std::string* pstrPath)
{
    // "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/", where cutting at the slash would
    // leave an empty path.
    size_t uSlash = pstrPath->find_last_of('/');
    if (uSlash == std::string::npos)
        *pstrPath = ".";
    else if (uSlash == 0)
        *pstrPath = "/";
    else
        pstrPath->resize(uSlash);
}

// Makes creations, renames and removals in the folder durable, which syncing the file alone does
// not promise. The file itself need not exist.
int XOsFileSyncFolderOf(const QZWCHAR* pszPath)
{
    std::string strPath;
    int nFd = -1;
    int nRetCode = 0;
    if (!WideToUtf8Path(pszPath, &strPath))
        return 0;
    FolderOf(&strPath);
    do
        nFd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (nFd < 0 && errno == EINTR);
    if (nFd < 0)
        return 0;
    do
        nRetCode = fsync(nFd);
    while (nRetCode != 0 && errno == EINTR);
    {
        // The cause of a failed sync, not of the close.
        XOsErrnoKeeper Errno;
        close(nFd);
    }
    return nRetCode == 0;
}

int XOsFileRemove(const QZWCHAR* pszPath)
{
    std::string strPath;
    if (!WideToUtf8Path(pszPath, &strPath))
        return 0;
    // Only the name goes at once; handles still open keep working, and the space is freed with the
    // last of them.
    return unlink(strPath.c_str()) == 0;
}

// Reports the bare names, without the folder, of all entries but "." and "..", subfolders
// included, in no set order. On 0 some names may already have been reported.
int XOsFileListFolderOf(const QZWCHAR* pszPath, XOsFolderEntryCallback pfnName, void* pvContext)
{
    std::string strPath;
    DIR* pDir = nullptr;
    struct dirent* pEntry = nullptr;
    XWString strName;
    if (!WideToUtf8Path(pszPath, &strPath))
        return 0;
    FolderOf(&strPath);
    pDir = opendir(strPath.c_str());
    if (!pDir)
        return 0;
    for (;;)
    {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared in each pass because the callback may have changed it.
        errno = 0;
        pEntry = readdir(pDir);
        if (!pEntry)
            break;
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0)
            continue;
        // Raw bytes survive, as in every other name of the layer.
        strName.clear();
        XUtf8ToWide(strName, pEntry->d_name, strlen(pEntry->d_name), 1);
        // The name is valid only during the callback; the next entry reuses the buffer.
        pfnName(strName.c_str(), pvContext);
    }
    // Kept across closedir, which may change errno; 0 here means that the folder was read to its
    // end.
    int nFailErrno = errno;
    closedir(pDir);
    errno = nFailErrno;
    return nFailErrno == 0;
}

// Asks about the folder, so the file need not exist yet. Counts the blocks open to unprivileged
// users, in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. Both factors are widened
// first, so that the product does not overflow in a 32-bit build.
int XOsFileGetFreeSpace(const QZWCHAR* pszPath, uint64_t* puBytes)
{
    std::string strPath;
    struct statvfs Stat;
    if (!WideToUtf8Path(pszPath, &strPath))
        return 0;
    FolderOf(&strPath);
    if (statvfs(strPath.c_str(), &Stat) != 0)
        return 0;
    *puBytes = (uint64_t)Stat.f_bavail * (uint64_t)Stat.f_frsize;
    return 1;
}
