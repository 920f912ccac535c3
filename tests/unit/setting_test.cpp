// Settings: built-in defaults, "downloader.ini" and the URL splitting.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrontendFixture.h"

namespace
{
// Checks how settings come from built-in defaults, from downloader.ini and from the splitting of
// URLs, with two tables of cases. In the first, a case starts from Defaults, its fnExpect changes
// the fields that its ini text should change, and ExpectValues compares the result with g_pSetting
// after MiniClientSetup. The captured log has to match as well, so an unexpected message fails a
// case just as a wrong value does. The second table calls ParseHttpUrl directly and shows that a
// refused URL leaves its outputs untouched.
struct XSettingValues
{
    int bEnableIdleDownload;
    int bEnableDebug;
    XWString strIndexFile;
    XWString strCacheIndexFile;
    XWString strFileHost;
    int nFilePort;
    int bFileTls;
    XWString strFileUrlPath;
    XWString strReportHost;
    int nReportPort;
    int bReportTls;
    XWString strReportUrlPath;
    int nMaxRequestDownloads;
    int nMaxPreloadDownloads;
    int nMaxIdleDownloads;
    int nIdleBatchSize;
};

// The host of a built-in URL "http://<host><path>".
XWString BuiltInHost(const QZWCHAR* pszUrl, const XWString& strPath)
{
    XWString strUrl(pszUrl);
    const XWString strScheme(QZW("http://"));
    EXPECT_EQ(strUrl.compare(0, strScheme.size(), strScheme), 0) << Narrow(strUrl);
    EXPECT_GT(strUrl.size(), strScheme.size() + strPath.size()) << Narrow(strUrl);
    EXPECT_EQ(strUrl.compare(strUrl.size() - strPath.size(), strPath.size(), strPath), 0) << Narrow(strUrl);
    return strUrl.substr(strScheme.size(), strUrl.size() - strScheme.size() - strPath.size());
}

// What a client holds with no downloader.ini, and the starting point of each case's expectation. A
// changed default has to be changed here too.
XSettingValues Defaults()
{
    XSettingValues Values;
    Values.bEnableIdleDownload = 1;
    Values.bEnableDebug = 0;
    Values.strIndexFile = QZW("package_net.idx");
    Values.strCacheIndexFile = QZW("package.idx");
    // Set before the host, because BuiltInHost needs the path to know where the host ends. The
    // report URL below follows the same order.
    Values.strFileUrlPath = QZW("/mini/");
    Values.strFileHost = BuiltInHost(g_wszDefaultFileUrl, Values.strFileUrlPath);
    Values.nFilePort = 80;
    Values.bFileTls = 0;
    Values.strReportUrlPath = QZW("/http_error_report/index.php");
    Values.strReportHost = BuiltInHost(g_wszDefaultReportUrl, Values.strReportUrlPath);
    Values.nReportPort = 80;
    Values.bReportTls = 0;
    // These four limits are not configurable: the case "the lane limits have no key" writes other
    // numbers under two spellings of each name and still expects these.
    Values.nMaxRequestDownloads = 5;
    Values.nMaxPreloadDownloads = 4;
    Values.nMaxIdleDownloads = 2;
    Values.nIdleBatchSize = 32;
    return Values;
}

// Non-fatal checks throughout, so one run shows every field that differs. Texts go through Narrow
// so that a failure prints them readably.
void ExpectValues(const XSettingValues& Expected, const XSetting& Setting)
{
    EXPECT_EQ(Setting.m_bExitFlag.load(), 0);
    EXPECT_EQ(Setting.m_bEnableIdleDownload, Expected.bEnableIdleDownload);
    EXPECT_EQ(Setting.m_bEnableDebug, Expected.bEnableDebug);
    EXPECT_EQ(Narrow(Setting.m_strIndexFile), Narrow(Expected.strIndexFile));
    EXPECT_EQ(Narrow(Setting.m_strCacheIndexFile), Narrow(Expected.strCacheIndexFile));
    EXPECT_EQ(Narrow(Setting.m_strFileHost), Narrow(Expected.strFileHost));
    EXPECT_EQ(Setting.m_nFilePort, Expected.nFilePort);
    EXPECT_EQ(Setting.m_bFileTls, Expected.bFileTls);
    EXPECT_EQ(Narrow(Setting.m_strFileUrlPath), Narrow(Expected.strFileUrlPath));
    EXPECT_EQ(Narrow(Setting.m_strReportHost), Narrow(Expected.strReportHost));
    EXPECT_EQ(Setting.m_nReportPort, Expected.nReportPort);
    EXPECT_EQ(Setting.m_bReportTls, Expected.bReportTls);
    EXPECT_EQ(Narrow(Setting.m_strReportUrlPath), Narrow(Expected.strReportUrlPath));
    EXPECT_EQ(Setting.m_nMaxRequestDownloads, Expected.nMaxRequestDownloads);
    EXPECT_EQ(Setting.m_nMaxPreloadDownloads, Expected.nMaxPreloadDownloads);
    EXPECT_EQ(Setting.m_nMaxIdleDownloads, Expected.nMaxIdleDownloads);
    EXPECT_EQ(Setting.m_nIdleBatchSize, Expected.nIdleBatchSize);
}

// These three build on one another and rely on being initialised from top to bottom. The case
// table keeps a bare pointer into g_strLongHostIni, so that string has to live as long as the
// table.
const std::string g_strLongHost(300, 'h');
const std::string g_strLongHostUrl = "http://" + g_strLongHost + "/http_error_report/index.php";
const std::string g_strLongHostIni = "[Downloader]\nReoprtUrl=" + g_strLongHostUrl + "\n";

// The second of the two log lines that a refused URL leaves; the first one names the reason. It
// holds the source file and the function, so it depends on both names.
const std::string g_strRefused = FailureLine("false", "Setting.cpp", "XSetting::ParseHttpUrl");

// An fnExpect that does nothing means that the defaults stand. Log is compared whole and in order,
// so an empty list demands that set-up logs nothing. pszIni is not owned and has to point at text
// that outlives the table.
struct XSettingCase
{
    const char* pszName;
    const char* pszIni;  // null: no "downloader.ini"
    std::function<void(XSettingValues&)> fnExpect;
    std::vector<std::string> Log;
};

const std::vector<XSettingCase>& SettingCases()
{
    // Built once, on the first call. A refused URL has an empty fnExpect and two log lines: host,
    // port, path and TLS flag stay at their defaults, while other keys are still read. With both
    // URLs refused, the log shows the file URL first although the ini text names the report URL
    // first.
    static const std::vector<XSettingCase> s_Cases = {
        {"no settings file", nullptr, [](XSettingValues&) {}, {}},
        {"every key",
         "[Downloader]\n"
         "IndexFile=data/\xE7\xB4\xA2\xE5\xBC\x95.idx\n"  // data/索引.idx
         "CacheIndexFile=cache/package.idx\n"
         "FileUrlPrefix=http://files.example.org/client/\n"
         "ReoprtUrl=http://report.example.org/r/submit.php\n"
         "EnableIdleDownload=0\n"
         "EnableDebug=1\n",
         [](XSettingValues& V) {
             // The ini text holds these two characters as six UTF-8 bytes, so the value has to be
             // decoded as UTF-8.
             V.strIndexFile = QZW("data/索引.idx");
             V.strCacheIndexFile = QZW("cache/package.idx");
             // The URL names no port, so 80 and no TLS remain expected from the defaults.
             V.strFileHost = QZW("files.example.org");
             V.strFileUrlPath = QZW("/client/");
             V.strReportHost = QZW("report.example.org");
             V.strReportUrlPath = QZW("/r/submit.php");
             V.bEnableIdleDownload = 0;
             V.bEnableDebug = 1;
         },
         {}},
        {"an https file URL takes port 443",
         "[Downloader]\nFileUrlPrefix=https://files.example.org/mini/\nEnableDebug=1\n",
         [](XSettingValues& V) {
             V.strFileHost = QZW("files.example.org");
             // Taken from the scheme, as the URL has no port of its own. The path is not set here
             // because /mini/ is the default already.
             V.nFilePort = 443;
             V.bFileTls = 1;
             V.bEnableDebug = 1;
         },
         {}},
        {"an https report URL in any case, with its port",
         "[Downloader]\nReoprtUrl=HttPS://report.example.org:8443/r.php\n",
         [](XSettingValues& V) {
             V.strReportHost = QZW("report.example.org");
             // A written port wins over the scheme's 443, and TLS still follows the scheme,
             // whatever its letter case.
             V.nReportPort = 8443;
             V.bReportTls = 1;
             V.strReportUrlPath = QZW("/r.php");
         },
         {}},
        {"a scheme that only begins with https is refused", "[Downloader]\nFileUrlPrefix=httpss://files.example.org/\n",
         [](XSettingValues&) {}, {"0 ParseHttpUrl:Scheme = [httpss]", g_strRefused}},
        {"an ftp report URL is refused", "[Downloader]\nReoprtUrl=ftp://report.example.org/r.php\n",
         [](XSettingValues&) {}, {"0 ParseHttpUrl:Scheme = [ftp]", g_strRefused}},
        {"a scheme that only begins with http is refused", "[Downloader]\nFileUrlPrefix=httpx://files.example.org/\n",
         [](XSettingValues&) {}, {"0 ParseHttpUrl:Scheme = [httpx]", g_strRefused}},
        {"an upper-case HTTP is accepted", "[Downloader]\nFileUrlPrefix=HTTP://files.example.org/Mini/\n",
         [](XSettingValues& V) {
             V.strFileHost = QZW("files.example.org");
             // Letter case is ignored in the scheme only; the path keeps its capital M.
             V.strFileUrlPath = QZW("/Mini/");
         },
         {}},
        {"a 300-character report host is refused", g_strLongHostIni.c_str(), [](XSettingValues&) {},
         {"0 ParseHttpUrl:Url = [" + g_strLongHostUrl + "] ErrCode = [122]", g_strRefused}},
        {"a text that is no URL is refused", "[Downloader]\nFileUrlPrefix=files.example.org/mini/\n",
         [](XSettingValues&) {},
         {"0 ParseHttpUrl:Url = [files.example.org/mini/] ErrCode = [12006]", g_strRefused}},
        {"both URLs refused: the file URL is read before the report URL",
         "[Downloader]\nReoprtUrl=ftp://report.example.org/r.php\nFileUrlPrefix=gopher://files.example.org/\n",
         [](XSettingValues&) {},
         {"0 ParseHttpUrl:Scheme = [gopher]", g_strRefused, "0 ParseHttpUrl:Scheme = [ftp]", g_strRefused}},
        {"ports written in the URLs are kept",
         "[Downloader]\nFileUrlPrefix=http://127.0.0.1:8080/mini/\nReoprtUrl=http://127.0.0.2:8081/report.php\n",
         [](XSettingValues& V) {
             V.strFileHost = QZW("127.0.0.1");
             V.nFilePort = 8080;
             V.strReportHost = QZW("127.0.0.2");
             V.nReportPort = 8081;
             V.strReportUrlPath = QZW("/report.php");
         },
         {}},
        {"URLs without a path ask for the root",
         "[Downloader]\nFileUrlPrefix=http://files.example.org\nReoprtUrl=http://report.example.org:8081\n",
         [](XSettingValues& V) {
             V.strFileHost = QZW("files.example.org");
             // A URL without a path replaces the default /mini/ with the root; it does not inherit
             // the default path.
             V.strFileUrlPath = QZW("/");
             V.strReportHost = QZW("report.example.org");
             V.nReportPort = 8081;
             V.strReportUrlPath = QZW("/");
         },
         {}},
        {"port 0 is refused", "[Downloader]\nFileUrlPrefix=http://files.example.org:0/mini/\n",
         [](XSettingValues&) {}, {"0 ParseHttpUrl:Port = [0]", g_strRefused}},
        {"a value that is no number keeps the default and is named, the rest still read",
         "[Downloader]\nEnableIdleDownload=off\nEnableDebug=\nIndexFile=i.idx\n",
         [](XSettingValues& V) { V.strIndexFile = QZW("i.idx"); },
         {"3 LoadSetting:EnableIdleDownload = [off] is not a number",
          "3 LoadSetting:EnableDebug = [] is not a number"}},
        {"a number followed by text is that number", "[Downloader]\nEnableIdleDownload=0 ; off\nEnableDebug=+1\n",
         [](XSettingValues& V) {
             // Reading stops at the first character after the digits, so "0 ; off" gives 0, and a
             // leading plus sign is accepted. Neither value is logged, unlike "off" or an empty
             // value, which have no digits.
             V.bEnableIdleDownload = 0;
             V.bEnableDebug = 1;
         },
         {}},
        {"a file holding only EnableDebug keeps every other default", "[Downloader]\nEnableDebug=1\n",
         [](XSettingValues& V) { V.bEnableDebug = 1; }, {}},
        {"the lane limits have no key",
         "[Downloader]\nMaxRequestDownloads=9\nMaxPreloadDownloads=9\nMaxIdleDownloads=9\nIdleBatchSize=99\n"
         "m_nMaxRequestDownloads=9\nm_nMaxPreloadDownloads=9\nm_nMaxIdleDownloads=9\nm_nIdleBatchSize=99\n",
         [](XSettingValues&) {}, {}},
        {"keys of another section are not read", "[Other]\nIndexFile=other.idx\nEnableIdleDownload=0\n",
         [](XSettingValues&) {}, {}},
    };
    return s_Cases;
}

class XSettingTest : public XFrontendTest
{
};

TEST_F(XSettingTest, SettingsFileTable)
{
    for (const XSettingCase& Case : SettingCases())
    {
        SCOPED_TRACE(Case.pszName);
        std::error_code Error;
        // Without this, the file of the previous case would be read by a case that has none. The
        // error_code overload reports a failure through Error and does not throw.
        std::filesystem::remove("downloader.ini", Error);
        if (Case.pszIni)
            WriteTextFile("downloader.ini", Case.pszIni);

        std::vector<std::string> Lines;
        {
            // The inner scope limits the capture to set-up, so the lines are copied out before it
            // ends. Set-up returns 1 in each case, also with a refused URL or without a file.
            XLogCapture Capture;
            EXPECT_EQ(MiniClientSetup(), 1);
            Lines = LogLines(Capture);
        }
        // Fatal, because the checks below dereference the pointer.
        ASSERT_NE(g_pSetting, nullptr);

        XSettingValues Expected = Defaults();
        Case.fnExpect(Expected);
        ExpectValues(Expected, *g_pSetting);
        EXPECT_EQ(Lines, Case.Log);

        // Read again into the same object: the result tells whether the file
        // was opened, and the values stay.
        {
            XLogCapture Capture;
            // A refused URL or a bad number does not change the result: it is 0 only in the case
            // without a file. The capture around it takes the messages that a second reading logs
            // again.
            EXPECT_EQ(LoadSetting(), std::filesystem::exists("downloader.ini") ? 1 : 0);
        }
        ExpectValues(Expected, *g_pSetting);

        // Has to leave g_pSetting null, so that the next case begins with a new object and not
        // with this case's values.
        MiniClientClear();
        EXPECT_EQ(g_pSetting, nullptr);
    }
}

// A failed split leaves host, port and path exactly as they were.
TEST_F(XSettingTest, ParseHttpUrlTable)
{
    // The last four fields count only when bSplit is true; refused rows fill them with null and 0.
    struct XCase
    {
        const QZWCHAR* pszUrl;
        bool bSplit;
        const QZWCHAR* pszHost;
        int nPort;
        const QZWCHAR* pszPath;
        int bTls;
    };
    // The rows pin the edges of the port: 65535 is accepted, while 0, 00 and 99999 are refused,
    // and 0 is refused for https too. A query straight after the host gets a slash put before it,
    // so "?q=1" becomes the path "/?q=1".
    const XCase Cases[] = {
        {QZW("http://a.example.org/mini/"), true, QZW("a.example.org"), 80, QZW("/mini/"), 0},
        {QZW("hTTp://a.example.org:81/x/y.php"), true, QZW("a.example.org"), 81, QZW("/x/y.php"), 0},
        {QZW("http://a.example.org:65535/"), true, QZW("a.example.org"), 65535, QZW("/"), 0},
        {QZW("http://a.example.org"), true, QZW("a.example.org"), 80, QZW("/"), 0},
        {QZW("http://a.example.org:81?q=1"), true, QZW("a.example.org"), 81, QZW("/?q=1"), 0},
        {QZW("http://a.example.org:0/mini/"), false, nullptr, 0, nullptr, 0},
        {QZW("http://a.example.org:00/"), false, nullptr, 0, nullptr, 0},
        {QZW("https://a.example.org:8443/mini/"), true, QZW("a.example.org"), 8443, QZW("/mini/"), 1},
        {QZW("HTTPS://a.example.org"), true, QZW("a.example.org"), 443, QZW("/"), 1},
        {QZW("https://a.example.org:0/"), false, nullptr, 0, nullptr, 0},
        {QZW("shttp://a.example.org/"), false, nullptr, 0, nullptr, 0},
        {QZW("http://a.example.org:99999/mini/"), false, nullptr, 0, nullptr, 0},
        {QZW("mini/"), false, nullptr, 0, nullptr, 0},
        {QZW(""), false, nullptr, 0, nullptr, 0},
    };
    XSetting Setting;
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Narrow(Case.pszUrl));
        // Start values that no row expects. A refused URL must leave them alone, and a split one
        // must overwrite them all; 7 shows that bTls is written even when the result is 0.
        XWString strHost(QZW("kept.host")), strPath(QZW("/kept/"));
        int nPort = 1234;
        int bTls = 7;
        XLogCapture Capture;
        Setting.ParseHttpUrl(Case.pszUrl, strHost, nPort, strPath, bTls);
        if (Case.bSplit)
        {
            EXPECT_EQ(Narrow(strHost), Narrow(Case.pszHost));
            EXPECT_EQ(nPort, Case.nPort);
            EXPECT_EQ(Narrow(strPath), Narrow(Case.pszPath));
            EXPECT_EQ(bTls, Case.bTls);
            EXPECT_EQ(Capture.Count(), 0u);
        }
        else
        {
            EXPECT_EQ(Narrow(strHost), "kept.host");
            EXPECT_EQ(nPort, 1234);
            EXPECT_EQ(Narrow(strPath), "/kept/");
            EXPECT_EQ(bTls, 7);
            std::vector<std::string> Lines = LogLines(Capture);
            // Fatal, since the two lines are indexed next.
            ASSERT_EQ(Lines.size(), 2u);
            // Compares just the 15 characters of the prefix, because what follows depends on the
            // reason: the URL, the scheme or the port.
            EXPECT_EQ(Lines[0].compare(0, 15, "0 ParseHttpUrl:"), 0) << Lines[0];
            EXPECT_EQ(Lines[1], g_strRefused);
        }
    }
}
}  // namespace
