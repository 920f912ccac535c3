// Bodies that do not fit the client's buffer, with a body sink set: they go
// to the sink in pieces through a buffer of bounded size, every byte
// counted once, nothing read beyond the body; a refusal or a failed piece
// ends the attempt, and a new attempt or the client's end aborts the body.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Downloader.h"
#include "HttpClient.h"
#include "HttpPollUtil.h"
#include "HttpTestUtil.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "XOs.h"

using namespace httptest;

namespace
{

const char FILE_NAME[] = "maps/big.dat";
const unsigned int INITIAL_BUFFER = 0x20000;
const unsigned int STREAM_BUFFER = 0x40000;

// What a sink saw: each event as a letter (B begin, W piece, A abort), the
// lengths begun, the sizes of the pieces, and the body since the last
// begin.
class XRecordingSink final : public IHttpBodySink
{
public:
    int BeginBody(XHttpClient* pClient, unsigned int uLength) override
    {
        strEvents += 'B';
        Begun.push_back(uLength);
        strBody.clear();
        if (!bAcceptBegin)
            return 0;
        nOpenHandle = ++nLastHandle;
        return 1;
    }
    int WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize) override
    {
        strEvents += 'W';
        Pieces.push_back(uSize);
        EXPECT_EQ(nOpenHandle, nLastHandle);
        if ((int)Pieces.size() == nFailPiece)
            return 0;
        strBody.append((const char*)pbyData, uSize);
        return 1;
    }
    void AbortBody(XHttpClient* pClient) override
    {
        strEvents += 'A';
        nOpenHandle = 0;
    }

    // Events with runs of pieces written once: "BWA BW" for "BWWWABWW".
    std::string Summary() const
    {
        std::string strSummary;
        for (char c : strEvents)
            if (c != 'W' || strSummary.empty() || strSummary.back() != 'W')
                strSummary += c;
        return strSummary;
    }

    bool bAcceptBegin = true;
    int nFailPiece = 0;  // 1-based; 0: none fails
    int nLastHandle = 0;
    // The body begun and not yet aborted, 0 for none.
    int nOpenHandle = 0;
    std::string strEvents;
    std::vector<unsigned int> Begun;
    std::vector<unsigned int> Pieces;
    std::string strBody;
};

std::string Pattern(size_t uLength, unsigned int uSeed = 0)
{
    std::string strBody(uLength, '\0');
    for (size_t i = 0; i < uLength; ++i)
        strBody[i] = (char)((i * 7 + i / 251 + uSeed) & 0xFF);
    return strBody;
}

std::string Header(unsigned long long ullLength)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ullLength) + "\r\n\r\n";
}

// One connection's answer.
struct XStreamReply
{
    std::string strResponse;
    std::vector<size_t> Cuts;
    bool bCloseAfter;
};

struct XStreamCase
{
    const char* pszName;
    std::vector<XStreamReply> Replies;  // one attempt each, in order
    bool bAcceptBegin;
    int nFailPiece;
    // Outcome after the last attempt.
    bool bComplete;
    std::string strBody;               // the sink's body when complete
    std::string strEvents;             // XRecordingSink::Summary()
    std::vector<unsigned int> Begun;   // lengths begun
    unsigned int uBufferSize;
    int bHeaderProcessed;
    size_t uUnread;                    // bytes sent behind the body, never read
    std::vector<std::string> Log;
    // The client ended the attempt while bytes were still coming: it counts
    // what it took, not what was sent.
    bool bClientEnds = false;
};

// Passes until the attempt ends: every case ends with the connection.
void Drive(XHttpClient& Client)
{
    for (int nPass = 0; nPass < 3000 && Client.m_nSocket != XOS_INVALID_SOCKET; ++nPass)
    {
        Client.Poll();
        XOsSleep(2);
    }
}

std::vector<XStreamCase> Cases()
{
    const std::string strBig = Pattern(700000);
    const std::string strSmallHeader = Header(1);
    // The largest body that still fits behind its header, and one more.
    const size_t uFits = INITIAL_BUFFER - Header(INITIAL_BUFFER).size();
    const std::string strFits = Pattern(uFits, 1);
    const std::string strOneMore = Pattern(uFits + 1, 2);
    const std::string strRetried = Pattern(400000, 3);
    return {
        {"a large body goes to the sink in pieces",
         {{Header(strBig.size()) + strBig, {50, 200000, 500000}, false}},
         true, 0, true, strBig, "BW", {700000}, STREAM_BUFFER, 1, 0, {}},
        {"a body that fits the buffer stays in it",
         {{Header(strFits.size()) + strFits, {}, false}},
         true, 0, true, strFits, "", {}, INITIAL_BUFFER, 1, 0, {}},
        {"one byte more than fits streams",
         {{Header(strOneMore.size()) + strOneMore, {}, false}},
         true, 0, true, strOneMore, "BW", {(unsigned int)strOneMore.size()}, STREAM_BUFFER, 1, 0, {}},
        {"bytes behind a streamed body stay unread",
         {{Header(strBig.size()) + strBig + std::string(5000, 'x'), {}, false}},
         true, 0, true, strBig, "BW", {700000}, STREAM_BUFFER, 1, 5000, {}},
        {"a close in mid-body aborts it, and the next attempt begins again",
         {{Header(strRetried.size()) + strRetried.substr(0, 300000), {}, true},
          {Header(strRetried.size()) + strRetried, {1000}, false}},
         true, 0, true, strRetried, "BWABW", {400000, 400000}, STREAM_BUFFER, 1, 0, {}},
        {"a sink that refuses the body ends the attempt",
         {{Header(strBig.size()) + strBig, {}, false}},
         false, 0, false, "", "B", {700000}, STREAM_BUFFER, 0, 0, {}, true},
        {"a piece that the sink refuses ends the attempt",
         {{Header(strBig.size()) + strBig, {300000}, false}},
         true, 2, false, "", "BW", {700000}, STREAM_BUFFER, 1, 0, {}, true},
        {"a length that the header makes pass 32 bits streams",
         {{Header(0xFFFFFFFFull) + strBig, {}, true}},
         true, 0, false, "", "BW", {0xFFFFFFFFu}, STREAM_BUFFER, 1, 0, {}},
        {"a refused header never reaches the sink",
         {{"HTTP/1.1 404 Not Found\r\nContent-Length: 700000\r\n\r\n" + strBig, {}, false}},
         true, 0, false, "", "", {}, INITIAL_BUFFER, 0, 0,
         {Logged(std::string(FILE_NAME) + " RespondCode 404")}, true},
    };
}

void PrintTo(const XStreamCase& Case, std::ostream* pStream)
{
    *pStream << Case.pszName;
}

class HttpStream : public ::testing::TestWithParam<XStreamCase>
{
};

TEST_P(HttpStream, Case)
{
    const XStreamCase& Case = GetParam();
    XScriptedServer Server;
    for (const XStreamReply& Reply : Case.Replies)
    {
        XServerScript& Script = Server.AddConnection();
        Script.SendInPieces(Reply.strResponse, Reply.Cuts);
        if (Reply.bCloseAfter)
            Script.Close();
    }
    ASSERT_TRUE(Server.Start());

    XRecordingSink Sink;
    Sink.bAcceptBegin = Case.bAcceptBegin;
    Sink.nFailPiece = Case.nFailPiece;
    const uint32_t uBytesBefore = g_uDownloadedBytes;
    XLogCapture Capture;
    std::unique_ptr<XHttpClient> pClient(
        new XHttpClient(QZW("127.0.0.1"), QZW("/mini/"), Widen(FILE_NAME).c_str(), Server.GetPort()));
    XHttpClient& Client = *pClient;
    Client.m_pBodySink = &Sink;
    for (size_t i = 0; i < Case.Replies.size(); ++i)
    {
        ASSERT_EQ(Client.Open(), 1);
        Drive(Client);
    }
    uint32_t uBytesCounted = g_uDownloadedBytes - uBytesBefore;
    size_t uTaken = (size_t)(Client.m_pbyRecvPos - Client.m_pbyBuffer) + (Client.m_bBodyStreamed ? Client.m_uBodyWritten : 0);

    EXPECT_EQ(Client.IsComplete(), Case.bComplete);
    EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
    if (Case.bComplete && Case.strEvents.empty())
    {
        EXPECT_EQ(std::string((const char*)Client.m_pbyContent, Client.m_uContentLength), Case.strBody);
    }
    else if (Case.bComplete)
    {
        EXPECT_TRUE(Sink.strBody == Case.strBody) << "the sink holds " << Sink.strBody.size() << " bytes";
    }
    EXPECT_EQ(Sink.Summary(), Case.strEvents);
    EXPECT_EQ(Sink.Begun, Case.Begun);
    EXPECT_EQ(Client.m_bHeaderProcessed, Case.bHeaderProcessed);
    EXPECT_EQ(Client.m_uBufferSize, Case.uBufferSize);
    EXPECT_EQ(Client.m_nTryCount, (int)Case.Replies.size());
    // Every piece fits the bounded buffer behind the header.
    for (unsigned int uPiece : Sink.Pieces)
    {
        EXPECT_GT(uPiece, 0u);
        EXPECT_LE(uPiece, STREAM_BUFFER - Header(Case.Begun.back()).size());
    }
    EXPECT_EQ(LogLines(Capture), Case.Log);

    Server.Stop();
    size_t uBytesSent = 0;
    for (size_t i = 0; i < Server.GetConnectionCount(); ++i)
        uBytesSent += Server.GetConnection(i).uBytesSent;
    // Every byte that arrived is counted once; those behind the body never
    // arrive.
    if (Case.bClientEnds)
        EXPECT_EQ(uBytesCounted, uTaken);
    else
        EXPECT_EQ(uBytesCounted, uBytesSent - Case.uUnread);

    // The client's end aborts a body that it began and nobody took.
    std::string strExpected = Sink.strEvents;
    if (Case.bAcceptBegin && !Case.strEvents.empty())
        strExpected += 'A';
    pClient.reset();
    EXPECT_EQ(Sink.strEvents, strExpected);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpStream, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<XStreamCase>& Info) {
                             std::string strName;
                             for (const char* p = Info.param.pszName; *p; ++p)
                                 strName += isalnum((unsigned char)*p) ? *p : '_';
                             return std::to_string(Info.index) + "_" + strName;
                         });

// A sink slower than its peer: each piece waits until the connection has
// more to read, so that a receive step that went on while data is waiting
// would never end before the body does.
class XSlowSink final : public XCollectingSink
{
public:
    int WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize) override
    {
        XCollectingSink::WriteBody(pClient, pbyData, uSize);
        for (int i = 0; i < 1000 && XOsSocketPollReadable(pClient->m_nSocket) != 1; ++i)
            XOsSleep(1);
        // The peer fills the system's buffer behind the piece.
        XOsSleep(1);
        return 1;
    }
};

// However fast the peer, one Poll takes at most one receive step's bytes,
// and the body still arrives whole over the Polls.
TEST(HttpStreamStep, APollTakesNoMoreThanOneStepFromAFastPeer)
{
    const std::string strBody = Pattern(24 * 1024 * 1024, 4);
    XScriptedServer Server;
    Server.SetTimeLimit(60000);
    Server.AddConnection().SendInPieces(Header(strBody.size()) + strBody, {});
    ASSERT_TRUE(Server.Start());

    XSlowSink Sink;
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), Widen(FILE_NAME).c_str(), Server.GetPort());
    Client.m_pBodySink = &Sink;
    ASSERT_EQ(Client.Open(), 1);
    uint32_t uLargest = 0;
    for (int nPass = 0; nPass < 20000 && Client.m_nSocket != XOS_INVALID_SOCKET; ++nPass)
    {
        uint32_t uBefore = g_uDownloadedBytes;
        Client.Poll();
        uint32_t uTaken = g_uDownloadedBytes - uBefore;
        uLargest = uTaken > uLargest ? uTaken : uLargest;
        if (!uTaken)
            XOsSleep(1);
    }
    EXPECT_LE(uLargest, HTTP_RECV_STEP_BYTES);
    ASSERT_TRUE(Client.IsComplete());
    EXPECT_TRUE(Sink.strBody == strBody) << "the sink holds " << Sink.strBody.size() << " bytes";
    Server.Stop();
}

}  // namespace
