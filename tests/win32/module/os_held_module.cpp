// A DLL that starts a detached thread of the OS layer and lets the test
// decide when it ends: while it runs, FreeLibrary must not unload the DLL.
#include <windows.h>

#include <new>

#include "XOsThread.h"

namespace
{
struct XHeldStart
{
    HANDLE hRunning;
    HANDLE hGo;
};

void HeldThread(void* pvParam)
{
    XHeldStart* pStart = (XHeldStart*)pvParam;
    SetEvent(pStart->hRunning);
    WaitForSingleObject(pStart->hGo, INFINITE);
    delete pStart;
}
}  // namespace

// hRunning is set once the thread runs; it ends when hGo is set.
extern "C" __declspec(dllexport) int OsHeldModuleStart(HANDLE hRunning, HANDLE hGo)
{
    XHeldStart* pStart = new (std::nothrow) XHeldStart;
    if (!pStart)
        return 0;
    pStart->hRunning = hRunning;
    pStart->hGo = hGo;
    if (!XOsThreadStartDetached(HeldThread, pStart))
    {
        delete pStart;
        return 0;
    }
    return 1;
}
