// The TCP connection of one attempt: the host's addresses looked up, then
// raced. The first address starts; when it has not connected within the
// stagger the next starts beside it (the families taking turns), a refused
// or unreachable one starts the next at once, the first to stand wins and
// the rest close. Never waits; the owner polls it in its passes.
#ifndef HTTPCONNECTOR_H
#define HTTPCONNECTOR_H

#include <stdint.h>

#include <string>
#include <vector>

#include "XOs.h"

// Milliseconds that a connection under way has before the next address
// starts beside it.
#define HTTP_CONNECT_STAGGER_MS 250u

#define HTTP_CONNECT_FAILED (-1)
#define HTTP_CONNECT_PENDING 0
#define HTTP_CONNECT_DONE 1

class XHttpConnector
{
public:
    XHttpConnector();
    ~XHttpConnector();

    // Starts over for the host and port (a name or a numeric address, IPv6
    // with or without brackets); the whole of it must stand by uDeadline
    // (XOsTickCount).
    void Start(const std::string& strHost, int nPort, uint32_t uDeadline);
    // HTTP_CONNECT_DONE once a connection stands (TakeSocket hands it
    // over), HTTP_CONNECT_FAILED when every address failed or the deadline
    // passed, else HTTP_CONNECT_PENDING.
    int Poll(int bNetHeld);
    XOS_SOCKET TakeSocket();
    // Closes every connection under way.
    void Close();
    // Still looking the host up.
    bool IsResolving() const { return m_nState == STATE_RESOLVING; }
    // The connection started last of those under way (the worker's wait
    // watches it), XOS_INVALID_SOCKET for none.
    XOS_SOCKET GetWaitSocket() const;

private:
    enum
    {
        STATE_IDLE = 0,
        STATE_RESOLVING,
        STATE_CONNECTING,
        STATE_DONE,
    };
    struct XRacing
    {
        XOS_SOCKET nSocket;
        XOsAddress Address;
    };

    int Resolve(int bNetHeld);
    int Race();
    void StartNext(uint32_t uNow);
    int Fail();

    XHttpConnector(const XHttpConnector&);
    XHttpConnector& operator=(const XHttpConnector&);

    std::string m_strHost;
    int m_nPort;
    uint32_t m_uDeadline;
    int m_nState;
    // The lookup of this attempt has been seen under way: a failure after
    // it is this attempt's answer, one before it a remembered one.
    int m_bLookupSeen;
    // The order of the race: the families in turn, each in the resolver's
    // order.
    std::vector<XOsAddress> m_Order;
    size_t m_uNext;
    uint32_t m_uLastStart;
    // In the order they started.
    std::vector<XRacing> m_Racing;
    XOS_SOCKET m_nConnected;
};

#endif
