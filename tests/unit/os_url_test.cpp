// The URL splitter: the contract of InternetCrackUrlW with buffers of 16,
// 256 and 256 characters.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "TestText.h"
#include "XOs.h"

namespace
{

// Runs XOsCrackUrl over a table of URLs, then over explicit lengths and non-ASCII text. Each row
// gives a URL, the expected error code and, where that code is 0, the parts that must come back;
// the loop never reads the other columns of an error row. Each pass widens the URL, fills the
// output with junk, clears the last error, calls the splitter and takes either the failure or the
// success checks. Rows do not depend on each other, since each pass sets up its own input, output
// and error state.
struct XUrlCase
{
    std::string strUrl;
    unsigned int uError;  // 0: splits
    std::string strScheme;
    std::string strHost;
    std::string strPath;
    // The port in the URL, or the scheme's default where the URL gives none or has only a bare
    // colon: 80 for http, 443 for https, 21 for ftp and 0 for a scheme without a known port.
    int nPort;
};

std::string Repeat(char c, size_t uCount)
{
    return std::string(uCount, c);
}

TEST(OsCrackUrlTest, Table)
{
    // With the terminating zero, 255 characters exactly fill a 256-character buffer; the row that
    // adds one more 'h' must fail.
    const std::string strHost255 = Repeat('h', 255);
    // The slash and 254 letters make 255, the longest path that fits. A fragment behind it is
    // dropped and costs no room, while a lone '?' belongs to the path and overflows it.
    const std::string strPath255 = "/" + Repeat('p', 254);
    const XUrlCase Cases[] = {
        {"http://mini.example.com/mini/a/b.txt", 0, "http", "mini.example.com", "/mini/a/b.txt", 80},
        {"HTTP://Mini.Example.COM/Mini/", 0, "HTTP", "Mini.Example.COM", "/Mini/", 80},
        {"https://secure.example.com/x", 0, "https", "secure.example.com", "/x", 443},
        {"http://127.0.0.1:8080/report.php", 0, "http", "127.0.0.1", "/report.php", 8080},
        {"http://[::1]:8080/mini/", 0, "http", "[::1]", "/mini/", 8080},
        {"http://[fd00::10]/mini/", 0, "http", "[fd00::10]", "/mini/", 80},
        {"http://[2001:db8::1]:81", 0, "http", "[2001:db8::1]", "", 81},
        {"http://h:0/", 0, "http", "h", "/", 0},
        {"http://h:65535/", 0, "http", "h", "/", 65535},
        {"http://h:/p", 0, "http", "h", "/p", 80},
        {"http://h", 0, "http", "h", "", 80},
        {"http://h/", 0, "http", "h", "/", 80},
        {"http://h/index.php?version=1.0&x=a+b", 0, "http", "h", "/index.php?version=1.0&x=a+b", 80},
        {"http://h?only=query", 0, "http", "h", "?only=query", 80},
        {"http://h/page#part", 0, "http", "h", "/page", 80},
        {"http://h/page?q=1#part", 0, "http", "h", "/page?q=1", 80},
        {"http://h#part", 0, "http", "h", "", 80},
        {"http://user:secret@h:81/p", 0, "http", "h", "/p", 81},
        {"http://a@b@h/p", 0, "http", "h", "/p", 80},
        {"ftp://files.example.com/f", 0, "ftp", "files.example.com", "/f", 21},
        {"x-y.z+1://h/p", 0, "x-y.z+1", "h", "/p", 0},
        {"http://" + strHost255 + "/p", 0, "http", strHost255, "/p", 80},
        {"http://" + strHost255 + "h/p", XOS_ERROR_INSUFFICIENT_BUFFER, "", "", "", 0},
        {"http://h" + strPath255, 0, "http", "h", strPath255, 80},
        {"http://h" + strPath255 + "p", XOS_ERROR_INSUFFICIENT_BUFFER, "", "", "", 0},
        {"http://h" + strPath255 + "#fragment", 0, "http", "h", strPath255, 80},
        {"http://h" + strPath255 + "?", XOS_ERROR_INSUFFICIENT_BUFFER, "", "", "", 0},
        {Repeat('s', 15) + "://h/p", 0, Repeat('s', 15), "h", "/p", 0},
        {Repeat('s', 16) + "://h/p", XOS_ERROR_INSUFFICIENT_BUFFER, "", "", "", 0},
        {"http://h:65536/", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"http://h:99999999999999999999/", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"http://h:8o/", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"http://h:-1/", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"http:///path", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"http://user@/path", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"http://:80/path", XOS_ERROR_INTERNET_INVALID_URL, "", "", "", 0},
        {"garbage", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"/mini/relative.txt", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"://h/p", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"http:/h/p", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"http:h/p", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"1http://h/p", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"ht tp://h/p", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
        {"mailto:someone@example.com", XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME, "", "", "", 0},
    };

    for (const XUrlCase& Case : Cases)
    {
        XWString strUrl = Widen(Case.strUrl);
        XOsUrlComponents Components;
        // Junk in the output makes the failure checks mean something: the zeros they look for must
        // have been written by the call.
        memset(&Components, 0x55, sizeof(Components));
        // Clears the code left by an earlier row, which could otherwise pass for this one's.
        XOsSetLastError(0);
        int nRetCode = XOsCrackUrl(strUrl.c_str(), strUrl.size(), &Components);

        SCOPED_TRACE(Case.strUrl.size() > 80 ? Case.strUrl.substr(0, 40) + "..." : Case.strUrl);
        if (Case.uError)
        {
            EXPECT_EQ(nRetCode, 0);
            EXPECT_EQ(XOsGetLastError(), Case.uError);
            // Nothing half-filled is left behind.
            EXPECT_EQ(Components.wszScheme[0], 0);
            EXPECT_EQ(Components.wszHostName[0], 0);
            EXPECT_EQ(Components.wszUrlPath[0], 0);
            // The remaining columns of an error row are only placeholders, so the checks below
            // must not see them.
            continue;
        }
        ASSERT_EQ(nRetCode, 1) << "error " << XOsGetLastError();
        EXPECT_EQ(Narrow(Components.wszScheme), Case.strScheme);
        EXPECT_EQ(Narrow(Components.wszHostName), Case.strHost);
        EXPECT_EQ(Narrow(Components.wszUrlPath), Case.strPath);
        EXPECT_EQ(Components.nPort, Case.nPort);
    }
}

TEST(OsCrackUrlTest, TakesOnlyTheGivenLength)
{
    XWString strUrl = QZW("http://h/abc/def");
    XOsUrlComponents Components;
    ASSERT_EQ(XOsCrackUrl(strUrl.c_str(), 10, &Components), 1);
    EXPECT_TRUE(XWString(Components.wszUrlPath) == QZW("/a"));

    // A zero inside the length ends the URL, and 0 means zero-terminated.
    const QZWCHAR wszEmbedded[] = QZW("http://h/ab\0cd");
    // The array has 15 elements; less its terminator, 14 are passed, and the zero at index 11 cuts
    // the path to "/ab".
    ASSERT_EQ(XOsCrackUrl(wszEmbedded, sizeof(wszEmbedded) / sizeof(QZWCHAR) - 1, &Components), 1);
    EXPECT_TRUE(XWString(Components.wszUrlPath) == QZW("/ab"));
    ASSERT_EQ(XOsCrackUrl(strUrl.c_str(), 0, &Components), 1);
    EXPECT_TRUE(XWString(Components.wszUrlPath) == QZW("/abc/def"));
}

TEST(OsCrackUrlTest, KeepsNonAsciiText)
{
    XWString strUrl = QZW("http://下载.example.com/微端/文件.txt?名=值");
    XOsUrlComponents Components;
    ASSERT_EQ(XOsCrackUrl(strUrl.c_str(), strUrl.size(), &Components), 1);
    // The host comes back in the same characters, with no conversion to an ASCII form.
    EXPECT_TRUE(XWString(Components.wszHostName) == QZW("下载.example.com"));
    EXPECT_TRUE(XWString(Components.wszUrlPath) == QZW("/微端/文件.txt?名=值"));
}

}  // namespace
