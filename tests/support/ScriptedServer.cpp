// A scripted TCP server on loopback; see ScriptedServer.h.
#include "ScriptedServer.h"

#include <string.h>

#include <chrono>

#if defined(_WIN32)
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // WSAPoll
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET XSrvSocket;
typedef int XSrvLength;
#define SRV_INVALID_SOCKET INVALID_SOCKET
static void SrvClose(XSrvSocket nSocket) { closesocket(nSocket); }
static int SrvPoll(WSAPOLLFD* pFd, int nTimeoutMs) { return WSAPoll(pFd, 1, nTimeoutMs); }
typedef WSAPOLLFD XSrvPollFd;
static bool SrvWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
static void SrvSetNonBlocking(XSrvSocket nSocket)
{
    u_long uOn = 1;
    ioctlsocket(nSocket, FIONBIO, &uOn);
}
static void SrvStartup()
{
    WSADATA Data;
    WSAStartup(MAKEWORD(2, 2), &Data);
}
#define SRV_SEND_FLAGS 0
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int XSrvSocket;
typedef socklen_t XSrvLength;
#define SRV_INVALID_SOCKET (-1)
static void SrvClose(XSrvSocket nSocket) { close(nSocket); }
typedef struct pollfd XSrvPollFd;
static int SrvPoll(XSrvPollFd* pFd, int nTimeoutMs)
{
    int nRet;
    do
        nRet = poll(pFd, 1, nTimeoutMs);
    while (nRet < 0 && errno == EINTR);
    return nRet;
}
static bool SrvWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
static void SrvSetNonBlocking(XSrvSocket nSocket) { fcntl(nSocket, F_SETFL, fcntl(nSocket, F_GETFL, 0) | O_NONBLOCK); }
static void SrvStartup() {}
#define SRV_SEND_FLAGS MSG_NOSIGNAL
#endif

namespace
{

typedef std::chrono::steady_clock XSrvClock;

// Slice of every wait, so that Stop() is seen soon.
const int SRV_SLICE_MS = 10;

// Binds a TCP socket to 127.0.0.1 on an ephemeral port.
XSrvSocket BindLoopback(int* pnPort)
{
    SrvStartup();
    XSrvSocket nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket == SRV_INVALID_SOCKET)
        return SRV_INVALID_SOCKET;

    sockaddr_in Address;
    memset(&Address, 0, sizeof(Address));
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = 0;
    XSrvLength nLength = sizeof(Address);
    if (bind(nSocket, (sockaddr*)&Address, sizeof(Address)) != 0 ||
        getsockname(nSocket, (sockaddr*)&Address, &nLength) != 0)
    {
        SrvClose(nSocket);
        return SRV_INVALID_SOCKET;
    }
    *pnPort = ntohs(Address.sin_port);
    return nSocket;
}

} // namespace

// ------------------------------------------------------------------ script

XServerScript& XServerScript::Send(const std::string& strBytes)
{
    m_Steps.push_back(XStep{XStep::STEP_SEND, strBytes, 0});
    return *this;
}

XServerScript& XServerScript::SendInPieces(const std::string& strBytes, const std::vector<size_t>& Cuts,
                                           unsigned int uPauseMs)
{
    size_t uStart = 0;
    for (size_t uCut : Cuts)
    {
        if (uCut <= uStart || uCut >= strBytes.size())
            continue;
        Send(strBytes.substr(uStart, uCut - uStart));
        Pause(uPauseMs);
        uStart = uCut;
    }
    return Send(strBytes.substr(uStart));
}

XServerScript& XServerScript::Pause(unsigned int uMilliseconds)
{
    m_Steps.push_back(XStep{XStep::STEP_PAUSE, std::string(), uMilliseconds});
    return *this;
}

XServerScript& XServerScript::Close()
{
    m_Steps.push_back(XStep{XStep::STEP_CLOSE, std::string(), 0});
    return *this;
}

XServerScript& XServerScript::SkipRequest()
{
    m_bWaitRequest = false;
    return *this;
}

// ------------------------------------------------------------------ server

XScriptedServer::XScriptedServer()
    : m_uTimeLimitMs(10000),
      m_nListenSocket((intptr_t)SRV_INVALID_SOCKET),
      m_nPort(0),
      m_bStop(false),
      m_uScriptsPlayed(0),
      m_bFinished(false)
{
}

XScriptedServer::~XScriptedServer()
{
    Stop();
}

XServerScript& XScriptedServer::AddConnection()
{
    m_Scripts.emplace_back(new XServerScript());
    return *m_Scripts.back();
}

void XScriptedServer::SetTimeLimit(unsigned int uMilliseconds)
{
    m_uTimeLimitMs = uMilliseconds;
}

int XScriptedServer::Listen()
{
    if ((XSrvSocket)m_nListenSocket != SRV_INVALID_SOCKET)
        return 1;
    XSrvSocket nSocket = BindLoopback(&m_nPort);
    if (nSocket == SRV_INVALID_SOCKET)
        return 0;
    if (listen(nSocket, 16) != 0)
    {
        SrvClose(nSocket);
        return 0;
    }
    SrvSetNonBlocking(nSocket);
    m_nListenSocket = (intptr_t)nSocket;
    return 1;
}

int XScriptedServer::Start()
{
    if (m_Thread.joinable() || !Listen())
        return 0;
    m_Thread = std::thread(&XScriptedServer::Run, this);
    return 1;
}

void XScriptedServer::Stop()
{
    m_bStop = true;
    if (m_Thread.joinable())
        m_Thread.join();
    else if ((XSrvSocket)m_nListenSocket != SRV_INVALID_SOCKET)
        SrvClose((XSrvSocket)m_nListenSocket);
    m_nListenSocket = (intptr_t)SRV_INVALID_SOCKET;
}

size_t XScriptedServer::GetConnectionCount() const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_Connections.size();
}

XServedConnection XScriptedServer::GetConnection(size_t uIndex) const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return uIndex < m_Connections.size() ? m_Connections[uIndex] : XServedConnection();
}

std::string XScriptedServer::GetRequest(size_t uIndex) const
{
    return GetConnection(uIndex).strReceived;
}

bool XScriptedServer::IsScriptsPlayed() const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_uScriptsPlayed == m_Scripts.size();
}

int XScriptedServer::WaitScriptsPlayed(unsigned int uTimeoutMs)
{
    std::unique_lock<std::mutex> Guard(m_Lock);
    return m_Changed.wait_for(Guard, std::chrono::milliseconds(uTimeoutMs),
                              [this] { return m_uScriptsPlayed == m_Scripts.size() || m_bFinished; }) &&
           m_uScriptsPlayed == m_Scripts.size();
}

int XScriptedServer::WaitFinished(unsigned int uTimeoutMs)
{
    std::unique_lock<std::mutex> Guard(m_Lock);
    return m_Changed.wait_for(Guard, std::chrono::milliseconds(uTimeoutMs), [this] { return m_bFinished; });
}

void XScriptedServer::Run()
{
    XSrvClock::time_point tDeadline = XSrvClock::now() + std::chrono::milliseconds(m_uTimeLimitMs);
    XSrvSocket nListen = (XSrvSocket)m_nListenSocket;

    for (size_t uIndex = 0; uIndex < m_Scripts.size() && !m_bStop; )
    {
        if (XSrvClock::now() >= tDeadline)
            break;
        XSrvPollFd Fd;
        Fd.fd = nListen;
        Fd.events = POLLIN;
        Fd.revents = 0;
        if (SrvPoll(&Fd, SRV_SLICE_MS) <= 0)
            continue;
        XSrvSocket nSocket = accept(nListen, nullptr, nullptr);
        if (nSocket == SRV_INVALID_SOCKET)
            continue;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            m_Connections.push_back(XServedConnection());
        }
        if (uIndex + 1 == m_Scripts.size())
        {
            // No script is left: further connections are refused.
            SrvClose(nListen);
            nListen = SRV_INVALID_SOCKET;
        }
        PlayConnection((intptr_t)nSocket, uIndex, tDeadline);
        ++uIndex;
    }
    if (nListen != SRV_INVALID_SOCKET)
        SrvClose(nListen);

    std::lock_guard<std::mutex> Guard(m_Lock);
    m_bFinished = true;
    m_Changed.notify_all();
}

void XScriptedServer::PlayConnection(intptr_t nConnection, size_t uIndex, std::chrono::steady_clock::time_point tDeadline)
{
    XSrvSocket nSocket = (XSrvSocket)nConnection;
    const XServerScript& Script = *m_Scripts[uIndex];
    bool bOpen = true;
    bool bClosedByScript = false;
    char szChunk[16384];

    int nOne = 1;
    setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, (const char*)&nOne, sizeof(nOne));
    SrvSetNonBlocking(nSocket);

    auto Record = [&](const char* pbyData, size_t uLength, size_t uSent, bool bPeerClosed) {
        std::lock_guard<std::mutex> Guard(m_Lock);
        XServedConnection& Connection = m_Connections[uIndex];
        Connection.strReceived.append(pbyData, uLength);
        Connection.uBytesSent += uSent;
        Connection.bPeerClosed = Connection.bPeerClosed || bPeerClosed;
    };
    auto Expired = [&](XSrvClock::time_point tUntil) {
        return m_bStop || XSrvClock::now() >= tDeadline || XSrvClock::now() >= tUntil;
    };
    // Reads what is ready within one slice; false once the peer has closed.
    auto ReadSlice = [&]() -> bool {
        XSrvPollFd Fd;
        Fd.fd = nSocket;
        Fd.events = POLLIN;
        Fd.revents = 0;
        if (SrvPoll(&Fd, SRV_SLICE_MS) <= 0)
            return true;
        int nRead = (int)recv(nSocket, szChunk, sizeof(szChunk), 0);
        if (nRead > 0)
        {
            Record(szChunk, (size_t)nRead, 0, false);
            return true;
        }
        if (nRead < 0 && SrvWouldBlock())
            return true;
        Record(nullptr, 0, 0, nRead == 0);
        return false;
    };
    auto HasRequest = [&]() {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Connections[uIndex].strReceived.find("\r\n\r\n") != std::string::npos;
    };

    if (Script.m_bWaitRequest)
    {
        while (bOpen && !HasRequest() && !Expired(tDeadline))
            bOpen = ReadSlice();
    }

    for (const XServerScript::XStep& Step : Script.m_Steps)
    {
        if (!bOpen || m_bStop)
            break;
        if (Step.eKind == XServerScript::XStep::STEP_SEND)
        {
            size_t uDone = 0;
            while (bOpen && uDone < Step.strBytes.size() && !Expired(tDeadline))
            {
                int nSent = (int)send(nSocket, Step.strBytes.data() + uDone, (int)(Step.strBytes.size() - uDone),
                                      SRV_SEND_FLAGS);
                if (nSent > 0)
                {
                    uDone += (size_t)nSent;
                    Record(nullptr, 0, (size_t)nSent, false);
                    continue;
                }
                if (nSent < 0 && !SrvWouldBlock())
                {
                    bOpen = false;
                    break;
                }
                // The peer's window is full: read meanwhile, so that neither side stalls.
                XSrvPollFd Fd;
                Fd.fd = nSocket;
                Fd.events = POLLOUT;
                Fd.revents = 0;
                SrvPoll(&Fd, SRV_SLICE_MS);
            }
        }
        else if (Step.eKind == XServerScript::XStep::STEP_PAUSE)
        {
            XSrvClock::time_point tUntil = XSrvClock::now() + std::chrono::milliseconds(Step.uMilliseconds);
            while (bOpen && !Expired(tUntil))
                bOpen = ReadSlice();
        }
        else
        {
            bClosedByScript = true;
            break;
        }
    }

    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Connections[uIndex].bScriptPlayed = true;
        ++m_uScriptsPlayed;
        m_Changed.notify_all();
    }

    if (bClosedByScript)
    {
        // Unread data at close would turn the close into a reset.
        while (bOpen && recv(nSocket, szChunk, sizeof(szChunk), 0) > 0)
            ;
    }
    else
    {
        while (bOpen && !Expired(tDeadline))
            bOpen = ReadSlice();
    }
    SrvClose(nSocket);
}

// ---------------------------------------------------------- refusing port

XRefusingPort::XRefusingPort() : m_nSocket((intptr_t)SRV_INVALID_SOCKET), m_nPort(0)
{
    // Bound but not listening: the port is ours, and a connection is refused.
    m_nSocket = (intptr_t)BindLoopback(&m_nPort);
}

XRefusingPort::~XRefusingPort()
{
    if ((XSrvSocket)m_nSocket != SRV_INVALID_SOCKET)
        SrvClose((XSrvSocket)m_nSocket);
}
