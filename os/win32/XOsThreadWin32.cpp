// Threads on Windows.
#include <errno.h>
#include <process.h>

#include <new>

#include <windows.h>

#include "XOsErrno.h"
#include "XOsThread.h"

struct XOsThread
{
    HANDLE hThread;
    DWORD uThreadId;
};

namespace
{
// Owned by the new thread, so that the handle may be freed (detached) before
// the thread has even started.
struct XThreadStart
{
    XOsThreadFunction pfnThread;
    void* pvParam;
};

unsigned __stdcall ThreadStart(void* pvArg)
{
    XThreadStart* pStart = (XThreadStart*)pvArg;
    XOsThreadFunction pfnThread = pStart->pfnThread;
    void* pvParam = pStart->pvParam;
    delete pStart;
    pfnThread(pvParam);
    return 0;
}
}  // namespace

int XOsThreadCreate(XOS_THREAD* phThread, XOsThreadFunction pfnThread, void* pvParam, size_t uStackSize)
{
    if (!phThread || !pfnThread)
        return 0;
    XOsErrnoKeeper Errno;
    XOsThread* pThread = new (std::nothrow) XOsThread;
    XThreadStart* pStart = new (std::nothrow) XThreadStart;
    if (!pThread || !pStart)
    {
        delete pThread;
        delete pStart;
        Errno.Leave(ENOMEM);
        return 0;
    }
    pStart->pfnThread = pfnThread;
    pStart->pvParam = pvParam;
    // Through the run-time library, which sets up its per-thread data (errno
    // among it). The size is what the thread may use, not only its first
    // commit.
    unsigned uThreadId = 0;
    uintptr_t hThread = _beginthreadex(nullptr, (unsigned)uStackSize, ThreadStart, pStart,
                                       uStackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &uThreadId);
    if (hThread == 0)
    {
        delete pThread;
        delete pStart;
        Errno.LeaveCurrent();
        return 0;
    }
    pThread->hThread = (HANDLE)hThread;
    pThread->uThreadId = uThreadId;
    *phThread = pThread;
    return 1;
}

int XOsThreadJoin(XOS_THREAD hThread)
{
    if (!hThread || XOsThreadIsCurrent(hThread))
        return 0;
    if (WaitForSingleObject(hThread->hThread, INFINITE) != WAIT_OBJECT_0)
        return 0;
    CloseHandle(hThread->hThread);
    delete hThread;
    return 1;
}

void XOsThreadDetach(XOS_THREAD hThread)
{
    if (!hThread)
        return;
    CloseHandle(hThread->hThread);
    delete hThread;
}

int XOsThreadIsCurrent(XOS_THREAD hThread)
{
    return hThread && hThread->uThreadId == GetCurrentThreadId();
}

namespace
{
struct XDetachedStart
{
    XOsThreadFunction pfnThread;
    void* pvParam;
    HMODULE hModule;
};

DWORD WINAPI DetachedStart(void* pvArg)
{
    XDetachedStart* pStart = (XDetachedStart*)pvArg;
    XOsThreadFunction pfnThread = pStart->pfnThread;
    void* pvParam = pStart->pvParam;
    HMODULE hModule = pStart->hModule;
    delete pStart;
    pfnThread(pvParam);
    // Drops the thread's hold on the module without returning into it: the
    // host may have unloaded the library meanwhile.
    FreeLibraryAndExitThread(hModule, 0);
    return 0;
}
}  // namespace

int XOsThreadStartDetached(XOsThreadFunction pfnThread, void* pvParam)
{
    if (!pfnThread)
        return 0;
    // A reference to the module that holds this code (the DLL, or the
    // program it is linked into).
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void*)&DetachedStart, &hModule))
        return 0;
    XDetachedStart* pStart = new (std::nothrow) XDetachedStart;
    if (!pStart)
    {
        FreeLibrary(hModule);
        return 0;
    }
    pStart->pfnThread = pfnThread;
    pStart->pvParam = pvParam;
    pStart->hModule = hModule;
    // The run-time library is msvcrt.dll, which sets up and frees its
    // per-thread data itself, so a plain thread may end with
    // FreeLibraryAndExitThread.
    HANDLE hThread = CreateThread(nullptr, 0, DetachedStart, pStart, 0, nullptr);
    if (!hThread)
    {
        delete pStart;
        FreeLibrary(hModule);
        return 0;
    }
    CloseHandle(hThread);
    return 1;
}
