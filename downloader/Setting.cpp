// The downloader's configuration: built-in defaults, "downloader.ini" and
// the splitting of the two server URLs.
#define QZ_THIS_FILE "Setting.cpp"

#include "Setting.h"

#include "Downloader.h"
#include "QZFailLog.h"
#include "QZPlatform.h"
#include "XOs.h"

#ifndef QZ_DEFAULT_FILE_HOST
#error "QZ_DEFAULT_FILE_HOST must name the built-in file server"
#endif
#ifndef QZ_DEFAULT_REPORT_HOST
#error "QZ_DEFAULT_REPORT_HOST must name the built-in report server"
#endif

// Settings are built in two layers: the XSetting constructor puts in usable defaults, then
// LoadSetting lays over them the keys that the settings file holds. Both send server URLs through
// ParseHttpUrl, which writes its outputs only when the whole URL is accepted, so a bad URL leaves
// the earlier server in force. g_pSetting must point to a constructed XSetting before LoadSetting
// runs; without one it returns 0.
const QZWCHAR g_wszDefaultFileUrl[] = QZW("http://") QZ_DEFAULT_FILE_HOST QZW("/mini/");
const QZWCHAR g_wszDefaultReportUrl[] = QZW("http://") QZ_DEFAULT_REPORT_HOST QZW("/http_error_report/index.php");

#define SETTING_FILE_NAME QZW("downloader.ini")
#define SETTING_SECTION "Downloader"
#define SETTING_BUFFER_SIZE 2048

// Case-blind comparison of at most uCount code units, stopping after the
// first zero, as _wcsnicmp does in the C locale.
static int CompareNoCase(const QZWCHAR* pszLeft, const QZWCHAR* pszRight, size_t uCount)
{
    // Only A to Z are folded, so the result does not depend on the locale. "HTTPS" against "http"
    // matches for four units, then 's' meets the closing zero and the result is 1.
    for (size_t i = 0; i < uCount; ++i)
    {
        // Goes through uint16_t so that a code unit compares as an unsigned value, whatever the
        // sign of QZWCHAR.
        unsigned int uLeft = (uint16_t)pszLeft[i];
        unsigned int uRight = (uint16_t)pszRight[i];
        if (uLeft >= 'A' && uLeft <= 'Z')
            uLeft += 'a' - 'A';
        if (uRight >= 'A' && uRight <= 'Z')
            uRight += 'a' - 'A';
        if (uLeft != uRight)
            return uLeft < uRight ? -1 : 1;
        if (uLeft == 0)
            break;
    }
    return 0;
}

XSetting::XSetting()
    : m_bExitFlag(0),
      m_bEnableIdleDownload(1),
      m_bEnableDebug(0),
      m_strIndexFile(QZW("package_net.idx")),
      m_strCacheIndexFile(QZW("package.idx")),
      m_nFilePort(80),
      m_bFileTls(0),
      m_nReportPort(80),
      m_bReportTls(0),
      m_nMaxRequestDownloads(SETTING_MAX_REQUEST_DOWNLOADS),
      m_nMaxPreloadDownloads(SETTING_MAX_PRELOAD_DOWNLOADS),
      m_nMaxIdleDownloads(SETTING_MAX_IDLE_DOWNLOADS),
      m_nIdleBatchSize(SETTING_IDLE_BATCH_SIZE)
{
    // The ports and TLS flags are set in the initializer list first, because a rejected URL would
    // leave them as they were. From the default file URL the path becomes "/mini/".
    ParseHttpUrl(g_wszDefaultFileUrl, m_strFileHost, m_nFilePort, m_strFileUrlPath, m_bFileTls);
    ParseHttpUrl(g_wszDefaultReportUrl, m_strReportHost, m_nReportPort, m_strReportUrlPath, m_bReportTls);
}

XSetting::~XSetting()
{
}

void XSetting::ParseHttpUrl(const QZWCHAR* pszUrl, XWString& strHost, int& nPort, XWString& strPath, int& bTls)
{
    QZ_FUNCTION("XSetting::ParseHttpUrl");
    // Declared up here because C++ forbids a goto to Exit0 that jumps over an initialized
    // variable.
    int nRetCode = 0;
    int bHttps = 0;
    XOsUrlComponents Components;

    nRetCode = XOsCrackUrl(pszUrl, QZWcsLen(pszUrl), &Components);
    if (!nRetCode)
    {
        Log(LOG_DEBUG, "ParseHttpUrl:Url = [%ws] ErrCode = [%u]", pszUrl, XOsGetLastError());
        // The condition is the constant false, so this always logs and jumps; the line before it
        // records the details.
        QZLOG_PROCESS_ERROR(false);
    }

    bHttps = CompareNoCase(Components.wszScheme, QZW("https"), XOS_URL_SCHEME_LEN) == 0;
    // With https already matched the code is forced to 0, so one test below rejects whatever is
    // neither of the two schemes.
    nRetCode = bHttps ? 0 : CompareNoCase(Components.wszScheme, QZW("http"), XOS_URL_SCHEME_LEN);
    if (nRetCode != 0)
    {
        Log(LOG_DEBUG, "ParseHttpUrl:Scheme = [%ws]", Components.wszScheme);
        QZLOG_PROCESS_ERROR(false);
    }

    // No request goes to port 0.
    if (Components.nPort <= 0)
    {
        Log(LOG_DEBUG, "ParseHttpUrl:Port = [%d]", Components.nPort);
        QZLOG_PROCESS_ERROR(false);
    }

    // Nothing is assigned before this point, which is what keeps all four outputs unchanged on
    // failure.
    strHost = Components.wszHostName;
    nPort = Components.nPort;
    bTls = bHttps;
    // A URL without a path asks for the root: a request line needs one.
    strPath = Components.wszUrlPath[0] == QZW('/') ? XWString() : XWString(QZW("/"));
    // An empty path gives "/", "/mini/" stays as it is, and a text without a leading slash gets
    // one in front.
    strPath += Components.wszUrlPath;

Exit0:
    return;
}

// A value that is no number leaves the member as a missing key does, but it
// is a mistake in the file: the log names it.
static void ReadInteger(IIniFile* piIniFile, const char* pszKey, int* pnValue, char* pszBuffer,
                        unsigned int uBufferSize)
{
    // A successful read ends here. Otherwise the key is read again as text, which tells a
    // malformed value, worth a log line, from a missing key, which passes silently.
    if (piIniFile->GetInteger(SETTING_SECTION, pszKey, pnValue))
        return;
    if (piIniFile->GetString(SETTING_SECTION, pszKey, pszBuffer, uBufferSize))
        Log(LOG_ERROR, "LoadSetting:%s = [%s] is not a number", pszKey, pszBuffer);
}

int LoadSetting()
{
    int nResult = 0;
    int nRetCode = 0;
    XSetting* pSetting = g_pSetting;
    IIniFile* piIniFile = nullptr;
    char szBuffer[SETTING_BUFFER_SIZE];

    // A missing settings file is the normal case: nothing to log.
    if (!pSetting)
        goto Exit0;
    piIniFile = OpenIniFile(SETTING_FILE_NAME, 1);
    if (!piIniFile)
        goto Exit0;

    // szBuffer is shared by all the reads below, so each value must be converted or parsed before
    // the next read overwrites it. A key that is not found leaves its default.
    nRetCode = piIniFile->GetString(SETTING_SECTION, "IndexFile", szBuffer, sizeof(szBuffer));
    if (nRetCode)
        pSetting->m_strIndexFile = XT2W(szBuffer, XENCODE_UTF8).c_str();

    nRetCode = piIniFile->GetString(SETTING_SECTION, "CacheIndexFile", szBuffer, sizeof(szBuffer));
    if (nRetCode)
        pSetting->m_strCacheIndexFile = XT2W(szBuffer, XENCODE_UTF8).c_str();

    nRetCode = piIniFile->GetString(SETTING_SECTION, "FileUrlPrefix", szBuffer, sizeof(szBuffer));
    if (nRetCode)
    {
        XT2W Url(szBuffer, XENCODE_UTF8);
        // A rejected URL is logged by ParseHttpUrl but does not fail the load: the old host, port,
        // path and scheme stay together, and the result is still 1.
        pSetting->ParseHttpUrl(Url, pSetting->m_strFileHost, pSetting->m_nFilePort, pSetting->m_strFileUrlPath,
                               pSetting->m_bFileTls);
    }

    nRetCode = piIniFile->GetString(SETTING_SECTION, "ReoprtUrl", szBuffer, sizeof(szBuffer));
    if (nRetCode)
    {
        XT2W Url(szBuffer, XENCODE_UTF8);
        pSetting->ParseHttpUrl(Url, pSetting->m_strReportHost, pSetting->m_nReportPort,
                               pSetting->m_strReportUrlPath, pSetting->m_bReportTls);
    }

    ReadInteger(piIniFile, "EnableIdleDownload", &pSetting->m_bEnableIdleDownload, szBuffer, sizeof(szBuffer));
    ReadInteger(piIniFile, "EnableDebug", &pSetting->m_bEnableDebug, szBuffer, sizeof(szBuffer));

    piIniFile->Release();
    piIniFile = nullptr;

    // Reached once the file was opened, even if none of its keys was present or valid.
    nResult = 1;
Exit0:
    return nResult;
}
