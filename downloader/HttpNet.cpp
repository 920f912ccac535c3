// The HTTP clients' shared part: the wake event, the resolver hand-off and
// the pool of kept connections, under one process-wide lock.
#include "HttpNet.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "XOsResolver.h"
#include "XOsThreadSafety.h"

namespace
{

// One heap-held state serves the whole process: the first HttpNetAcquire builds it, and the
// HttpNetRelease that drops the last reference tears it down. The functions between them reach it
// under s_NetLock and give a failure value, or do nothing, while it is null. Sockets enter the
// pool through HttpNetPoolSocket and leave it by being taken, by expiring or at the last release,
// and a socket that is taken belongs to the caller again. ConnectServer stands apart: it uses no
// shared state and takes no lock.
const int HTTP_SOCKET_RECV_BUFFER_SIZE = 65536;
// Kept-alive connections per host and port, and how long one may wait.
const size_t HTTP_POOL_PER_HOST = 4;
const uint32_t HTTP_POOL_IDLE_MS = 30000;

struct XPooledSocket
{
    std::string strHost;
    int nPort;
    XOS_SOCKET nSocket;
    // The session of an https connection, null for http.
    XOS_TLS hTls;
    // The tick count at which the connection entered the pool, not when it was opened; its idle
    // time is measured from here.
    uint32_t uSince;
};

struct XHttpNet
{
    int nReferences = 0;
    XOS_WAKE hWake = nullptr;
    XOS_RESOLVER hResolver = nullptr;
    std::vector<XPooledSocket> Pool;
    // The address of each host's last connection that stood.
    std::map<std::string, XOsAddress> LastConnected;
};

// A std::mutex, which needs no set-up and so stands before the first
// constructor of the process runs, shown to the lock analysis.
class QZ_CAPABILITY("mutex") XNetLock
{
public:
    void Enter() QZ_ACQUIRE() { m_Mutex.lock(); }
    void Leave() QZ_RELEASE() { m_Mutex.unlock(); }

private:
    std::mutex m_Mutex;
};

class QZ_SCOPED_CAPABILITY XNetLockGuard
{
public:
    explicit XNetLockGuard(XNetLock* pLock) QZ_ACQUIRE(pLock) : m_pLock(pLock) { m_pLock->Enter(); }
    ~XNetLockGuard() QZ_RELEASE() { m_pLock->Leave(); }

private:
    XNetLockGuard(const XNetLockGuard&);
    XNetLockGuard& operator=(const XNetLockGuard&);
    XNetLock* m_pLock;
};

// Taken before a resolver's own lock: the lookup, the forgetting and the
// last release call into the resolver under it, and the resolver calls
// nothing of ours back. Nothing here waits under it.
XNetLock s_NetLock;
XHttpNet* s_pNet QZ_GUARDED_BY(s_NetLock) QZ_PT_GUARDED_BY(s_NetLock) = nullptr;

bool IsPoolExpired(const XPooledSocket& Pooled, uint32_t uNow)
{
    // The unsigned subtraction stays right when the tick counter wraps: kept at 4294967000 and
    // asked at 704, the difference is 1000 ms, so the entry is still good. An age of exactly 30000
    // counts as expired.
    return uNow - Pooled.uSince >= HTTP_POOL_IDLE_MS;
}

void ClosePooled(const XPooledSocket& Pooled)
{
    // The session goes before the socket it runs over. For plain http hTls is null here.
    XOsTlsDestroy(Pooled.hTls);
    XOsSocketClose(Pooled.nSocket);
}

} // namespace

// Each entry point takes the lock once; the lock does not nest, so none may
// run under it. Declared again with that rule before any use.
XOS_SOCKET HttpNetTakePooled(const std::string& strHost, int nPort, int bTls, XOS_TLS* phTls) QZ_EXCLUDES(s_NetLock);
int HttpNetPoolSocket(const std::string& strHost, int nPort, XOS_SOCKET nSocket, XOS_TLS hTls)
    QZ_EXCLUDES(s_NetLock);
int HttpNetAcquire() QZ_EXCLUDES(s_NetLock);
void HttpNetRelease() QZ_EXCLUDES(s_NetLock);
XOS_WAKE HttpNetWake() QZ_EXCLUDES(s_NetLock);
void HttpNetSignal() QZ_EXCLUDES(s_NetLock);
int HttpNetLookup(const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses, int* pnCount)
    QZ_EXCLUDES(s_NetLock);
void HttpNetForget(const char* pszHost) QZ_EXCLUDES(s_NetLock);
void HttpNetMarkFailed(const char* pszHost, const XOsAddress* pAddress) QZ_EXCLUDES(s_NetLock);
void HttpNetMarkConnected(const char* pszHost, const XOsAddress* pAddress) QZ_EXCLUDES(s_NetLock);
int HttpNetLastConnected(const char* pszHost, XOsAddress* pAddress) QZ_EXCLUDES(s_NetLock);
int HttpNetPooledCount(const char* pszHost, int nPort) QZ_EXCLUDES(s_NetLock);
void HttpNetExpirePool() QZ_EXCLUDES(s_NetLock);

XOS_SOCKET HttpNetTakePooled(const std::string& strHost, int nPort, int bTls, XOS_TLS* phTls)
{
    XNetLockGuard Guard(&s_NetLock);
    *phTls = nullptr;
    if (!s_pNet)
        return XOS_INVALID_SOCKET;
    uint32_t uNow = XOsTickCount();
    std::vector<XPooledSocket>& Pool = s_pNet->Pool;
    // Newest first, since new entries are pushed at the back. Walking down also keeps the index
    // right after an erase, because only entries already passed move.
    for (size_t i = Pool.size(); i-- > 0;)
    {
        if (Pool[i].nPort != nPort || Pool[i].strHost != strHost || (Pool[i].hTls != nullptr) != (bTls != 0))
            continue;
        // Copied out before the erase, which ends the element. From here the entry is out of the
        // pool whatever the checks say: it is either handed to the caller or closed, and the
        // search goes on to the next match.
        XPooledSocket Pooled = Pool[i];
        Pool.erase(Pool.begin() + (ptrdiff_t)i);
        // Bytes that the session has already decrypted are stray too.
        if (!IsPoolExpired(Pooled, uNow) && XOsSocketPollReadable(Pooled.nSocket) == 0 &&
            (!Pooled.hTls || XOsTlsPending(Pooled.hTls) == 0))
        {
            *phTls = Pooled.hTls;
            return Pooled.nSocket;
        }
        ClosePooled(Pooled);
    }
    return XOS_INVALID_SOCKET;
}

// Ownership moves only with a result of 1. On 0 the socket and session are neither stored nor
// closed, so they remain the caller's to close.
int HttpNetPoolSocket(const std::string& strHost, int nPort, XOS_SOCKET nSocket, XOS_TLS hTls)
{
    XNetLockGuard Guard(&s_NetLock);
    if (!s_pNet)
        return 0;
    uint32_t uNow = XOsTickCount();
    std::vector<XPooledSocket>& Pool = s_pNet->Pool;
    size_t uSame = 0;
    // One pass does two jobs: it drops expired entries of any host, then counts the live ones of
    // the same host, port and scheme. Expired connections therefore take no place in the limit.
    for (size_t i = Pool.size(); i-- > 0;)
    {
        if (IsPoolExpired(Pool[i], uNow))
        {
            ClosePooled(Pool[i]);
            Pool.erase(Pool.begin() + (ptrdiff_t)i);
        }
        else if (Pool[i].nPort == nPort && Pool[i].strHost == strHost && (Pool[i].hTls != nullptr) == (hTls != nullptr))
        {
            ++uSame;
        }
    }
    // The limit holds for each scheme apart: a fifth plain connection is refused while four are
    // kept, yet four https ones may stand beside them on the same host and port.
    if (uSame >= HTTP_POOL_PER_HOST)
        return 0;
    try
    {
        Pool.push_back(XPooledSocket{strHost, nPort, nSocket, hTls, uNow});
    }
    catch (...)
    {
        // Growing the pool or copying the host can fail for lack of memory. The connection is then
        // simply not kept.
        return 0;
    }
    return 1;
}

int HttpNetAcquire()
{
    XNetLockGuard Guard(&s_NetLock);
    if (s_pNet)
    {
        ++s_pNet->nReferences;
        return 1;
    }
    XHttpNet* pNet = new (std::nothrow) XHttpNet;
    if (!pNet)
        return 0;
    pNet->hWake = XOsWakeCreate();
    // The resolver is created with the wake event, so the event must exist first; without it no
    // resolver is tried and the one check below covers both failures.
    pNet->hResolver = pNet->hWake ? XOsResolverCreate(pNet->hWake) : nullptr;
    if (!pNet->hResolver)
    {
        XOsWakeDestroy(pNet->hWake);
        delete pNet;
        return 0;
    }
    pNet->nReferences = 1;
    // Published only when complete, so the other functions see either no state or one with both
    // handles set.
    s_pNet = pNet;
    return 1;
}

void HttpNetRelease()
{
    XNetLockGuard Guard(&s_NetLock);
    // The null test comes first, so a release without a state changes nothing. With two references
    // the first release leaves one and returns; the second goes on to the tear-down.
    if (!s_pNet || --s_pNet->nReferences > 0)
        return;
    for (const XPooledSocket& Pooled : s_pNet->Pool)
        ClosePooled(Pooled);
    // Returns at once, also while a lookup hangs.
    XOsResolverDestroy(s_pNet->hResolver);
    // Destroyed after the resolver, which was given this event. Clearing the pointer below lets a
    // later HttpNetAcquire start afresh.
    XOsWakeDestroy(s_pNet->hWake);
    delete s_pNet;
    s_pNet = nullptr;
}

XOS_WAKE HttpNetWake()
{
    XNetLockGuard Guard(&s_NetLock);
    // The lock covers only the reading of the handle. A caller must hold a reference for as long
    // as it uses the result, as the last release destroys the event.
    return s_pNet ? s_pNet->hWake : nullptr;
}

void HttpNetSignal()
{
    XNetLockGuard Guard(&s_NetLock);
    if (s_pNet)
        XOsWakeSignal(s_pNet->hWake);
}

int HttpNetLookup(const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses, int* pnCount)
{
    XNetLockGuard Guard(&s_NetLock);
    if (!s_pNet)
        return XOS_RESOLVE_FAILED;
    return XOsResolverLookup(s_pNet->hResolver, pszHost, pAddresses, nMaxAddresses, pnCount);
}

void HttpNetForget(const char* pszHost)
{
    XNetLockGuard Guard(&s_NetLock);
    if (s_pNet)
        XOsResolverForget(s_pNet->hResolver, pszHost);
}

void HttpNetMarkFailed(const char* pszHost, const XOsAddress* pAddress)
{
    XNetLockGuard Guard(&s_NetLock);
    if (s_pNet)
        XOsResolverMarkFailed(s_pNet->hResolver, pszHost, pAddress);
}

void HttpNetMarkConnected(const char* pszHost, const XOsAddress* pAddress)
{
    XNetLockGuard Guard(&s_NetLock);
    if (!s_pNet)
        return;
    XOsResolverMarkConnected(s_pNet->hResolver, pszHost, pAddress);
    // The resolver has been told already. If memory runs out here, only the remembered address is
    // lost, so the failure is swallowed.
    try
    {
        s_pNet->LastConnected[pszHost] = *pAddress;
    }
    catch (...)
    {
    }
}

int HttpNetLastConnected(const char* pszHost, XOsAddress* pAddress)
{
    XNetLockGuard Guard(&s_NetLock);
    if (!s_pNet)
        return 0;
    // The key is the host text exactly as it was marked, without a port. HttpNetForget does not
    // touch this map; an entry stays until it is overwritten or the state ends.
    std::map<std::string, XOsAddress>::const_iterator it = s_pNet->LastConnected.find(pszHost);
    if (it == s_pNet->LastConnected.end())
        return 0;
    *pAddress = it->second;
    return 1;
}

void HttpNetExpirePool()
{
    XNetLockGuard Guard(&s_NetLock);
    if (!s_pNet)
        return;
    uint32_t uNow = XOsTickCount();
    std::vector<XPooledSocket>& Pool = s_pNet->Pool;
    for (size_t i = Pool.size(); i-- > 0;)
    {
        if (IsPoolExpired(Pool[i], uNow))
        {
            ClosePooled(Pool[i]);
            Pool.erase(Pool.begin() + (ptrdiff_t)i);
        }
    }
}

// Does not test the age, so expired connections count until a call that sweeps or takes them
// removes them.
int HttpNetPooledCount(const char* pszHost, int nPort)
{
    XNetLockGuard Guard(&s_NetLock);
    int nCount = 0;
    if (s_pNet)
    {
        for (const XPooledSocket& Pooled : s_pNet->Pool)
            nCount += Pooled.nPort == nPort && Pooled.strHost == pszHost;
    }
    return nCount;
}

XOS_SOCKET ConnectServer(const XOsAddress* pAddress, int nPort)
{
    XOS_SOCKET nSocket = XOsSocketCreateTcp(pAddress->nFamily);
    if (nSocket == XOS_INVALID_SOCKET)
        return XOS_INVALID_SOCKET;

    // Must come before the connect, so that starting it does not block the calling thread.
    if (!XOsSocketSetNonBlocking(nSocket))
        goto Exit0;
    // Set before the connect because TCP settles its window scaling during the handshake, and a
    // buffer enlarged later may not gain the full window.
    if (!XOsSocketSetRecvBufferSize(nSocket, HTTP_SOCKET_RECV_BUFFER_SIZE))
        goto Exit0;
    if (!XOsSocketConnectStart(nSocket, pAddress, nPort))
        goto Exit0;
    // Success leaves before the label, since Exit0 closes the socket. The connection may still be
    // in progress when the caller gets it.
    return nSocket;

Exit0:
    XOsSocketClose(nSocket);
    return XOS_INVALID_SOCKET;
}
