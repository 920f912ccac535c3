// The non-blocking resolver: one thread per lookup, answers in a table that
// the lookups share with the resolver. The table outlives the resolver while
// a lookup still runs, so that tear-down never waits for a name server.
#include <atomic>
#include <map>
#include <new>
#include <string>

#include <string.h>

#include "XOsResolver.h"
#include "XOsThread.h"
#include "XOsThreadSafety.h"

namespace
{

struct XResolveEntry
{
    int bHasAnswer = 0;
    uint32_t uAddress = 0;
    uint32_t uAnswerTick = 0;
    int bFailed = 0;
    uint32_t uFailureTick = 0;
    int bPending = 0;
};

// Shared by the resolver and its lookup threads; the last one to let go
// frees it. Its lock comes last in any order of locks: the resolver's
// callers may hold their own (the HTTP clients' shared part does), and
// nothing under it takes another lock or calls out but to signal the wake
// event and start a thread.
struct XResolveTable
{
    XOsCriticalSection Lock;
    std::atomic<int> nReferences{1};
    int bClosed QZ_GUARDED_BY(Lock) = 0;  // the resolver is gone: answers are dropped
    XOS_WAKE hWake QZ_GUARDED_BY(Lock);
    int nPending QZ_GUARDED_BY(Lock) = 0;
    std::map<std::string, XResolveEntry> Entries QZ_GUARDED_BY(Lock);

    explicit XResolveTable(XOS_WAKE hWakeOfLookups) : hWake(hWakeOfLookups) { XOsInitCriticalSection(&Lock, 4000); }
    ~XResolveTable() { XOsDeleteCriticalSection(&Lock); }
};

void ReleaseTable(XResolveTable* pTable)
{
    if (pTable->nReferences.fetch_sub(1) == 1)
        delete pTable;
}

struct XLookupJob
{
    XResolveTable* pTable;
    std::string strHost;
};

std::atomic<XOsResolveHook> s_pfnHook(nullptr);
std::atomic<void*> s_pvHookContext(nullptr);
std::atomic<int> s_nThreads(0);

// a.b.c.d with every part 0-255 in decimal; nothing else.
int ParseDotted(const char* pszHost, uint32_t* puAddress)
{
    unsigned char byParts[4];
    const char* p = pszHost;
    for (int i = 0; i < 4; ++i)
    {
        if (*p < '0' || *p > '9')
            return 0;
        unsigned int uPart = 0;
        int nDigits = 0;
        while (*p >= '0' && *p <= '9')
        {
            uPart = uPart * 10u + (unsigned int)(*p - '0');
            if (++nDigits > 3 || uPart > 255u)
                return 0;
            ++p;
        }
        byParts[i] = (unsigned char)uPart;
        if (i < 3 && *p++ != '.')
            return 0;
    }
    if (*p != '\0')
        return 0;
    // Network byte order: the first part is the first byte in memory.
    uint32_t uAddress = 0;
    memcpy(&uAddress, byParts, 4);
    *puAddress = uAddress;
    return 1;
}

void LookupThread(void* pvParam)
{
    XLookupJob* pJob = (XLookupJob*)pvParam;
    XResolveTable* pTable = pJob->pTable;

    uint32_t uAddress = 0;
    int bFound = 0;
    XOsResolveHook pfnHook = s_pfnHook.load();
    if (pfnHook)
        bFound = pfnHook(s_pvHookContext.load(), pJob->strHost.c_str(), &uAddress);
    else
        bFound = XOsResolveIPv4(pJob->strHost.c_str(), &uAddress);

    XOsEnterCriticalSection(&pTable->Lock);
    --pTable->nPending;
    if (!pTable->bClosed)
    {
        std::map<std::string, XResolveEntry>::iterator it = pTable->Entries.find(pJob->strHost);
        if (it != pTable->Entries.end())
        {
            XResolveEntry& Entry = it->second;
            uint32_t uNow = XOsTickCount();
            Entry.bPending = 0;
            if (bFound)
            {
                Entry.bHasAnswer = 1;
                Entry.uAddress = uAddress;
                Entry.uAnswerTick = uNow;
                Entry.bFailed = 0;
            }
            else if (Entry.bHasAnswer)
            {
                // A refresh that failed keeps the answer for another round.
                Entry.uAnswerTick = uNow;
            }
            else
            {
                Entry.bFailed = 1;
                Entry.uFailureTick = uNow;
            }
        }
        if (pTable->hWake)
            XOsWakeSignal(pTable->hWake);
    }
    XOsLeaveCriticalSection(&pTable->Lock);

    delete pJob;
    ReleaseTable(pTable);
    s_nThreads.fetch_sub(1);
}

int StartLookup(XResolveTable* pTable, const std::string& strHost, XResolveEntry& Entry) QZ_REQUIRES(pTable->Lock)
{
    if (pTable->nPending >= XOS_RESOLVE_MAX_PENDING)
        return 1;  // tried again at the next call
    XLookupJob* pJob = new (std::nothrow) XLookupJob;
    if (!pJob)
        return 0;
    try
    {
        pJob->strHost = strHost;
    }
    catch (...)
    {
        delete pJob;
        return 0;
    }
    pJob->pTable = pTable;
    pTable->nReferences.fetch_add(1);
    s_nThreads.fetch_add(1);
    if (!XOsThreadStartDetached(LookupThread, pJob))
    {
        s_nThreads.fetch_sub(1);
        pTable->nReferences.fetch_sub(1);
        delete pJob;
        return 0;
    }
    Entry.bPending = 1;
    ++pTable->nPending;
    return 1;
}

}  // namespace

struct XOsResolver
{
    XResolveTable* pTable;
};

XOS_RESOLVER XOsResolverCreate(XOS_WAKE hWake)
{
    XOsResolver* pResolver = new (std::nothrow) XOsResolver;
    XResolveTable* pTable = new (std::nothrow) XResolveTable(hWake);
    if (!pResolver || !pTable)
    {
        delete pResolver;
        delete pTable;
        return nullptr;
    }
    pResolver->pTable = pTable;
    return pResolver;
}

void XOsResolverDestroy(XOS_RESOLVER hResolver)
{
    if (!hResolver)
        return;
    XResolveTable* pTable = hResolver->pTable;
    XOsEnterCriticalSection(&pTable->Lock);
    pTable->bClosed = 1;
    pTable->hWake = nullptr;
    XOsLeaveCriticalSection(&pTable->Lock);
    ReleaseTable(pTable);
    delete hResolver;
}

int XOsResolverLookup(XOS_RESOLVER hResolver, const char* pszHost, uint32_t* puAddress)
{
    if (!hResolver || !pszHost || !pszHost[0] || !puAddress)
        return XOS_RESOLVE_FAILED;
    if (ParseDotted(pszHost, puAddress))
        return XOS_RESOLVE_DONE;

    XResolveTable* pTable = hResolver->pTable;
    XOsLockGuard Guard(&pTable->Lock);
    try
    {
        XResolveEntry& Entry = pTable->Entries[pszHost];
        uint32_t uNow = XOsTickCount();
        if (Entry.bHasAnswer)
        {
            if (!Entry.bPending && uNow - Entry.uAnswerTick >= XOS_RESOLVE_REFRESH_MS)
                StartLookup(pTable, pszHost, Entry);  // the old answer serves meanwhile
            *puAddress = Entry.uAddress;
            return XOS_RESOLVE_DONE;
        }
        if (Entry.bPending)
            return XOS_RESOLVE_PENDING;
        if (Entry.bFailed && uNow - Entry.uFailureTick < XOS_RESOLVE_RETRY_MS)
            return XOS_RESOLVE_FAILED;
        Entry.bFailed = 0;
        if (!StartLookup(pTable, pszHost, Entry))
            return XOS_RESOLVE_FAILED;
        return XOS_RESOLVE_PENDING;
    }
    catch (...)
    {
        return XOS_RESOLVE_FAILED;
    }
}

void XOsResolverForget(XOS_RESOLVER hResolver, const char* pszHost)
{
    if (!hResolver || !pszHost)
        return;
    XResolveTable* pTable = hResolver->pTable;
    XOsLockGuard Guard(&pTable->Lock);
    std::map<std::string, XResolveEntry>::iterator it = pTable->Entries.find(pszHost);
    if (it == pTable->Entries.end())
        return;
    if (it->second.bPending)
    {
        it->second.bHasAnswer = 0;
        it->second.bFailed = 0;
    }
    else
    {
        pTable->Entries.erase(it);
    }
}

void XOsResolverSetHook(XOsResolveHook pfnHook, void* pvContext)
{
    s_pvHookContext.store(pvContext);
    s_pfnHook.store(pfnHook);
}

int XOsResolverThreadCount()
{
    return s_nThreads.load();
}
