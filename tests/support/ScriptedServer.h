// A TCP server on loopback that plays a scripted answer per connection and
// records what every connection received. For tests of HTTP clients.
//
//   XScriptedServer Server;
//   ASSERT_TRUE(Server.Listen());  // only needed when a script names the port
//   Server.AddConnection().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//   ASSERT_TRUE(Server.Start());
//   ... connect a client to 127.0.0.1, port Server.GetPort() ...
//   Server.Stop();
//   EXPECT_EQ(Server.GetRequest(0), "GET /... HTTP/1.1\r\n...");
//
// Behaviour:
// - It listens on 127.0.0.1 on an ephemeral port and runs on a thread of its
//   own. Connections are accepted one after another: the n-th accepted
//   connection plays the n-th script added with AddConnection(). After the
//   last script the listening socket is closed, so that a further
//   connection is refused.
// - A script first reads the request, up to and including its empty line
//   ("\r\n\r\n"), unless SkipRequest() was given; then it runs its steps in
//   order; then, unless a step closed the connection, it keeps reading and
//   recording until the peer closes (a keep-alive server that never answers
//   twice). A script without steps is a server that accepts and never
//   answers.
// - Every wait is bounded by the time limit (10 s from Start() unless set
//   otherwise): then, or at Stop() or destruction, every connection is
//   closed and the thread ends by itself.
// - Records are safe to read from the test's thread at any time; they are
//   final once Stop() or WaitFinished() has returned.
#ifndef SCRIPTEDSERVER_H
#define SCRIPTEDSERVER_H

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the server does on one connection. The setters return the script,
// so that steps chain.
class XServerScript
{
public:
    // One write of these bytes (the socket has TCP_NODELAY, so separate
    // writes leave as separate segments).
    XServerScript& Send(const std::string& strBytes);
    // The bytes written in pieces, cut at the given offsets (ascending), with
    // a pause of uPauseMs between two pieces.
    XServerScript& SendInPieces(const std::string& strBytes, const std::vector<size_t>& Cuts,
                                unsigned int uPauseMs = 30);
    // Waits, still recording what arrives.
    XServerScript& Pause(unsigned int uMilliseconds);
    // Closes the connection here (an early close); later steps are dropped.
    XServerScript& Close();
    // Starts the steps without waiting for the request.
    XServerScript& SkipRequest();

    struct XStep
    {
        enum EKind
        {
            STEP_SEND,
            STEP_PAUSE,
            STEP_CLOSE,
        };
        EKind eKind;
        std::string strBytes;
        unsigned int uMilliseconds;
    };
    std::vector<XStep> m_Steps;
    bool m_bWaitRequest = true;
};

// What one accepted connection saw.
struct XServedConnection
{
    std::string strReceived;   // every byte received, the request first
    size_t uBytesSent = 0;     // bytes the script wrote
    bool bScriptPlayed = false; // every step has run
    bool bPeerClosed = false;   // the peer closed the connection (not the server)
};

class XScriptedServer
{
public:
    XScriptedServer();
    ~XScriptedServer();

    // The script of the next connection to be accepted (call before Start;
    // the script may be filled until then).
    XServerScript& AddConnection();
    // Bound of every wait, in milliseconds from Start (call before Start).
    void SetTimeLimit(unsigned int uMilliseconds);
    // Listens on this IPv4 loopback address and port instead of 127.0.0.1
    // and an ephemeral port (call before Listen).
    void SetAddress(const char* pszAddress, int nPort);

    // Binds and listens, so that the port is known before the scripts are
    // written (Start does it when not done); 1 on success.
    int Listen();
    // Starts the thread; 1 on success.
    int Start();
    // The port, once listening.
    int GetPort() const { return m_nPort; }
    // Ends every connection and waits for the thread.
    void Stop();

    // Connections accepted so far.
    size_t GetConnectionCount() const;
    XServedConnection GetConnection(size_t uIndex) const;
    // Bytes received on a connection; empty for one never accepted.
    std::string GetRequest(size_t uIndex) const;
    // Every script has been accepted and has run its steps (its connection
    // may still be open, waiting for the peer to close).
    bool IsScriptsPlayed() const;
    // Waits until IsScriptsPlayed(); 1 when it came within uTimeoutMs.
    int WaitScriptsPlayed(unsigned int uTimeoutMs = 10000);
    // Waits until every connection has ended; 1 when it came within
    // uTimeoutMs.
    int WaitFinished(unsigned int uTimeoutMs = 10000);

private:
    XScriptedServer(const XScriptedServer&);
    XScriptedServer& operator=(const XScriptedServer&);

    void Run();
    void PlayConnection(intptr_t nSocket, size_t uIndex, std::chrono::steady_clock::time_point tDeadline);

    std::vector<std::unique_ptr<XServerScript>> m_Scripts;
    unsigned int m_uTimeLimitMs;
    std::string m_strAddress;
    intptr_t m_nListenSocket;
    int m_nPort;
    std::thread m_Thread;
    std::atomic<bool> m_bStop;

    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<XServedConnection> m_Connections;
    size_t m_uScriptsPlayed;
    bool m_bFinished;
};

// A loopback port on which nothing listens: a connection to it is refused.
// The port stays reserved while the object lives.
class XRefusingPort
{
public:
    // On 127.0.0.1 (or the loopback address and port named).
    explicit XRefusingPort(const char* pszAddress = nullptr, int nPort = 0);
    ~XRefusingPort();
    int GetPort() const { return m_nPort; }

private:
    XRefusingPort(const XRefusingPort&);
    XRefusingPort& operator=(const XRefusingPort&);
    intptr_t m_nSocket;
    int m_nPort;
};

// A loopback port on which a connection is never established: it listens
// with a full accept queue and never accepts, so the system drops every
// further handshake (on loopback as on a link whose peer drops them). The
// port stays so while the object lives.
class XUnansweredPort
{
public:
    // On 127.0.0.1 (or the loopback address and port named).
    explicit XUnansweredPort(const char* pszAddress = nullptr, int nPort = 0);
    ~XUnansweredPort();
    int GetPort() const { return m_nPort; }
    // The queue is full: a new connection stays under way.
    bool IsReady() const { return m_bReady; }

private:
    XUnansweredPort(const XUnansweredPort&);
    XUnansweredPort& operator=(const XUnansweredPort&);
    intptr_t m_nListenSocket;
    std::vector<intptr_t> m_Fillers;
    int m_nPort;
    bool m_bReady;
};

#endif
