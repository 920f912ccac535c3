// Message box, last error and the errno translation of the POSIX backend.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>

#include <string>

#include "XOs.h"
#include "XOsPosixErrors.h"
#include "XOsPosixText.h"

// Keeps a Windows-style error number for each thread, translates errno values into such numbers,
// and shows messages through an installed hook or, without one, on stderr. The translation only
// returns its number; a caller that wants it as the last error stores it with XOsSetLastError, and
// other threads do not see it.
static thread_local unsigned int s_uLastError = 0;

unsigned int XOsGetLastError()
{
    return s_uLastError;
}

void XOsSetLastError(unsigned int uError)
{
    s_uLastError = uError;
}

// Several causes share one number, and a value without a case of its own, such as ECONNREFUSED,
// becomes XOS_ERROR_GEN_FAILURE, so the original errno cannot be recovered from the result.
unsigned int XOsWindowsErrorFromErrno(int nErrno)
{
    switch (nErrno)
    {
    case 0:
        return 0;
    case ENOENT:
        return XOS_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return XOS_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return XOS_ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return XOS_ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return XOS_ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
        return XOS_ERROR_SHARING_VIOLATION;
    case ENOSPC:
        return XOS_ERROR_DISK_FULL;
    case EINVAL:
        return XOS_ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return XOS_ERROR_FILENAME_EXCED_RANGE;
    case EEXIST:
        return XOS_ERROR_FILE_EXISTS;
    default:
        return XOS_ERROR_GEN_FAILURE;
    }
}

// The hook and its context change together, so both sit under one lock.
static pthread_mutex_t s_HookLock = PTHREAD_MUTEX_INITIALIZER;
static XOsMessageBoxHook s_pfnHook = nullptr;
static void* s_pvHookContext = nullptr;

// A message box that has already copied the old pair may still call the old hook after this
// returns, so its context must stay valid until such calls end.
void XOsSetMessageBoxHook(XOsMessageBoxHook pfnHook, void* pvContext)
{
    pthread_mutex_lock(&s_HookLock);
    s_pfnHook = pfnHook;
    s_pvHookContext = pvContext;
    pthread_mutex_unlock(&s_HookLock);
}

void XOsMessageBox(const QZWCHAR* pszText, const QZWCHAR* pszCaption)
{
    pthread_mutex_lock(&s_HookLock);
    XOsMessageBoxHook pfnHook = s_pfnHook;
    void* pvContext = s_pvHookContext;
    pthread_mutex_unlock(&s_HookLock);

    // Called outside the lock, so that a hook may install another hook.
    if (pfnHook)
    {
        pfnHook(pvContext, pszText, pszCaption);
        return;
    }

    std::string strCaption = XOsWideToUtf8(pszCaption);
    std::string strText = XOsWideToUtf8(pszText);
    fprintf(stderr, "[%s] %s\n", strCaption.c_str(), strText.c_str());
    fflush(stderr);
}
