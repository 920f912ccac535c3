// One HTTP/1.1 GET request over a non-blocking TCP connection, plain or
// through the system's TLS (https).
#include "HttpClient.h"

#include <stdlib.h>
#include <string.h>

#include "Downloader.h"
#include "HttpHeaderText.h"
#include "HttpNet.h"
#include "QZFailLog.h"
#include "QZPlatform.h"
#include "UrlEncode.h"
#include "XOsResolver.h"

#define QZ_THIS_FILE "HttpClient.cpp"

// The failure texts name it; here it takes the OS layer's type.
#undef INVALID_SOCKET
#define INVALID_SOCKET XOS_INVALID_SOCKET

namespace
{

const unsigned int HTTP_INITIAL_BUFFER_SIZE = 0x20000;
// The buffer of a body that goes to the sink in pieces.
const unsigned int HTTP_STREAM_BUFFER_SIZE = 0x40000;
// Received data without the end of a header that counts as too long.
const unsigned int HTTP_HEADER_LIMIT = 1024;
// The largest header plus body: one more byte must still fit in 32 bits.
const unsigned int HTTP_MAX_TOTAL_LENGTH = 0xFFFFFFFEu;

const char HTTP_REQUEST_FORMAT[] =
    "GET %s%s HTTP/1.1\r\n"
    "Host: %s:%d\r\n"
    "Connection: Keep-Alive\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n"
    "Accept: */*\r\n"
    "Accept-Language: zh-CN\r\n"
    "\r\n";

// Added before the terminator by an attempt that resumes a body.
const char HTTP_RANGE_FORMAT[] = "Range: bytes=%u-\r\n\r\n";

// The fixed lines, the terminator, the longest port ("-2147483648") and the
// longest range line.
static_assert(sizeof(HTTP_REQUEST_FORMAT) + 11 + sizeof(HTTP_RANGE_FORMAT) + 8 <= HTTP_REQUEST_FIXED_SIZE,
              "the request's fixed lines do not fit");

} // namespace

XHttpClient::XHttpClient(const QZWCHAR* pszHost, const QZWCHAR* pszUrlPathPrefix, const QZWCHAR* pszFileName,
                         int nPort, int bTls)
    : m_nSocket(XOS_INVALID_SOCKET),
      m_pbyBuffer(nullptr),
      m_uBufferSize(HTTP_INITIAL_BUFFER_SIZE),
      m_pbyRecvPos(nullptr),
      m_bHeaderProcessed(0),
      m_pbyContent(nullptr),
      m_uContentLength(0),
      m_tLastActive(0),
      m_nTryCount(0),
      m_nRespondCode(0),
      m_nPort(nPort),
      m_nStage(HTTP_STAGE_IDLE),
      m_uConnectDeadline(0),
      m_tOpenTime(0),
      m_bFromPool(0),
      m_bRedirectAttempt(0),
      m_bKeepAlive(0),
      m_bNetHeld(0),
      m_uRequestLength(0),
      m_pBodySink(nullptr),
      m_bBodyStreamed(0),
      m_uBodyWritten(0),
      m_uResumeFrom(0),
      m_uBodyTotal(0),
      m_bTls(bTls ? 1 : 0),
      m_hTls(nullptr),
      m_nTlsFailure(XOS_TLS_FAILURE_NONE)
{
    m_szRequest[0] = '\0';
    // A failed allocation leaves the buffer null; Open refuses to run then.
    m_pbyBuffer = (unsigned char*)malloc((size_t)m_uBufferSize + 1);
    m_pbyRecvPos = m_pbyBuffer;

    m_strHost = ToUrlHostText(pszHost);
    m_strUrlPath = ToUrlText((XWString(pszUrlPathPrefix) + pszFileName).c_str());
    m_strFileName = pszFileName;
    // Last: a constructor that throws runs no destructor to release it.
    m_bNetHeld = HttpNetAcquire();
}

XHttpClient::~XHttpClient()
{
    // Nothing else ends a connection left open: on POSIX no shut-down of the
    // network library does, on Windows only the process's last one.
    Close();
    EndBody();
    free(m_pbyBuffer);
    m_pbyBuffer = nullptr;
    if (m_bNetHeld)
        HttpNetRelease();
}

int XHttpClient::Open()
{
    int nResult = 0;
    int nRetCode = 0;
    QZ_FUNCTION("XHttpClient::Open");

    m_nStage = HTTP_STAGE_IDLE;
    m_bFromPool = 0;
    m_bRedirectAttempt = 0;
    m_bKeepAlive = 0;
    m_tOpenTime = XOsTimeSeconds();

    KeepBodyForResume();
    QZLOG_PROCESS_ERROR(m_pbyBuffer);

    m_pbyRecvPos = m_pbyBuffer;
    m_bHeaderProcessed = 0;
    m_pbyContent = nullptr;
    m_uContentLength = 0;

    // The request is formatted before connecting, so that a request too long
    // leaves no idle connection behind.
    {
        // Kept until the connection stands and the request can leave.
        char(&szText)[HTTP_REQUEST_TEXT_SIZE] = m_szRequest;
        nRetCode = snprintf(szText, sizeof(szText), HTTP_REQUEST_FORMAT, m_strUrlPath.c_str(), m_strQuery.c_str(),
                            m_strHost.c_str(), (int)m_nPort);
        QZLOG_PROCESS_ERROR(nRetCode > 0 && nRetCode < _countof(szText));
        // Only a resuming attempt differs from the first: the range line
        // before the terminator.
        if (m_uResumeFrom)
        {
            int nHead = nRetCode - 2;
            nRetCode = snprintf(szText + nHead, sizeof(szText) - (size_t)nHead, HTTP_RANGE_FORMAT, m_uResumeFrom);
            QZLOG_PROCESS_ERROR(nRetCode > 0 && nHead + nRetCode < _countof(szText));
            nRetCode += nHead;
        }
    }
    m_uRequestLength = (unsigned int)nRetCode;

    // A kept connection first; if it turns out closed before any byte of the
    // response, a new one takes its place without costing an attempt.
    m_nSocket = HttpNetTakePooled(m_strHost, m_nPort, m_bTls, &m_hTls);
    if (m_nSocket != XOS_INVALID_SOCKET)
    {
        m_bFromPool = 1;
        SendRequest();
    }
    else
    {
        Reconnect();
    }
    nResult = m_nStage != HTTP_STAGE_IDLE;

Exit0:
    ++m_nTryCount;
    return nResult;
}

void XHttpClient::Reconnect()
{
    m_bFromPool = 0;
    m_nStage = HTTP_STAGE_RESOLVING;
    m_uConnectDeadline = XOsTickCount() + HTTP_CONNECT_DEADLINE_MS;
    m_Connector.Start(m_strHost, m_nPort, m_uConnectDeadline);
    Advance();
}

// One step of an attempt before its request is out; never waits.
void XHttpClient::Advance()
{
    int nConnected = 0;

    if (m_nStage == HTTP_STAGE_HANDSHAKE)
    {
        StepHandshake();
        return;
    }
    nConnected = m_Connector.Poll(m_bNetHeld);
    if (nConnected == HTTP_CONNECT_PENDING)
    {
        m_nStage = m_Connector.IsResolving() ? HTTP_STAGE_RESOLVING : HTTP_STAGE_CONNECTING;
        // The connector owns it until one connection stands.
        m_nSocket = m_Connector.GetWaitSocket();
        return;
    }
    m_nSocket = XOS_INVALID_SOCKET;
    if (nConnected == HTTP_CONNECT_DONE)
    {
        m_nSocket = m_Connector.TakeSocket();
        if (!m_bTls)
        {
            SendRequest();
            return;
        }
        StartHandshake();
        if (m_nStage == HTTP_STAGE_HANDSHAKE)
            StepHandshake();
        return;
    }
    // The connector has forgotten the host if a connection failed.
    FailConnect(0);
}

// https: the session starts on the connection that stands.
void XHttpClient::StartHandshake()
{
    m_hTls = XOsTlsCreate(m_nSocket, m_strHost.c_str());
    if (!m_hTls)
    {
        FailTls(XOS_TLS_FAILURE_HANDSHAKE);
        return;
    }
    m_nStage = HTTP_STAGE_HANDSHAKE;
}

// The handshake's next step; the connect deadline covers it too.
void XHttpClient::StepHandshake()
{
    int nRetCode = XOsTlsHandshake(m_hTls);
    if (nRetCode > 0)
    {
        SendRequest();
        return;
    }
    if (nRetCode < 0)
    {
        FailTls(XOsTlsFailure(m_hTls));
        return;
    }
    if ((int32_t)(XOsTickCount() - m_uConnectDeadline) >= 0)
        FailConnect(1);
}

// A session that TLS refused ends the attempt as a refused connection does,
// with one line that names the reason.
void XHttpClient::FailTls(int nFailure)
{
    m_nTlsFailure = nFailure;
    Log(LOG_ERROR, "TLS %s:%d %s: %ls", m_strHost.c_str(), (int)m_nPort, XOsTlsFailureText(nFailure),
        m_strFileName.c_str());
    FailConnect(1);
}

// The attempt ends as a connection that cannot be made ends it.
void XHttpClient::FailConnect(int bForgetHost)
{
    Close();
    m_nStage = HTTP_STAGE_IDLE;
    if (bForgetHost)
        HttpNetForget(m_strHost.c_str());
    // A redirect's new request that fails after Open has returned is logged
    // as one that fails inside it.
    if (m_bRedirectAttempt)
        QZLOG_FAILED_AS("nRetCode", "XHttpClient::ProcessFileHeader");
}

// The request leaves once the connection stands; its failure is Open's,
// whenever it comes.
void XHttpClient::SendRequest()
{
    m_nStage = HTTP_STAGE_REQUESTED;
    if (Send(m_szRequest, m_uRequestLength))
    {
        m_tLastActive = m_tOpenTime;
        return;
    }
    if (m_bFromPool)
    {
        Reconnect();
        return;
    }
    m_nStage = HTTP_STAGE_IDLE;
    QZLOG_FAILED_AS("nRetCode", "XHttpClient::Open");
    if (m_bRedirectAttempt)
        FailConnect(0);
}

int XHttpClient::GetWaitEvents() const
{
    if (m_nSocket == XOS_INVALID_SOCKET)
        return 0;
    if (m_nStage == HTTP_STAGE_CONNECTING)
        return XOS_WAIT_WRITABLE;
    if (m_nStage == HTTP_STAGE_HANDSHAKE)
        return XOsTlsWaitEvents(m_hTls);
    // A full buffer is not read from: its socket would end every wait.
    if (m_nStage == HTTP_STAGE_REQUESTED && m_pbyRecvPos != m_pbyBuffer + m_uBufferSize)
        return XOS_WAIT_READABLE;
    return 0;
}

// A complete response: its connection serves the next request when the
// server keeps it.
void XHttpClient::Finish()
{
    if (m_nSocket != XOS_INVALID_SOCKET && m_bKeepAlive && HttpNetPoolSocket(m_strHost, m_nPort, m_nSocket, m_hTls))
    {
        m_nSocket = XOS_INVALID_SOCKET;
        m_hTls = nullptr;
    }
    Close();
}

void XHttpClient::Close()
{
    if (m_nStage == HTTP_STAGE_RESOLVING || m_nStage == HTTP_STAGE_CONNECTING)
    {
        // The socket shown while connecting is the connector's.
        m_Connector.Close();
        m_nSocket = XOS_INVALID_SOCKET;
    }
    if (m_hTls)
    {
        XOsTlsDestroy(m_hTls);
        m_hTls = nullptr;
    }
    if (m_nSocket != XOS_INVALID_SOCKET)
    {
        XOsSocketClose(m_nSocket);
        m_nSocket = XOS_INVALID_SOCKET;
    }
    m_nStage = HTTP_STAGE_IDLE;
}

void XHttpClient::SetQuery(const QZWCHAR* pszQuery)
{
    XW2T Query(pszQuery, XENCODE_UTF8_RAW);
    m_strQuery.assign(Query.c_str(), Query.length());
}

int XHttpClient::Send(const char* pbyData, unsigned int uLength)
{
    while (uLength != 0)
    {
        int nChunk = uLength > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)uLength;
        int nSent = TransportSend(pbyData, nChunk);
        if (nSent <= 0)
        {
            Close();
            return 0;
        }
        pbyData += nSent;
        uLength -= (unsigned int)nSent;
    }
    return 1;
}

// A request that does not leave at once fails on either transport.
int XHttpClient::TransportSend(const char* pbyData, int nLength)
{
    if (!m_hTls)
        return XOsSocketSend(m_nSocket, pbyData, nLength);
    int nSent = XOsTlsSend(m_hTls, pbyData, nLength);
    return nSent > 0 ? nSent : -1;
}

// ---------------------------------------------------------------- response

int XHttpClient::Recv(unsigned int uMaxBytes)
{
    int nReceived = 0;
    unsigned int uTaken = 0;
    QZ_FUNCTION("XHttpClient::Recv");

    QZLOG_PROCESS_ERROR(m_nSocket != INVALID_SOCKET);

    if (uMaxBytes > HTTP_RECV_STEP_BYTES)
        uMaxBytes = HTTP_RECV_STEP_BYTES;
    for (;;)
    {
        unsigned int uFree = (unsigned int)(m_pbyBuffer + m_uBufferSize - m_pbyRecvPos);
        if (m_bBodyStreamed && m_bHeaderProcessed)
        {
            // A full buffer, or the end of the body, goes to the sink; no
            // byte beyond the body is read.
            unsigned int uLeft = m_uContentLength - m_uBodyWritten - (unsigned int)(m_pbyRecvPos - m_pbyContent);
            if (uFree == 0 || uLeft == 0)
            {
                if (!WriteBodyPiece())
                {
                    Close();
                    break;
                }
                if (m_uBodyWritten == m_uContentLength)
                    break;
                continue;
            }
            if (uFree > uLeft)
                uFree = uLeft;
        }
        // What is left stays in the system's buffer, and its window holds
        // the server back.
        if (uFree > uMaxBytes - uTaken)
            uFree = uMaxBytes - uTaken;
        if (uFree == 0)
            break;

        int nRead = 0;
        if (m_hTls)
        {
            // The session may hold decrypted bytes that the socket no
            // longer shows: it is asked itself.
            nRead = XOsTlsRecv(m_hTls, m_pbyRecvPos, uFree > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)uFree);
            if (nRead == XOS_TLS_WOULD_BLOCK)
                break;
        }
        else
        {
            // An error of the readiness test leaves the connection open.
            if (XOsSocketPollReadable(m_nSocket) != 1)
                break;

            nRead = XOsSocketRecv(m_nSocket, m_pbyRecvPos, uFree > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)uFree);
        }
        if (nRead <= 0)
        {
            // The server may close a kept connection at any moment: before
            // any byte of the response, a new connection takes over.
            int bRetry = m_bFromPool && m_pbyRecvPos == m_pbyBuffer;
            // A response that TLS's close did not end is cut, whatever its
            // bytes so far: never taken as complete.
            if (!bRetry && m_hTls && XOsTlsFailure(m_hTls) != XOS_TLS_FAILURE_NONE)
            {
                m_nTlsFailure = XOsTlsFailure(m_hTls);
                Log(LOG_ERROR, "TLS %s:%d %s: %ls", m_strHost.c_str(), (int)m_nPort,
                    XOsTlsFailureText(m_nTlsFailure), m_strFileName.c_str());
            }
            Close();
            if (bRetry)
                Reconnect();
            break;
        }
        m_pbyRecvPos += nRead;
        uTaken += (unsigned int)nRead;
        g_uDownloadedBytes.fetch_add((uint32_t)nRead, std::memory_order_relaxed);
        nReceived = 1;
    }
    return nReceived;

Exit0:
    return 0;
}

void XHttpClient::Poll(unsigned int uMaxBytes)
{
    if (IsConnecting())
    {
        Advance();
        return;
    }
    if (m_nSocket == XOS_INVALID_SOCKET || !Recv(uMaxBytes))
        return;

    m_tLastActive = XOsTimeSeconds();

    if (!m_bHeaderProcessed)
        ProcessFileHeader();
    else if (IsComplete())
        Finish();
}

void XHttpClient::ProcessFileHeader()
{
    int nRetCode = 0;
    unsigned int uContentLength = 0;
    unsigned int uHeaderLength = 0;
    unsigned int uReceived = 0;
    char* pszHeaderEnd = nullptr;
    unsigned char* pbyBuffer = nullptr;
    char szLocation[1024];
    QZ_FUNCTION("XHttpClient::ProcessFileHeader");

    // The spare byte behind the buffer holds the terminator even when full.
    *m_pbyRecvPos = 0;
    uReceived = (unsigned int)(m_pbyRecvPos - m_pbyBuffer);

    pszHeaderEnd = strstr((char*)m_pbyBuffer, "\r\n\r\n");
    if (!pszHeaderEnd)
    {
        // Counted in bytes, so that a zero byte cannot hold the connection.
        if (uReceived < HTTP_HEADER_LIMIT)
            return;

        char szEscaped[HTTP_HEADER_LIMIT * 4 + 1];
        EscapeForLog(m_pbyBuffer, uReceived, HTTP_HEADER_LIMIT, szEscaped);
        Log(LOG_ERROR, "Respond header too long:");
        Log(LOG_ERROR, "%s", szEscaped);
        goto Exit0;
    }

    *pszHeaderEnd = '\0';
    uHeaderLength = (unsigned int)((unsigned char*)pszHeaderEnd - m_pbyBuffer) + 4;

    nRetCode = ParseRespondHeader(&uContentLength);
    if (!nRetCode)
        goto Exit0;

    if (IsRedirectCode(m_nRespondCode))
    {
        Close();
        LowercaseText((char*)m_pbyBuffer);

        nRetCode = GetHeaderfield("location", szLocation, sizeof(szLocation));
        QZLOG_PROCESS_ERROR(nRetCode);

        nRetCode = ParseRedirectUrl(szLocation);
        QZLOG_PROCESS_ERROR(nRetCode);

        // A server that redirects in a loop would otherwise get a new request
        // in every pass, and the download would never be reported.
        nRetCode = m_nTryCount < HTTP_MAX_TRY_COUNT && Open();
        QZLOG_PROCESS_ERROR(nRetCode);
        m_bRedirectAttempt = 1;
        return;
    }

    m_bKeepAlive = IsKeptAlive((const char*)m_pbyBuffer);

    if (m_uResumeFrom)
    {
        // The rest of the body, where it broke off: the stream goes on.
        if (m_nRespondCode == 206)
        {
            nRetCode = ContinuesBody(uContentLength);
            if (!nRetCode)
                goto Exit0;
            m_uResumeFrom = 0;
            m_pbyContent = m_pbyBuffer + uHeaderLength;
            m_uContentLength = m_uBodyTotal;
            m_bHeaderProcessed = 1;
            return;
        }
        // A server without ranges sends it whole: the body begins again.
        m_uResumeFrom = 0;
        EndBody();
    }

    // A body too large for the buffer goes to the sink in pieces, through a
    // buffer of bounded size.
    if (m_pBodySink && uContentLength > m_uBufferSize - uHeaderLength)
    {
        if (m_uBufferSize < HTTP_STREAM_BUFFER_SIZE)
        {
            pbyBuffer = (unsigned char*)realloc(m_pbyBuffer, (size_t)HTTP_STREAM_BUFFER_SIZE + 1);
            QZLOG_PROCESS_ERROR(pbyBuffer);
            m_pbyRecvPos = pbyBuffer + uReceived;
            m_pbyBuffer = pbyBuffer;
            m_uBufferSize = HTTP_STREAM_BUFFER_SIZE;
        }
        QZLOG_PROCESS_ERROR(m_uBufferSize > uHeaderLength);

        nRetCode = m_pBodySink->BeginBody(this, uContentLength);
        if (!nRetCode)
            goto Exit0;
        m_bBodyStreamed = 1;
        m_uBodyWritten = 0;
        m_pbyContent = m_pbyBuffer + uHeaderLength;
        m_uContentLength = uContentLength;
        m_bHeaderProcessed = 1;
        return;
    }

    // Checked before adding, so that the spare byte can never wrap the
    // block's size to zero.
    if (uContentLength > HTTP_MAX_TOTAL_LENGTH - uHeaderLength)
    {
        QZLOG_FAILED("pbyBuffer");
        goto Exit0;
    }
    if (uHeaderLength + uContentLength > m_uBufferSize)
    {
        unsigned int uTotal = uHeaderLength + uContentLength;
        pbyBuffer = (unsigned char*)realloc(m_pbyBuffer, (size_t)uTotal + 1);
        QZLOG_PROCESS_ERROR(pbyBuffer);
        m_pbyRecvPos = pbyBuffer + uReceived;
        m_pbyBuffer = pbyBuffer;
        m_uBufferSize = uTotal;
    }

    m_pbyContent = m_pbyBuffer + uHeaderLength;
    m_uContentLength = uContentLength;
    if (IsComplete())
        Finish();
    m_bHeaderProcessed = 1;
    return;

Exit0:
    // A resuming attempt that fails leaves the next one to begin again.
    if (m_uResumeFrom)
    {
        m_uResumeFrom = 0;
        EndBody();
    }
    // Also ends a connection that a failed redirect request left open.
    Close();
}

bool XHttpClient::IsComplete() const
{
    if (m_bBodyStreamed)
        return m_bHeaderProcessed && m_uBodyWritten == m_uContentLength;
    return m_pbyContent != nullptr && m_pbyContent + m_uContentLength == m_pbyRecvPos;
}

// The body received so far goes to the sink, and the buffer takes the next
// piece in the same place.
int XHttpClient::WriteBodyPiece()
{
    unsigned int uSize = (unsigned int)(m_pbyRecvPos - m_pbyContent);

    if (uSize && !m_pBodySink->WriteBody(this, m_pbyContent, uSize))
        return 0;
    m_uBodyWritten += uSize;
    m_pbyRecvPos = m_pbyContent;
    return 1;
}

void XHttpClient::EndBody()
{
    m_uResumeFrom = 0;
    if (!m_bBodyStreamed)
        return;
    m_pBodySink->AbortBody(this);
    m_bBodyStreamed = 0;
    m_uBodyWritten = 0;
}

// A streamed body that broke off after some of it arrived is kept, what was
// received of it handed to the sink first, when the sink keeps it too; any
// other ends.
void XHttpClient::KeepBodyForResume()
{
    unsigned int uTotal = m_uResumeFrom ? m_uBodyTotal : m_uContentLength;
    m_uResumeFrom = 0;
    unsigned int uPending = 0;
    if (!m_bBodyStreamed)
        return;
    if (m_bHeaderProcessed && m_pbyContent && m_pbyRecvPos > m_pbyContent)
        uPending = (unsigned int)(m_pbyRecvPos - m_pbyContent);
    if (m_uBodyWritten + uPending == 0 || m_uBodyWritten + uPending >= uTotal ||
        !m_pBodySink->ResumeBody(this, m_uBodyWritten + uPending) || (uPending && !WriteBodyPiece()))
    {
        EndBody();
        return;
    }
    m_uResumeFrom = m_uBodyWritten;
    m_uBodyTotal = uTotal;
}

void XHttpClient::ContinueBody(unsigned int uFrom, unsigned int uTotal)
{
    m_bBodyStreamed = 1;
    m_bHeaderProcessed = 0;
    m_uBodyWritten = uFrom;
    m_uResumeFrom = uFrom;
    m_uBodyTotal = uTotal;
}

int XHttpClient::ContinuesBody(unsigned int uContentLength)
{
    int nResult = 0;
    int nRetCode = 0;
    unsigned long long ullFirst = 0;
    unsigned long long ullLast = 0;
    unsigned long long ullTotal = 0;
    char szValue[256];
    QZ_FUNCTION("XHttpClient::ContinuesBody");

    // The header is in lower case by now.
    nRetCode = GetHeaderfield("content-range", szValue, sizeof(szValue));
    QZLOG_PROCESS_ERROR(nRetCode);
    nRetCode = sscanf(szValue, "bytes %llu-%llu/%llu", &ullFirst, &ullLast, &ullTotal) == 3;
    QZLOG_PROCESS_ERROR(nRetCode);
    nRetCode = ullFirst == m_uResumeFrom && ullTotal == m_uBodyTotal && ullLast + 1 == ullTotal &&
               uContentLength == m_uBodyTotal - m_uResumeFrom;
    QZLOG_PROCESS_ERROR(nRetCode);
    nResult = 1;
Exit0:
    return nResult;
}

int XHttpClient::ParseRespondHeader(unsigned int* puContentLength)
{
    int nResult = 0;
    int nRetCode = 0;
    unsigned int uContentLength = 0;
    char szValue[256];
    QZ_FUNCTION("XHttpClient::ParseRespondHeader");

    nRetCode = GetRespondCode(&m_nRespondCode);
    QZLOG_PROCESS_ERROR(nRetCode);

    if (IsRedirectCode(m_nRespondCode))
        return 1;
    if (m_nRespondCode != 200 && m_nRespondCode != 206)
        goto Exit0;

    LowercaseText((char*)m_pbyBuffer);

    nRetCode = GetHeaderfield("content-length", szValue, sizeof(szValue));
    QZLOG_PROCESS_ERROR(nRetCode);

    nRetCode = ReadContentLength(szValue, &uContentLength);
    QZLOG_PROCESS_ERROR(nRetCode == 1);

    *puContentLength = uContentLength;
    nResult = 1;

Exit0:
    if (!nResult)
        Log(LOG_ERROR, "%ls RespondCode %d", m_strFileName.c_str(), (int)m_nRespondCode);
    return nResult;
}

int XHttpClient::GetRespondCode(int* pnRespondCode)
{
    const char* pszText = (const char*)m_pbyBuffer;
    const char* pszLineEnd = nullptr;
    char* pszCodeBegin = nullptr;
    char* pszCodeEnd = nullptr;
    size_t nLen = 0;
    char szLine[128];
    QZ_FUNCTION("XHttpClient::GetRespondCode");

    pszLineEnd = strstr(pszText, "\r\n");
    QZLOG_PROCESS_ERROR(pszLineEnd);

    nLen = (size_t)(pszLineEnd - pszText);
    QZLOG_PROCESS_ERROR(nLen < sizeof(szLine));

    memcpy(szLine, pszText, nLen);
    szLine[nLen] = '\0';

    pszCodeBegin = strchr(szLine, ' ');
    QZLOG_PROCESS_ERROR(pszCodeBegin);

    pszCodeEnd = strchr(pszCodeBegin + 1, ' ');
    QZLOG_PROCESS_ERROR(pszCodeEnd);

    *pszCodeEnd = '\0';
    *pnRespondCode = ReadSignedDecimal(pszCodeBegin + 1);
    return 1;

Exit0:
    return 0;
}

int XHttpClient::GetHeaderfield(const char* pszFieldName, char* pszBuffer, unsigned int uBufferSize)
{
    const char* pszText = (const char*)m_pbyBuffer;
    const char* pszFieldBegin = nullptr;
    const char* pszValueBegin = nullptr;
    const char* pszValueEnd = nullptr;
    size_t uLen = strlen(pszFieldName);
    QZ_FUNCTION("XHttpClient::GetHeaderfield");

    pszFieldBegin = strstr(pszText, pszFieldName);
    QZLOG_PROCESS_ERROR(pszFieldBegin);

    // The last field line of a header ends with the header text.
    pszValueEnd = strstr(pszFieldBegin, "\r\n");
    if (!pszValueEnd)
        pszValueEnd = pszFieldBegin + strlen(pszFieldBegin);

    QZLOG_PROCESS_ERROR(pszValueEnd > pszFieldBegin + uLen);

    // The colon and one space are skipped unseen; a line that ends one byte
    // behind the name has an empty value.
    if ((size_t)(pszValueEnd - pszFieldBegin) < uLen + 2)
        pszValueBegin = pszValueEnd;
    else
        pszValueBegin = pszFieldBegin + uLen + 2;

    QZLOG_PROCESS_ERROR(pszValueEnd - pszValueBegin < (int)uBufferSize);

    memcpy(pszBuffer, pszValueBegin, (size_t)(pszValueEnd - pszValueBegin));
    pszBuffer[pszValueEnd - pszValueBegin] = '\0';
    return 1;

Exit0:
    return 0;
}

int XHttpClient::ParseRedirectUrl(const char* pszUrl)
{
    int nRetCode = 0;
    XOsUrlComponents Components;
    QZ_FUNCTION("XHttpClient::ParseRedirectUrl");

    {
        XT2W Url(pszUrl, XENCODE_GBK);
        m_strRedirectUrl.assign(Url.c_str(), Url.length());
    }

    // Such a byte would go raw into the next request line.
    nRetCode = !HasControlOrSpace(pszUrl);
    QZLOG_PROCESS_ERROR(nRetCode);

    nRetCode = XOsCrackUrl(m_strRedirectUrl.c_str(), m_strRedirectUrl.length(), &Components);
    QZLOG_PROCESS_ERROR(nRetCode);

    {
        XWString strScheme(Components.wszScheme);
        int bTls = strScheme.compare(0, XOS_URL_SCHEME_LEN, QZW("https")) == 0;
        nRetCode = bTls ? 0 : strScheme.compare(0, XOS_URL_SCHEME_LEN, QZW("http"));
        QZLOG_PROCESS_ERROR(nRetCode == 0);

        // Once on https, a redirect never leaves TLS.
        if (m_bTls && !bTls)
        {
            Log(LOG_ERROR, "Redirect from https to http refused: %s", pszUrl);
            QZLOG_PROCESS_ERROR(false);
        }
        QZLOG_PROCESS_ERROR(Components.nPort > 0);
        m_bTls = bTls;
    }

    {
        XW2T Host(Components.wszHostName, XENCODE_GBK);
        XW2T Path(Components.wszUrlPath, XENCODE_GBK);
        m_strHost.assign(Host.c_str(), Host.length());
        // A target without a path asks for the root.
        m_strUrlPath.assign(Path.c_str()[0] == '/' ? "" : "/");
        m_strUrlPath.append(Path.c_str(), Path.length());
    }
    m_nPort = Components.nPort;
    return 1;

Exit0:
    return 0;
}
