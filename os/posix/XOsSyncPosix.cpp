// Critical sections and interlocked counters on POSIX.
#include <new>

#include <pthread.h>

#include "XOs.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(XOsCriticalSection::m_byStorage),
              "critical section storage too small for pthread_mutex_t");
static_assert(alignof(pthread_mutex_t) <= 8, "critical section storage under-aligned");

static pthread_mutex_t* MutexOf(XOsCriticalSection* pLock)
{
    return reinterpret_cast<pthread_mutex_t*>(pLock->m_byStorage);
}

// Windows critical sections may be entered again by their owner, so the
// mutex is recursive. The spin count has no POSIX counterpart.
void XOsInitCriticalSection(XOsCriticalSection* pLock, unsigned int uSpinCount)
{
    pthread_mutexattr_t Attr;
    pthread_mutexattr_init(&Attr);
    pthread_mutexattr_settype(&Attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t* pMutex = new (pLock->m_byStorage) pthread_mutex_t;
    pthread_mutex_init(pMutex, &Attr);
    pthread_mutexattr_destroy(&Attr);
}

void XOsDeleteCriticalSection(XOsCriticalSection* pLock)
{
    pthread_mutex_destroy(MutexOf(pLock));
}

void XOsEnterCriticalSection(XOsCriticalSection* pLock) QZ_NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_lock(MutexOf(pLock));
}

void XOsLeaveCriticalSection(XOsCriticalSection* pLock) QZ_NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_unlock(MutexOf(pLock));
}

int32_t XOsInterlockedIncrement(volatile int32_t* pnValue)
{
    return __atomic_add_fetch(pnValue, 1, __ATOMIC_SEQ_CST);
}

int32_t XOsInterlockedDecrement(volatile int32_t* pnValue)
{
    return __atomic_sub_fetch(pnValue, 1, __ATOMIC_SEQ_CST);
}
