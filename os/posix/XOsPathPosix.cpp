// Files by wide name, streams, and the exclusive lock file, on POSIX.
// 64-bit stream positions (ftello, fseeko) also in a 32-bit build.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "XOs.h"
#include "XOsPosixErrors.h"
#include "XOsPosixText.h"
#include "XOsStreamSource.h"

static void SetErrorFromErrno()
{
    XOsSetLastError(XOsWindowsErrorFromErrno(errno));
}

// A lock held on the open file description, not on the process: a second
// open in this same process conflicts with the first, as a share mode of 0
// does on Windows. POSIX record locks (F_SETLK) would not.
static int LockDescription(int nFile)
{
#if defined(F_OFD_SETLK)
    struct flock Lock;
    memset(&Lock, 0, sizeof(Lock));
    Lock.l_type = F_WRLCK;
    Lock.l_whence = SEEK_SET;
    Lock.l_start = 0;
    Lock.l_len = 0;
    int nRetCode;
    do
    {
        nRetCode = fcntl(nFile, F_OFD_SETLK, &Lock);
    } while (nRetCode == -1 && errno == EINTR);
    return nRetCode == 0;
#else
    int nRetCode;
    do
    {
        nRetCode = flock(nFile, LOCK_EX | LOCK_NB);
    } while (nRetCode == -1 && errno == EINTR);
    return nRetCode == 0;
#endif
}

XOS_HANDLE XOsOpenLockFile(const QZWCHAR* pszFileName)
{
    if (!pszFileName || !pszFileName[0])
    {
        XOsSetLastError(XOS_ERROR_INVALID_PARAMETER);
        return XOS_INVALID_HANDLE;
    }

    std::string strName = XOsWideToUtf8(pszFileName);
    int nFile;
    do
    {
        nFile = open(strName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (nFile == -1 && errno == EINTR);
    if (nFile == -1)
    {
        SetErrorFromErrno();
        return XOS_INVALID_HANDLE;
    }

    if (!LockDescription(nFile))
    {
        int nError = errno;
        close(nFile);
        // Held by someone else: what Windows says for a file opened without
        // sharing.
        if (nError == EAGAIN || nError == EACCES || nError == EWOULDBLOCK)
            XOsSetLastError(XOS_ERROR_SHARING_VIOLATION);
        else
            XOsSetLastError(XOsWindowsErrorFromErrno(nError));
        return XOS_INVALID_HANDLE;
    }
    return (XOS_HANDLE)(intptr_t)nFile;
}

int XOsCloseHandle(XOS_HANDLE hFile)
{
    if (hFile == XOS_INVALID_HANDLE)
    {
        XOsSetLastError(XOS_ERROR_INVALID_HANDLE);
        return 0;
    }
    // Closing the last descriptor of the description releases its lock. An
    // interrupted close has still closed the descriptor on Linux.
    if (close((int)(intptr_t)hFile) != 0 && errno != EINTR)
    {
        SetErrorFromErrno();
        return 0;
    }
    return 1;
}

int XOsPathFileExists(const QZWCHAR* pszPath)
{
    if (!pszPath || !pszPath[0])
        return 0;
    struct stat Info;
    if (stat(XOsWideToUtf8(pszPath).c_str(), &Info) != 0)
    {
        SetErrorFromErrno();
        return 0;
    }
    return 1;
}

int XOsDeleteFile(const QZWCHAR* pszPath)
{
    if (!pszPath || !pszPath[0])
    {
        XOsSetLastError(XOS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (unlink(XOsWideToUtf8(pszPath).c_str()) != 0)
    {
        SetErrorFromErrno();
        return 0;
    }
    return 1;
}

// fopen of a name as the file system takes it.
static FILE* OpenStream(const char* pszPath, const char* pszMode)
{
    std::string strMode = pszMode;
#if defined(__GLIBC__)
    // Close-on-exec, like every descriptor of this layer; glibc reads the
    // flag among the first characters of the mode.
    strMode.insert(1, 1, 'e');
#endif
    FILE* pFile = fopen(pszPath, strMode.c_str());
    if (!pFile)
        SetErrorFromErrno();
    return pFile;
}

FILE* XOsOpenFile(const QZWCHAR* pszPath, const char* pszMode)
{
    if (!pszPath || !pszPath[0] || !pszMode)
    {
        XOsSetLastError(XOS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenStream(XOsWideToUtf8(pszPath).c_str(), pszMode);
}

FILE* XOsOpenFileNamedByEnv(const char* pszName, const char* pszMode)
{
    const char* pszPath = pszName && pszMode ? getenv(pszName) : nullptr;
    if (!pszPath || !pszPath[0])
    {
        XOsSetLastError(XOS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The environment holds names as the file system does: bytes.
    return OpenStream(pszPath, pszMode);
}

int64_t XOsTellStream64(FILE* pFile)
{
    return (int64_t)ftello(pFile);
}

int XOsSeekStream64(FILE* pFile, int64_t nOffset, int nOrigin)
{
    return fseeko(pFile, (off_t)nOffset, nOrigin);
}
