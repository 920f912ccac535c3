// Files by wide name, streams, and the exclusive lock file, on Windows.
#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <windows.h>
#include <shlwapi.h>

#include "XOs.h"
#include "XOsStreamSource.h"

static void SetErrorFromSystem()
{
    XOsSetLastError((unsigned int)GetLastError());
}

XOS_HANDLE XOsOpenLockFile(const QZWCHAR* pszFileName)
{
    if (!pszFileName || !pszFileName[0])
    {
        XOsSetLastError(ERROR_INVALID_PARAMETER);
        return XOS_INVALID_HANDLE;
    }
    // Share mode 0: while this handle is open every other open fails with
    // ERROR_SHARING_VIOLATION, in this process and in any other. Without
    // security attributes the handle is not inherited by child processes.
    HANDLE hFile = CreateFileW(pszFileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        SetErrorFromSystem();
        return XOS_INVALID_HANDLE;
    }
    return (XOS_HANDLE)hFile;
}

int XOsCloseHandle(XOS_HANDLE hFile)
{
    if (hFile == XOS_INVALID_HANDLE)
    {
        XOsSetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!CloseHandle((HANDLE)hFile))
    {
        SetErrorFromSystem();
        return 0;
    }
    return 1;
}

int XOsPathFileExists(const QZWCHAR* pszPath)
{
    if (!pszPath || !pszPath[0])
        return 0;
    if (!PathFileExistsW(pszPath))
    {
        SetErrorFromSystem();
        return 0;
    }
    return 1;
}

int XOsDeleteFile(const QZWCHAR* pszPath)
{
    if (!pszPath || !pszPath[0])
    {
        XOsSetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (!DeleteFileW(pszPath))
    {
        SetErrorFromSystem();
        return 0;
    }
    return 1;
}

// The run-time library's errno, for failures that did not reach the system.
static unsigned int WindowsErrorFromErrno(int nErrno)
{
    switch (nErrno)
    {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

FILE* XOsOpenFile(const QZWCHAR* pszPath, const char* pszMode)
{
    if (!pszPath || !pszPath[0] || !pszMode)
    {
        XOsSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring strMode;
    for (const char* p = pszMode; *p; ++p)
        strMode += (wchar_t)(unsigned char)*p;

    _doserrno = 0;
    FILE* pFile = _wfopen(pszPath, strMode.c_str());
    if (!pFile)
    {
        // The system's own error when the open reached it.
        unsigned long uSystemError = _doserrno;
        XOsSetLastError(uSystemError ? (unsigned int)uSystemError : WindowsErrorFromErrno(errno));
        return nullptr;
    }
    // Not inherited by child processes, like every handle of this layer.
    HANDLE hFile = (HANDLE)_get_osfhandle(_fileno(pFile));
    if (hFile != INVALID_HANDLE_VALUE)
        SetHandleInformation(hFile, HANDLE_FLAG_INHERIT, 0);
    return pFile;
}

FILE* XOsOpenFileNamedByEnv(const char* pszName, const char* pszMode)
{
    std::wstring strName;
    std::wstring strPath;
    if (!pszName || !pszMode)
    {
        XOsSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (const char* p = pszName; *p; ++p)
        strName += (wchar_t)(unsigned char)*p;
    // The wide environment: a name beyond the ANSI code page stays whole.
    DWORD uLength = GetEnvironmentVariableW(strName.c_str(), nullptr, 0);
    if (uLength == 0)
    {
        SetErrorFromSystem();
        return nullptr;
    }
    strPath.resize(uLength);
    uLength = GetEnvironmentVariableW(strName.c_str(), &strPath[0], uLength);
    if (uLength == 0 || uLength >= strPath.size())
    {
        XOsSetLastError(uLength == 0 ? (unsigned int)GetLastError() : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    strPath.resize(uLength);
    return XOsOpenFile(strPath.c_str(), pszMode);
}

int64_t XOsTellStream64(FILE* pFile)
{
    return (int64_t)_ftelli64(pFile);
}

int XOsSeekStream64(FILE* pFile, int64_t nOffset, int nOrigin)
{
    return _fseeki64(pFile, (__int64)nOffset, nOrigin);
}
