// Responses as servers send them, and what the client makes of them: a
// table of cases, each with what the servers play, the requests they must
// have received and the outcome (state, members, body, log lines).
//
// In the texts, %PORT0% and %PORT1% stand for the ports of the two scripted
// servers and %REFUSED% for a loopback port on which nothing listens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Downloader.h"
#include "HttpClient.h"
#include "HttpTestUtil.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "XOs.h"

using namespace httptest;

namespace
{

// Every client of the table asks for this name below "/mini/", so FILE_PATH must stay "/mini/"
// followed by FILE_NAME. RespondCodeLine expects the name without the directory in the log, which
// is why both forms are kept.
const char FILE_NAME[] = "maps/a.dat";
const char FILE_PATH[] = "/mini/maps/a.dat";

// The final switch of the table test turns each kind into checks on the socket and on IsComplete.
// Only OUTCOME_COMPLETE compares the body.
enum EOutcome
{
    OUTCOME_COMPLETE,  // the body is complete, the connection closed
    OUTCOME_ENDED,     // the attempt has ended without a body
    OUTCOME_OPEN,      // still connected, everything the server sent received
};

// One connection that a server answers.
struct XReply
{
    int nServer;                  // 0 or 1
    std::string strResponse;      // what the server writes
    // The offsets count from the start of the response after the ports have been filled in, so a
    // cut behind a placeholder such as %PORT0% has to be reckoned with the real port's digits.
    std::vector<size_t> Cuts;     // written in pieces, cut at these offsets
    bool bCloseAfter;             // the server closes after writing
    // An empty request adds nothing to the expected list, so the server's count of connections
    // fails the test if the client uses the answer after all. Requests are compared by index, so
    // such a reply has to stand behind the used ones of its server.
    std::string strRequest;       // the request it must receive; empty: must not be used
};

// One case of the table, written with named setters: the bytes each server
// sends, the request the client must send for them, and the outcome.
//
//   XHttpCase("name").Answer(strRequest, strResponse).InPieces({10}).ThenClose()
//       .Complete(200, "body").Tries(2).Logs({...})
struct XHttpCase
{
    // Only the pointer is kept, so the name has to outlive the case. The table passes string
    // literals.
    explicit XHttpCase(const char* pszCaseName) : pszName(pszCaseName) {}

    // ---- the servers, in the order of the client's connections
    // Server 0 accepts the next connection, must receive strRequest on it
    // and answers strResponse ("": accepts and never answers).
    XHttpCase& Answer(const std::string& strRequest, const std::string& strResponse)
    {
        return AnswerOn(0, strRequest, strResponse);
    }
    // nServer indexes the test's array of two servers, so only 0 and 1 are valid. Each call adds
    // one connection, and each server plays its own in the order they were added here.
    XHttpCase& AnswerOn(int nServer, const std::string& strRequest, const std::string& strResponse)
    {
        Replies.push_back(XReply{nServer, strResponse, {}, false, strRequest});
        return *this;
    }
    // Server 0 holds this answer ready, but the client must not connect.
    XHttpCase& Unused(const std::string& strResponse) { return AnswerOn(0, "", strResponse); }
    // The last answer is written in pieces, cut at these offsets.
    XHttpCase& InPieces(const std::vector<size_t>& PieceCuts)
    {
        // Changes the reply added last, so an Answer must come first: back() on an empty vector is
        // undefined. The same holds for ThenClose.
        Replies.back().Cuts = PieceCuts;
        return *this;
    }
    // The server closes the last answer's connection after writing it.
    XHttpCase& ThenClose()
    {
        Replies.back().bCloseAfter = true;
        return *this;
    }

    // ---- what the owner does
    // Set before the first attempt.
    XHttpCase& Query(const std::string& strText)
    {
        // The text brings its own question mark, and the client puts it behind the path as it
        // stands. In the redirect case "?x=1&Y=2" follows a target that already has a query,
        // giving "/other/b.dat?k=v?x=1&Y=2" with the capital Y kept.
        strQuery = strText;
        return *this;
    }
    // Open calls that the owner makes (1 unless set).
    XHttpCase& OwnerAttempts(int nCount)
    {
        nOwnerAttempts = nCount;
        return *this;
    }

    // ---- the outcome, with the status code that the client holds
    // The body is complete and the connection closed.
    XHttpCase& Complete(int nCode, const std::string& strContent)
    {
        // Complete is the one setter that also stores a body. Ended and StaysOpen leave strBody
        // empty, and the test does not look at it for them.
        return Outcome(OUTCOME_COMPLETE, nCode).Body(strContent);
    }
    // The attempt has ended without a body.
    XHttpCase& Ended(int nCode) { return Outcome(OUTCOME_ENDED, nCode); }
    // Still connected, with everything the server sent received.
    XHttpCase& StaysOpen(int nCode) { return Outcome(OUTCOME_OPEN, nCode); }
    // Connections that the client made (1 unless set).
    XHttpCase& Tries(int nCount)
    {
        nTryCount = nCount;
        return *this;
    }
    // The address that the client must hold at the end, empty unless set. It is written in lower
    // case, as the client stores its target, but the port placeholders stay in capitals because
    // ReplacePorts finds them only that way.
    XHttpCase& RedirectUrl(const std::string& strUrl)
    {
        strRedirectUrl = strUrl;
        return *this;
    }
    // The buffer's size at the end (the initial 131072 unless set).
    XHttpCase& BufferSize(unsigned int uSize)
    {
        uBufferSize = uSize;
        return *this;
    }
    // Every line that the client logs, in order (none unless set).
    XHttpCase& Logs(const std::vector<std::string>& Expected)
    {
        // Expected lines also change another check: with any line here the test expects
        // m_bHeaderProcessed to be 0, even for code 200. A case that logs something after an
        // accepted header would need that rule in the test changed.
        Log = Expected;
        return *this;
    }

    const char* pszName;
    // At least one reply is needed, since the test reads Replies.back() to learn whether the
    // connection ends with the server's close.
    std::vector<XReply> Replies;
    EOutcome eOutcome = OUTCOME_ENDED;
    int nRespondCode = 0;
    // Counts connections over the client's whole life: two Open calls of the owner give 2, and so
    // does one Open that follows one redirect.
    int nTryCount = 1;
    std::string strBody;                // compared when complete
    std::string strRedirectUrl;
    std::vector<std::string> Log;       // every line that the client logs, in order
    unsigned int uBufferSize = 0;       // 0: the initial 131072
    std::string strQuery;               // set before the first attempt
    int nOwnerAttempts = 1;             // Open calls that the owner makes

private:
    // Kind and code are set together here, so the public setters cannot leave one of them from an
    // earlier call.
    XHttpCase& Outcome(EOutcome eKind, int nCode)
    {
        eOutcome = eKind;
        nRespondCode = nCode;
        return *this;
    }
    XHttpCase& Body(const std::string& strContent)
    {
        strBody = strContent;
        return *this;
    }
};

// The request that the client must send, with a placeholder for the port, because the table is
// built before any server has one.
std::string Request(const std::string& strPathAndQuery, int nServer = 0)
{
    std::string strText = GetRequest(strPathAndQuery, "127.0.0.1", 0);
    return strText.replace(strText.find("127.0.0.1:0\r\n"), 11, "127.0.0.1:%PORT" + std::to_string(nServer) + "%");
}

// The same request to the server by its IPv4-mapped IPv6 literal.
std::string BracketedRequest(const std::string& strPathAndQuery, int nServer)
{
    std::string strText = Request(strPathAndQuery, nServer);
    return strText.replace(strText.find("Host: 127.0.0.1:"), 16, "Host: [::ffff:127.0.0.1]:");
}

// Hides any function of this name from httptest inside this namespace. The length comes from the
// body: "0123456789" gets a header of 39 bytes, so the cuts 36, 37 and 38 in the table fall inside
// the closing line ends, and the first 42 bytes hold the header and three bytes of the body.
std::string Ok(const std::string& strBody)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
}

// The line expected when the client gives up on a response by its code. It carries 0 when no code
// could be read from the status line.
std::string RespondCodeLine(int nCode)
{
    return Logged(std::string(FILE_NAME) + " RespondCode " + std::to_string(nCode));
}

// A body with every byte value, so that a lost or moved byte shows.
std::string Pattern(size_t uLength)
{
    std::string strBody(uLength, '\0');
    // The factor 7 is odd, so 256 steps of it meet each byte value once. The term i / 251 keeps
    // the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is (1792 + 1) & 0xFF =
    // 1. Without it, a loss of exactly 256 or 4096 bytes would go unseen.
    for (size_t i = 0; i < uLength; ++i)
        strBody[i] = (char)((i * 7 + i / 251) & 0xFF);
    return strBody;
}

// pnPorts must hold three ports in the order of the names below: server 0, server 1, the refusing
// port. The text is taken by value, so the table's strings keep their placeholders.
std::string ReplacePorts(std::string strText, const int* pnPorts)
{
    static const char* const s_pszNames[] = {"%PORT0%", "%PORT1%", "%REFUSED%"};
    for (int i = 0; i < 3; ++i)
    {
        size_t uPos;
        // Searching from the start each time ends, because what is put in consists of digits and
        // can never form a placeholder again. A text may hold the same one several times.
        while ((uPos = strText.find(s_pszNames[i])) != std::string::npos)
            strText.replace(uPos, strlen(s_pszNames[i]), std::to_string(pnPorts[i]));
    }
    return strText;
}

// The log line of a header that is too long: the first 1024 bytes received,
// control bytes as \xNN.
std::string EscapedStart(const std::string& strData)
{
    std::string strLine;
    char szHex[8];
    // The limit counts bytes of the input, not characters of the line: a carriage return is one of
    // the 1024 but adds the four characters \x0d, so the line can be longer than 1024.
    for (size_t i = 0; i < strData.size() && i < 1024; ++i)
    {
        // Where char is signed, a byte from 0x80 up would be negative, compare as less than 0x20
        // and be escaped. As unsigned char it goes into the line unchanged.
        unsigned char byChar = (unsigned char)strData[i];
        if (byChar < 0x20 || byChar == 0x7F)
        {
            // Two digits always suffice for an unsigned char: a zero byte gives \x00 and 0x7F
            // gives \x7f, four characters and the end zero in a buffer of eight.
            snprintf(szHex, sizeof(szHex), "\\x%02x", byChar);
            strLine += szHex;
        }
        else
        {
            strLine += (char)byChar;
        }
    }
    return strLine;
}

// 34 bytes and 2000 fillers, 2034 in all, with no blank line anywhere, so the table can cut it at
// 1023 and 1024. The %s%n%x must come back in the log as it stands, which it would not if the
// received text were used as a format string.
const std::string g_strLongHeader = "HTTP/1.1 200 OK\r\nX-Filler: %s%n%x " + std::string(2000, 'f');
// The length has to be given, since a string built from the pointer alone would end at the zero
// byte. 29 takes the 28 bytes written here and the literal's own end zero. With the 1001 fillers
// that makes 1030 bytes before the next line end, so the blank line lies beyond the first 1024,
// although the header does have an end.
const std::string g_strZeroHeader = std::string("HTTP/1.1 200 OK\r\nX-Zero: \0\x7f\x01", 29) + std::string(1001, 'z') +
                                    "\r\nContent-Length: 2\r\n\r\nhi";
// More than twice the initial buffer of 131072 bytes, so receiving it forces the buffer to grow.
// With the header of 43 bytes the grown buffer must measure 300043.
const std::string g_strBigBody = Pattern(300000);
const std::string g_strBigHeader = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";

// Builds the table with placeholders only; the test fills in the ports for each case. A new case
// needs no registration elsewhere, but one put in the middle shifts the numbers in the names of
// the tests behind it.
std::vector<XHttpCase> Cases()
{
    const std::string strReq = Request(FILE_PATH);
    // The target is the very file that was asked for, already in lower case, so each round sends
    // the same request and strReq fits all five answers. The sixth, unused one shows that the
    // client stops there.
    const std::string strLoop = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:%PORT0%/mini/maps/a.dat\r\n\r\n";
    // Several cases stand on either side of a limit, so their counts matter. "HTTP/1.1 200 " is 13
    // characters, so 114 fillers make the accepted status line of 127 and 115 the refused one of
    // 128. The length 4294967295 still fits 32 bits, but with the 47 bytes of its header the sum
    // does not, so that case fails later than 4294967296, at the buffer. In the overrun cut at 40,
    // the header takes 38 bytes, so two bytes of the body come first and the other four together.
    return {
        XHttpCase("ok 200").Answer(strReq, Ok("hello")).Complete(200, "hello"),
        XHttpCase("ok 206 taken as a whole body")
            .Answer(strReq, "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc")
            .Complete(206, "abc"),
        XHttpCase("ok, server closes right behind the body")
            .Answer(strReq, Ok("hello")).ThenClose()
            .Complete(200, "hello"),
        XHttpCase("header in several pieces")
            .Answer(strReq, Ok("0123456789")).InPieces({3, 9, 16, 30, 36, 37, 38, 42})
            .Complete(200, "0123456789"),
        XHttpCase("header field names in capitals")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 4\r\n\r\nDATA")
            .Complete(200, "DATA"),
        XHttpCase("1023 bytes without the end of a header: still waiting")
            .Answer(strReq, g_strLongHeader.substr(0, 1023))
            .StaysOpen(0),
        XHttpCase("1024 bytes without the end of a header")
            .Answer(strReq, g_strLongHeader.substr(0, 1024)).InPieces({1000})
            .Ended(0)
            .Logs({Logged("Respond header too long:"), Logged(EscapedStart(g_strLongHeader.substr(0, 1024)))}),
        XHttpCase("too long a header: at most 1024 bytes are logged")
            .Answer(strReq, g_strLongHeader)
            .Ended(0)
            .Logs({Logged("Respond header too long:"), Logged(EscapedStart(g_strLongHeader))}),
        XHttpCase("a zero byte in the header counts as a byte")
            .Answer(strReq, g_strZeroHeader)
            .Ended(0)
            .Logs({Logged("Respond header too long:"), Logged(EscapedStart(g_strZeroHeader))}),
        XHttpCase("status line without a reason phrase")
            .Answer(strReq, "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nhi")
            .Ended(0)
            .Logs({Fail("pszCodeEnd", "XHttpClient::GetRespondCode"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(0)}),
        XHttpCase("status line without a space")
            .Answer(strReq, "HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")
            .Ended(0)
            .Logs({Fail("pszCodeBegin", "XHttpClient::GetRespondCode"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(0)}),
        XHttpCase("only a status line")
            .Answer(strReq, "HTTP/1.1 200 OK\r\n\r\n")
            .Ended(0)
            .Logs({Fail("pszLineEnd", "XHttpClient::GetRespondCode"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(0)}),
        XHttpCase("status line of 127 bytes")
            .Answer(strReq, "HTTP/1.1 200 " + std::string(114, 'r') + "\r\nContent-Length: 1\r\n\r\nx")
            .Complete(200, "x"),
        XHttpCase("status line of 128 bytes")
            .Answer(strReq, "HTTP/1.1 200 " + std::string(115, 'r') + "\r\nContent-Length: 1\r\n\r\nx")
            .Ended(0)
            .Logs({Fail("nLen < sizeof(szLine)", "XHttpClient::GetRespondCode"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(0)}),
        XHttpCase("status code that is no number")
            .Answer(strReq, "HTTP/1.1 OK fine\r\nContent-Length: 1\r\n\r\nx")
            .Ended(0)
            .Logs({RespondCodeLine(0)}),
        XHttpCase("200 without a content length")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nServer: test\r\n\r\nbody").ThenClose()
            .Ended(200)
            .Logs({Fail("pszFieldBegin", "XHttpClient::GetHeaderfield"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(200)}),
        XHttpCase("chunked")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            .Ended(200)
            .Logs({Fail("pszFieldBegin", "XHttpClient::GetHeaderfield"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(200)}),
        XHttpCase("content length without a space after the colon loses its first digit")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length:123\r\n\r\n" + std::string(23, 'b'))
            .Complete(200, std::string(23, 'b')),
        XHttpCase("content length behind several spaces")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length:    5\r\n\r\nfives")
            .Complete(200, "fives"),
        XHttpCase("content length -1")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx")
            .Ended(200)
            .Logs({Fail("nRetCode == 1", "XHttpClient::ParseRespondHeader"), RespondCodeLine(200)}),
        XHttpCase("content length +5")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nfives")
            .Ended(200)
            .Logs({Fail("nRetCode == 1", "XHttpClient::ParseRespondHeader"), RespondCodeLine(200)}),
        XHttpCase("content length 4294967296")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nx")
            .Ended(200)
            .Logs({Fail("nRetCode == 1", "XHttpClient::ParseRespondHeader"), RespondCodeLine(200)}),
        XHttpCase("content length that the header makes pass 32 bits")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nx")
            .Ended(200)
            .Logs({Fail("pbyBuffer", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("field name inside another line")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nX-Old-Content-Length: 3\r\nContent-Length: 5\r\n\r\nabc")
            .Complete(200, "abc"),
        XHttpCase("content length 0").Answer(strReq, Ok("")).Complete(200, ""),
        XHttpCase("a body that grows the buffer")
            .Answer(strReq, g_strBigHeader + g_strBigBody).InPieces({100, 70000})
            .Complete(200, g_strBigBody).BufferSize((unsigned int)(g_strBigHeader.size() + 300000)),
        XHttpCase("more bytes than announced")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef")
            .StaysOpen(200),
        XHttpCase("more bytes than announced, in a later piece")
            .Answer(strReq, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef").InPieces({40})
            .StaysOpen(200),
        XHttpCase("a close in mid-body").Answer(strReq, Ok("0123456789").substr(0, 42)).ThenClose().Ended(200),
        XHttpCase("a close in mid-body, the next attempt starts again")
            .Answer(strReq, g_strBigHeader + g_strBigBody.substr(0, 200000)).ThenClose()
            .Answer(strReq, g_strBigHeader + g_strBigBody)
            .OwnerAttempts(2)
            .Complete(200, g_strBigBody).Tries(2).BufferSize((unsigned int)(g_strBigHeader.size() + 300000)),
        XHttpCase("no answer at all").Answer(strReq, "").StaysOpen(0),
        XHttpCase("the server closes without an answer").Answer(strReq, "").ThenClose().Ended(0),
        XHttpCase("redirect to another port, capitals lowercased, query kept")
            .Answer(Request(std::string(FILE_PATH) + "?x=1&Y=2"),
                    "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%PORT1%/Other/B.Dat?K=V\r\n\r\n")
            .AnswerOn(1, Request("/other/b.dat?k=v?x=1&Y=2", 1), Ok("moved"))
            .Query("?x=1&Y=2")
            .Complete(200, "moved").Tries(2).RedirectUrl("http://127.0.0.1:%PORT1%/other/b.dat?k=v"),
        XHttpCase("redirect 303")
            .Answer(strReq, "HTTP/1.1 303 See Other\r\nLocation: http://127.0.0.1:%PORT0%/b.dat\r\n\r\n")
            .Answer(Request("/b.dat"), Ok("b"))
            .Complete(200, "b").Tries(2).RedirectUrl("http://127.0.0.1:%PORT0%/b.dat"),
        XHttpCase("redirect 307 in pieces")
            .Answer(strReq, "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:%PORT0%/b.dat\r\n\r\n")
            .InPieces({20, 50})
            .Answer(Request("/b.dat"), Ok("b"))
            .Complete(200, "b").Tries(2).RedirectUrl("http://127.0.0.1:%PORT0%/b.dat"),
        XHttpCase("redirect to a bracketed IPv6 literal")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: http://[::ffff:127.0.0.1]:%PORT1%/gone\r\n\r\n")
            .AnswerOn(1, BracketedRequest("/gone", 1), Ok("moved"))
            .Complete(200, "moved").Tries(2).RedirectUrl("http://[::ffff:127.0.0.1]:%PORT1%/gone"),
        XHttpCase("redirect, then 404")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%PORT1%/gone\r\n\r\n")
            .AnswerOn(1, Request("/gone", 1), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            .Ended(404).Tries(2).RedirectUrl("http://127.0.0.1:%PORT1%/gone")
            .Logs({RespondCodeLine(404)}),
        XHttpCase("redirect to https followed")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: HTTPS://127.0.0.1:%REFUSED%/Secure\r\n\r\n")
            .Ended(302).Tries(2).RedirectUrl("https://127.0.0.1:%REFUSED%/secure")
            .Logs({Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("redirect to another scheme refused but recorded")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: FTP://Example.COM/Secure\r\n\r\n")
            .Ended(302).RedirectUrl("ftp://example.com/secure")
            .Logs({Fail("nRetCode == 0", "XHttpClient::ParseRedirectUrl"),
                   Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("relative redirect target refused")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: /other/b.dat\r\n\r\n")
            .Ended(302).RedirectUrl("/other/b.dat")
            .Logs({Fail("nRetCode", "XHttpClient::ParseRedirectUrl"),
                   Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("line feed inside the redirect target refused")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%PORT0%/b.dat\nX-Injected: 1\r\n\r\n")
            .Unused(Ok("b"))
            .Ended(302).RedirectUrl("http://127.0.0.1:%PORT0%/b.dat\nx-injected: 1")
            .Logs({Fail("nRetCode", "XHttpClient::ParseRedirectUrl"),
                   Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("space inside the redirect target refused")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%PORT0%/b c.dat\r\n\r\n")
            .Unused(Ok("b"))
            .Ended(302).RedirectUrl("http://127.0.0.1:%PORT0%/b c.dat")
            .Logs({Fail("nRetCode", "XHttpClient::ParseRedirectUrl"),
                   Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("redirect without a location")
            .Answer(strReq, "HTTP/1.1 301 Moved\r\nServer: test\r\n\r\n")
            .Ended(301)
            .Logs({Fail("pszFieldBegin", "XHttpClient::GetHeaderfield"),
                   Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("redirect whose new connection is refused")
            .Answer(strReq, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%REFUSED%/b.dat\r\n\r\n")
            .Ended(302).Tries(2).RedirectUrl("http://127.0.0.1:%REFUSED%/b.dat")
            .Logs({Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("a redirect loop ends at the fifth attempt")
            .Answer(strReq, strLoop)
            .Answer(strReq, strLoop)
            .Answer(strReq, strLoop)
            .Answer(strReq, strLoop)
            .Answer(strReq, strLoop)
            .Unused(strLoop)
            .Ended(301).Tries(5).RedirectUrl("http://127.0.0.1:%PORT0%/mini/maps/a.dat")
            .Logs({Fail("nRetCode", "XHttpClient::ProcessFileHeader")}),
        XHttpCase("304 alone")
            .Answer(strReq, "HTTP/1.1 304 Not Modified\r\n\r\n")
            .Ended(0)
            .Logs({Fail("pszLineEnd", "XHttpClient::GetRespondCode"),
                   Fail("nRetCode", "XHttpClient::ParseRespondHeader"),
                   RespondCodeLine(0)}),
        XHttpCase("204")
            .Answer(strReq, "HTTP/1.1 204 No Content\r\nServer: test\r\n\r\n")
            .Ended(204)
            .Logs({RespondCodeLine(204)}),
        XHttpCase("304 with a field")
            .Answer(strReq, "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n")
            .Ended(304)
            .Logs({RespondCodeLine(304)}),
        XHttpCase("404")
            .Answer(strReq, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
            .Ended(404)
            .Logs({RespondCodeLine(404)}),
    };
}

// GoogleTest finds this function by the type of its argument, so it must stay in the namespace of
// XHttpCase. Without it, a failure would print the case as raw bytes.
void PrintTo(const XHttpCase& Case, std::ostream* pStream)
{
    *pStream << Case.pszName;
}

class HttpResponse : public ::testing::TestWithParam<XHttpCase>
{
};

// Drives the client as its owners do: one receiving pass, then a short
// pause, until the attempt has ended, or every script has been played and
// the client holds every byte of the connection it is on (that of
// pCurrent, accepted last). When that connection ends with the server's
// close, only the client's seeing it settles: the close may reach the client
// after the data (on Windows it can come a pass later).
bool Drive(XHttpClient& Client, XScriptedServer* pServers, XScriptedServer* pCurrent, bool bServerCloses)
{
    // 3000 passes with a pause of 2 ms give a case at least 6 seconds before it counts as not
    // settled. A settled one returns at once, so the bound costs time only on failure.
    for (int nPass = 0; nPass < 3000; ++nPass)
    {
        // An ended attempt is settled whatever the servers still hold. The caller's checks then
        // tell whether it was right to end.
        if (Client.m_nSocket == XOS_INVALID_SOCKET)
            return true;
        Client.Poll();
        // Poll may have closed the socket, so it is tested again before the byte counts are
        // compared. Both servers must have played everything: during a redirect the client can
        // hold all of the first answer while the second is still to come.
        if (!bServerCloses && Client.m_nSocket != XOS_INVALID_SOCKET && pServers[0].IsScriptsPlayed() &&
            pServers[1].IsScriptsPlayed())
        {
            // A connection exists here, since pCurrent has at least one script and all are played.
            // For an answer that is never sent the count is 0, so a client that has received
            // nothing is settled.
            size_t uSent = pCurrent->GetConnection(pCurrent->GetConnectionCount() - 1).uBytesSent;
            // The distance from the buffer's start counts header and body together, as uBytesSent
            // does.
            if ((size_t)(Client.m_pbyRecvPos - Client.m_pbyBuffer) == uSent)
                return true;
        }
        XOsSleep(2);
    }
    return false;
}

TEST_P(HttpResponse, Case)
{
    const XHttpCase& Case = GetParam();
    // Listening comes before the scripts, because the ports must be known to fill in the texts,
    // and Start comes after them, so that each connection finds its script ready.
    XScriptedServer Servers[2];
    XRefusingPort Refused;
    ASSERT_TRUE(Servers[0].Listen());
    ASSERT_TRUE(Servers[1].Listen());
    // The order must match the names in ReplacePorts.
    const int nPorts[3] = {Servers[0].GetPort(), Servers[1].GetPort(), Refused.GetPort()};

    std::vector<std::string> Requests[2];
    // Ends up as the server of the last reply that must be used, which is where the client's last
    // connection goes. Unused replies do not move it.
    XScriptedServer* pCurrent = &Servers[0];
    for (const XReply& Reply : Case.Replies)
    {
        XServerScript& Script = Servers[Reply.nServer].AddConnection();
        std::string strResponse = ReplacePorts(Reply.strResponse, nPorts);
        // An empty response adds no step, so the server accepts the connection and stays silent,
        // or only closes it if bCloseAfter is set.
        if (!strResponse.empty())
            Script.SendInPieces(strResponse, Reply.Cuts);
        if (Reply.bCloseAfter)
            Script.Close();
        if (!Reply.strRequest.empty())
        {
            Requests[Reply.nServer].push_back(ReplacePorts(Reply.strRequest, nPorts));
            pCurrent = &Servers[Reply.nServer];
        }
    }
    ASSERT_TRUE(Servers[0].Start());
    ASSERT_TRUE(Servers[1].Start());

    std::vector<std::string> ExpectedLogs;
    for (const std::string& strLine : Case.Log)
        ExpectedLogs.push_back(ReplacePorts(strLine, nPorts));
    // The header counts as accepted for 200 and 206 when nothing is logged, even if the body never
    // completes: a close in mid-body expects 1. A 200 without a content length logs its failure
    // and expects 0.
    const bool bHeaderAccepted = (Case.nRespondCode == 200 || Case.nRespondCode == 206) && Case.Log.empty();

    // The counter is global and other tests move it too, so only the difference is used. Being
    // unsigned, it stays right if the counter wraps in between.
    const uint32_t uBytesBefore = g_uDownloadedBytes;
    uint32_t uBytesCounted = 0;
    {
        // Created before the client and so destroyed after it.
        XLogCapture Capture;
        XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), Widen(FILE_NAME).c_str(), nPorts[0]);
        if (!Case.strQuery.empty())
            Client.SetQuery(Widen(Case.strQuery).c_str());
        // The same client is opened again, so the second attempt must start from a clean buffer:
        // leftovers of the first 200000 bytes of body would show in the comparison.
        for (int nAttempt = 0; nAttempt < Case.nOwnerAttempts; ++nAttempt)
        {
            ASSERT_EQ(Client.Open(), 1);
            // The flag comes from the last reply. In the case with two owner attempts it is false,
            // yet the first attempt does not settle early, because the second script is still
            // unplayed; it returns when the client sees the close.
            ASSERT_TRUE(Drive(Client, Servers, pCurrent, Case.Replies.back().bCloseAfter))
                << "the client did not settle";
        }
        uBytesCounted = g_uDownloadedBytes - uBytesBefore;

        switch (Case.eOutcome)
        {
        case OUTCOME_COMPLETE:
            EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
            // Asserted, not just expected, because the next line reads through the content
            // pointer. The body is built with its length, since the pattern contains zero bytes.
            ASSERT_TRUE(Client.IsComplete());
            EXPECT_EQ(std::string((const char*)Client.m_pbyContent, Client.m_uContentLength), Case.strBody);
            break;
        case OUTCOME_ENDED:
            EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
            EXPECT_FALSE(Client.IsComplete());
            break;
        case OUTCOME_OPEN:
            EXPECT_NE(Client.m_nSocket, XOS_INVALID_SOCKET);
            EXPECT_FALSE(Client.IsComplete());
            break;
        }
        EXPECT_EQ(Client.m_bHeaderProcessed, bHeaderAccepted ? 1 : 0);
        EXPECT_EQ(Client.m_nRespondCode, Case.nRespondCode);
        EXPECT_EQ(Client.m_nTryCount, Case.nTryCount);
        EXPECT_EQ(Narrow(Client.m_strRedirectUrl), ReplacePorts(Case.strRedirectUrl, nPorts));
        // 0x20000 is the initial 131072, so a case without a size of its own also shows that the
        // buffer did not grow.
        EXPECT_EQ(Client.m_uBufferSize, Case.uBufferSize ? Case.uBufferSize : 0x20000u);
        // The whole list is compared, so an extra line, a missing one or another order fails, and
        // a case without Logs demands silence.
        EXPECT_EQ(LogLines(Capture), ExpectedLogs);
    }

    Servers[0].Stop();
    Servers[1].Stop();
    size_t uBytesSent = 0;
    for (int nServer = 0; nServer < 2; ++nServer)
    {
        // Asserted, because the loop below reads one record for each expected request. A
        // connection to an unused reply, or one retry too many, fails here.
        ASSERT_EQ(Servers[nServer].GetConnectionCount(), Requests[nServer].size()) << "server " << nServer;
        for (size_t i = 0; i < Requests[nServer].size(); ++i)
        {
            EXPECT_EQ(Servers[nServer].GetRequest(i), Requests[nServer][i]) << "server " << nServer << ", request " << i;
            // Adds up all connections of both servers, so the answers of redirects and of earlier
            // attempts must have been counted by the client as well.
            uBytesSent += Servers[nServer].GetConnection(i).uBytesSent;
        }
    }
    // Every byte that arrived is counted once.
    EXPECT_EQ(uBytesCounted, uBytesSent);
}

// Bytes that arrive while the buffer is full stay in the connection: the
// client neither reads nor counts them, and a full buffer does not end the
// attempt.
struct XFullBufferCase
{
    const char* pszName;
    std::string strHeader;
    size_t uBodyLength;   // announced and sent
    size_t uExtraLength;  // sent behind the body
    bool bComplete;
    // The size of the buffer at the end. As the buffer must be full by then, it is also the number
    // of bytes the client has to count.
    size_t uBufferSize;
};

TEST(HttpResponseFullBuffer, BytesBeyondTheBufferAreNotRead)
{
    const std::string strSmall = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    // The first case sends 38 + 3 + 200000 = 200041 bytes against a buffer of 131072, which never
    // grows because the announced body fits. In the second, the buffer grows to 43 + 300000 =
    // 300043, and the 5000 bytes behind the body have no room.
    const XFullBufferCase Cases[] = {
        {"an overrun that fills the buffer keeps the connection", strSmall, 3, 200000, false, 0x20000},
        {"a grown buffer ends at the body's last byte", g_strBigHeader, 300000, 5000, true,
         g_strBigHeader.size() + 300000},
    };
    for (const XFullBufferCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XScriptedServer Server;
        const std::string strBody = Pattern(Case.uBodyLength);
        Server.AddConnection().Send(Case.strHeader + strBody + std::string(Case.uExtraLength, 'x'));
        ASSERT_TRUE(Server.Start());
        XLogCapture Capture;
        XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), Widen(FILE_NAME).c_str(), Server.GetPort());
        const uint32_t uBytesBefore = g_uDownloadedBytes;

        ASSERT_EQ(Client.Open(), 1);
        // Stops at a full buffer as well as at a closed socket, since the overrun case keeps its
        // connection and would otherwise use up all passes.
        for (int nPass = 0; nPass < 3000 && Client.m_nSocket != XOS_INVALID_SOCKET &&
                            Client.m_pbyRecvPos != Client.m_pbyBuffer + Client.m_uBufferSize;
             ++nPass)
        {
            Client.Poll();
            XOsSleep(2);
        }
        // Holds for the completed case too: the client has closed its socket by then but keeps the
        // buffer and its position.
        ASSERT_EQ(Client.m_pbyRecvPos, Client.m_pbyBuffer + Client.m_uBufferSize);
        EXPECT_EQ(Client.m_uBufferSize, Case.uBufferSize);
        EXPECT_EQ(Client.IsComplete(), Case.bComplete);
        if (Case.bComplete)
        {
            EXPECT_EQ(Client.m_nSocket, XOS_INVALID_SOCKET);
            EXPECT_EQ(std::string((const char*)Client.m_pbyContent, Client.m_uContentLength), strBody);
        }
        else
        {
            // More is ready to be read, and the client leaves it there.
            ASSERT_TRUE(Server.WaitScriptsPlayed());
            // Without this the polls below could pass just because nothing had arrived. In this
            // case 200041 - 131072 = 68969 bytes are left over.
            ASSERT_EQ(XOsSocketPollReadable(Client.m_nSocket), 1);
            for (int nPass = 0; nPass < 3; ++nPass)
                Client.Poll();
            // A read into no space returns 0, the same as when the server has closed, so a client
            // that read with a full buffer would take the connection for ended.
            EXPECT_NE(Client.m_nSocket, XOS_INVALID_SOCKET);
            EXPECT_EQ(Client.m_pbyRecvPos, Client.m_pbyBuffer + Client.m_uBufferSize);
        }
        // The buffer was filled once over a single connection, so its size is the exact count. Any
        // byte read beyond it, or counted twice, would show.
        EXPECT_EQ(g_uDownloadedBytes - uBytesBefore, Case.uBufferSize);
        EXPECT_TRUE(LogLines(Capture).empty());
        // In the overrun case the connection is still open here, so the client gives it up before
        // the server is stopped.
        Client.Close();
        Server.Stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpResponse, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<XHttpCase>& Info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so everything else becomes an underscore: "ok 200" turns
                             // into "ok_200".
                             std::string strName;
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             for (const char* p = Info.param.pszName; *p; ++p)
                                 strName += isalnum((unsigned char)*p) ? *p : '_';
                             // Names must be unique, and two case names may become equal once
                             // their signs are replaced. The index in front prevents a clash: the
                             // first case is "0_ok_200".
                             return std::to_string(Info.index) + "_" + strName;
                         });

} // namespace
