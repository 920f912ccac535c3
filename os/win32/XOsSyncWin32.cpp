// Critical sections and interlocked counters on Windows.
#include <windows.h>

#include "XOs.h"

// Keeps a Windows critical section inside the caller's own byte storage, so a lock needs no
// allocation here, and offers atomic 32-bit counters beside it. A lock must be initialised before
// its first enter and deleted only when no thread holds it.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(XOsCriticalSection::m_byStorage),
              "critical section storage too small for CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 8, "critical section storage under-aligned");
static_assert(sizeof(LONG) == sizeof(int32_t), "interlocked counters are 32-bit");

// The section lives in these bytes, so an initialised lock must not be copied or moved.
static CRITICAL_SECTION* SectionOf(XOsCriticalSection* pLock)
{
    return reinterpret_cast<CRITICAL_SECTION*>(pLock->m_byStorage);
}

void XOsInitCriticalSection(XOsCriticalSection* pLock, unsigned int uSpinCount)
{
    // Cannot fail from Vista on.
    InitializeCriticalSectionAndSpinCount(SectionOf(pLock), uSpinCount);
}

void XOsDeleteCriticalSection(XOsCriticalSection* pLock)
{
    DeleteCriticalSection(SectionOf(pLock));
}

// The owning thread may enter again; each enter needs its own leave.
void XOsEnterCriticalSection(XOsCriticalSection* pLock) QZ_NO_THREAD_SAFETY_ANALYSIS
{
    EnterCriticalSection(SectionOf(pLock));
}

void XOsLeaveCriticalSection(XOsCriticalSection* pLock) QZ_NO_THREAD_SAFETY_ANALYSIS
{
    LeaveCriticalSection(SectionOf(pLock));
}

int32_t XOsInterlockedIncrement(volatile int32_t* pnValue)
{
    return (int32_t)InterlockedIncrement(reinterpret_cast<volatile LONG*>(pnValue));
}

// Returns the new value: of two threads that lower 2, just one gets 0.
int32_t XOsInterlockedDecrement(volatile int32_t* pnValue)
{
    return (int32_t)InterlockedDecrement(reinterpret_cast<volatile LONG*>(pnValue));
}
