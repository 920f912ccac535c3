// Threads on pthreads.
#include <errno.h>
#include <pthread.h>

#include <new>

#include "XOsErrno.h"
#include "XOsThread.h"

struct XOsThread
{
    pthread_t hThread;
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

// Copies both fields out and frees the record before the call, so a thread function that ends
// through pthread_exit does not leak it.
void* ThreadStart(void* pvArg)
{
    XThreadStart* pStart = (XThreadStart*)pvArg;
    XOsThreadFunction pfnThread = pStart->pfnThread;
    void* pvParam = pStart->pvParam;
    delete pStart;
    pfnThread(pvParam);
    return NULL;
}
}  // namespace

int XOsThreadCreate(XOS_THREAD* phThread, XOsThreadFunction pfnThread, void* pvParam, size_t uStackSize)
{
    if (!phThread || !pfnThread)
        return 0;
    XOsErrnoKeeper Errno;
    XOsThread* pThread = new (std::nothrow) XOsThread;
    XThreadStart* pStart = new (std::nothrow) XThreadStart;
    pthread_attr_t Attr;
    // Both allocations are tested together. As deleting a null pointer does nothing, one cleanup
    // serves whether either allocation or pthread_attr_init failed.
    int nRet = (pThread && pStart) ? pthread_attr_init(&Attr) : ENOMEM;
    if (nRet != 0)
    {
        delete pThread;
        delete pStart;
        Errno.Leave(nRet);
        return 0;
    }
    pStart->pfnThread = pfnThread;
    pStart->pvParam = pvParam;
    // A size of 0 keeps the default stack. A size the system refuses, such as one below
    // PTHREAD_STACK_MIN, skips pthread_create and ends in the failure branch below.
    if (uStackSize)
        nRet = pthread_attr_setstacksize(&Attr, uStackSize);
    if (nRet == 0)
        nRet = pthread_create(&pThread->hThread, &Attr, ThreadStart, pStart);
    pthread_attr_destroy(&Attr);
    if (nRet != 0)
    {
        delete pThread;
        // No thread was started, so the record is still ours. After a successful pthread_create it
        // belongs to ThreadStart and may already be gone.
        delete pStart;
        Errno.Leave(nRet);
        return 0;
    }
    *phThread = pThread;
    return 1;
}

int XOsThreadJoin(XOS_THREAD hThread)
{
    // A thread cannot wait for its own end; the handle stays allocated in this case, as it does
    // when pthread_join fails.
    if (!hThread || XOsThreadIsCurrent(hThread))
        return 0;
    XOsErrnoKeeper Errno;
    if (pthread_join(hThread->hThread, NULL) != 0)
    {
        Errno.LeaveCurrent();
        return 0;
    }
    delete hThread;
    return 1;
}

// Frees the handle while the thread may still run, which works because ThreadStart never touches
// XOsThread. The handle must not be used afterwards.
void XOsThreadDetach(XOS_THREAD hThread)
{
    if (!hThread)
        return;
    XOsErrnoKeeper Errno;
    pthread_detach(hThread->hThread);
    delete hThread;
}

int XOsThreadIsCurrent(XOS_THREAD hThread)
{
    return hThread && pthread_equal(hThread->hThread, pthread_self());
}

// The POSIX builds are never unloaded while running, so the thread needs no
// hold on its module.
int XOsThreadStartDetached(XOsThreadFunction pfnThread, void* pvParam)
{
    if (!pfnThread)
        return 0;
    XOsErrnoKeeper Errno;
    XThreadStart* pStart = new (std::nothrow) XThreadStart;
    if (!pStart)
    {
        Errno.Leave(ENOMEM);
        return 0;
    }
    pStart->pfnThread = pfnThread;
    pStart->pvParam = pvParam;
    pthread_attr_t Attr;
    int nRet = pthread_attr_init(&Attr);
    if (nRet == 0)
    {
        // Nobody can join this thread, since its id is dropped on return; created detached, it
        // gives back its resources when it ends.
        pthread_attr_setdetachstate(&Attr, PTHREAD_CREATE_DETACHED);
        pthread_t hThread;
        nRet = pthread_create(&hThread, &Attr, ThreadStart, pStart);
        pthread_attr_destroy(&Attr);
    }
    if (nRet != 0)
    {
        delete pStart;
        Errno.Leave(nRet);
        return 0;
    }
    return 1;
}
