// Threads of the OS layer: creation with a chosen stack size, and the end of
// a thread by joining or detaching it.
#ifndef XOSTHREAD_H
#define XOSTHREAD_H

#include <stddef.h>

typedef struct XOsThread* XOS_THREAD;
typedef void (*XOsThreadFunction)(void* pvParam);

// Starts pfnThread(pvParam) on a new thread with a stack of uStackSize bytes
// (0: the system's default). 1 and *phThread set on success.
int XOsThreadCreate(XOS_THREAD* phThread, XOsThreadFunction pfnThread, void* pvParam, size_t uStackSize);
// Waits until the thread's function has returned and frees the handle; 1 on
// success. Fails (and keeps the handle) when called on the thread itself.
int XOsThreadJoin(XOS_THREAD hThread);
// Lets the thread run on by itself and frees the handle.
void XOsThreadDetach(XOS_THREAD hThread);
// Starts pfnThread(pvParam) on a thread that nobody joins and that may
// outlive the library's tear-down. On Windows it holds a reference to the
// module that holds this code and ends with FreeLibraryAndExitThread, so the
// module stays loaded until the function has returned. 1 on success.
int XOsThreadStartDetached(XOsThreadFunction pfnThread, void* pvParam);
// Nonzero when the caller runs on that thread.
int XOsThreadIsCurrent(XOS_THREAD hThread);

#endif
