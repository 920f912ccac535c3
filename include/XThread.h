// The thread handle of the platform library (DuziroroV86): XDownloader
// holds one, so the game's compiler needs its layout.
#ifndef QZ_XTHREAD_H
#define QZ_XTHREAD_H

#include "QZTypes.h"

typedef void(QZ_CDECL* XThreadFunction)(void* pvParam);

// A small copyable handle of one thread. Copies share the thread: any of
// them may wait for it, the first wait joins it and later waits return at
// once. A thread that no handle waited for runs on by itself once the last
// copy is gone.
class QZ_PLATFORM_API XThread
{
public:
    XThread();
    XThread(const XThread& Other);
    XThread& operator=(const XThread& Other);
    ~XThread();

    // Nonzero when a new thread runs pfnThread(pvParam) (1 MiB of stack).
    // Fails while this handle's earlier thread has not been waited for;
    // after a success earlier copies keep the earlier thread.
    int Create(XThreadFunction pfnThread, void* pvParam);
    // Returns once the thread's function has returned; at once when no
    // thread was started or it was already waited for. Zero when called on
    // the thread itself.
    int WaitForExit();

private:
    void* m_pvHandle;
};

#endif
