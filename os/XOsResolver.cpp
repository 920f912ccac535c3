// The non-blocking resolver: one thread per lookup, answers in a table that
// the lookups share with the resolver. The table outlives the resolver while
// a lookup still runs, so that tear-down never waits for a name server.
#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <string.h>

#include "XOsResolver.h"
#include "XOsThread.h"
#include "XOsThreadSafety.h"

namespace
{

struct XResolveEntry
{
    int bHasAnswer = 0;
    std::vector<XOsAddress> Addresses;
    // Addresses whose connection failed, the latest last; each new answer
    // puts them behind the rest in this order.
    std::vector<XOsAddress> Failed;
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

// Call it without holding the table's lock, because the last release destroys that lock together
// with the table.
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
// Counts the lookup threads of all resolvers, including threads that outlive their resolver.
std::atomic<int> s_nThreads(0);

int IndexOf(const std::vector<XOsAddress>& List, const XOsAddress& Address)
{
    for (size_t i = 0; i < List.size(); ++i)
    {
        if (XOsAddressEqual(&List[i], &Address))
            return (int)i;
    }
    return -1;
}

void RemoveAddress(std::vector<XOsAddress>& List, const XOsAddress& Address)
{
    int nIndex = IndexOf(List, Address);
    if (nIndex >= 0)
        List.erase(List.begin() + nIndex);
}

// The host's entry, or null when the table has none.
XResolveEntry* FindEntry(XResolveTable* pTable, const char* pszHost) QZ_REQUIRES(pTable->Lock)
{
    std::map<std::string, XResolveEntry>::iterator it = pTable->Entries.find(pszHost);
    return it == pTable->Entries.end() ? nullptr : &it->second;
}

// The answer in the system's order, the addresses that failed moved behind
// the rest in the order they failed.
void TakeAnswer(XResolveEntry& Entry, const XOsAddress* pAddresses, int nCount)
{
    std::vector<XOsAddress> Fresh, Behind;
    for (int i = 0; i < nCount; ++i)
    {
        if (IndexOf(Entry.Failed, pAddresses[i]) < 0)
            Fresh.push_back(pAddresses[i]);
    }
    for (const XOsAddress& Address : Entry.Failed)
    {
        for (int i = 0; i < nCount; ++i)
        {
            if (XOsAddressEqual(&Address, &pAddresses[i]))
            {
                Behind.push_back(Address);
                break;
            }
        }
    }
    Fresh.insert(Fresh.end(), Behind.begin(), Behind.end());
    Entry.Addresses.swap(Fresh);
}

void LookupThread(void* pvParam)
{
    XLookupJob* pJob = (XLookupJob*)pvParam;
    XResolveTable* pTable = pJob->pTable;

    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    int nFound = 0;
    XOsResolveHook pfnHook = s_pfnHook.load();
    if (pfnHook)
        nFound = pfnHook(s_pvHookContext.load(), pJob->strHost.c_str(), Addresses, XOS_RESOLVE_MAX_ADDRESSES);
    else
        nFound = XOsResolveAll(pJob->strHost.c_str(), Addresses, XOS_RESOLVE_MAX_ADDRESSES);
    if (nFound < 0 || nFound > XOS_RESOLVE_MAX_ADDRESSES)
        nFound = 0;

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
            int bTaken = 0;
            if (nFound > 0)
            {
                try
                {
                    TakeAnswer(Entry, Addresses, nFound);
                    bTaken = 1;
                }
                catch (...)
                {
                }
            }
            if (bTaken)
            {
                Entry.bHasAnswer = 1;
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
    // Lookups still running find this set and drop their answers; the last of them frees the
    // table.
    pTable->bClosed = 1;
    pTable->hWake = nullptr;
    XOsLeaveCriticalSection(&pTable->Lock);
    ReleaseTable(pTable);
    delete hResolver;
}

int XOsResolverLookup(XOS_RESOLVER hResolver, const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses,
                      int* pnCount)
{
    if (!hResolver || !pszHost || !pszHost[0] || !pAddresses || nMaxAddresses <= 0 || !pnCount)
        return XOS_RESOLVE_FAILED;
    *pnCount = 0;
    if (XOsAddressParse(pszHost, pAddresses))
    {
        *pnCount = 1;
        return XOS_RESOLVE_DONE;
    }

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
            int nCount = 0;
            for (; nCount < nMaxAddresses && nCount < (int)Entry.Addresses.size(); ++nCount)
                pAddresses[nCount] = Entry.Addresses[(size_t)nCount];
            *pnCount = nCount;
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
    XResolveEntry* pEntry = FindEntry(pTable, pszHost);
    if (!pEntry)
        return;
    if (!pEntry->bPending && pEntry->Failed.empty())
    {
        pTable->Entries.erase(pszHost);
        return;
    }
    // What failed is kept for the next answer.
    pEntry->bHasAnswer = 0;
    pEntry->Addresses.clear();
    pEntry->bFailed = 0;
}

void XOsResolverMarkFailed(XOS_RESOLVER hResolver, const char* pszHost, const XOsAddress* pAddress)
{
    if (!hResolver || !pszHost || !pAddress)
        return;
    XResolveTable* pTable = hResolver->pTable;
    XOsLockGuard Guard(&pTable->Lock);
    XResolveEntry* pEntry = FindEntry(pTable, pszHost);
    if (!pEntry)
        return;
    try
    {
        RemoveAddress(pEntry->Failed, *pAddress);
        // Bounded by the addresses of an answer.
        if (pEntry->Failed.size() >= XOS_RESOLVE_MAX_ADDRESSES)
            pEntry->Failed.erase(pEntry->Failed.begin());
        pEntry->Failed.push_back(*pAddress);
        int nIndex = IndexOf(pEntry->Addresses, *pAddress);
        if (nIndex >= 0)
        {
            pEntry->Addresses.erase(pEntry->Addresses.begin() + nIndex);
            pEntry->Addresses.push_back(*pAddress);
        }
    }
    catch (...)
    {
    }
}

void XOsResolverMarkConnected(XOS_RESOLVER hResolver, const char* pszHost, const XOsAddress* pAddress)
{
    if (!hResolver || !pszHost || !pAddress)
        return;
    XResolveTable* pTable = hResolver->pTable;
    XOsLockGuard Guard(&pTable->Lock);
    XResolveEntry* pEntry = FindEntry(pTable, pszHost);
    if (pEntry)
        RemoveAddress(pEntry->Failed, *pAddress);
}

void XOsResolverSetHook(XOsResolveHook pfnHook, void* pvContext)
{
    // The context goes first, so that a lookup that sees the new function does not pair it with
    // the earlier context.
    s_pvHookContext.store(pvContext);
    s_pfnHook.store(pfnHook);
}

int XOsResolverThreadCount()
{
    return s_nThreads.load();
}
