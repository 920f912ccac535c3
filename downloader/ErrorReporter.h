// Queues failed downloads and sends them to the report server, one at a
// time.
#ifndef ERRORREPORTER_H
#define ERRORREPORTER_H

#include <list>

#include "QZTypes.h"

class XHttpClient;

// Wide characters of a report's reason, the terminator included. Its query
// may take HTTP_MAX_QUERY_LENGTH bytes.
#define REPORT_TEXT_SIZE 2048

struct XReportRecord
{
    XWString strFileName;
    XWString strReason;
};

class XErrorReporter
{
public:
    XErrorReporter();
    ~XErrorReporter();

    int Setup();
    // pszTlsFailure: why TLS refused the last attempt that it ended (see
    // XOsTlsFailureText), null or "" for none.
    void ReportHttpError(const QZWCHAR* pszFileName, int nRespondCode, const QZWCHAR* pszRedirectUrl,
                         const char* pszTlsFailure = nullptr);
    void ReportCrcError(const QZWCHAR* pszFileName);
    void Process();
    void SendReport();
    void LookUpHostIP();
    void TakeConnectedHostIP();

    XHttpClient* m_pHttpClient;
    std::list<XReportRecord> m_ReportList;
    int64_t m_tLastReportTime;
    XWString m_strHostIP;
    XWString m_strVersion;
    QZWCHAR m_wszReason[REPORT_TEXT_SIZE];
    // The resolver has answered for m_strHostIP.
    int32_t m_bHostIPKnown;

private:
    XErrorReporter(const XErrorReporter&);
    XErrorReporter& operator=(const XErrorReporter&);
};

#endif
