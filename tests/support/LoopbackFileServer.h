// An HTTP file server on loopback that answers by request path: each path
// has its answer (a body, a status, a redirect, an early close, or silence),
// connections are served at the same time, each on a thread of its own, and
// every request target is recorded. Header-only, so that benchmarks can use
// it as well as tests.
//
//   XLoopbackFileServer Server;
//   Server.SetFile("/mini/a.dat", "content");
//   ASSERT_TRUE(Server.Start());
//   ... downloads from 127.0.0.1, port Server.GetPort() ...
//   EXPECT_EQ(Server.CountRequests("/mini/a.dat"), 1u);
//
// Every wait is bounded by the time limit (30 s from Start() unless set):
// then, or at Stop() or destruction, every connection is closed and the
// threads end.
#ifndef LOOPBACKFILESERVER_H
#define LOOPBACKFILESERVER_H

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSocket.h"

// The answer to one path.
struct XServedAnswer
{
    int nStatus = 200;
    std::string strBody;
    // A redirect target for 301/302/303/307.
    std::string strLocation;
    // Close after this many bytes of the body (an early close); -1: never.
    long long nCloseAfterBodyBytes = -1;
    // Accept and read, but never answer.
    bool bSilent = false;
    // A request with "Range: bytes=N-" gets 206 and the body from N (from
    // nRangeFrom instead when set, with nRangeTotal as the total when set).
    bool bRanges = false;
    long long nRangeFrom = -1;
    long long nRangeTotal = -1;
};

class XLoopbackFileServer
{
public:
    explicit XLoopbackFileServer(unsigned int uTimeLimitMs = 30000)
        : m_uTimeLimitMs(uTimeLimitMs), m_nListenSocket(TEST_INVALID_SOCKET), m_nPort(0), m_bStop(false)
    {
    }
    ~XLoopbackFileServer() { Stop(); }

    // The answer for every request of the path (replaces what was set).
    void Set(const std::string& strPath, const XServedAnswer& Answer)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Answers[strPath].assign(1, Answer);
    }
    void SetFile(const std::string& strPath, const std::string& strBody)
    {
        XServedAnswer Answer;
        Answer.strBody = strBody;
        Set(strPath, Answer);
    }
    // The answer for targets without one of their own (404 unless set).
    void SetDefault(const XServedAnswer& Answer)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_DefaultAnswer = Answer;
        m_bHasDefault = true;
    }
    // Keeps each connection open for further requests (no "Connection:
    // close"), as nginx does; off unless set.
    void SetKeepAlive(bool bKeepAlive) { m_bKeepAlive = bKeepAlive; }

    // Answers used once each, in order, before the last one repeats.
    void Queue(const std::string& strPath, const XServedAnswer& Answer)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Answers[strPath].push_back(Answer);
    }

    // Also starts again after Stop(), with the records cleared.
    int Start()
    {
        m_bStop = false;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            m_Requests.clear();
            m_RequestHeads.clear();
            m_uConnections = 0;
            m_ullBodyBytesSent = 0;
        }
        m_nListenSocket = TestSocketListenLoopback(64, &m_nPort);
        if (m_nListenSocket == TEST_INVALID_SOCKET)
            return 0;
        m_tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_uTimeLimitMs);
        m_AcceptThread = std::thread(&XLoopbackFileServer::AcceptLoop, this);
        return 1;
    }

    int GetPort() const { return m_nPort; }

    void Stop()
    {
        m_bStop = true;
        if (m_AcceptThread.joinable())
            m_AcceptThread.join();
        std::vector<std::thread> Threads;
        {
            std::lock_guard<std::mutex> Guard(m_Lock);
            Threads.swap(m_ConnectionThreads);
        }
        for (size_t i = 0; i < Threads.size(); i++)
            Threads[i].join();
        TestSocketClose(m_nListenSocket);
        m_nListenSocket = TEST_INVALID_SOCKET;
    }

    // Request targets (path and query, as sent) in the order they arrived.
    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_Requests;
    }
    size_t CountRequests(const std::string& strTarget) const
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        size_t uCount = 0;
        for (size_t i = 0; i < m_Requests.size(); i++)
            uCount += m_Requests[i] == strTarget;
        return uCount;
    }
    // Whole request heads, in order.
    std::vector<std::string> RequestHeads() const
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_RequestHeads;
    }
    // Body bytes handed to the connections so far, of every answer.
    unsigned long long BodyBytesSent() const { return m_ullBodyBytesSent.load(); }

    size_t ConnectionCount() const
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        return m_uConnections;
    }

private:
    XLoopbackFileServer(const XLoopbackFileServer&);
    XLoopbackFileServer& operator=(const XLoopbackFileServer&);

    bool Expired() const { return m_bStop || std::chrono::steady_clock::now() >= m_tDeadline; }

    void AcceptLoop()
    {
        while (!Expired())
        {
            if (TestSocketPoll(m_nListenSocket, POLLIN, 10) <= 0)
                continue;
            intptr_t nSocket = TestSocketAccept(m_nListenSocket);
            if (nSocket == TEST_INVALID_SOCKET)
                continue;
            std::lock_guard<std::mutex> Guard(m_Lock);
            m_uConnections++;
            m_ConnectionThreads.push_back(std::thread(&XLoopbackFileServer::Serve, this, nSocket));
        }
    }

    // Reads until the end of a request head, the peer's close or the limit.
    bool ReadHead(intptr_t nSocket, std::string& rHead)
    {
        char szBuffer[4096];
        while (rHead.find("\r\n\r\n") == std::string::npos)
        {
            if (Expired())
                return false;
            if (TestSocketPoll(nSocket, POLLIN, 10) <= 0)
                continue;
            int nRead = TestSocketRecv(nSocket, szBuffer, sizeof(szBuffer));
            if (nRead <= 0)
                return false;
            rHead.append(szBuffer, (size_t)nRead);
        }
        return true;
    }

    // Counts what the connection took in *pCount when given.
    bool SendAll(intptr_t nSocket, const char* pData, size_t uLength,
                 std::atomic<unsigned long long>* pCount = nullptr)
    {
        while (uLength > 0)
        {
            if (Expired())
                return false;
            if (TestSocketPoll(nSocket, POLLOUT, 10) <= 0)
                continue;
            int nSent = TestSocketSend(nSocket, pData, uLength > 65536 ? 65536 : uLength);
            if (nSent <= 0)
                return false;
            pData += nSent;
            uLength -= (size_t)nSent;
            if (pCount)
                *pCount += (unsigned long long)nSent;
        }
        return true;
    }

    XServedAnswer TakeAnswer(const std::string& strTarget)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        std::map<std::string, std::vector<XServedAnswer>>::iterator it = m_Answers.find(strTarget);
        if ((it == m_Answers.end() || it->second.empty()) && m_bHasDefault)
            return m_DefaultAnswer;
        if (it == m_Answers.end() || it->second.empty())
        {
            XServedAnswer Missing;
            Missing.nStatus = 404;
            Missing.strBody = "not found";
            return Missing;
        }
        XServedAnswer Answer = it->second.front();
        if (it->second.size() > 1)
            it->second.erase(it->second.begin());
        return Answer;
    }

    static const char* Reason(int nStatus)
    {
        switch (nStatus)
        {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        default: return "Status";
        }
    }

    void Serve(intptr_t nSocket)
    {
        std::string strHead;
        while (ReadHead(nSocket, strHead))
        {
            bool bKeepAlive = m_bKeepAlive;
            size_t uStart = strHead.find(' ');
            size_t uEnd = uStart == std::string::npos ? uStart : strHead.find(' ', uStart + 1);
            std::string strTarget =
                uEnd == std::string::npos ? std::string() : strHead.substr(uStart + 1, uEnd - uStart - 1);
            {
                std::lock_guard<std::mutex> Guard(m_Lock);
                m_Requests.push_back(strTarget);
                m_RequestHeads.push_back(strHead.substr(0, strHead.find("\r\n\r\n") + 4));
            }
            XServedAnswer Answer = TakeAnswer(strTarget);
            if (Answer.bSilent)
            {
                // Wait for the peer's close or the end.
                char byByte;
                while (!Expired())
                {
                    if (TestSocketPoll(nSocket, POLLIN, 10) > 0 && TestSocketRecv(nSocket, &byByte, 1) <= 0)
                        break;
                }
                break;
            }
            else
            {
                std::string strHeadLines;
                size_t uRange = strHead.find("\r\nRange: bytes=");
                if (Answer.bRanges && uRange != std::string::npos && uRange < strHead.find("\r\n\r\n"))
                {
                    size_t uFrom = (size_t)std::stoull(strHead.substr(uRange + 15));
                    size_t uTotal = Answer.strBody.size();
                    if (Answer.nRangeFrom >= 0)
                        uFrom = (size_t)Answer.nRangeFrom;
                    uFrom = uFrom < uTotal ? uFrom : uTotal;
                    strHeadLines = "Content-Range: bytes " + std::to_string(uFrom) + "-" + std::to_string(uTotal - 1) +
                                   "/" +
                                   std::to_string(Answer.nRangeTotal >= 0 ? (size_t)Answer.nRangeTotal : uTotal) +
                                   "\r\n";
                    Answer.strBody.erase(0, uFrom);
                    Answer.nStatus = 206;
                }
                std::string strResponse = "HTTP/1.1 " + std::to_string(Answer.nStatus) + " " + Reason(Answer.nStatus) +
                                          "\r\nContent-Length: " + std::to_string(Answer.strBody.size()) + "\r\n" +
                                          strHeadLines;
                if (!Answer.strLocation.empty())
                    strResponse += "Location: " + Answer.strLocation + "\r\n";
                strResponse += bKeepAlive ? "\r\n" : "Connection: close\r\n\r\n";
                size_t uBody = Answer.strBody.size();
                if (Answer.nCloseAfterBodyBytes >= 0 && (size_t)Answer.nCloseAfterBodyBytes < uBody)
                {
                    uBody = (size_t)Answer.nCloseAfterBodyBytes;
                    bKeepAlive = false;
                }
                size_t uHead = strResponse.size();
                strResponse.append(Answer.strBody, 0, uBody);
                if (!SendAll(nSocket, strResponse.data(), uHead) ||
                    !SendAll(nSocket, strResponse.data() + uHead, uBody, &m_ullBodyBytesSent) || !bKeepAlive)
                    break;
            }
            // What came behind the request's head starts the next one.
            strHead.erase(0, strHead.find("\r\n\r\n") + 4);
        }
        TestSocketClose(nSocket);
    }

    unsigned int m_uTimeLimitMs;
    intptr_t m_nListenSocket;
    int m_nPort;
    std::atomic<bool> m_bStop;
    std::chrono::steady_clock::time_point m_tDeadline;
    std::thread m_AcceptThread;

    mutable std::mutex m_Lock;
    std::map<std::string, std::vector<XServedAnswer>> m_Answers;
    XServedAnswer m_DefaultAnswer;
    bool m_bHasDefault = false;
    std::vector<std::thread> m_ConnectionThreads;
    std::vector<std::string> m_Requests;
    std::vector<std::string> m_RequestHeads;
    size_t m_uConnections = 0;
    std::atomic<bool> m_bKeepAlive{false};
    std::atomic<unsigned long long> m_ullBodyBytesSent{0};
};

#endif
