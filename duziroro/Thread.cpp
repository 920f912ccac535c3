// XThread: a reference-counted handle of one OS thread.
#include <errno.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <new>

#include "QZPlatform.h"
#include "XOsErrno.h"
#include "XOsThread.h"

namespace
{
// A game's threads run on 1 MiB stacks; ours do the same.
const size_t THREAD_STACK_SIZE = 1024 * 1024;

// Numbers the states, so that a state's memory taken again by a later one
// is never mistaken for it.
std::atomic<uint64_t> g_uNextStateId{1};

struct XThreadState
{
    std::atomic<int> nRefCount{1};
    uint64_t uId = g_uNextStateId.fetch_add(1, std::memory_order_relaxed);
    std::mutex Lock;
    XOS_THREAD hThread = NULL;  // null once joined
};

// The state whose thread the caller runs on, so that a thread that waits for
// itself fails at once instead of blocking on its own state's lock. Kept as
// the state's number: the state may be freed while its thread runs on.
thread_local uint64_t t_uCurrentStateId = 0;

struct XThreadStart
{
    XThreadFunction pfnThread;
    void* pvParam;
    uint64_t uStateId;
};

void ThreadStart(void* pvArg)
{
    XThreadStart Start = *(XThreadStart*)pvArg;
    delete (XThreadStart*)pvArg;
    t_uCurrentStateId = Start.uStateId;
    Start.pfnThread(Start.pvParam);
}

void AddRef(void* pvHandle)
{
    if (pvHandle)
        ((XThreadState*)pvHandle)->nRefCount.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseState(void* pvHandle)
{
    XThreadState* pState = (XThreadState*)pvHandle;
    if (!pState || pState->nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (pState->hThread)
        XOsThreadDetach(pState->hThread);
    delete pState;
}
}  // namespace

XThread::XThread() : m_pvHandle(NULL)
{
}

XThread::XThread(const XThread& Other) : m_pvHandle(Other.m_pvHandle)
{
    AddRef(m_pvHandle);
}

XThread& XThread::operator=(const XThread& Other)
{
    void* pvOld = m_pvHandle;
    AddRef(Other.m_pvHandle);
    m_pvHandle = Other.m_pvHandle;
    ReleaseState(pvOld);
    return *this;
}

XThread::~XThread()
{
    XOsErrnoKeeper Errno;
    ReleaseState(m_pvHandle);
    m_pvHandle = NULL;
}

int XThread::Create(XThreadFunction pfnThread, void* pvParam)
{
    if (!pfnThread)
        return 0;
    XThreadState* pOld = (XThreadState*)m_pvHandle;
    if (pOld)
    {
        std::lock_guard<std::mutex> Guard(pOld->Lock);
        if (pOld->hThread)
            return 0;
    }
    XThreadState* pState = new (std::nothrow) XThreadState;
    XThreadStart* pStart = new (std::nothrow) XThreadStart;
    if (!pState || !pStart)
    {
        delete pState;
        delete pStart;
        return 0;
    }
    pStart->pfnThread = pfnThread;
    pStart->pvParam = pvParam;
    pStart->uStateId = pState->uId;
    if (!XOsThreadCreate(&pState->hThread, ThreadStart, pStart, THREAD_STACK_SIZE))
    {
        delete pState;
        delete pStart;
        return 0;
    }
    m_pvHandle = pState;
    ReleaseState(pOld);
    return 1;
}

int XThread::WaitForExit()
{
    XThreadState* pState = (XThreadState*)m_pvHandle;
    if (!pState)
        return 1;
    if (t_uCurrentStateId == pState->uId)
        return 0;
    std::lock_guard<std::mutex> Guard(pState->Lock);
    if (!pState->hThread)
        return 1;
    if (!XOsThreadJoin(pState->hThread))
        return 0;
    pState->hThread = NULL;
    return 1;
}
