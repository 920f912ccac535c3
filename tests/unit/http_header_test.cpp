// Header fields and redirect targets, judged on text placed straight into
// the client's buffer (no network).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "HttpClient.h"
#include "HttpTestUtil.h"
#include "LogCapture.h"

using namespace httptest;

namespace
{

// Puts header text into the buffer as ProcessFileHeader leaves it: zero
// terminated; strTail lies behind the terminator (the rest of the data).
void PlaceHeader(XHttpClient& Client, const std::string& strHeader, const std::string& strTail = "")
{
    // Header, tail and two zero bytes have to fit into the client's buffer; nothing here checks
    // it. "abc" with the tail "de" gives a b c 0 d e 0, and m_pbyRecvPos points at the last zero,
    // 6 bytes in.
    memcpy(Client.m_pbyBuffer, strHeader.data(), strHeader.size());
    Client.m_pbyBuffer[strHeader.size()] = 0;
    memcpy(Client.m_pbyBuffer + strHeader.size() + 1, strTail.data(), strTail.size());
    Client.m_pbyRecvPos = Client.m_pbyBuffer + strHeader.size() + 1 + strTail.size();
    *Client.m_pbyRecvPos = 0;
}

struct XFieldCase
{
    const char* pszName;
    std::string strHeader;
    std::string strTail;
    const char* pszField;
    // The size the method is told, which may be far smaller than the real array, so that the limit
    // can be tested.
    unsigned int uBufferSize;
    int nResult;
    std::string strValue;
    std::string strFailure;  // condition text of the failure line, if any
};

// Each case checks three things together: the return value, the buffer, and the exact log lines.
TEST(HttpHeader, GetHeaderfield)
{
    // The name is searched as plain text, and two bytes behind it are skipped without a look. In
    // "location-ok" that skips "-o" and leaves "k". If the line ends within those two bytes, the
    // value is empty and does not run on into the next line. The terminating zero needs room as
    // well: "1234567" takes 8 bytes and fits a size of 8, "12345678" does not, and a size of 0
    // cannot hold even an empty value.
    const XFieldCase Cases[] = {
        {"a middle line", "HTTP/1.1 302 Found\r\nlocation: http://a/b\r\nserver: x", "", "location", 1024, 1,
         "http://a/b", ""},
        {"the last line ends with the text", "HTTP/1.1 200 OK\r\ncontent-length: 42", "", "content-length", 256, 1,
         "42", ""},
        {"not there", "HTTP/1.1 200 OK\r\nserver: x", "", "location", 1024, 0, "", "pszFieldBegin"},
        {"nothing is read behind the header text", "HTTP/1.1 200 OK\r\nserver: x", "\r\nlocation: http://evil/",
         "location", 1024, 0, "", "pszFieldBegin"},
        {"case-sensitive", "HTTP/1.1 200 OK\r\nLocation: http://a/", "", "location", 1024, 0, "", "pszFieldBegin"},
        {"the line ends at the name", "HTTP/1.1 200 OK\r\nlocation\r\nserver: x", "", "location", 1024, 0, "",
         "pszValueEnd > pszFieldBegin + uLen"},
        {"the text ends at the name", "HTTP/1.1 200 OK\r\nlocation", "", "location", 1024, 0, "",
         "pszValueEnd > pszFieldBegin + uLen"},
        {"the line ends one byte behind the name", "HTTP/1.1 200 OK\r\nlocation:\r\nserver: x", "", "location", 1024,
         1, "", ""},
        {"the text ends one byte behind the name", "HTTP/1.1 200 OK\r\nlocation:", "", "location", 1024, 1, "", ""},
        {"colon and space are skipped unseen", "HTTP/1.1 200 OK\r\nlocationXYvalue", "", "location", 1024, 1,
         "value", ""},
        {"found inside the status line", "HTTP/1.1 200 location-ok\r\nlocation: http://a/", "", "location", 1024, 1,
         "k", ""},
        {"a value that just fits", "HTTP/1.1 200 OK\r\nx: 1234567", "", "x", 8, 1, "1234567", ""},
        {"a value one byte too long", "HTTP/1.1 200 OK\r\nx: 12345678", "", "x", 8, 0, "",
         "pszValueEnd - pszValueBegin < (int)uBufferSize"},
        {"no room even for an empty value", "HTTP/1.1 200 OK\r\nx: ", "", "x", 0, 0, "",
         "pszValueEnd - pszValueBegin < (int)uBufferSize"},
    };
    for (const XFieldCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XHttpClient Client(QZW("h"), QZW("/"), QZW("f"));
        PlaceHeader(Client, Case.strHeader, Case.strTail);
        char szValue[1024];
        // The filler shows whether a failed call touched the buffer; a zeroed buffer could not be
        // told from an empty value.
        memset(szValue, '#', sizeof(szValue));
        XLogCapture Capture;

        EXPECT_EQ(Client.GetHeaderfield(Case.pszField, szValue, Case.uBufferSize), Case.nResult);
        if (Case.nResult)
            EXPECT_EQ(std::string(szValue), Case.strValue);
        else
            EXPECT_EQ(szValue[0], '#') << "nothing may be written on failure";
        // Stays empty for a successful case, so the comparison also proves that success logs
        // nothing.
        std::vector<std::string> Expected;
        if (!Case.strFailure.empty())
            Expected.push_back(Fail(Case.strFailure, "XHttpClient::GetHeaderfield"));
        EXPECT_EQ(LogLines(Capture), Expected);
    }
}

struct XCodeCase
{
    const char* pszName;
    std::string strHeader;
    int nResult;
    int nCode;               // on failure the out parameter keeps its value
    const char* pszFailure;  // condition text of the failure line, if any
};

// The code is whatever stands between the first and the second space of the first line.
TEST(HttpHeader, GetRespondCode)
{
    // Success means that the line has the right shape, not that the code makes sense: "OK" and the
    // empty text between two spaces both give 1 with code 0, and numbers beyond 32 bits end at the
    // nearest limit. "HTTP/1.1 200 " has 13 bytes, so 114 more make 127, the longest line
    // accepted, and 115 make 128, which fails.
    const XCodeCase Cases[] = {
        {"a status line", "HTTP/1.1 200 OK\r\ncontent-length: 1", 1, 200, ""},
        {"a reason phrase with spaces", "HTTP/1.1 404 Not Found\r\n", 1, 404, ""},
        {"the version is not looked at", "x 301 y\r\n", 1, 301, ""},
        {"a minus sign", "HTTP/1.1 -404 x\r\n", 1, -404, ""},
        {"a plus sign", "HTTP/1.1 +302 x\r\n", 1, 302, ""},
        {"white space before the digits", "HTTP/1.1 \t206 x\r\n", 1, 206, ""},
        {"reading stops at a non-digit", "HTTP/1.1 200x x\r\n", 1, 200, ""},
        {"no digits", "HTTP/1.1 OK x\r\n", 1, 0, ""},
        {"two spaces before the code", "HTTP/1.1  200 OK\r\n", 1, 0, ""},
        {"the largest code", "HTTP/1.1 2147483647 x\r\n", 1, 2147483647, ""},
        {"the smallest code", "HTTP/1.1 -2147483648 x\r\n", 1, INT32_MIN, ""},
        {"a code beyond 32 bits", "HTTP/1.1 99999999999 x\r\n", 1, INT32_MAX, ""},
        {"no line end", "HTTP/1.1 200 OK", 0, 7, "pszLineEnd"},
        {"a line of 127 bytes", "HTTP/1.1 200 " + std::string(114, 'r') + "\r\n", 1, 200, ""},
        {"a line of 128 bytes", "HTTP/1.1 200 " + std::string(115, 'r') + "\r\n", 0, 7, "nLen < sizeof(szLine)"},
        {"no space", "HTTP/1.1\r\nx y z", 0, 7, "pszCodeBegin"},
        // Spaces of the next line do not count.
        {"no second space in the line", "HTTP/1.1 200\r\ncontent-length: 1", 0, 7, "pszCodeEnd"},
        {"a space at the line end", "HTTP/1.1 \r\nx y", 0, 7, "pszCodeEnd"},
    };
    for (const XCodeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XHttpClient Client(QZW("h"), QZW("/"), QZW("f"));
        PlaceHeader(Client, Case.strHeader);
        // A value that no case expects on success, so a failed call that writes to the parameter
        // is noticed.
        int nCode = 7;
        XLogCapture Capture;

        EXPECT_EQ(Client.GetRespondCode(&nCode), Case.nResult);
        EXPECT_EQ(nCode, Case.nCode);
        std::vector<std::string> Expected;
        if (*Case.pszFailure)
            Expected.push_back(Fail(Case.pszFailure, "XHttpClient::GetRespondCode"));
        EXPECT_EQ(LogLines(Capture), Expected);
    }
}

struct XRedirectCase
{
    std::string strUrl;
    int nResult;
    std::string strHost;  // on failure: the host etc. stay as they were
    std::string strPath;
    int nPort;
    std::string strFailure;
    // The defaults let the plain http rows leave these fields out.
    int bFromTls = 0;  // the client is on https before the redirect
    int bTls = 0;      // and after it
    std::string strLogged = "";  // a line before the failure's
};

// A redirect is taken over as a whole or not at all: host, path, port and TLS flag change
// together, or all four stay as they were.
TEST(HttpHeader, ParseRedirectUrl)
{
    const std::string strLongHost(300, 'h');
    // Without a port in the target the scheme decides, 80 or 443, and the client's old port is not
    // carried over. Spaces and control characters are refused anywhere in the target, since a line
    // break would otherwise put a header line of the sender's choice into the next request.
    const XRedirectCase Cases[] = {
        {"http://example.com/a/b.dat", 1, "example.com", "/a/b.dat", 80, ""},
        {"http://example.com:8081/x?y=1", 1, "example.com", "/x?y=1", 8081, ""},
        {"http://127.0.0.1:80/", 1, "127.0.0.1", "/", 80, ""},
        // Bytes of the GBK code page come back as they were.
        {"http://example.com/\xC4\xE3.dat", 1, "example.com", "/\xC4\xE3.dat", 80, ""},
        // A target without a path asks for the root.
        {"http://example.com", 1, "example.com", "/", 80, ""},
        {"http://example.com:8081", 1, "example.com", "/", 8081, ""},
        {"http://example.com?y=1", 1, "example.com", "/?y=1", 80, ""},
        {"http://example.com:0/x", 0, "", "", 0, "Components.nPort > 0"},
        {"https://example.com/x", 1, "example.com", "/x", 443, "", 0, 1},
        {"https://example.com:8443/x", 1, "example.com", "/x", 8443, "", 1, 1},
        {"http://example.com/x", 1, "example.com", "/x", 80, "", 0, 0},
        // Once on https, never back to plain http.
        {"http://example.com/x", 0, "", "", 0, "false", 1, 1, "3 Redirect from https to http refused: http://example.com/x"},
        {"httpss://example.com/x", 0, "", "", 0, "nRetCode == 0", 1, 1},
        {"ftp://example.com/x", 0, "", "", 0, "nRetCode == 0"},
        // Called on lowercased text; the scheme compares case-sensitively.
        {"HTTP://example.com/x", 0, "", "", 0, "nRetCode == 0"},
        {"/relative/path", 0, "", "", 0, "nRetCode"},
        {"http://" + strLongHost + "/x", 0, "", "", 0, "nRetCode"},
        {"http://example.com/a b", 0, "", "", 0, "nRetCode"},
        {"http://example.com/a\tb", 0, "", "", 0, "nRetCode"},
        {"http://example.com/a\nhost: evil", 0, "", "", 0, "nRetCode"},
        {"http://example.com/a\rb", 0, "", "", 0, "nRetCode"},
        {"http://example.com/\x01", 0, "", "", 0, "nRetCode"},
        {"http://example.com/\x7f", 0, "", "", 0, "nRetCode"},
    };
    for (const XRedirectCase& Case : Cases)
    {
        SCOPED_TRACE(Case.strUrl);
        // The old values differ from those of the targets, so a field that was changed before a
        // failure shows up below.
        XHttpClient Client(QZW("old.host"), QZW("/old/"), QZW("f"), 8080, Case.bFromTls);
        Client.SetQuery(QZW("?q=1"));
        XLogCapture Capture;

        EXPECT_EQ(Client.ParseRedirectUrl(Case.strUrl.c_str()), Case.nResult);
        // Recorded in every case, for the report.
        EXPECT_EQ(Client.m_strRedirectUrl.size(), Case.strUrl.size() - (Case.strUrl.find('\xC4') != std::string::npos));
        // The two GBK bytes C4 E3 become one character in the recorded text, which is therefore
        // one shorter than the input. The direct comparison is left to the other targets.
        if (Case.strUrl.find('\xC4') == std::string::npos)
        {
            EXPECT_EQ(Narrow(Client.m_strRedirectUrl), Case.strUrl);
        }
        // The client's own query is separate from the target's: "?y=1" goes into the path, while
        // "?q=1" stays, whether the redirect succeeds or fails.
        EXPECT_EQ(Client.m_strQuery, "?q=1");
        if (Case.nResult)
        {
            EXPECT_EQ(Client.m_strHost, Case.strHost);
            EXPECT_EQ(Client.m_strUrlPath, Case.strPath);
            EXPECT_EQ(Client.m_nPort, Case.nPort);
            EXPECT_EQ(Client.m_bTls, Case.bTls);
            EXPECT_TRUE(LogLines(Capture).empty());
        }
        else
        {
            EXPECT_EQ(Client.m_strHost, "old.host");
            EXPECT_EQ(Client.m_strUrlPath, "/old/f");
            EXPECT_EQ(Client.m_nPort, 8080);
            EXPECT_EQ(Client.m_bTls, Case.bFromTls);
            // The order counts: the line that gives the reason for refusing comes before the
            // general failure line.
            std::vector<std::string> Expected;
            if (!Case.strLogged.empty())
                Expected.push_back(Case.strLogged);
            Expected.push_back(Fail(Case.strFailure, "XHttpClient::ParseRedirectUrl"));
            EXPECT_EQ(LogLines(Capture), Expected);
        }
    }
}

} // namespace
