// Queues failed downloads and sends them to the report server, one at a
// time and more than 10 seconds apart.
#define QZ_THIS_FILE "ErrorReporter.cpp"

#include "ErrorReporter.h"

#include <new>

#include "Downloader.h"
#include "HttpClient.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "XOs.h"
#include "XOsResolver.h"
#include "XWideFormat.h"

#define REPORT_QUEUE_LIMIT 128
#define REPORT_SPACING_SECONDS 10

XErrorReporter::XErrorReporter() : m_pHttpClient(nullptr), m_tLastReportTime(0), m_bHostIPKnown(0)
{
    m_wszReason[0] = 0;
}

XErrorReporter::~XErrorReporter()
{
    delete m_pHttpClient;
    m_pHttpClient = nullptr;
}

int XErrorReporter::Setup()
{
    IIniFile* piVersionFile = OpenIniFile(QZW("version.cfg"), 1);
    char szVersion[32];

    // The file server's address is looked up by the worker's passes, so that
    // a name server that never answers holds neither the game nor a pass.
    m_bHostIPKnown = 0;

    if (!piVersionFile)
        return 1;

    if (piVersionFile->GetString("version", "VersionNum", szVersion, sizeof(szVersion)))
        m_strVersion = XT2W(szVersion, XENCODE_GBK).c_str();

    piVersionFile->Release();
    return 1;
}

// Asked once per pass until the resolver answers; a name that does not
// resolve leaves the address empty for the run.
void XErrorReporter::LookUpHostIP()
{
    uint32_t uAddress = 0;
    char szAddress[32];
    int nResolved = XOS_RESOLVE_FAILED;

    if (g_pSetting)
        nResolved = HttpNetLookup(XW2T(g_pSetting->m_strFileHost.c_str(), XENCODE_GBK), &uAddress);
    if (nResolved == XOS_RESOLVE_PENDING)
        return;
    if (nResolved == XOS_RESOLVE_DONE)
    {
        XOsIPv4ToText(uAddress, szAddress, sizeof(szAddress));
        m_strHostIP = XT2W(szAddress, XENCODE_GBK).c_str();
    }
    m_bHostIPKnown = 1;
}

void XErrorReporter::ReportHttpError(const QZWCHAR* pszFileName, int nRespondCode, const QZWCHAR* pszRedirectUrl)
{
    int nLength = 0;
    int nAppended = 0;
    XReportRecord Record;

    if (m_ReportList.size() >= REPORT_QUEUE_LIMIT)
        return;

    nLength = XWFormat(m_wszReason, REPORT_TEXT_SIZE, QZW("RespondCode:%d"), nRespondCode);
    if (nLength <= 0 || nLength >= REPORT_TEXT_SIZE)
        return;

    if (pszRedirectUrl && pszRedirectUrl[0])
    {
        nAppended = XWFormat(m_wszReason + nLength, REPORT_TEXT_SIZE - nLength, QZW("\tRedirect:%s"), pszRedirectUrl);
        if (nAppended <= 0 || nAppended >= REPORT_TEXT_SIZE - nLength)
            return;
    }

    Record.strFileName = pszFileName;
    Record.strReason = m_wszReason;
    m_ReportList.push_back(Record);
}

void XErrorReporter::ReportCrcError(const QZWCHAR* pszFileName)
{
    XReportRecord Record;

    if (m_ReportList.size() >= REPORT_QUEUE_LIMIT)
        return;

    Record.strFileName = pszFileName;
    Record.strReason = QZW("CRC");
    m_ReportList.push_back(Record);
}

void XErrorReporter::Process()
{
    int64_t tNow = XOsTimeSeconds();

    if (!m_bHostIPKnown)
        LookUpHostIP();

    if (m_pHttpClient)
    {
        m_pHttpClient->Poll();
        if (m_pHttpClient->IsComplete() ||
            (!m_pHttpClient->IsConnecting() && m_pHttpClient->m_nSocket == XOS_INVALID_SOCKET))
        {
            delete m_pHttpClient;
            m_pHttpClient = nullptr;
        }
        return;
    }

    if (tNow - m_tLastReportTime > REPORT_SPACING_SECONDS && !m_ReportList.empty())
    {
        SendReport();
        m_tLastReportTime = tNow;
    }
}

void XErrorReporter::SendReport()
{
    QZWCHAR wszQuery[REPORT_TEXT_SIZE];
    int nLength = 0;

    if (m_ReportList.empty())
        return;

    {
        const XReportRecord& rRecord = m_ReportList.front();
        // Each value is percent-encoded so that spaces, tabs, plus signs and
        // ampersands of names and reasons cannot break the request line or
        // the query; the separators around them stay literal.
        std::string strVersion = ToUrlText(m_strVersion.c_str());
        std::string strHostIP = ToUrlText(m_strHostIP.c_str());
        std::string strFileName = ToUrlText(rRecord.strFileName.c_str());
        std::string strReason = ToUrlText(rRecord.strReason.c_str());

        nLength = XWFormat(wszQuery, REPORT_TEXT_SIZE,
                           QZW("?version=%hs&report_from=miniclient&remark=HostIP:%hs+FileName:%hs+Reason:%hs"),
                           strVersion.c_str(), strHostIP.c_str(), strFileName.c_str(), strReason.c_str());
    }

    if (nLength > 0 && nLength < REPORT_TEXT_SIZE && g_pSetting)
    {
        m_pHttpClient = new (std::nothrow) XHttpClient(g_pSetting->m_strReportHost.c_str(),
                                                       g_pSetting->m_strReportUrlPath.c_str(), QZW(""),
                                                       g_pSetting->m_nReportPort);
        if (m_pHttpClient)
        {
            m_pHttpClient->SetQuery(wszQuery);
            m_pHttpClient->Open();
        }
    }

    m_ReportList.pop_front();
}
