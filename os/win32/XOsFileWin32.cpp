// Windows backend of the crash-safe file primitives.
#include <errno.h>

#include <string.h>

#include <string>
#include <vector>

#include <windows.h>

#include "XOsFile.h"

namespace
{
// errno for a failed system call, as the callers test it (ENOSPC for a full
// disk, EBUSY for a held lock, ENOENT for a missing file).
int ErrnoFromWindows(DWORD uError)
{
    switch (uError)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
        return EINVAL;
    default:
        return EIO;
    }
}

int Fail()
{
    errno = ErrnoFromWindows(GetLastError());
    return 0;
}

int CheckPath(const QZWCHAR* pszPath)
{
    if (!pszPath || !pszPath[0])
    {
        errno = pszPath ? ENOENT : EINVAL;
        return 0;
    }
    return 1;
}

HANDLE HandleOf(XOS_FILE hFile)
{
    return (HANDLE)hFile;
}

void SetOffset(OVERLAPPED* pOverlapped, uint64_t uOffset)
{
    ZeroMemory(pOverlapped, sizeof(*pOverlapped));
    pOverlapped->Offset = (DWORD)(uOffset & 0xFFFFFFFFu);
    pOverlapped->OffsetHigh = (DWORD)(uOffset >> 32);
}

// The advisory lock is one byte far behind any real data: Windows locks are
// mandatory for the bytes they cover, and these bytes are never read or
// written.
const DWORD kLockOffsetHigh = 0x7FFFFFFFu;
}  // namespace

XOS_FILE XOsFileOpen(const QZWCHAR* pszPath, unsigned int uFlags)
{
    if (!CheckPath(pszPath))
        return XOS_INVALID_FILE;
    DWORD uAccess = (uFlags & XOS_FILE_WRITE) ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    DWORD uDisposition;
    if ((uFlags & XOS_FILE_CREATE) && (uFlags & XOS_FILE_EXCLUSIVE))
        uDisposition = CREATE_NEW;
    else if (uFlags & XOS_FILE_CREATE)
        uDisposition = (uFlags & XOS_FILE_TRUNCATE) ? CREATE_ALWAYS : OPEN_ALWAYS;
    else
        uDisposition = (uFlags & XOS_FILE_TRUNCATE) ? TRUNCATE_EXISTING : OPEN_EXISTING;
    // Full sharing, delete included: other readers and writers go on, and
    // the file may be renamed over or removed while it is open. Without
    // security attributes the handle is not inherited.
    HANDLE hFile = CreateFileW(pszPath, uAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               uDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        Fail();
        return XOS_INVALID_FILE;
    }
    return (XOS_FILE)hFile;
}

int XOsFileClose(XOS_FILE hFile)
{
    if (hFile == XOS_INVALID_FILE)
    {
        errno = EBADF;
        return 0;
    }
    return CloseHandle(HandleOf(hFile)) ? 1 : Fail();
}

int XOsFileReadAt(XOS_FILE hFile, void* pvBuffer, size_t uSize, uint64_t uOffset, size_t* puRead)
{
    unsigned char* pbyBuffer = (unsigned char*)pvBuffer;
    size_t uDone = 0;
    *puRead = 0;
    while (uDone < uSize)
    {
        size_t uPiece = uSize - uDone;
        if (uPiece > ((size_t)1 << 30))
            uPiece = (size_t)1 << 30;
        OVERLAPPED Position;
        SetOffset(&Position, uOffset + uDone);
        DWORD uRead = 0;
        if (!ReadFile(HandleOf(hFile), pbyBuffer + uDone, (DWORD)uPiece, &uRead, &Position))
        {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            *puRead = uDone;
            return Fail();
        }
        if (uRead == 0)
            break;
        uDone += uRead;
    }
    *puRead = uDone;
    return 1;
}

int XOsFileWriteAt(XOS_FILE hFile, const XOsFileChunk* pChunks, int nChunkCount, uint64_t uOffset)
{
    if (nChunkCount < 0)
    {
        errno = EINVAL;
        return 0;
    }
    for (int i = 0; i < nChunkCount; ++i)
    {
        const unsigned char* pbyData = (const unsigned char*)pChunks[i].pvData;
        size_t uLeft = pChunks[i].uSize;
        while (uLeft > 0)
        {
            DWORD uPiece = uLeft > ((size_t)1 << 30) ? (DWORD)1 << 30 : (DWORD)uLeft;
            OVERLAPPED Position;
            SetOffset(&Position, uOffset);
            DWORD uWritten = 0;
            if (!WriteFile(HandleOf(hFile), pbyData, uPiece, &uWritten, &Position))
                return Fail();
            if (uWritten == 0)
            {
                errno = ENOSPC;
                return 0;
            }
            pbyData += uWritten;
            uLeft -= uWritten;
            uOffset += uWritten;
        }
    }
    return 1;
}

int XOsFileSync(XOS_FILE hFile)
{
    return FlushFileBuffers(HandleOf(hFile)) ? 1 : Fail();
}

int XOsFileTruncate(XOS_FILE hFile, uint64_t uSize)
{
    // Sets the size without moving the file pointer.
    FILE_END_OF_FILE_INFO Info;
    Info.EndOfFile.QuadPart = (LONGLONG)uSize;
    return SetFileInformationByHandle(HandleOf(hFile), FileEndOfFileInfo, &Info, sizeof(Info)) ? 1 : Fail();
}

int XOsFileDiscard(XOS_FILE hFile, uint64_t uOffset, uint64_t uSize)
{
    // FSCTL_SET_ZERO_DATA gives space back only in sparse files; in the
    // package's plain ones it would write the zeros.
    (void)hFile;
    (void)uOffset;
    if (!uSize)
        return 1;
    errno = EOPNOTSUPP;
    return 0;
}

int XOsFileGetSize(XOS_FILE hFile, uint64_t* puSize)
{
    LARGE_INTEGER Size;
    if (!GetFileSizeEx(HandleOf(hFile), &Size))
        return Fail();
    *puSize = (uint64_t)Size.QuadPart;
    return 1;
}

namespace
{
// One byte far behind the data (the advisory lock's, then the slots'),
// without waiting.
int LockByte(XOS_FILE hFile, DWORD uByte, int bExclusive)
{
    OVERLAPPED Position;
    ZeroMemory(&Position, sizeof(Position));
    Position.OffsetHigh = kLockOffsetHigh;
    Position.Offset = uByte;
    DWORD uFlags = LOCKFILE_FAIL_IMMEDIATELY | (bExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(HandleOf(hFile), uFlags, 0, 1, 0, &Position))
        return 1;
    DWORD uError = GetLastError();
    errno = (uError == ERROR_LOCK_VIOLATION || uError == ERROR_IO_PENDING) ? EBUSY : ErrnoFromWindows(uError);
    return 0;
}
}  // namespace

int XOsFileTryLock(XOS_FILE hFile)
{
    return LockByte(hFile, 0, 1);
}

// The slots are the bytes after the advisory lock's.
int XOsFileTryLockSlot(XOS_FILE hFile, unsigned int uSlot, int bShared)
{
    return LockByte(hFile, 1 + uSlot, !bShared);
}

int XOsFileUnlockSlot(XOS_FILE hFile, unsigned int uSlot)
{
    OVERLAPPED Position;
    ZeroMemory(&Position, sizeof(Position));
    Position.OffsetHigh = kLockOffsetHigh;
    Position.Offset = 1 + uSlot;
    if (UnlockFileEx(HandleOf(hFile), 0, 1, 0, &Position))
        return 1;
    return Fail();
}

namespace
{
// FILE_RENAME_FLAG_* of Windows 10 (1607): the rename takes the name at once
// even while others hold the replaced file open.
const DWORD kRenameReplaceIfExists = 0x1;
const DWORD kRenamePosixSemantics = 0x2;
const FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = (FILE_INFO_BY_HANDLE_CLASS)22;

// 1 done, 0 failed (errno set), -1 not offered by this system or file
// system.
int ReplaceWithPosixSemantics(const QZWCHAR* pszFrom, const QZWCHAR* pszTo)
{
    size_t uNameBytes = wcslen(pszTo) * sizeof(wchar_t);
    std::vector<unsigned char> Info(sizeof(FILE_RENAME_INFO) + uNameBytes);
    FILE_RENAME_INFO* pInfo = (FILE_RENAME_INFO*)Info.data();
    *(DWORD*)pInfo = kRenameReplaceIfExists | kRenamePosixSemantics;  // the Flags of the union
    pInfo->RootDirectory = nullptr;
    pInfo->FileNameLength = (DWORD)uNameBytes;
    memcpy(pInfo->FileName, pszTo, uNameBytes);

    HANDLE hFile = CreateFileW(pszFrom, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return Fail();
    BOOL bDone = SetFileInformationByHandle(hFile, kFileRenameInfoEx, pInfo, (DWORD)Info.size());
    DWORD uError = GetLastError();
    if (bDone)
        FlushFileBuffers(hFile);
    CloseHandle(hFile);
    if (bDone)
        return 1;
    if (uError == ERROR_INVALID_PARAMETER || uError == ERROR_NOT_SUPPORTED || uError == ERROR_INVALID_FUNCTION)
        return -1;
    errno = ErrnoFromWindows(uError);
    return 0;
}
}  // namespace

int XOsFileReplace(const QZWCHAR* pszFrom, const QZWCHAR* pszTo)
{
    if (!CheckPath(pszFrom) || !CheckPath(pszTo))
        return 0;
    int nRetCode = ReplaceWithPosixSemantics(pszFrom, pszTo);
    if (nRetCode >= 0)
        return nRetCode;
    // Older systems refuse to rename over a file that someone holds open,
    // even when shared for deletion. Readers hold it only while they open
    // a package, so the rename is tried again for a while. Write-through:
    // the rename is on the disk when the call returns.
    for (int nTry = 0;; ++nTry)
    {
        if (MoveFileExW(pszFrom, pszTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 1;
        DWORD uError = GetLastError();
        if ((uError != ERROR_ACCESS_DENIED && uError != ERROR_SHARING_VIOLATION) || nTry >= 400)
            return Fail();
        Sleep(nTry < 10 ? 0 : 5);
    }
}

namespace
{
// The folder that holds a path.
std::wstring FolderOf(const QZWCHAR* pszPath)
{
    std::wstring strFolder(pszPath);
    size_t uSlash = strFolder.find_last_of(L"/\\");
    if (uSlash == std::wstring::npos)
        strFolder = L".";
    else if (uSlash == 0 || (uSlash == 2 && strFolder[1] == L':'))
        strFolder.resize(uSlash + 1);
    else
        strFolder.resize(uSlash);
    return strFolder;
}
}  // namespace

int XOsFileSyncFolderOf(const QZWCHAR* pszPath)
{
    if (!CheckPath(pszPath))
        return 0;
    std::wstring strFolder = FolderOf(pszPath);
    HANDLE hFolder = CreateFileW(strFolder.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFolder == INVALID_HANDLE_VALUE)
    {
        // A folder that a normal user may not open for writing: NTFS
        // journals its entries itself.
        if (GetLastError() == ERROR_ACCESS_DENIED)
            return 1;
        return Fail();
    }
    BOOL bFlushed = FlushFileBuffers(hFolder);
    DWORD uError = GetLastError();
    CloseHandle(hFolder);
    // File systems that cannot flush a folder have nothing to flush there.
    if (!bFlushed && uError != ERROR_INVALID_FUNCTION && uError != ERROR_ACCESS_DENIED)
    {
        errno = ErrnoFromWindows(uError);
        return 0;
    }
    return 1;
}

int XOsFileRemove(const QZWCHAR* pszPath)
{
    if (!CheckPath(pszPath))
        return 0;
    return DeleteFileW(pszPath) ? 1 : Fail();
}

int XOsFileListFolderOf(const QZWCHAR* pszPath, XOsFolderEntryCallback pfnName, void* pvContext)
{
    WIN32_FIND_DATAW Found;
    if (!CheckPath(pszPath))
        return 0;
    std::wstring strPattern = FolderOf(pszPath);
    if (strPattern.back() != L'/' && strPattern.back() != L'\\')
        strPattern += L'\\';
    strPattern += L'*';
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &Found);
    if (hFind == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : Fail();
    do
    {
        if (wcscmp(Found.cFileName, L".") == 0 || wcscmp(Found.cFileName, L"..") == 0)
            continue;
        pfnName(Found.cFileName, pvContext);
    } while (FindNextFileW(hFind, &Found));
    DWORD uError = GetLastError();
    FindClose(hFind);
    if (uError != ERROR_NO_MORE_FILES)
    {
        errno = ErrnoFromWindows(uError);
        return 0;
    }
    return 1;
}

int XOsFileGetFreeSpace(const QZWCHAR* pszPath, uint64_t* puBytes)
{
    ULARGE_INTEGER Available;
    if (!CheckPath(pszPath))
        return 0;
    std::wstring strFolder = FolderOf(pszPath);
    if (strFolder.back() != L'/' && strFolder.back() != L'\\')
        strFolder += L'\\';
    if (!GetDiskFreeSpaceExW(strFolder.c_str(), &Available, nullptr, nullptr))
        return Fail();
    *puBytes = Available.QuadPart;
    return 1;
}
