// The race of connections to a host's addresses.
#include "HttpConnector.h"

#include "HttpNet.h"
#include "XOsResolver.h"

namespace
{

// Signed difference: right across the tick's wrap.
bool IsReached(uint32_t uNow, uint32_t uTick)
{
    return (int32_t)(uNow - uTick) >= 0;
}

} // namespace

XHttpConnector::XHttpConnector()
    : m_nPort(0),
      m_uDeadline(0),
      m_nState(STATE_IDLE),
      m_bLookupSeen(0),
      m_uNext(0),
      m_uLastStart(0),
      m_nConnected(XOS_INVALID_SOCKET)
{
}

XHttpConnector::~XHttpConnector()
{
    Close();
}

void XHttpConnector::Start(const std::string& strHost, int nPort, uint32_t uDeadline)
{
    Close();
    m_strHost = strHost;
    m_nPort = nPort;
    m_uDeadline = uDeadline;
    m_nState = STATE_RESOLVING;
    m_bLookupSeen = 0;
}

void XHttpConnector::Close()
{
    for (const XRacing& Racing : m_Racing)
        XOsSocketClose(Racing.nSocket);
    m_Racing.clear();
    XOsSocketClose(m_nConnected);
    m_nConnected = XOS_INVALID_SOCKET;
    m_Order.clear();
    m_uNext = 0;
    m_nState = STATE_IDLE;
}

XOS_SOCKET XHttpConnector::TakeSocket()
{
    XOS_SOCKET nSocket = m_nConnected;
    m_nConnected = XOS_INVALID_SOCKET;
    return nSocket;
}

XOS_SOCKET XHttpConnector::GetWaitSocket() const
{
    if (m_nState == STATE_DONE)
        return m_nConnected;
    return m_Racing.empty() ? XOS_INVALID_SOCKET : m_Racing.back().nSocket;
}

int XHttpConnector::Poll(int bNetHeld)
{
    if (m_nState == STATE_RESOLVING)
    {
        int nResult = Resolve(bNetHeld);
        if (nResult != HTTP_CONNECT_DONE)
            return nResult;
    }
    if (m_nState == STATE_CONNECTING)
        return Race();
    if (m_nState == STATE_DONE)
        return HTTP_CONNECT_DONE;
    return HTTP_CONNECT_FAILED;
}

// HTTP_CONNECT_DONE once the race has begun.
int XHttpConnector::Resolve(int bNetHeld)
{
    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    int nCount = 0;
    uint32_t uNow = XOsTickCount();
    int nResolved = bNetHeld ? HttpNetLookup(m_strHost.c_str(), Addresses, XOS_RESOLVE_MAX_ADDRESSES, &nCount)
                             : XOS_RESOLVE_FAILED;

    if (nResolved == XOS_RESOLVE_PENDING)
        m_bLookupSeen = 1;
    // A failure remembered from an earlier lookup waits for the retry, so
    // that one bad answer costs one attempt, not every attempt until it is
    // forgotten.
    if (nResolved == XOS_RESOLVE_PENDING || (nResolved == XOS_RESOLVE_FAILED && bNetHeld && !m_bLookupSeen))
    {
        if (IsReached(uNow, m_uDeadline))
            return Fail();
        return HTTP_CONNECT_PENDING;
    }
    if (nResolved != XOS_RESOLVE_DONE || nCount <= 0)
        return Fail();

    // The families take turns, beginning with the family of the first.
    try
    {
        std::vector<XOsAddress> First, Other;
        for (int i = 0; i < nCount; ++i)
            (Addresses[i].nFamily == Addresses[0].nFamily ? First : Other).push_back(Addresses[i]);
        m_Order.clear();
        for (size_t i = 0; i < First.size() || i < Other.size(); ++i)
        {
            if (i < First.size())
                m_Order.push_back(First[i]);
            if (i < Other.size())
                m_Order.push_back(Other[i]);
        }
    }
    catch (...)
    {
        return Fail();
    }
    m_uNext = 0;
    m_nState = STATE_CONNECTING;
    StartNext(uNow);
    return HTTP_CONNECT_DONE;
}

// Starts the next address that takes a connection; those that refuse at
// once count as failed.
void XHttpConnector::StartNext(uint32_t uNow)
{
    while (m_uNext < m_Order.size())
    {
        const XOsAddress& Address = m_Order[m_uNext++];
        XOS_SOCKET nSocket = ConnectServer(&Address, m_nPort);
        if (nSocket == XOS_INVALID_SOCKET)
        {
            HttpNetMarkFailed(m_strHost.c_str(), &Address);
            continue;
        }
        try
        {
            m_Racing.push_back(XRacing{nSocket, Address});
        }
        catch (...)
        {
            XOsSocketClose(nSocket);
            continue;
        }
        m_uLastStart = uNow;
        return;
    }
}

int XHttpConnector::Race()
{
    uint32_t uNow = XOsTickCount();
    int bStartNow = 0;

    for (size_t i = 0; i < m_Racing.size();)
    {
        int nConnected = XOsSocketPollConnected(m_Racing[i].nSocket);
        if (nConnected > 0)
        {
            // Those that started before the winner and still stand open
            // were slower: they go behind it for the next attempt.
            for (size_t j = 0; j < m_Racing.size(); ++j)
            {
                if (j == i)
                    continue;
                if (j < i)
                    HttpNetMarkFailed(m_strHost.c_str(), &m_Racing[j].Address);
                XOsSocketClose(m_Racing[j].nSocket);
            }
            HttpNetMarkConnected(m_strHost.c_str(), &m_Racing[i].Address);
            m_nConnected = m_Racing[i].nSocket;
            m_Racing.clear();
            m_nState = STATE_DONE;
            return HTTP_CONNECT_DONE;
        }
        if (nConnected < 0)
        {
            HttpNetMarkFailed(m_strHost.c_str(), &m_Racing[i].Address);
            XOsSocketClose(m_Racing[i].nSocket);
            m_Racing.erase(m_Racing.begin() + (ptrdiff_t)i);
            bStartNow = 1;
            continue;
        }
        ++i;
    }

    if (IsReached(uNow, m_uDeadline))
    {
        for (const XRacing& Racing : m_Racing)
            HttpNetMarkFailed(m_strHost.c_str(), &Racing.Address);
        return Fail();
    }
    if (bStartNow || m_Racing.empty() || IsReached(uNow, m_uLastStart + HTTP_CONNECT_STAGGER_MS))
        StartNext(uNow);
    if (m_Racing.empty())
        return Fail();
    return HTTP_CONNECT_PENDING;
}

// Every address failed: the name is looked up anew for the next attempt.
int XHttpConnector::Fail()
{
    int bConnecting = m_nState == STATE_CONNECTING;
    Close();
    if (bConnecting)
        HttpNetForget(m_strHost.c_str());
    return HTTP_CONNECT_FAILED;
}
