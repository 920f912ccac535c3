// Queues failed downloads and sends them to the report server, one at a
// time and more than 10 seconds apart.
#define QZ_THIS_FILE "ErrorReporter.cpp"

#include "ErrorReporter.h"

#include <string.h>

#include <new>

#include "Downloader.h"
#include "HttpClient.h"
#include "HttpNet.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "UrlEncode.h"
#include "XOs.h"
#include "XOsResolver.h"
#include "XUtf.h"
#include "XWideFormat.h"

#define REPORT_QUEUE_LIMIT 128
#define REPORT_SPACING_SECONDS 10

namespace
{
// Appends as much of pszText behind the first nLength characters of
// pszBuffer as fits in nSize with the terminator, whole code points only;
// returns the new length.
int AppendWhole(QZWCHAR* pszBuffer, int nLength, int nSize, const QZWCHAR* pszText)
{
    while (*pszText)
    {
        int nUnits = XUtfIsHighSurrogate(pszText[0]) && XUtfIsLowSurrogate(pszText[1]) ? 2 : 1;
        if (nLength + nUnits > nSize - 1)
            break;
        for (int i = 0; i < nUnits; i++)
            pszBuffer[nLength++] = *pszText++;
    }
    pszBuffer[nLength] = 0;
    return nLength;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// The longest start of percent-encoded text that is at most uMax bytes and
// ends before a character: never inside an escape, nor between the bytes
// of one UTF-8 sequence.
size_t CutLength(const std::string& strText, size_t uMax)
{
    size_t uCut = 0;
    size_t i = 0;

    if (strText.size() <= uMax)
        return strText.size();
    while (i <= uMax)
    {
        unsigned int uByte = (unsigned char)strText[i];
        size_t uToken = 1;
        if (uByte == '%' && i + 2 < strText.size())
        {
            uByte = (unsigned int)(HexValue(strText[i + 1]) * 16 + HexValue(strText[i + 2]));
            uToken = 3;
        }
        if ((uByte & 0xC0) != 0x80)
            uCut = i;
        i += uToken;
    }
    return uCut;
}
} // namespace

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
// resolve leaves the address empty until a connection to it stands.
void XErrorReporter::LookUpHostIP()
{
    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    int nCount = 0;
    char szAddress[XOS_ADDRESS_TEXT_SIZE];
    int nResolved = XOS_RESOLVE_FAILED;

    if (g_pSetting)
        nResolved = HttpNetLookup(XW2T(g_pSetting->m_strFileHost.c_str(), XENCODE_GBK), Addresses,
                                  XOS_RESOLVE_MAX_ADDRESSES, &nCount);
    if (nResolved == XOS_RESOLVE_PENDING)
        return;
    if (nResolved == XOS_RESOLVE_DONE && nCount > 0)
    {
        XOsAddressToText(&Addresses[0], szAddress, sizeof(szAddress));
        m_strHostIP = XT2W(szAddress, XENCODE_GBK).c_str();
    }
    m_bHostIPKnown = 1;
}

// The address that the file server's last connection used, once one stood.
void XErrorReporter::TakeConnectedHostIP()
{
    XOsAddress Address;
    char szAddress[XOS_ADDRESS_TEXT_SIZE];

    if (!g_pSetting || !HttpNetLastConnected(ToUrlHostText(g_pSetting->m_strFileHost.c_str()).c_str(), &Address))
        return;
    XOsAddressToText(&Address, szAddress, sizeof(szAddress));
    if (szAddress[0])
        m_strHostIP = XT2W(szAddress, XENCODE_GBK).c_str();
}

void XErrorReporter::ReportHttpError(const QZWCHAR* pszFileName, int nRespondCode, const QZWCHAR* pszRedirectUrl,
                                     const char* pszTlsFailure)
{
    int nLength = 0;
    XReportRecord Record;

    if (m_ReportList.size() >= REPORT_QUEUE_LIMIT)
        return;

    nLength = XWFormat(m_wszReason, REPORT_TEXT_SIZE, QZW("RespondCode:%d"), nRespondCode);
    if (nLength <= 0 || nLength >= REPORT_TEXT_SIZE)
        return;

    if (pszTlsFailure && pszTlsFailure[0])
    {
        // The reason texts are ASCII.
        XWString strTls(QZW("\tTLS:"));
        strTls.append(pszTlsFailure, pszTlsFailure + strlen(pszTlsFailure));
        nLength = AppendWhole(m_wszReason, nLength, REPORT_TEXT_SIZE, strTls.c_str());
    }

    // A redirect target too long for the reason is cut, not the case lost.
    if (pszRedirectUrl && pszRedirectUrl[0])
    {
        nLength = AppendWhole(m_wszReason, nLength, REPORT_TEXT_SIZE, QZW("\tRedirect:"));
        AppendWhole(m_wszReason, nLength, REPORT_TEXT_SIZE, pszRedirectUrl);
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
    std::string strQuery;
    XWString strWideQuery;

    if (m_ReportList.empty())
        return;

    TakeConnectedHostIP();
    {
        const XReportRecord& rRecord = m_ReportList.front();
        // Each value is percent-encoded so that spaces, tabs, plus signs and
        // ampersands of names and reasons cannot break the request line or
        // the query; the separators around them stay literal.
        strQuery = "?version=" + ToUrlText(m_strVersion.c_str()) +
                   "&report_from=miniclient&remark=HostIP:" + ToUrlText(m_strHostIP.c_str()) +
                   "+FileName:" + ToUrlText(rRecord.strFileName.c_str()) +
                   "+Reason:" + ToUrlText(rRecord.strReason.c_str());
    }
    // Every name that can be stored fits; a longer text loses its end, the
    // reason's first, rather than the whole report.
    strQuery.resize(CutLength(strQuery, HTTP_MAX_QUERY_LENGTH));
    // Percent-encoded text is ASCII: each byte is one wide character.
    strWideQuery.assign(strQuery.begin(), strQuery.end());

    if (g_pSetting)
    {
        m_pHttpClient = new (std::nothrow) XHttpClient(g_pSetting->m_strReportHost.c_str(),
                                                       g_pSetting->m_strReportUrlPath.c_str(), QZW(""),
                                                       g_pSetting->m_nReportPort, g_pSetting->m_bReportTls);
        if (m_pHttpClient)
        {
            m_pHttpClient->SetQuery(strWideQuery.c_str());
            m_pHttpClient->Open();
        }
    }

    m_ReportList.pop_front();
}
