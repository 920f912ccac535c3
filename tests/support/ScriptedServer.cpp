// A scripted TCP server on loopback; see ScriptedServer.h.
#include "ScriptedServer.h"

#include <chrono>

#include "TestSocket.h"

namespace
{

// The steady clock does not follow changes of the system's time, so such a change can neither
// shorten nor stretch a wait.
typedef std::chrono::steady_clock XSrvClock;

// Slice of every wait, so that Stop() is seen soon.
const int SRV_SLICE_MS = 10;

} // namespace

// ------------------------------------------------------------------ script

XServerScript& XServerScript::Send(const std::string& strBytes)
{
    // Steps are only stored here; PlayConnection() reads them later on the server's thread and
    // takes no lock for them, so a script must be complete before Start().
    m_Steps.push_back(XStep{XStep::STEP_SEND, strBytes, 0});
    return *this;
}

// Breaks the text into plain Send and Pause steps. A cut that does not lie beyond the previous
// one, or not inside the text, is skipped, so duplicates make no empty piece. Cuts {2, 2, 4, 9} on
// "abcdef" give "ab", pause, "cd", pause, "ef".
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

// Clears a flag instead of adding a step, so it holds for the whole script wherever it stands in
// the chain.
XServerScript& XServerScript::SkipRequest()
{
    m_bWaitRequest = false;
    return *this;
}

// ------------------------------------------------------------------ server

XScriptedServer::XScriptedServer()
    : m_uTimeLimitMs(10000),
      m_nListenSocket(TEST_INVALID_SOCKET),
      m_nPort(0),
      m_bStop(false),
      m_uScriptsPlayed(0),
      m_bFinished(false)
{
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
XScriptedServer::~XScriptedServer()
{
    Stop();
}

// Scripts are held by pointer, so the returned reference stays valid while later calls grow the
// vector.
XServerScript& XScriptedServer::AddConnection()
{
    m_Scripts.emplace_back(new XServerScript());
    return *m_Scripts.back();
}

void XScriptedServer::SetTimeLimit(unsigned int uMilliseconds)
{
    m_uTimeLimitMs = uMilliseconds;
}

void XScriptedServer::SetAddress(const char* pszAddress, int nPort)
{
    m_strAddress = pszAddress;
    m_nPort = nPort;
}

int XScriptedServer::Listen()
{
    if (m_nListenSocket != TEST_INVALID_SOCKET)
        return 1;
    intptr_t nSocket = TestSocketListenLoopback(16, &m_nPort, m_strAddress.empty() ? nullptr : m_strAddress.c_str(),
                                                m_nPort);
    if (nSocket == TEST_INVALID_SOCKET)
        return 0;
    TestSocketSetNonBlocking(nSocket);
    m_nListenSocket = nSocket;
    return 1;
}

// Fails while a thread is still to be joined. Nothing resets m_bStop, so a server is good for one
// run.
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
    // While there is a thread, Run() owns the listening socket and closes it. Closing it here as
    // well could hit a descriptor that has been given out again in the meantime.
    if (m_Thread.joinable())
        m_Thread.join();
    else
        TestSocketClose(m_nListenSocket);
    m_nListenSocket = TEST_INVALID_SOCKET;
}

size_t XScriptedServer::GetConnectionCount() const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_Connections.size();
}

// Returns a copy made under the lock, so the caller can use it while the server's thread goes on
// appending. An index out of range gives an empty record.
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

// The wait also ends on m_bFinished, because a thread that has ended can no longer raise the
// count. The second comparison then tells success from such an early end.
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
    // One deadline serves the whole run, not each connection: with a limit of 10000 ms, a first
    // connection that lasts 9 s leaves 1 s for the ones after it.
    XSrvClock::time_point tDeadline = XSrvClock::now() + std::chrono::milliseconds(m_uTimeLimitMs);
    intptr_t nListen = m_nListenSocket;

    // The index moves on only after a connection was played, so an empty poll or a failed accept
    // tries the same script again.
    for (size_t uIndex = 0; uIndex < m_Scripts.size() && !m_bStop; )
    {
        if (XSrvClock::now() >= tDeadline)
            break;
        if (TestSocketPoll(nListen, POLLIN, SRV_SLICE_MS) <= 0)
            continue;
        intptr_t nSocket = TestSocketAccept(nListen);
        if (nSocket == TEST_INVALID_SOCKET)
            continue;
        {
            // The record has to exist before PlayConnection() runs, which finds it under the same
            // index.
            std::lock_guard<std::mutex> Guard(m_Lock);
            m_Connections.push_back(XServedConnection());
        }
        // This comes before the last script is played, so further connections are refused even
        // while the last one is still open.
        if (uIndex + 1 == m_Scripts.size())
        {
            // No script is left: further connections are refused.
            TestSocketClose(nListen);
            nListen = TEST_INVALID_SOCKET;
        }
        PlayConnection(nSocket, uIndex, tDeadline);
        ++uIndex;
    }
    TestSocketClose(nListen);

    // Set last, when the connections are closed and their records no longer change, so a woken
    // waiter reads final data.
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_bFinished = true;
    m_Changed.notify_all();
}

void XScriptedServer::PlayConnection(intptr_t nSocket, size_t uIndex, std::chrono::steady_clock::time_point tDeadline)
{
    const XServerScript& Script = *m_Scripts[uIndex];
    bool bOpen = true;
    bool bClosedByScript = false;
    char szChunk[16384];

    TestSocketSetNonBlocking(nSocket);

    // Changes the record under the lock, since the test's thread may be copying it. Once set,
    // bPeerClosed stays set.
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
        if (TestSocketPoll(nSocket, POLLIN, SRV_SLICE_MS) <= 0)
            return true;
        int nRead = TestSocketRecv(nSocket, szChunk, sizeof(szChunk));
        if (nRead > 0)
        {
            Record(szChunk, (size_t)nRead, 0, false);
            return true;
        }
        // A poll may report data that is gone by the time of the read; that is no error, and the
        // caller simply tries again.
        if (nRead < 0 && TestSocketWouldBlock())
            return true;
        // Zero bytes mean that the peer closed in good order. An error ends the reading too, but
        // does not count as the peer's close.
        Record(nullptr, 0, 0, nRead == 0);
        return false;
    };
    // Searches everything received so far, because the empty line may be split between two reads.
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
            // A send may take only part of the bytes; uDone marks where the next one goes on.
            size_t uDone = 0;
            while (bOpen && uDone < Step.strBytes.size() && !Expired(tDeadline))
            {
                int nSent = TestSocketSend(nSocket, Step.strBytes.data() + uDone, Step.strBytes.size() - uDone);
                if (nSent > 0)
                {
                    uDone += (size_t)nSent;
                    Record(nullptr, 0, (size_t)nSent, false);
                    continue;
                }
                if (nSent < 0 && !TestSocketWouldBlock())
                {
                    bOpen = false;
                    break;
                }
                // The peer's window is full: read meanwhile, so that neither side stalls.
                TestSocketPoll(nSocket, POLLOUT, SRV_SLICE_MS);
            }
        }
        else if (Step.eKind == XServerScript::XStep::STEP_PAUSE)
        {
            // Expired() checks the overall deadline as well, so a pause longer than the time left
            // is cut short.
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
        // Done before the socket is closed, so WaitScriptsPlayed() can return while the connection
        // is still open.
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Connections[uIndex].bScriptPlayed = true;
        ++m_uScriptsPlayed;
        m_Changed.notify_all();
    }

    if (bClosedByScript)
    {
        // Unread data at close would turn the close into a reset.
        while (bOpen && TestSocketRecv(nSocket, szChunk, sizeof(szChunk)) > 0)
            ;
    }
    else
    {
        while (bOpen && !Expired(tDeadline))
            bOpen = ReadSlice();
    }
    TestSocketClose(nSocket);
}

// ---------------------------------------------------------- refusing port

XRefusingPort::XRefusingPort(const char* pszAddress, int nPort) : m_nSocket(TEST_INVALID_SOCKET), m_nPort(0)
{
    // Bound but not listening: the port is ours, and a connection is refused.
    m_nSocket = TestSocketBindLoopbackAt(pszAddress, nPort, &m_nPort);
}

XRefusingPort::~XRefusingPort()
{
    TestSocketClose(m_nSocket);
}

// ------------------------------------------------------ unanswered port

XUnansweredPort::XUnansweredPort(const char* pszAddress, int nPort)
    : m_nListenSocket(TEST_INVALID_SOCKET), m_nPort(0), m_bReady(false)
{
    m_nListenSocket = TestSocketListenLoopback(0, &m_nPort, pszAddress, nPort);
    if (m_nListenSocket == TEST_INVALID_SOCKET)
        return;

    sockaddr_in Address;
    memset(&Address, 0, sizeof(Address));
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = pszAddress ? inet_addr(pszAddress) : htonl(INADDR_LOOPBACK);
    Address.sin_port = htons((unsigned short)m_nPort);
    // Connections that the system completes fill the queue; the first one
    // that stays under way shows it full.
    for (int i = 0; i < 64 && !m_bReady; ++i)
    {
        intptr_t nSocket = (intptr_t)socket(AF_INET, SOCK_STREAM, 0);
        if (nSocket == TEST_INVALID_SOCKET)
            return;
        TestSocketSetNonBlocking(nSocket);
        m_Fillers.push_back(nSocket);
        connect((XTestNativeSocket)nSocket, (const sockaddr*)&Address, sizeof(Address));
        if (TestSocketPoll(nSocket, POLLOUT, 200) <= 0)
            m_bReady = true;
    }
}

XUnansweredPort::~XUnansweredPort()
{
    for (intptr_t nSocket : m_Fillers)
        TestSocketClose(nSocket);
    TestSocketClose(m_nListenSocket);
}
